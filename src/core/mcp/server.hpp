// The MCP server behind the core's "/mcp" mount: the protocol (initialize,
// ping, tools/list, tools/call and the initialized notification) over
// JSON-RPC 2.0, and its two transports.
//
// Streamable HTTP, stateless, JSON answers, at the mount's root: a POST
// carries one message; a request is answered 200 application/json, a
// notification or a response 202 without a body. GET, DELETE and other
// methods: 405. Refusals: a content type other than JSON 415, a body over
// the cap 413 (counted while read), malformed JSON 400 with a parse error,
// a message that is no JSON-RPC message 400 with an invalid-request error.
// No MCP session is created or required. The legacy SSE transport is
// sse_transport.hpp. Host and Origin are checked by the application in
// front of the mount (common/net/origin_policy), for every path.
//
// Protocol errors inside a 200 answer: an unknown method is "method not
// found"; params that are not an object, a tool name that is not text, and
// tool arguments of the wrong type or missing are "invalid params" naming
// the argument, before any handler runs. A handler
// that throws gives a tool result with `isError` true and the error's text;
// an unknown tool name gives such a result too.
//
// Tool handlers run on the database worker pool, never on the loop. The
// tool list is fixed before the server serves.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/http.hpp"
#include "core/api/mcp_dispatcher.hpp"
#include "core/mcp/sse_transport.hpp"
#include "core/mcp/tool.hpp"

namespace core::mcp {

/// Protocol versions the server speaks, newest first. `initialize` answers
/// the client's version when it is one of them, else the newest.
inline constexpr std::array<std::string_view, 4> SUPPORTED_PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18",
                                                                                "2025-03-26", "2024-11-05"};

struct McpServerSettings {
  std::string name;
  std::string version;
  std::string instructions;
  /// Largest message body read on either transport.
  std::size_t max_body_bytes = 4u << 20;
  SseOptions sse;
};

class McpServer : public std::enable_shared_from_this<McpServer> {
 public:
  explicit McpServer(McpServerSettings settings);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  /// Adds a tool at the end of the list (before serving only).
  void add_tool(std::string name, ToolHandlerPtr tool);
  const std::vector<std::pair<std::string, ToolHandlerPtr>>& tools() const { return tools_; }
  const McpServerSettings& settings() const { return settings_; }

  /// Answers one decoded message: the response of a request, nullopt for a
  /// notification, a response or an invalid message (the transports refuse
  /// those before calling).
  common::net::Task<std::optional<Json>> handle_message(Json message);

  /// The streamable-HTTP application (serves the sub-path "/"; others 404).
  /// Holds the server alive.
  api::McpTransport http_app();
  /// The SSE application ("/sse", "/messages/"). Holds the server alive.
  api::McpTransport sse_app();
  /// Ends the SSE streams and refuses new ones.
  void shutdown();
  std::size_t sse_session_count() const;

 private:
  Json initialize_result(const Json& params) const;
  Json tools_list_result() const;
  common::net::Task<Json> call_tool(const Json& id, const Json& params);
  common::net::Task<void> serve_http(common::net::Request& request, common::net::ResponseWriter& writer,
                                     std::string sub_path);

  McpServerSettings settings_;
  std::vector<std::pair<std::string, ToolHandlerPtr>> tools_;
  std::unique_ptr<SseTransport> sse_;
};

}  // namespace core::mcp
