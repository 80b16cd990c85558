/*
 * Assembles an MCP server from fixed settings and two tool sources, then hands out its two
 * transports with a shutdown callback.
 */
#include "core/mcp/mcp_app.hpp"

#include "core/mcp/builtin_tools.hpp"
#include "core/mcp/registry.hpp"
#include "core/version.hpp"

namespace core::mcp {

std::shared_ptr<McpServer> create_mcp_server(SseOptions sse) {
  McpServerSettings settings;
  settings.name = std::string(MCP_SERVER_NAME);
  settings.version = std::string(core::version);
  settings.instructions = std::string(MCP_INSTRUCTIONS);
  settings.sse = std::move(sse);
  auto server = std::make_shared<McpServer>(std::move(settings));
  for (auto& [name, tool] : builtin_tools()) server->add_tool(name, tool);
  // No name can clash with those above: the registry refuses the built-in ones.
  for (auto& [name, tool] : external_tools_snapshot()) server->add_tool(name, tool);
  return server;
}

api::McpApps create_mcp_apps() {
  auto server = create_mcp_server();
  // The callback's shared pointer also keeps the server alive.
  return api::McpApps{server->http_app(), server->sse_app(), [server] { server->shutdown(); }};
}

}  // namespace core::mcp
