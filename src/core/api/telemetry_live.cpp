#include "core/api/telemetry_live.hpp"

#include <cstdlib>
#include <mutex>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "core/api/dashboard_state.hpp"
#include "core/storage/db.hpp"

namespace core::api {

namespace net = common::net;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

std::string strip_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// One snapshot shared by every open socket: computed again only when the
// last one is older than most of an interval (so each pass of each socket
// sees a fresh one, but N sockets cost one computation per interval), and
// only when some other connection has committed since (the database's
// data_version, asked on the connection kept for that), so an idle core
// does not scan the telemetry table every second.
class SharedSnapshot {
 public:
  SharedSnapshot(std::chrono::milliseconds max_age, std::function<Connection()> open)
      : max_age_(max_age), open_(std::move(open)) {}

  // Blocking; call on the database pool. Errors propagate (nothing cached,
  // the connection is opened anew next time).
  json get() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (value_ && now - at_ < max_age_) return *value_;
    try {
      if (!conn_) conn_.emplace(open_());
      const std::int64_t version = conn_->scalar("PRAGMA data_version")->as_int();
      if (!value_ || version != version_) {
        value_ = _compute_dashboard_state(*conn_);
        version_ = version;
      }
    } catch (...) {
      conn_.reset();
      value_.reset();
      throw;
    }
    at_ = now;
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds max_age_;
  std::function<Connection()> open_;
  std::optional<Connection> conn_;
  std::int64_t version_ = 0;
  std::optional<json> value_;
  std::chrono::steady_clock::time_point at_;
};

net::Response refusal(int status, std::string text) {
  net::Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

net::Task<Reply> telemetry_live(RouteCall& call, std::shared_ptr<SharedSnapshot> shared,
                                std::chrono::milliseconds interval) {
  const char* env = std::getenv("TY_API_KEY");
  const std::string expected = env ? env : "";
  if (!expected.empty()) {
    const std::string presented = presented_api_key(call.request, call.query["api_key"].get<std::string>());
    if (!common::constant_time_equals(presented, expected)) co_return refusal(403, "Forbidden");
  }
  if (call.writer == nullptr || !net::is_websocket_upgrade(call.request))
    co_return refusal(400, "WebSocket upgrade expected");
  std::unique_ptr<net::WebSocket> socket = co_await call.writer->accept_websocket();
  if (!socket) co_return refusal(400, "WebSocket handshake failed");

  std::string last;
  try {
    for (;;) {
      if (co_await socket->wait_closed(interval)) break;
      std::optional<json> snapshot;
      std::string error;
      try {
        co_await net::offload_database([&] { snapshot = shared->get(); });
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!snapshot) {
        logger()->debug("telemetry_live snapshot error: {}", error);
        continue;
      }
      const std::string fingerprint = common::md5_hex(common::dumps(*snapshot, common::json_style::canonical));
      if (fingerprint == last) continue;
      json message;
      message["type"] = "telemetry_update";
      for (auto it = snapshot->begin(); it != snapshot->end(); ++it) message[it.key()] = it.value();
      if (!co_await socket->send_text(message.dump())) break;  // the client left
      last = fingerprint;
    }
  } catch (const std::exception& e) {
    logger()->warn("telemetry_live closed unexpectedly: {}", e.what());
  }
  co_return json(nullptr);  // the connection ends with the socket; nothing more is sent
}

}  // namespace

std::string presented_api_key(const net::Request& request, const std::string& query_key) {
  if (!query_key.empty()) return query_key;
  if (auto header = request.headers.get("x-api-key"); header && !header->empty()) return *header;
  std::string auth = request.headers.get("authorization").value_or("");
  static constexpr std::string_view kBearer = "Bearer ";
  if (auth.rfind(kBearer, 0) == 0) auth.erase(0, kBearer.size());
  return strip_blanks(auth);
}

void register_telemetry_live(CoreApp& app, TelemetryLiveOptions options) {
  if (!options.open_db) {
    options.open_db = [] { return Connection(storage::get_db_path().string(), 5.0); };
  }
  auto shared = std::make_shared<SharedSnapshot>(options.interval * 9 / 10, std::move(options.open_db));
  Route live{.method = "GET", .path = "/telemetry/live", .name = "telemetry_live"};
  live.query = {{.name = "api_key", .type = FieldType::String, .default_value = ""}};
  const auto interval = options.interval;
  live.async = [shared, interval](RouteCall& call) { return telemetry_live(call, shared, interval); };
  app.add_route(std::move(live));
}

}  // namespace core::api
