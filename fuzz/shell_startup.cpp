// The start-up files of a user's shells as `env apply` reads them: what a
// new bash, zsh, fish or sh gets for a variable, the lines a file is cut
// into, and the managed block as apply appends it and remove strips it.
//
// An input is one or more files split at NUL bytes. The first is the
// start-up file of each kind of shell (~/.bashrc, ~/.bash_profile,
// ~/.profile, ~/.zshrc and fish's config.fish); each later one is
// "PATH\nBYTES", a file PATH below the home folder (another start-up file
// too) that the first may source. Nothing is read from the disk but what the
// set-up made (a ~/.bash_profile and a fish conf.d file, both empty): every
// other path reads as an empty file, and so does every file after a
// reader's first 200 (files that all source one another make a tree whose
// size grows as the factorial of their number).
//
// Invariants: asking never throws; the same files read twice (by one reader
// or by a new one) give the same values; an unset value has no text nor
// block, an unknown one says why, a value from the block comes from files
// that hold one; a name no file names is never set; the lines of a file
// rejoin into the file; a comment line added at the end changes nothing,
// nor do CR LF line ends in files without a CR; and a block appended as
// apply writes it is what a new shell reads for its names, and stripping it
// gives back the file byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/profile_text.hpp"
#include "engine/projects/shell_hook.hpp"
#include "engine/tool_config/env_setup.hpp"
#include "engine/tool_config/shell_startup.hpp"
#include "fuzz_check.hpp"

namespace fs = std::filesystem;
namespace shells = engine::tool_config::shells;
using engine::tool_config::_RC_BEGIN_MARKER;
using engine::tool_config::_RC_END_MARKER;

namespace {

constexpr shells::Markers kMarkers{_RC_BEGIN_MARKER, _RC_END_MARKER, engine::projects::HOOK_BEGIN,
                                   engine::projects::HOOK_END};

const fs::path& home() {
  static const fs::path dir = [] {
    const char* set = std::getenv("HOME");
    FUZZ_CHECK(set && *set, "HOME names the run's own folder");
    return fs::path(set).lexically_normal();
  }();
  return dir;
}

// The files that get the input's first piece: one that each view reads.
std::vector<fs::path> startup_files() {
  std::vector<fs::path> out;
  for (const char* name : {".bashrc", ".bash_profile", ".profile", ".zshrc"}) out.push_back(home() / name);
  out.push_back(home() / ".config" / "fish" / "config.fish");
  return out;
}

constexpr int kReadsPerReader = 200;

const std::vector<shells::View>& all_views() {
  static const std::vector<shells::View> views = {
      {"bash terminals", "bash", false}, {"bash login shells", "bash", true}, {"zsh terminals", "zsh", false},
      {"zsh login shells", "zsh", true}, {"fish", "fish", false},            {"sh login shells", "sh", true}};
  return views;
}

// The files of one input, by path.
struct Files {
  std::map<fs::path, std::string> by_path;

