// Which project an MCP code-context call serves, and the copy of a context
// block delivered to the agent: every file path relative to the registered
// project root ("/" separators) and a notice line in front, so that an agent
// on the other side of a remote boundary can hand the paths unchanged to its
// IDE file tools. The index itself keeps canonical absolute paths.
//
// Every function takes the caller's connection, only reads, and keeps no
// state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"

namespace engine::mcp_tools {

inline constexpr std::string_view PATH_NOTICE =
    "# File paths are project-relative; use them exactly with IDE file tools.\n";

/// The projects an agent may choose from: entries {project_id,
/// indexed_rows, project_path, watch_enabled} (the last two for registered
/// projects only); the registered ones when any is registered (disabled
/// ones too), else every id with indexed rows. Ordered by indexed rows
/// (codebase_files + code chunk rows), most first, then by id. Missing
/// tables count as empty; other database errors propagate.
nlohmann::ordered_json _available_projects(core::Connection& conn);

/// The enabled project's root, resolved strictly. Throws
/// engine::ValueError "Unknown or disabled project_id: <id>" when no
/// enabled row holds the id, std::filesystem::filesystem_error when the
/// folder is gone.
std::filesystem::path _managed_project_root(core::Connection& conn, const std::string& project_id);

/// The active workspace's project id when the setting names an enabled
/// project; nullopt otherwise (a missing table included).
std::optional<std::string> _active_project_id(core::Connection& conn);

/// (project id or nullopt, label): "explicit", "explicit_registered_default",
/// "active_workspace", "only_registered_project", "legacy_default" or
/// "selection_required". `requested` is already trimmed. An explicit id is
/// served whether or not it is registered.
std::pair<std::optional<std::string>, std::string> _resolve_context_project(core::Connection& conn,
                                                                            const std::string& requested,
                                                                            const nlohmann::ordered_json& projects);

/// The block as delivered (see the header comment); unchanged paths, no
/// notice and the block's own hash and token count when the project has no
/// usable root. Never throws for a missing root.
nlohmann::ordered_json _project_relative_context_delivery(core::Connection& conn, const std::string& project_id,
                                                          const nlohmann::ordered_json& block);

}  // namespace engine::mcp_tools
