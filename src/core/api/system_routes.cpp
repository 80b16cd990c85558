/*
 * Answers status questions from process-wide values and the application's state, and schedules the
 * process's stop. The shutdown route does not stop anything itself: it spawns a delayed task that
 * calls the trigger, which by default sets a flag and raises SIGINT. The start time is fixed when
 * the routes are registered, so uptime counts from there and not from the first request.
 */
#include "core/api/system_routes.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <csignal>
#include <cstring>

#include "common/logging.hpp"
#include "core/ingestion/progress.hpp"
#include "core/pricing/embedding_model_status.hpp"
#include "core/version.hpp"

namespace core::api {
namespace net = common::net;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

// Takes fn by value so that the coroutine owns it during the sleep; a reference could dangle,
// since the handler that spawned it has finished by then.
net::Task<void> run_later(std::function<void()> fn, std::chrono::milliseconds delay) {
  co_await net::sleep_for(delay);
  fn();
}

}  // namespace

// The function's static is initialised on the first call, once even with several threads, and
// later calls return that same time.
common::UtcTime APP_STARTED_AT() {
  static const common::UtcTime started = common::system_clock().now();
  return started;
}

namespace {
std::atomic<bool> g_shutdown_requested{false};
}  // namespace

bool shutdown_requested_via_api() { return g_shutdown_requested.load(); }

void _trigger_shutdown() {
  // Set before the signal is raised, so code that reacts to the SIGINT already sees that the stop
  // came through the API.
  g_shutdown_requested = true;
  if (std::raise(SIGINT) == 0) return;
  logger()->error("graceful shutdown signal failed: {}; falling back to _exit", std::strerror(errno));
  ::_exit(0);
}

json ollama_status_body(const AppState& state) {
  auto snapshot = state.ollama_status.get();
  auto checked = state.ollama_last_checked_at.get();
  json out;
  // Without a snapshot the answer still has the same five keys, so clients need no special case
  // for an early request.
  if (!snapshot) {
    out["status"] = "unknown";
    out["configured_model"] = "";
    out["installed_models"] = json::array();
    out["error_detail"] = nullptr;
    out["last_checked_at"] = nullptr;
    return out;
  }
  out["status"] = pricing::to_string(snapshot->status);
  out["configured_model"] = snapshot->configured_model;
  out["installed_models"] = snapshot->installed_models;
  out["error_detail"] = snapshot->error_detail ? json(*snapshot->error_detail) : json(nullptr);
  // May be null beside a real snapshot: start-up stores an UNKNOWN status while the last check is
  // still unset.
  out["last_checked_at"] = checked ? json(*checked) : json(nullptr);
  return out;
}

void register_system_routes(CoreApp& app, SystemRouteOptions options) {
  APP_STARTED_AT();  // taken when the application is built, not at the first call
  if (!options.trigger_shutdown) options.trigger_shutdown = _trigger_shutdown;
  // The daemon-info handler keeps this pointer, so a clock passed in must outlive the application.
  const common::Clock* clock = options.clock ? options.clock : &common::system_clock();

  Route health{.method = "GET", .path = "/health", .name = "health"};
  health.on_loop = true;
  health.plain = [](RouteCall&) -> Reply {
    json out;
    out["status"] = "alive";
    out["version"] = core::version;
    return out;
  };
  app.add_route(std::move(health));

  // What keeps the core's work from going through, for a user asking why
  // (the code recall of the block holds nothing without its model).
  Route detail{.method = "GET", .path = "/health/detail", .name = "health_detail"};
  detail.plain = [](RouteCall&) -> Reply {
    json out;
    out["status"] = "alive";
    out["version"] = core::version;
    out["indexing_waits"] = ingestion::RUNNING_SWEEPS.wait_counts();
    out["code_recall"] = pricing::EMBEDDING_MODEL_STATUS().to_json();
    return out;
  };
  app.add_route(std::move(detail));

  Route ollama{.method = "GET", .path = "/system/ollama-status", .name = "ollama_status"};
  ollama.plain = [](RouteCall& call) -> Reply { return ollama_status_body(call.app.state()); };
  app.add_route(std::move(ollama));

  Route info{.method = "GET", .path = "/system/daemon-info", .name = "daemon_info"};
  info.plain = [clock](RouteCall&) -> Reply {
    const common::UtcTime now = clock->now();
    const common::UtcTime started = APP_STARTED_AT();
    json out;
    out["version"] = core::version;
    out["started_at"] = common::iso_utc_offset(started);
    out["pid"] = static_cast<std::int64_t>(::getpid());
    // The difference is counted in microseconds: 1,500,000 gives 1.5. The start always comes from
    // the system clock, so a replaced clock moves just the `now` side.
    out["uptime_seconds"] = static_cast<double>((now - started).count()) / 1e6;
    return out;
  };
  app.add_route(std::move(info));

  Route shutdown{.method = "POST", .path = "/system/shutdown", .name = "shutdown_daemon", .status = 202};
  shutdown.body = std::vector<Field>{
      Field{.name = "source", .type = FieldType::String, .default_value = "unknown"},
      Field{.name = "confirmed", .type = FieldType::Boolean, .default_value = false},
  };
  // The trigger and the delay are copied into the handler because `options` is gone once
  // registration returns.
  shutdown.async = [trigger = options.trigger_shutdown,
                    delay = options.shutdown_delay](RouteCall& call) -> net::Task<Reply> {
    // Since confirmed defaults to false, a body that leaves it out is refused too, and nothing
    // gets scheduled.
    if (!call.body["confirmed"].get<bool>()) throw HTTPException(400, "shutdown requires confirmed=true");
    logger()->info("shutdown requested via API (source={}, pid={})", call.body["source"].get<std::string>(),
                   static_cast<long>(::getpid()));
    // The delay lets the 202 reach the client before the stop begins.
    auto executor = co_await boost::asio::this_coro::executor;
    // Spawned, not awaited: awaiting it here would hold back the answer until after the trigger
    // had run.
    net::spawn(executor, run_later(trigger, delay));
    json out;
    out["status"] = "shutdown_scheduled";
    co_return out;
  };
  app.add_route(std::move(shutdown));
}

}  // namespace core::api
