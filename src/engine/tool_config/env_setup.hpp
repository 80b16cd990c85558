// The proxy's base-URL variables for every program the user starts from now
// on, and the record that lets them be taken back.
//
// On Linux the user-level environment is a managed block, between
// _RC_BEGIN_MARKER and _RC_END_MARKER, in the start-up files of each shell
// the user has (shell_startup.hpp): bash's existing ~/.bash_profile,
// ~/.bashrc and ~/.profile (a new ~/.bashrc when there is none), zsh's
// .zshenv (in $ZDOTDIR when set; zsh reads it for every shell) and, for
// fish, a file of its own in fish's conf.d folder (`set -gx` lines). A file
// that already holds a block from an earlier apply (an older ~/.zshrc) keeps
// it up to date. Every file gets the same block, holding exactly the applied
// variables; a block already in a file is rewritten where it stands.
// Everything outside the block is the user's and is given back byte for
// byte, whatever the bytes (they are never decoded): giving back a user's
// earlier value means dropping our line so that the user's own assignment
// takes effect again. A line the user edited inside the block is theirs:
// remove moves it out of the block, where it stays.
//
// A profile that cannot be edited (read-only, a FIFO, a dangling link, a
// damaged block, a failed write) is left exactly as it is and reported with
// the reason and what to do; the other profiles are still done.
//
// The restore manifest ~/.tessary/env_managed.json (mode 0600) records what
// was applied and what each variable held before; its existence alone means
// "applied". Profiles and the manifest are replaced in one step (temporary
// sibling, rename), keeping a profile's mode and owner and writing a linked
// profile where the link points.
//
// Paths are resolved from $HOME at every call. Nothing is cached; no locks:
// two processes applying at once are not serialised (the last write wins).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/tool_config/shell_startup.hpp"

