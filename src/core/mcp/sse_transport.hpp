// The legacy server-sent-event transport of MCP. A client opens
// `GET <mount>/sse`; the stream's first event, "endpoint", names
// `<mount>/messages/?session_id=<32 hex digits, random 128 bits>`. The
// client POSTs its messages there (each answered 202 "Accepted"); the
// answers to its requests arrive on the stream as "message" events.
//
// Sessions are bounded in number (503 past the bound) and live exactly as
// long as their stream: the client hanging up, a failed write or `close_all`
// ends the stream and forgets the session, after which its id answers 404.
// A comment line is written after every quiet keep-alive period, so a client
// that left without closing is noticed at the next write.
//
// Threading: `serve` runs on the server's loop; `close_all` and
// `session_count` may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/net/http.hpp"
#include "core/mcp/tool.hpp"

namespace core::mcp {

struct SseOptions {
  /// Where the server's applications are mounted ("/mcp"): the endpoint
  /// event names the messages path below it.
  std::string mount_path = "/mcp";
  std::chrono::milliseconds keepalive{15'000};
  std::size_t max_sessions = 64;
  std::size_t max_body_bytes = 4u << 20;
};

class SseTransport {
 public:
  /// Answers one JSON-RPC message (nullopt for notifications and responses).
  using MessageHandler = std::function<common::net::Task<std::optional<Json>>(Json)>;

  SseTransport(MessageHandler handler, SseOptions options);
  ~SseTransport();
  SseTransport(const SseTransport&) = delete;
  SseTransport& operator=(const SseTransport&) = delete;

  /// Serves "/sse" (GET) and "/messages/" (POST); other paths 404, other
  /// methods 405.
  common::net::Task<void> serve(common::net::Request& request, common::net::ResponseWriter& writer,
                                std::string sub_path);
  /// Ends every open stream (their sessions are forgotten) and refuses new
  /// ones.
  void close_all();
  std::size_t session_count() const;

  /// The sessions and settings (shared with the streams still running).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace core::mcp
