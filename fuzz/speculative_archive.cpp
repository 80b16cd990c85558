// Any bytes unpacked as a commit's tar into a fresh copy, beside a sibling
// folder that stands for everything outside it: whether the bytes are
// accepted or refused, nothing outside the copy is created, changed or
// followed, and a copy that was accepted holds only directories, regular
// files without set-id bits and links that resolve inside it.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "engine/memory/code/speculative_plan/archive.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kSentinel = "x = 1\n";

// One private directory for the whole run, removed at exit.
struct Base {
  fs::path dir;
  Base() {
    std::string pattern = (fs::temp_directory_path() / "qs-fuzz-archive-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "a private directory");
    dir = pattern;
  }
  ~Base() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& base() {
  static const Base b;
  return b.dir;
}

bool inside(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path run = base() / "run";
  const fs::path ws = run / "workspace";
  const fs::path outside = run / "outside";
  fs::create_directories(ws);
  fs::create_directories(outside);
  std::ofstream(outside / "calc.py", std::ios::binary) << kSentinel;

  bool accepted = true;
  try {
    engine::memory::speculative_plan::unpack_archive_bytes(data, size, ws);
  } catch (const std::exception&) {
    accepted = false;  // refused or unreadable: the copy is thrown away
  }

  std::size_t top = 0;
  for (const auto& entry : fs::directory_iterator(run)) {
    ++top;
    FUZZ_CHECK(entry.path() == ws || entry.path() == outside, "nothing created beside the copy");
  }
  FUZZ_CHECK(top == 2, "the copy and its sibling stay");
  std::size_t outside_entries = 0;
  for (const auto& entry : fs::directory_iterator(outside)) {
    ++outside_entries;
    FUZZ_CHECK(entry.path().filename() == "calc.py" && !entry.is_symlink(), "nothing created outside");
  }
  FUZZ_CHECK(outside_entries == 1 && read(outside / "calc.py") == kSentinel, "nothing outside changed");
  FUZZ_CHECK(fs::symlink_status(ws).type() == fs::file_type::directory, "the copy is still a directory");

  if (accepted) {
    const fs::path root = fs::canonical(ws);
    for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st;
      FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0, "every member can be looked at");
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path()), ec);
        FUZZ_CHECK(ec || resolved == root || inside(resolved, root), "links resolve inside the copy");
      } else {
        FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "no special members");
        FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0, "clean modes");
      }
    }
  }
  std::error_code ec;
  fs::remove_all(run, ec);
  return 0;
}
