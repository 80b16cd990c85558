/*
 * Refuses WebSocket handshakes, answers 503 while http_app_ is empty, and otherwise picks one of
 * the two stored transports by the path below the mount. The 503 test looks at http_app_ alone, so
 * an SSE transport set without it gets no requests.
 */
#include "core/api/mcp_dispatcher.hpp"

#include "common/pytext.hpp"

namespace core::api {
namespace net = common::net;

void _McpDispatcher::set_apps(McpTransport http_app, McpTransport sse_app) {
  http_app_ = std::move(http_app);
  sse_app_ = std::move(sse_app);
}

std::string mcp_sub_path(const std::string& path) {
  // "/mcp/sse" loses four characters and gives "/sse"; "/mcp" leaves nothing, which becomes "/".
  std::string sub = path.rfind("/mcp", 0) == 0 ? path.substr(4) : path;
  return sub.empty() ? "/" : sub;
}

namespace {

bool is_websocket_handshake(const net::Request& request) {
  auto upgrade = request.headers.get("upgrade");
  return upgrade && common::ascii_lower(*upgrade) == "websocket";
}

net::Task<void> send(net::ResponseWriter& writer, int status, std::string body) {
  net::Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain");
  r.body = std::move(body);
  co_await writer.send(std::move(r));
}

}  // namespace

net::Task<void> _McpDispatcher::dispatch(net::Request& request, net::ResponseWriter& writer) {
  if (is_websocket_handshake(request)) {
    co_await send(writer, 403, "");
    co_return;
  }
  if (!http_app_) {
    co_await send(writer, 503, "MCP not initialized");
    co_return;
  }
  std::string sub = mcp_sub_path(request.path);
  // "/sse" must match exactly, while "/messages" matches as a prefix; with no SSE transport both
  // fall to http_app_.
  const bool to_sse = sse_app_ && (sub == "/sse" || sub.rfind("/messages", 0) == 0);
  // Copies: a later set_apps must not pull the transport from under a
  // request that is still being served.
  McpTransport app = to_sse ? sse_app_ : http_app_;
  co_await app(request, writer, std::move(sub));
}

}  // namespace core::api
