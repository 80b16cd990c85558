// The shells a user has and what a new one of each kind gets for a
// variable: the start-up files bash, zsh and fish read below the home
// folder, in their order, followed through the files they source (sourced
// globs included), read as the shell would for the statements that set,
// export, unexport or unset a variable. Reads only; never the process
// environment. Nothing is cached: every call reads $HOME, $SHELL, $ZDOTDIR,
// $XDG_CONFIG_HOME, /etc/shells and PATH again.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::tool_config::shells {

/// The shells of the user: every known shell installed here (listed in
/// /etc/shells with its file present, or on PATH) and the login shell
/// ($SHELL, else the account's), each by its base name ("bash", "zsh", ...).
struct UserShells {
  std::vector<std::string> installed;
  std::string login;  // "" when neither names one
  bool has(std::string_view name) const;
};
UserShells user_shells();

/// Where zsh reads its start-up files: $ZDOTDIR when set, else the home.
std::filesystem::path zsh_dir();
/// Where a new zsh reads its first file, .zshenv: the home when $ZDOTDIR is
/// unset or ~/.zshenv is what sets it (zsh then reads no .zshenv from the
/// folder it names), else $ZDOTDIR.
std::filesystem::path zsh_env_dir();
/// fish's configuration folder: $XDG_CONFIG_HOME/fish, else ~/.config/fish.
std::filesystem::path fish_dir();

/// One kind of new shell: a terminal (interactive, not a login shell) or a
/// login shell of bash or zsh, a fish shell (both read the same files), or
/// a login sh.
struct View {
  std::string label;  // "bash terminals", "bash login shells", "zsh terminals", "fish", ...
  std::string shell;
  bool login = false;
};
/// The views of the user's shells among bash, zsh and fish (sh only when it
/// is the login shell), the login shell's terminal first.
std::vector<View> views_for(const UserShells& shells);

/// What a new shell of one view has for a variable in its environment.
struct Value {
  enum Kind { unset, set, unknown } kind = unset;
  std::string text;         // the value (set), or the reason it cannot be told (unknown)
  bool from_block = false;  // set by a line of a managed block
  bool operator==(const Value&) const = default;
};

/// The markers of a block whose lines are the system's (the environment
/// block), and of one whose lines decide nothing (the cd hook keeps a value
/// the user already has, so its exports never override).
struct Markers {
  std::string_view block_begin, block_end, ignore_begin, ignore_end;
};

/// Reads start-up files for a set of views. `content_of` may give the bytes
/// of a file in place of the disk's (a profile as it would be written);
/// nullopt reads the disk.
class Reader {
 public:
  using ContentOf = std::function<std::optional<std::string>(const std::filesystem::path&)>;
  explicit Reader(Markers markers, ContentOf content_of = {});
  ~Reader();
  /// The value for `name` in a new shell of `view`.
  Value value(const View& view, std::string_view name);

 private:
  struct Event;
  const std::vector<Event>& events(const View& view);
  void read_posix(const std::filesystem::path& file, int depth, std::vector<Event>& out,
                  std::vector<std::string>& stack);
  void read_fish(const std::filesystem::path& file, int depth, std::vector<Event>& out,
                 std::vector<std::string>& stack);
  // The bytes of `file`; nullopt when it does not exist; throws a text
  // naming the file when it exists but cannot be read.
  std::optional<std::string> bytes_of(const std::filesystem::path& file);
  // The bytes of `file` when a reader at `depth` goes into it (not too deep,
  // not already open on `stack`, readable), with the file pushed on `stack`;
  // a file that cannot be read is one wildcard event in `out`.
  std::optional<std::string> enter(const std::filesystem::path& file, int depth, std::vector<Event>& out,
                                   std::vector<std::string>& stack);

  Markers markers_;
  ContentOf content_of_;
  std::map<std::string, std::vector<Event>> cache_;
};

/// A file's lines as the shell splits them: at "\n", a CR before it taken
/// off (a CR inside a line stays: the shell reads it as part of the line).
/// The views point into `raw`.
std::vector<std::string_view> lines_of(std::string_view raw);

}  // namespace engine::tool_config::shells
