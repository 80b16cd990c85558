// The proxy's base-URL variables for every program the user starts from now
// on, and the record that lets them be taken back.
//
// On Linux the user-level environment is a managed block of export lines in
// the user's shell profiles (the existing ones among ~/.zshrc,
// ~/.bash_profile, ~/.bashrc, ~/.profile, else a new ~/.bashrc), between
// _RC_BEGIN_MARKER and _RC_END_MARKER. Every profile gets the same block,
// holding exactly the applied variables; a block already in a profile is
// rewritten where it stands. Everything outside the block is the user's and
// is given back byte for byte (its line ends, lone CRs, a missing final
// line end): giving back a user's earlier value means dropping our line so
// that the user's own assignment takes effect again. A line the user edited
// inside the block is theirs: remove moves it out of the block, where it
// stays. A read-only profile is left alone and reported; a profile that is
// not a regular file (a FIFO, a device) is refused with an error.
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
#include <stdexcept>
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

/// Every profile that would hold the block is read-only: nothing is written.
class ReadOnlyProfiles : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EnvApplyResult {
  VarMap applied;      // holds our value after the call (written now or already in force)
  VarMap skipped;      // left alone: someone else's value, as found
  OptVarMap preexisting;  // the value before the system first managed the name
  std::string manifest_path;
  std::vector<std::string> rc_files_touched;  // every profile that holds the block
  std::vector<std::string> rc_files_read_only;  // left alone: the user made them read-only
};

struct EnvRemoveResult {
  VarMap removed;   // deleted: the applied value (without a manifest: the value found)
  VarMap restored;  // our line dropped so the user's earlier value is back
  std::vector<std::string> not_managed;  // changed after the apply; left alone
  std::vector<std::string> moved_out;  // the user's lines of a block, kept outside it
  std::vector<std::string> rc_files_touched;  // profiles rewritten (or deleted: made by apply, empty again)
  std::vector<std::string> rc_files_read_only;  // left alone with their block (read-only)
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

/// What a new login shell of the user's shell gets for `name`: the last
/// assignment (export, plain assignment, or `unset`) in the order that shell
/// reads its start-up files, following the files they source from the home
/// folder (bash: .bash_profile, .bash_login or .profile, then .bashrc when
/// they do not source it; zsh: .zshenv, .zprofile, .zshrc, .zlogin; another
/// POSIX shell: .profile; fish: none). So a user's export below the block
/// wins over it. An assignment that cannot be evaluated (with "$" or
/// backticks) counts as written; the cd hook's lines count for nothing (it
/// keeps a value of the user's). Never reads the process environment.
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
