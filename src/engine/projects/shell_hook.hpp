// The shell change-directory hook: a marked block in a user's shell profile
// that, whenever the shell enters another Git working tree, registers the
// tree's top folder (`quillmere-scrivan project add --quiet
// --print-route-prefix`) and points the coding tools' base-URL variables at
// the proxy's routes under that project; outside any tree it points them at
// the unscoped routes and drops the project id. A variable that holds a
// value of the user's (not empty, not one of the proxy's addresses) is never
// changed: what `env apply` kept stays in force; after a forced apply the
// variable holds the proxy's address and the hook scopes it.
//
// The block names the program by its absolute path, so that a shell whose
// PATH lacks it still registers its trees, and the proxy by its configured
// port.
//
// The hook exports QUILLMERE_PROJECT_ID as the decoded project id (the id a
// registry row holds, as "X-Project-Id" needs it); the base-URL variables
// keep the printed, percent-encoded prefix unchanged. In bash, the prompt
// trigger is joined by a `cd` wrapper (only when no `cd` function exists
// yet), so that a change of folder without a prompt (`bash -ic`) runs it too.
//
// Profiles are users' files: the block stands between two marker lines and
// can be removed again; a one-time ".ty-backup" copy keeps the profile as it
// was before the first installation; every change is written to a temporary
// sibling, flushed and renamed into place with the profile's mode and owner
// (a profile that is a link is written where the link points). A profile
// holding the begin marker without an end marker after it is refused and
// left byte-identical.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/profile_text.hpp"

namespace engine::projects {

inline constexpr std::string_view HOOK_BEGIN = "# >>> quillmere cd-hook >>>";
inline constexpr std::string_view HOOK_END = "# <<< quillmere cd-hook <<<";
inline constexpr std::string_view HOOK_BACKUP_SUFFIX = ".ty-backup";

/// A profile whose begin marker has no end marker after it.
using UnterminatedHookBlock = UnterminatedBlock;

/// What a block runs and where it points the tools.
struct HookTarget {
  std::string proxy_url;  // "http://localhost:<port>" (read as a pattern, too)
  std::string program;    // the command line's executable, by its path
};

/// proxy_config::configured_proxy_url() and the running executable when it
/// is named "quillmere-scrivan", else that name's file on PATH; the bare
/// name when neither is found.
HookTarget current_hook_target();

/// The block for "bash", "zsh", "fish" or "powershell": a line break, the
/// begin marker, the shell's body, the end marker, a line break. The
/// program's path is quoted for the shell. Throws std::invalid_argument
/// "unsupported shell: '<name>'" for any other name (letter case counts).
std::string hook_for_shell(std::string_view shell, const HookTarget& target = current_hook_target());

/// Installs the block at the end of the profile (with the profile's own
/// line ends), taking out earlier blocks; every other byte stays as found,
/// so remove_hook gives the profile back exactly. Makes the profile's
/// folder, and the backup when the profile exists and has none. Throws UnterminatedHookBlock (naming the
/// marker's line), common UnicodeDecodeError for a profile that is not
/// UTF-8, std::invalid_argument for an unsupported shell (after the backup
/// and the folder) and std::filesystem::filesystem_error.
void write_hook(std::string_view shell, const std::filesystem::path& config_path,
                const HookTarget& target = current_hook_target());

/// Removes the blocks, giving back the bytes around them; false (file
/// untouched) for a missing profile,
/// one without the begin marker, or one whose begin marker has no end
/// marker after it.
bool remove_hook(const std::filesystem::path& config_path);

/// remove_hook on the five known profiles below `home_dir` (default: the
/// user's home): the two PowerShell profiles, .bashrc, .zshrc,
/// .config/fish/config.fish. Returns those from which a block went.
std::vector<std::filesystem::path> remove_known_hooks(const std::optional<std::filesystem::path>& home_dir = std::nullopt);

/// The supported shell of the user: the last component of $SHELL when it
/// is zsh, bash or fish, "powershell" for pwsh/powershell; else, with
/// $SHELL empty and $PSModulePath set, "powershell"; else the login shell of
/// the user's account record by the same rule; else none.
std::optional<std::string> detect_shell();

/// The profile of a supported shell below the home folder. Throws
/// std::invalid_argument "unsupported shell: <name>".
std::filesystem::path config_path_for_shell(std::string_view shell);

/// The same profile below `home`; throws as config_path_for_shell.
std::filesystem::path profile_for_shell(std::string_view shell, const std::filesystem::path& home);

}  // namespace engine::projects
