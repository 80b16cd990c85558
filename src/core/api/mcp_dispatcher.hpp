// The MCP endpoint below "/mcp/": one dispatcher exists from the moment the
// application is built, but the transports it forwards to exist only once
// start-up has built an MCP server. Until `set_apps`, every HTTP request
// below "/mcp/" is answered 503 "MCP not initialized".
#pragma once

#include <functional>
#include <string>

#include "common/net/http.hpp"

namespace core::api {

/// A transport application: serves the request whose path below the mount
/// is `sub_path` ("/", "/sse", "/messages/", ...).
using McpTransport =
    std::function<common::net::Task<void>(common::net::Request&, common::net::ResponseWriter&, std::string sub_path)>;

/// What the start hook installs behind the mount: an MCP server's two
/// transports and the way to end its long-lived streams at shutdown.
struct McpApps {
  McpTransport http_app;
  McpTransport sse_app;
  std::function<void()> shutdown;
};

class _McpDispatcher {
 public:
  /// Replaces both transports (the SSE one may be empty). Called on the
  /// server's loop during start-up, before requests are served.
  void set_apps(McpTransport http_app, McpTransport sse_app);

  /// Serves one request whose path is "/mcp/..." (the caller routes it
  /// here): a WebSocket handshake is refused (403); without transports 503
  /// text/plain "MCP not initialized"; "/sse" and paths beginning
  /// "/messages" go to the SSE transport when there is one; everything else
  /// to the streamable-HTTP transport. Errors of a transport pass through.
  common::net::Task<void> dispatch(common::net::Request& request, common::net::ResponseWriter& writer);

  bool ready() const { return static_cast<bool>(http_app_); }

 private:
  McpTransport http_app_;
  McpTransport sse_app_;
};

/// The path below the "/mcp" mount ("/mcp/x" -> "/x"; "/" when empty).
std::string mcp_sub_path(const std::string& path);

}  // namespace core::api
