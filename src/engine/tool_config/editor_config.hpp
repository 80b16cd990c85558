// Continue (the editor assistant) through the proxy: its legacy
// ~/.continue/config.json gets the model entries of known providers pointed
// at the proxy's routes, and both of its files (config.json and the YAML
// file of editor_config_yaml) are restored later only while nobody has
// edited them since the last write.
//
// Every write leaves a restore state "<file>.quillmere-state.json"
// ({"original_existed", "backup_path", "applied_sha256"}; the first record's
// first two keys win) and, for a file that existed, a one-time backup. A
// managed file whose content no longer matches "applied_sha256" is neither
// patched again nor restored: "config changed after Quillmere setup; left
// untouched". Files are replaced through a temporary sibling renamed into
// place (keeping mode, owner and links; removed again when the write
// fails). No key is ever written into these files.
//
// Expected failures are reported in ApplyResult.error, never thrown. No
// state in memory, no locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::tool_config::editor_config {

/// The proxy's address (proxy_config::configured_proxy_url()), and its
/// automatic OpenAI route below it ("/providers/auto/v1").
std::string _HARNESS_BASE();
std::string _HARNESS_BASE_OPENAI();
inline constexpr std::string_view _CONTINUE_RULE_V1 =
    "Before scanning a repository, call Quillmere get_code_context with the task as query. If multiple projects "
    "are registered, call list_code_projects first. Cite exact paths from the returned pack and read extra files "
    "only when required.";
inline constexpr std::string_view _CONTINUE_RULE =
    "Before scanning a repository, call Quillmere get_code_context with the task as query. If multiple projects "
    "are registered, call list_code_projects first. Cite exact paths from the returned pack and read extra files "
    "only when required. After accepted edits, save them and read the changed files back from disk before running "
    "tests. Never claim a test validates edits that exist only in unsaved buffers.";
inline constexpr std::string_view CHANGED_SINCE_SETUP = "config changed after Quillmere setup; left untouched";

/// {"name": "Quillmere", "type": "streamable-http", "url": mcp_tools::mcp_url()} (a fresh copy).
nlohmann::ordered_json _CONTINUE_MCP();

struct ApplyResult {
  std::filesystem::path config_path;
  bool found = false;
  bool modified = false;
  bool restored = false;
  std::vector<std::string> models_patched;
  bool autocomplete_patched = false;
  int headers_removed = 0;
  std::optional<std::filesystem::path> backup_path;
  std::optional<std::string> error;
};

/// The proxy route for an entry of `provider` (lower-cased) whose address is
/// `current_base` (nullptr when missing); nullopt when not routed. An
/// OpenAI-shaped entry already on one of the proxy's provider routes keeps it.
std::optional<std::string> _desired_base(std::string_view provider, const nlohmann::ordered_json* current_base);

/// Drops "X-Project-Id" equal to `project_id` ("continue" when empty) from
/// the entry's requestOptions.headers, and the emptied containers.
bool _remove_managed_project_header(nlohmann::ordered_json& model, std::string_view project_id);

/// Whether the credential store holds a non-empty key; false on any failure.
bool _stored_provider_key_exists(std::string_view provider);

std::filesystem::path _restore_state_path(const std::filesystem::path& config_path);
/// Throws std::filesystem::filesystem_error.
std::string _sha256(const std::filesystem::path& path);
/// Throws std::filesystem::filesystem_error.
void _record_restore_state(const std::filesystem::path& config_path, bool original_existed,
                           const std::optional<std::filesystem::path>& backup_path);
/// _record_restore_state; when that fails, the file is put back as it was
/// (`earlier`: its bytes before the write, none when the write created it),
/// the backup this write made (`made_backup`, then reset) is removed, and the
/// error is thrown on.
void _record_restore_state_or_undo(const std::filesystem::path& config_path, bool original_existed,
                                   const std::optional<std::filesystem::path>& backup_path,
                                   const std::optional<std::string>& earlier,
                                   std::optional<std::filesystem::path>& made_backup);
/// The managed-but-edited refusal for an apply: CHANGED_SINCE_SETUP when a
/// restore state object names another SHA-256 than the file's; else nullopt.
std::optional<std::string> _changed_since_setup(const std::filesystem::path& config_path);
ApplyResult _restore_managed_file(const std::filesystem::path& config_path);

/// Patches ~/.continue/config.json (never creates it).
ApplyResult apply_continue_config(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                  std::string_view project_id = "continue");

/// Restores config.json, then config.yaml (config.yml when only that exists).
std::vector<ApplyResult> remove_all(const std::optional<std::filesystem::path>& home_dir = std::nullopt);

/// The YAML file Continue reads: config.yaml, or config.yml when only that exists.
std::filesystem::path _yaml_path(const std::filesystem::path& root);

}  // namespace engine::tool_config::editor_config