namespace engine::tool_config {

inline constexpr std::string_view DEFAULT_DAEMON_URL = "http://localhost:8080";
inline constexpr std::string_view _RC_BEGIN_MARKER = "# >>> tessary-orvo env BEGIN (managed) >>>";
inline constexpr std::string_view _RC_END_MARKER = "# <<< tessary-orvo env END (managed) <<<";
/// The file of fish's conf.d folder that holds the block for fish.
inline constexpr std::string_view FISH_FILE_NAME = "quillmere-scrivan-env.fish";
/// The platform identifier written to the manifest and the status record.
inline constexpr std::string_view PLATFORM = "linux";

/// Variable name to value, in insertion order.
using VarMap = nlohmann::ordered_map<std::string, std::string>;
/// Variable name to value or none (unset), in insertion order.
using OptVarMap = nlohmann::ordered_map<std::string, std::optional<std::string>>;

/// A profile left as it was because it cannot be edited: `message` names
/// the file, the reason and what the user can do.
struct ProfileFailure {
  std::string path;
  std::string message;
};

struct EnvApplyResult {
  VarMap applied;      // holds our value after the call (written now or already in force)
  VarMap skipped;      // left alone: someone else's value, as found
  OptVarMap preexisting;  // the value before the system first managed the name
  std::string manifest_path;
  std::vector<std::string> rc_files_touched;  // every profile that holds the block
  std::vector<ProfileFailure> failed;         // left as they were
  std::vector<std::string> routed;      // the kinds of new shell that get every applied value
  std::vector<std::string> not_routed;  // those that do not (shells reading none of the files included)
};

// Each name is in at most one of removed, restored, not_managed, moved_out
// and not_removed: the one that says what happened to it.
struct EnvRemoveResult {
  VarMap removed;   // deleted: the applied value (without a manifest: the value found)
  VarMap restored;  // our line dropped so the user's earlier value is back
  std::vector<std::string> not_managed;  // changed after the apply; left alone
  std::vector<std::string> moved_out;  // the user's line of a block, kept outside it
  std::vector<std::string> not_removed;  // our line stays in a profile that could not be edited
  std::vector<std::string> rc_files_touched;  // profiles rewritten (or deleted: made by apply, empty again)
  std::vector<ProfileFailure> failed;         // left as they were, their block included
};

/// ~/.tessary and ~/.tessary/env_managed.json.
std::filesystem::path _manifest_dir();
std::filesystem::path _manifest_path();

/// The six managed variables for a proxy URL (trailing "/" removed). Pure.
VarMap default_vars_for_daemon_url(std::string_view url);

/// Applies `vars_map` (default: the six for `daemon_url`). A variable that
/// holds a value of someone else's (in a new terminal of the login shell)
/// is skipped unless `force`; one that still holds what an earlier apply
/// wrote is replaced; one that a user's line read after the block would
/// override in any kind of new shell is skipped too, unless `force` can
/// move the block below that line. Writes the block into every profile that
/// can be edited, then the manifest (only when some profile holds the
/// block). Throws std::filesystem::filesystem_error when the manifest
/// cannot be written (the profiles then get their earlier bytes back).
EnvApplyResult apply_proxy_env(std::string_view daemon_url = DEFAULT_DAEMON_URL,
                               const std::optional<VarMap>& vars_map = std::nullopt, bool force = false);

/// Undoes the apply recorded in the manifest, leaving alone what the user
/// changed since; without a readable manifest strips every managed block and
/// reports its exports as removed. The manifest stays while a profile that
/// could not be edited still holds a block.
EnvRemoveResult remove_proxy_env();

/// {"manifest_present", "manifest_path", "platform", "current", "expected",
/// "manifest", "unknown", "views", "not_routed"}: "current" is what a new
/// terminal of the login shell gets (null when unset or unknown), "unknown"
/// the names it cannot be told for, with the reason; "views" one entry per
/// kind of new shell ({"label", "values": name -> {"kind": "set"|"unset"|
/// "unknown", "value"}}), the login shell's terminal first; "not_routed" the
/// user's shells that read none of the files written. Reads only, never
/// throws for unreadable profiles.
nlohmann::ordered_json status_proxy_env(std::string_view daemon_url = DEFAULT_DAEMON_URL);

/// Whether the manifest file exists.
bool is_proxy_env_active();

/// Creates `data_dir` and applies TY_DATA_DIR alone (replacing the manifest).
EnvApplyResult apply_data_root(const std::filesystem::path& data_dir, bool force = false);

/// What a new terminal of the user's login shell gets for `name`
/// (shell_startup.hpp); the cd hook's lines count for nothing (it keeps a
/// value of the user's). Never reads the process environment.
shells::Value _read_current_value(std::string_view name);

// Store primitives.

/// The files the block goes to, for the user's shells: bash's existing
/// profiles (else a new ~/.bashrc), zsh's .zshenv, fish's conf.d file, then
/// any other known profile that already holds a block. Creates nothing.
std::vector<std::filesystem::path> _rc_files_for_platform();
/// `text` without its managed blocks (each with the one "\n" after its end
/// marker); an unterminated begin marker and what follows stay.
std::string _rc_strip_block(std::string_view text);
/// The block for `vars_map`: markers and one `export NAME='value'` line each.
std::string _rc_block(const VarMap& vars_map);
/// Puts one block with `vars_map` at the end of the profile.
void _rc_write_block(const std::filesystem::path& rc_path, const VarMap& vars_map);
/// Strips the profile's blocks; false (untouched) when it has none or is missing.
bool _rc_remove_block(const std::filesystem::path& rc_path);

/// The manifest object, or none when missing, unreadable or not an object.
std::optional<nlohmann::ordered_json> _load_manifest();
/// Writes the manifest (indent 2, ASCII escapes, no final line end), 0600.
void _save_manifest(const nlohmann::ordered_json& data);
/// Removes the manifest; every error is ignored.
void _delete_manifest();

}  // namespace engine::tool_config
