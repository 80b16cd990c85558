// The tray's client of the core API: plain HTTP on loopback, a fresh
// connection per request with a 2-second socket timeout. Nothing fails into
// the caller: every operation answers a value or nothing and logs the
// failure at debug level.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace programs::tray {

inline constexpr const char* DAEMON_BASE_URL = "http://127.0.0.1:8000";
inline constexpr int DAEMON_PORT = 8000;
inline constexpr double POLL_INTERVAL_S = 5.0;
inline constexpr double DAEMON_HTTP_TIMEOUT_S = 2.0;

class DaemonClient {
 public:
  /// Throws std::invalid_argument for a scheme other than http or a URL
  /// without a host name.
  explicit DaemonClient(const std::string& base_url = DAEMON_BASE_URL);
  virtual ~DaemonClient() = default;

  const std::string& base_url() const { return base_url_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  /// `port()` when the host is a loopback name (127.0.0.1, localhost, ::1):
  /// the core is this machine's, where the tray may watch and start it;
  /// nullopt for a core on another host.
  std::optional<int> local_port() const;

  /// The "status" text of GET /system/ollama-status.
  std::optional<std::string> get_ollama_status();
  /// The object of GET /system/daemon-info.
  std::optional<nlohmann::json> get_daemon_info();
  /// The object of GET /memory/accuracy-metrics when its "status" is "ok".
  std::optional<nlohmann::json> get_accuracy_metrics();
  /// POST /system/shutdown {"source": "tray", "confirmed": true}; true only
  /// for the answer 202. Without `confirmed` nothing is sent.
  bool request_shutdown(bool confirmed = false);
  /// Every later request answers nothing without a connection. Idempotent.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

  /// (status, decoded JSON body): status nothing when no answer came;
  /// body nothing outside 2xx, for an empty body or one that is not UTF-8
  /// JSON.
  virtual std::pair<std::optional<int>, std::optional<nlohmann::json>> _request(
      const std::string& path, const std::string& method,
      const std::optional<nlohmann::ordered_json>& json_body = std::nullopt);

 private:
  std::string base_url_;
  std::string host_;
  int port_ = 80;
  std::atomic<bool> closed_{false};
};

}  // namespace programs::tray
