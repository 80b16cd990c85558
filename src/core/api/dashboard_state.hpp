// Dashboard aggregates: the 30-key usage and savings snapshot and the list
// of chat and coding sessions, computed from the telemetry rows; whether
// those figures are complete (the rows the proxy told it lost); and their
// three read-only routes, `GET /api/dashboard/state`, `GET
// /api/dashboard/sessions` and `GET /api/dashboard/completeness`.
//
// `_compute_dashboard_state` is a plain function of one open connection so
// that the live socket, an overlay's replacement of the state route and the
// MCP statistics tool compute the very same snapshot. It opens, commits and
// closes nothing and lets database errors through.
#pragma once

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"
#include "core/sqlite_compat.hpp"

namespace core::api {

/// The snapshot record: exactly 30 keys in their fixed order (see the
/// dashboard page and the live socket). Read-only; database errors propagate.
nlohmann::ordered_json _compute_dashboard_state(Connection& conn);

/// {"sessions": chat sessions (at most 200), unlinked chat sessions (50),
/// coding sessions (50), in that order; "total_count": their number}.
nlohmann::ordered_json _compute_dashboard_sessions(Connection& conn);

/// {"lost_turn_rows": the rows the proxy answered but could not deliver,
/// "figures_complete": whether there are none}. Read-only.
nlohmann::ordered_json _compute_dashboard_completeness(Connection& conn);

/// Registers the three GET routes (plain handlers with their `Conn`).
void register_dashboard_state_routes(CoreApp& app);

}  // namespace core::api
