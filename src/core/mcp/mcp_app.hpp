// The core's MCP server as start-up builds it: the fixed name, version and
// instructions, the five built-in tools, then the tools of the external
// registry (registry.hpp) in code-point order of their names.
//
// A server is built anew at every start of the core API and never reused:
// the core's "/mcp" mount stays, and the start hook installs the new
// server's applications behind it. The tool list is fixed when the server is
// built, so a registration made later is listed only by the next server.
#pragma once

#include <memory>
#include <string_view>

#include "core/api/mcp_dispatcher.hpp"
#include "core/mcp/server.hpp"

namespace core::mcp {

/// The server name reported to clients.
inline constexpr std::string_view MCP_SERVER_NAME = "quillmere";

/// The instructions the server gives to the connecting model.
inline constexpr std::string_view MCP_INSTRUCTIONS =
    "Quillmere exposes the user's locally-captured chat history and coding-session telemetry. Use it to recall what "
    "the user has discussed with AI assistants (ChatGPT, Claude, Gemini, etc.), find context already in their "
    "memory, or check usage metrics.";

/// A new server: name "quillmere", the core's version, the instructions,
/// the built-in tools in their order, then a snapshot of the external
/// registry. `sse` adjusts the SSE transport (keep-alive, bounds).
std::shared_ptr<McpServer> create_mcp_server(SseOptions sse = {});

/// A new server's two applications and its shutdown, as the core's start
/// hook installs them.
api::McpApps create_mcp_apps();

}  // namespace core::mcp