  // For one reader.
  shells::Reader::ContentOf content_of() const {
    return [this, reads = std::make_shared<int>(0)](const fs::path& path) -> std::optional<std::string> {
      const auto found = by_path.find(path.lexically_normal());
      if (found == by_path.end() || ++*reads > kReadsPerReader) return std::string();
      return found->second;
    };
  }
  bool any_holds(std::string_view text) const {
    for (const auto& [path, bytes] : by_path)
      if (bytes.find(text) != std::string::npos) return true;
    return false;
  }
};

Files files_of(std::string_view input) {
  Files files;
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t nul = input.find('\0', from);
    pieces.push_back(input.substr(from, nul == std::string_view::npos ? nul : nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::size_t lf = pieces[i].find('\n');
    const std::string_view name = pieces[i].substr(0, lf);
    if (name.empty()) continue;
    const fs::path path = (home() / fs::path(std::string(name)).relative_path()).lexically_normal();
    files.by_path[path] = std::string(lf == std::string_view::npos ? std::string_view() : pieces[i].substr(lf + 1));
  }
  // The first piece wins over a later one of the same path.
  for (const fs::path& path : startup_files()) files.by_path[path] = std::string(pieces.front());
  return files;
}

bool name_char(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// The names worth asking for: a few the system manages, and the first
// words of the input that could name a variable.
std::vector<std::string> names_of(std::string_view input) {
  std::vector<std::string> names = {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "PATH", "ZDOTDIR"};
  std::set<std::string> seen(names.begin(), names.end());
  for (std::size_t i = 0; i < input.size() && names.size() < 14;) {
    if (!name_char(input[i], true) || (i > 0 && name_char(input[i - 1], false))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < input.size() && name_char(input[end], end == i)) ++end;
    std::string word(input.substr(i, end - i));
    if (word.size() <= 40 && seen.insert(word).second) names.push_back(std::move(word));
    i = end;
  }
  return names;
}

using Reading = std::vector<shells::Value>;  // view by view, name by name

Reading read_all(const Files& files, const std::vector<std::string>& names) {
  shells::Reader reader(kMarkers, files.content_of());
  Reading out;
  for (const auto& view : all_views())
    for (const auto& name : names) out.push_back(reader.value(view, name));
  // A reader keeps what it read: asked again, it answers the same.
  std::size_t k = 0;
  for (const auto& view : all_views())
    for (const auto& name : names) FUZZ_CHECK(reader.value(view, name) == out[k++], "a reader asked twice agrees");
  return out;
}

void check_lines(std::string_view raw) {
  const auto lines = shells::lines_of(raw);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    FUZZ_CHECK(line.data() == raw.data() + at, "a line is the file's next stretch");
    FUZZ_CHECK(line.find('\n') == std::string_view::npos, "a line holds no line feed");
    at += line.size();
    const std::string_view rest = raw.substr(at);
    if (rest.starts_with("\r\n")) at += 2;
    else if (rest.starts_with("\n")) at += 1;
    else if (rest == "\r") at += 1;  // a CR that ends the file, with no line feed after it
    FUZZ_CHECK(i + 1 == lines.size() || raw[at - 1] == '\n', "only the last line may end without a line feed");
  }
  FUZZ_CHECK(at == raw.size(), "the lines rejoin into the file");
}

// `files` with every start-up file changed by `change`.
template <class Change>
Files with_startup(const Files& files, Change change) {
  Files out = files;
  for (const fs::path& path : startup_files()) out.by_path[path] = change(out.by_path[path]);
  return out;
}

std::string quoted_posix(std::string_view value) {
  std::string out = "'";
  for (const char c : value) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

std::string quoted_fish(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A block of the environment apply at the end of the first file, read by
// the shell that file belongs to.
void check_block(const Files& files, std::string_view first) {
  for (const std::string_view marker : {kMarkers.block_begin, kMarkers.block_end, kMarkers.ignore_begin,
                                        kMarkers.ignore_end})
    if (files.any_holds(marker)) return;  // the user's own markers decide otherwise
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"OPENAI_BASE_URL", "http://localhost:8080/v1"}, {"ANTHROPIC_BASE_URL", "http://localhost:8080"},
      {"TY_DATA_DIR", std::string(home().string()) + "/it's data"}};
  struct Shell {
    fs::path file;
    shells::View view;
    bool fish;
  };
  for (const Shell& shell : {Shell{home() / ".bashrc", all_views()[0], false},
                             Shell{home() / ".config" / "fish" / "config.fish", all_views()[4], true}}) {
    std::string block(_RC_BEGIN_MARKER);
    for (const auto& [name, value] : vars)
      block += "\n" + (shell.fish ? "set -gx " + name + " " + quoted_fish(value)
                                  : "export " + name + "=" + quoted_posix(value));
    block += "\n" + std::string(_RC_END_MARKER);
    const std::string written = engine::append_marked_block(first, block, "\n");
    FUZZ_CHECK(!engine::unterminated_block(written, _RC_BEGIN_MARKER, _RC_END_MARKER), "the block is closed");
    FUZZ_CHECK(engine::strip_marked_blocks_exact(written, _RC_BEGIN_MARKER, _RC_END_MARKER) == first,
               "stripping the block gives the file back");
    Files with = files;
    with.by_path[shell.file] = written;
    shells::Reader reader(kMarkers, with.content_of());
    for (const auto& [name, value] : vars) {
      const shells::Value got = reader.value(shell.view, name);
      FUZZ_CHECK(got == (shells::Value{shells::Value::set, value, true}), "a new shell reads the block's value");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The run's own home (tools/fuzz.sh makes it): the only files on disk are
  // the ones the login views look for before reading.
  ::unsetenv("ZDOTDIR");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(home() / ".config" / "fish" / "conf.d");
  for (const fs::path& path : {home() / ".bash_profile", home() / ".config" / "fish" / "conf.d" / "10-user.fish"})
    std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Files files = files_of(input);
  const std::string first = files.by_path.at(startup_files().front());
  for (const auto& [path, bytes] : files.by_path) check_lines(bytes);

  const std::vector<std::string> names = names_of(input);
  const Reading reading = read_all(files, names);
  FUZZ_CHECK(read_all(files, names) == reading, "the same files read twice give the same values");

  const bool any_block = files.any_holds(kMarkers.block_begin);
  std::size_t k = 0;
  for (std::size_t v = 0; v < all_views().size(); ++v)
    for (std::size_t n = 0; n < names.size(); ++n) {
      const shells::Value& value = reading[k++];
      if (value.kind == shells::Value::unset)
        FUZZ_CHECK(value.text.empty() && !value.from_block, "an unset value has no text and no block");
      if (value.kind == shells::Value::unknown) FUZZ_CHECK(!value.text.empty(), "an unknown value says why");
      if (value.from_block) FUZZ_CHECK(any_block, "a value from the block comes from a file that holds one");
    }
  const std::string unnamed = "QS_FUZZ_NEVER_NAMED";
  if (!files.any_holds(unnamed)) {
    const Reading none = read_all(files, {unnamed});
    for (const shells::Value& value : none) FUZZ_CHECK(value.kind != shells::Value::set, "a name no file names is never set");
  }

  const Files commented = with_startup(files, [](const std::string& raw) { return raw + "\n# a note\n"; });
  FUZZ_CHECK(read_all(commented, names) == reading, "a comment line at the end changes nothing");

  if (!files.any_holds("\r")) {
    const auto crlf = [](const std::string& raw) {
      std::string out;
      for (const char c : raw) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
      return out;
    };
    Files dos = files;
    for (auto& [path, bytes] : dos.by_path) bytes = crlf(bytes);
    FUZZ_CHECK(read_all(dos, names) == reading, "CR LF line ends read as LF");
  }

  check_block(files, first);
  return 0;
}
