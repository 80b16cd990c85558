/*
 * Builds an MCP server from the fixed name, version and instructions, adds the built-in tools and
 * then the external ones, and wraps it as HTTP and SSE apps with a shutdown callback.
 */
#include "quillmere/mcp/mcp_app.hpp"

#include "quillmere/mcp/builtin_tools.hpp"
#include "quillmere/mcp/registry.hpp"
#include "quillmere/version.hpp"

namespace quillmere::mcp {

std::shared_ptr<McpServer> create_mcp_server(SseOptions sse) {
  McpServerSettings settings;
  settings.name = std::string(MCP_SERVER_NAME);
  settings.version = std::string(quillmere::version);
  settings.instructions = std::string(MCP_INSTRUCTIONS);
  settings.sse = std::move(sse);
  auto server = std::make_shared<McpServer>(std::move(settings));
  for (auto& [name, tool] : builtin_tools()) server->add_tool(name, tool);
  for (auto& [name, tool] : external_tools_snapshot()) server->add_tool(name, tool);
  return server;
}

api::McpApps create_mcp_apps() {
  auto server = create_mcp_server();
  // Both apps come from one server; the callback captures the shared pointer, so the server lives
  // at least as long as the callback.
  return api::McpApps{server->http_app(), server->sse_app(), [server] { server->shutdown(); }};
}

}  // namespace quillmere::mcp
