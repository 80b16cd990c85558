// The proxy's base-URL variables for every program the user starts from now
// on, and the record that lets them be taken back.
//
// On Linux the user-level environment is a managed block of export lines in
// the user's shell profiles (the existing ones among ~/.zshrc,
// ~/.bash_profile, ~/.bashrc, ~/.profile, else a new ~/.bashrc), between
// _RC_BEGIN_MARKER and _RC_END_MARKER. Every profile gets the same block,
// holding exactly the applied variables. Everything outside the block is the
// user's and is never edited: giving back a user's earlier value means
// dropping our line so that the user's own assignment takes effect again.
// fish reads none of these profiles and is not routed.
//
// The restore manifest ~/.tessary/env_managed.json (mode 0600) records what
// was applied and what each variable held before; its existence alone means
// "applied". Profiles and the manifest are replaced in one step (temporary
// sibling, rename), keeping a profile's mode and owner and writing a linked
// profile where the link points. A profile whose begin marker has lost its
// end marker is refused (UnterminatedBlock naming the file and line) and
// stays byte-identical.
//
// Paths are resolved from $HOME at every call. Nothing is cached; no locks:
// two processes applying at once are not serialised (the last write wins).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary_orvo::tool_config {

inline constexpr std::string_view DEFAULT_DAEMON_URL = "http://localhost:8080";
inline constexpr std::string_view _RC_BEGIN_MARKER = "# >>> tessary-orvo env BEGIN (managed) >>>";
inline constexpr std::string_view _RC_END_MARKER = "# <<< tessary-orvo env END (managed) <<<";
/// The platform identifier written to the manifest and the status record.
inline constexpr std::string_view PLATFORM = "linux";

/// Variable name to value, in insertion order.
using VarMap = nlohmann::ordered_map<std::string, std::string>;
/// Variable name to value or none (unset), in insertion order.
using OptVarMap = nlohmann::ordered_map<std::string, std::optional<std::string>>;

struct EnvApplyResult {
  VarMap applied;      // holds our value after the call (written now or already in force)
  VarMap skipped;      // left alone: someone else's value, as found
  OptVarMap preexisting;  // the value before the system first managed the name
  std::string manifest_path;
  std::vector<std::string> rc_files_touched;  // every profile that holds the block
};

struct EnvRemoveResult {
  VarMap removed;   // deleted: the applied value (without a manifest: the value found)
  VarMap restored;  // our line dropped so the user's earlier value is back
  std::vector<std::string> not_managed;  // changed after the apply; left alone
  std::vector<std::string> rc_files_touched;  // profiles rewritten
};

/// ~/.tessary and ~/.tessary/env_managed.json.
std::filesystem::path _manifest_dir();
std::filesystem::path _manifest_path();

/// The six managed variables for a proxy URL (trailing "/" removed). Pure.
VarMap default_vars_for_daemon_url(std::string_view url);

/// Applies `vars_map` (default: the six for `daemon_url`). A variable that
/// holds a value of someone else's is skipped unless `force`; one that still
/// holds what an earlier apply wrote is replaced. Writes the block into every
/// profile, then the manifest. A home where no profile exists and none can
/// be created fails the apply. Throws UnterminatedBlock, UnicodeDecodeError
/// and std::filesystem::filesystem_error (an existing profile that cannot be
/// read or written, the manifest); profiles are all checked before any is
/// written, and no manifest is saved after a failure.
EnvApplyResult apply_proxy_env(std::string_view daemon_url = DEFAULT_DAEMON_URL,
                               const std::optional<VarMap>& vars_map = std::nullopt, bool force = false);

/// Undoes the apply recorded in the manifest, leaving alone what the user
/// changed since; without a readable manifest strips every managed block and
/// reports its exports as removed. Throws as apply_proxy_env does; the
/// manifest stays when a profile cannot be rewritten.
EnvRemoveResult remove_proxy_env();

/// {"manifest_present", "manifest_path", "platform", "current", "expected",
/// "manifest"}; reads only, never throws for unreadable profiles.
nlohmann::ordered_json status_proxy_env(std::string_view daemon_url = DEFAULT_DAEMON_URL);

/// Whether the manifest file exists.
bool is_proxy_env_active();

/// Creates `data_dir` and applies TY_DATA_DIR alone (replacing the manifest).
EnvApplyResult apply_data_root(const std::filesystem::path& data_dir, bool force = false);

/// What the next login shell gets for `name`: the block's export when a
/// block sets it; else the last simple assignment in the first profile that
/// assigns it outside every managed block (an assignment that cannot be
/// evaluated, with "$" or backticks, counts as written); else none.
/// Never reads the process environment.
std::optional<std::string> _read_current_value(std::string_view name);

// Store primitives.

/// The existing candidate profiles, in candidate order; with none, a new
/// empty ~/.bashrc (an empty list, with a warning, when it cannot be made).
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

}  // namespace tessary_orvo::tool_config
