// The process-wide registry of external MCP tools: the seam through which
// optional subsystems add tools to the core's MCP server without the core
// depending on them. They register while the core API application is being
// assembled; every MCP server built afterwards lists the registered tools
// after the built-in ones (see mcp_app.hpp). A registration or removal made
// after a server was built reaches only the next server.
//
// Thread safety: every operation takes the registry's lock, so registrations
// from several threads are safe; a snapshot is a copy.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/mcp/tool.hpp"

namespace core::mcp {

/// The built-in tool names, which no external tool may take (exact,
/// case-sensitive comparison).
inline constexpr std::array<std::string_view, 5> _BUILTIN_TOOL_NAMES = {
    "get_context", "list_chat_sessions", "get_chat_history", "search_memory", "get_dashboard_stats"};

/// Adds `tool` under `name` with surrounding whitespace removed. Checks, in
/// this order, each leaving the registry unchanged when it refuses:
///   1. an empty clean name: engine::ValueError "external MCP tool
///      name is required";
///   2. a built-in name: ValueError "cannot replace built-in MCP tool '<name>'";
///   3. a null tool or one without a function: engine::TypeError
///      "external MCP tool must be callable";
///   4. another tool object under that name: ValueError "conflicting
///      external MCP tool '<name>'".
/// Registering the very same object again changes nothing.
void register_external_tool(std::string_view name, ToolHandlerPtr tool);

/// Removes the entry under the clean name; with `tool` given, only when the
/// stored tool is that very object. Returns whether an entry was removed.
bool unregister_external_tool(std::string_view name, ToolHandlerPtr tool = nullptr);

/// The registered tools, by name in ascending code-point (byte) order.
std::map<std::string, ToolHandlerPtr> external_tools_snapshot();

}  // namespace core::mcp
