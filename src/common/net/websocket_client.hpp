// A small blocking WebSocket client over plain TCP, for tests and local
// tools: one connection, text messages in, the handshake's HTTP status when
// the server refuses the upgrade. Each client runs its own private loop on
// the calling thread; not thread-safe. Text messages can be sent too (a
// DevTools client sends its commands that way).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"

namespace common::net {

class WebSocketClient {
 public:
  /// Connects to 127.0.0.1:`port` and asks to upgrade `target` (path and
  /// query) with `headers` added to the handshake (Host is
  /// "127.0.0.1:<port>" unless `headers` sets it). Never throws for a
  /// refusal or a failed connection: see `status`.
  WebSocketClient(std::uint16_t port, std::string target, Headers headers = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  /// 101 when the upgrade was accepted; otherwise the status of the
  /// server's answer, or 0 when there was none.
  int status() const;
  bool is_open() const;
  /// The next message within `timeout`; nullopt when none came (the read
  /// stays pending for the next call) or the connection has ended.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout);
  /// Sends one text message; false when the connection is not open or the
  /// write failed within `timeout`.
  bool send_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Whether the server ended the connection.
  bool ended() const;
  /// Closes the connection without a close handshake (a tab that vanished).
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::net
