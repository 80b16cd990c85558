// A page in a real browser driven over the DevTools protocol: Debian's
// chromium-headless-shell opens the address with remote debugging on a
// free port, and the test evaluates script in the page (clicks on the
// page's own buttons, reads of what it shows) through the project's
// WebSocket client.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/websocket_client.hpp"
#include "support/test_env.hpp"

namespace testsupport {

class DevToolsPage {
 public:
  /// Starts the browser on `url` (a private profile; killed with its
  /// process group by the destructor). `ready()` tells whether the page's
  /// DevTools connection is open.
  explicit DevToolsPage(const std::string& url);
  /// The same with the profile in `profile` (made when missing), so that a
  /// later page can open the same profile after this browser closed.
  DevToolsPage(const std::string& url, const std::filesystem::path& profile);
  ~DevToolsPage();
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;

  bool ready() const { return socket_ && socket_->is_open(); }
  /// Why the page is not ready (empty when it is).
  const std::string& failure() const { return failure_; }
  /// The value of `expression` (a promise is awaited), or nullopt when the
  /// evaluation threw or no answer came within `timeout`.
  std::optional<nlohmann::json> evaluate(const std::string& expression,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// The result of one DevTools command (such as "Page.getFrameTree"), or
  /// nullopt when it failed or no answer came within `timeout`.
  std::optional<nlohmann::json> call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Evaluates `expression` until it gives true (every 50 ms); false when it
  /// did not within `timeout`.
  bool wait_until(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Opens `url` in this tab as an address typed into it would (a
  /// fragment-only change stays in the same document); false when the
  /// browser refused the navigation.
  bool navigate(const std::string& url);
  /// Closes the browser as its user would (it writes its profile out) and
  /// waits for it to end; false when it had to be killed.
  bool close();

 private:
  TempDir dir_;
  int pid_ = -1;
  int next_id_ = 1;
  std::string failure_;
  std::unique_ptr<common::net::WebSocketClient> socket_;
};

}  // namespace testsupport
