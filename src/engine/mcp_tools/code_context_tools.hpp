// The code-context tools of the core's MCP server: `list_code_projects`
// (the projects an agent may choose from) and `get_code_context` (a
// token-budgeted, hash-bound pack of the project's current code with
// project-relative paths, the query-ranked pack when a query is given and
// matches, else the core's architecture block). Every `get_code_context`
// call records one telemetry row in the project's pseudo-session
// "mcp:<project id>".
//
// Each call opens its own connection to the core database (10 s busy
// timeout) and closes it before returning; the core schema is prepared once
// per process and database file. Calls may run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/mcp/tool.hpp"
#include "core/sqlite_compat.hpp"

namespace engine::mcp_tools {

inline constexpr std::string_view LIST_CODE_PROJECTS_DESCRIPTION =
    "List indexed project IDs before choosing current code context.";
inline constexpr std::string_view GET_CODE_CONTEXT_DESCRIPTION =
    "Return current code state before coding instead of scanning the repository.\n\n"
    "Call this first for implementation, debugging, review, or architecture questions. The result is a stable, "
    "hash-bound, token-budgeted pack built from Quillmere's live file index. An empty result means the workspace "
    "has not finished indexing; do not treat it as a complete repository view.";
inline constexpr std::string_view PROJECT_REQUIRED_INSTRUCTION =
    "Call get_code_context again with one listed project_id.";
inline constexpr std::string_view READY_INSTRUCTION =
    "All file paths in this response are project-relative; pass them unchanged to IDE file tools. Use this pack as "
    "the current project map. Read additional files only when the task requires details absent from the pack. "
    "After you make or verify a durable code fact, call remember_verified_code_fact with an exact quote from the "
    "current registered project source; never write a fact from inference alone. Before reusing a durable value, "
    "call get_verified_code_fact so a retired or source-stale value is not resurrected.";

/// {projects, count}.
nlohmann::ordered_json tool_list_code_projects();

/// The eight-key answer when no project could be resolved ("project_required")
/// or the fourteen-key answer with the delivered pack ("ready" or
/// "not_indexed"). Database errors other than while recording propagate.
nlohmann::ordered_json tool_get_code_context(const std::string& project_id = "", const std::string& query = "");

/// Appends the delivery row and commits; false (nothing raised) on a
/// database error, a lock held past the busy timeout included.
bool _record_delivery(core::Connection& conn, const std::string& project_id, const std::string& block_hash,
                      std::int64_t pack_tokens, std::optional<std::int64_t> raw_tokens, bool injected = true,
                      const std::string& measurement_basis = "mcp_context_delivered");

/// Registers "list_code_projects", "get_code_context",
/// "remember_verified_code_fact" and "get_verified_code_fact", in this order,
/// in the MCP server's external tool registry (the same handler objects on
/// every call, so a second call is accepted). A registry error propagates
/// and stops the remaining registrations. Returns true.
bool register_mcp_code_context_tool();

/// The two tool handlers (one object each per process).
core::mcp::ToolHandlerPtr list_code_projects_tool();
core::mcp::ToolHandlerPtr get_code_context_tool();

}  // namespace engine::mcp_tools
