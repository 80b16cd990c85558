// The system routes: liveness and version, the health detail (the
// indexing passes that stopped and wait, counted by stage and reason), the
// Ollama poller's latest snapshot, the process's start time, id and uptime, and the graceful stop
// that the tray's quit action asks for. None of them touches the database.
#pragma once

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "core/api/app.hpp"

namespace core::api {

/// When the core application was first built in this process (taken once).
common::UtcTime APP_STARTED_AT();

/// Whether _trigger_shutdown has run in this process (the stop that follows
/// was asked for through the shutdown route, not by an interrupt).
bool shutdown_requested_via_api();

/// Raises SIGINT in this process, which the server turns into its graceful
/// stop; when that fails, logs "graceful shutdown signal failed: ...;
/// falling back to _exit" and ends the process at once with status 0.
void _trigger_shutdown();

struct SystemRouteOptions {
  /// What the shutdown route schedules; default _trigger_shutdown.
  std::function<void()> trigger_shutdown;
  /// How long after its 202 answer the stop begins.
  std::chrono::milliseconds shutdown_delay{500};
  /// Clock of the uptime; default the system clock.
  const common::Clock* clock = nullptr;
};

/// GET /health, GET /system/ollama-status, GET /system/daemon-info, POST
/// /system/shutdown, in that order.
void register_system_routes(CoreApp& app, SystemRouteOptions options = {});

/// The answer of GET /system/ollama-status for the state as it stands.
nlohmann::ordered_json ollama_status_body(const AppState& state);

}  // namespace core::api
