// Rate of the project walk (policy decisions included) over a generated tree
// of about 100,000 entries, most of them below deny-listed directories, which
// the walk must never list. Reported: tree entries per second of walk time
// ("entries/s", the whole tree over the wall time) and the files handed out.
#include <benchmark/benchmark.h>

#include "core/ingestion/walker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace core::ingestion;

namespace {

// Generates a project tree on disk once, then times walk_project_files over it with and without
// ignore rules. Most entries sit in directories meant to be pruned, so the distance between the
// tree_entries and entries_listed counters shows how much the walk left unread. Both runs share
// the tree held by tree(), which is deleted at program exit. A file that can't be created or
// written aborts the program, since a partial tree would give misleading rates.
void touch(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (!content.empty() && ::write(fd, content.data(), content.size()) < 0) std::abort();
  ::close(fd);
}

// Adds dirs * (files + 1) entries below base: 500 directories of 99 files make 50,000.
void denied_block(const fs::path& base, int dirs, int files) {
  fs::create_directories(base);
  for (int d = 0; d < dirs; ++d) {
    auto dir = base / ("d" + std::to_string(d));
    fs::create_directory(dir);
    for (int f = 0; f < files; ++f) touch(dir / ("f" + std::to_string(f) + ".js"), "");
  }
}

// The entries add up to 102,814: 68 for each of 100 packages, src itself, 960 blocks of 100, and
// 13 directories leading to those blocks. Outside the denied names there are 4,500 files, 45 per
// package.
struct GeneratedTree {
  fs::path base;
  fs::path root;
  std::uint64_t entries = 0;

  GeneratedTree() {
    base = fs::temp_directory_path() / ("qs-bench-walk-" + std::to_string(std::random_device{}()));
    root = base / "project";
    for (int p = 0; p < 100; ++p) {
      auto pkg = root / "src" / ("pkg" + std::to_string(p));
      fs::create_directories(pkg);
      for (int f = 0; f < 40; ++f) touch(pkg / ("m" + std::to_string(f) + ".py"), "def f():\n    return 1\n");
      for (int f = 0; f < 5; ++f) touch(pkg / ("notes" + std::to_string(f) + ".txt"), "text\n");
      // Every tenth package spells the name in mixed case, as Node_Modules and BUILD do below. A
      // policy that compared case exactly would list these too, and entries_listed would rise.
      denied_block(pkg / (p % 10 == 0 ? "__PyCache__" : "__pycache__"), 1, 20);
    }
    for (const auto& [rel, dirs] : std::vector<std::pair<std::string, int>>{{"node_modules", 500},
                                                                           {"packages/app/Node_Modules", 100},
                                                                           {".git/objects", 160},
                                                                           {".venv/lib", 100},
                                                                           {"a/b/c/BUILD", 60},
                                                                           {"dist", 40}})
      denied_block(root / rel, dirs, 99);
    // Counted from the disk, so parents made by create_directories are included; root itself is
    // not.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++entries;
  }
  ~GeneratedTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Built on the first call, which BM_WalkProject makes before its timed loop.
GeneratedTree& tree() {
  static GeneratedTree t;
  return t;
}

void BM_WalkProject(benchmark::State& state) {
  auto& t = tree();
  const bool with_ignore_rules = state.range(0) != 0;
  std::uint64_t files = 0, listed = 0;
  for (auto _ : state) {
    // Loaded inside the loop, so the cost of reading the ignore rules is part of the measured
    // time.
    GitignoreMatcher matcher = with_ignore_rules ? load_gitignore(t.root) : nullptr;
    WalkStats stats = walk_project_files(t.root, {.on_file = [](const fs::path&) {}}, default_skip_policy(), matcher);
    files = stats.files_accepted;
    listed = stats.entries_seen;
  }
  state.counters["tree_entries"] = static_cast<double>(t.entries);
  state.counters["entries_listed"] = static_cast<double>(listed);
  state.counters["files"] = static_cast<double>(files);
  // The framework multiplies by the iteration count and divides by the elapsed time: 102,814
  // entries at 20 ms a walk is about 5.1 million per second.
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(t.entries), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WalkProject)->Arg(0)->Arg(1)->ArgName("ignore_rules")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
