// Routes through the proxy for the terminal agents Codex
// (~/.codex/config.toml: provider "quillmere" on the proxy's OpenAI
// Responses road, made the default by a top-level `model_provider` line,
// which is how current Codex releases choose a provider; they no longer read
// OPENAI_BASE_URL nor accept a `[profiles.quillmere]` table) and Grok Build
// (~/.grok/config.toml: model "quillmere-xai", which the user picks), each
// with the core's MCP server, in marked blocks. A user's own default
// provider is kept unless the apply is forced. The blocks are removed again
// by their markers, giving back the user's bytes exactly.
//
// A table of the same name outside the block is reported, never
// overwritten. The first change of an existing file keeps a one-time backup
// "<file>.quillmere.bak"; writes go through a temporary sibling renamed into
// place, keeping the file's mode, owner and links (a failed write leaves the
// file as it was and no temporary file behind). A file whose begin marker
// has lost its end marker is reported and left byte-identical.
//
// Operations report expected failures in the record's `error`. They throw
// UnicodeDecodeError for a file that is not UTF-8 and TypeError for a Grok
// Build file whose top-level `model` is not a table. No state; no locks.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine::tool_config::agent_config {

inline constexpr std::string_view BEGIN = "# >>> quillmere scrivan routing (managed) >>>";
inline constexpr std::string_view END = "# <<< quillmere scrivan routing (managed) <<<";
inline constexpr std::string_view DEFAULT_DAEMON_URL = "http://localhost:8080";

struct AgentConfigResult {
  std::string client;  // "codex" or "grok-build"
  std::filesystem::path path;
  bool found = false;  // the file existed when the operation began
  bool modified = false;
  bool removed = false;
  std::optional<std::filesystem::path> backup_path;  // made by this call
  std::optional<std::string> error;
  std::optional<std::string> note;  // what the apply kept of the user's, said to the user
};

/// The blocks, markers included, for a daemon URL (trailing "/" removed).
std::string codex_block(std::string_view daemon_url);
std::string grok_block(std::string_view daemon_url);
std::string grok_mcp_only_block();

/// `text` without its managed blocks (each with the whitespace after its end
/// marker); an unterminated begin marker stays.
std::string _strip_managed(std::string_view text);

/// Writes `block` at the end of `path` unless a guarded table header stands
/// outside the block.
AgentConfigResult _apply_block(std::string_view client, const std::filesystem::path& path, std::string_view block,
                               const std::vector<std::string>& guarded);

/// The provider block at the end and, before the first table, the block
/// `model_provider = "quillmere"` that makes a plain `codex` use it. A
/// top-level `model_provider` line of the user's is kept (said in `note`)
/// unless `force`, which sets it aside inside a block; removal puts it back.
AgentConfigResult apply_codex_profile(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                      std::string_view daemon_url = DEFAULT_DAEMON_URL, bool force = false);
AgentConfigResult apply_grok_model(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                   std::string_view daemon_url = DEFAULT_DAEMON_URL);

/// "codex" then "grok-build", each when `clients` is absent or names it.
std::vector<AgentConfigResult> apply_all(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                         std::string_view daemon_url = DEFAULT_DAEMON_URL,
                                         const std::optional<std::set<std::string>>& clients = std::nullopt,
                                         bool force = false);
/// Takes the blocks out again, giving back the user's bytes exactly; a file
/// the apply created (no backup) that holds nothing else is deleted, with
/// the folders made for it that are empty then.
std::vector<AgentConfigResult> remove_all(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                          const std::optional<std::set<std::string>>& clients = std::nullopt);

}  // namespace engine::tool_config::agent_config
