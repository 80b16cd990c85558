// GET /memory/accuracy-metrics: a read-only rollup of the engine's accuracy
// telemetry (stale outputs prevented, contradictions caught, context
// deliveries, deterministic share of write decisions, watched files, an
// estimate of hours saved), for the dashboard's accuracy tab and the tray.
//
// Event counters honour the window through their time column, read through
// SQLite's datetime() so that ISO-8601 text and SQLite's own UTC text both
// compare against now minus the window; current-state counters ignore it. A
// missing table zeroes only its own counter; any other failure (a missing
// column, a connection failure) gives the zeroed "skipped" reply, logged as
// "accuracy-metrics failed: <error>". Never writes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"

namespace engine::overlay {

/// The reply for one request: `project_id` absent or empty counts every
/// project (the reply says "all"); an unknown `window` counts all time.
/// Never throws.
nlohmann::ordered_json accuracy_metrics(core::Connection& conn, const std::optional<std::string>& project_id,
                                        const std::string& window, double minutes_per_event);

/// Installs GET /memory/accuracy-metrics.
void _register_accuracy_metrics(core::api::CoreApp& app);

}  // namespace engine::overlay
