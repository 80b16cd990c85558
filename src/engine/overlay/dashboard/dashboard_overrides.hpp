// The overlay's dashboard routes: GET /api/dashboard/state and GET
// /api/dashboard/sessions replace the core's. Each runs the core's own
// computation on the request's connection and then rewrites the savings
// from the telemetry rows: local zero-dollar providers (local model servers,
// MCP) never count, money is reported for coding traffic only (the chat
// money fields are 0.0), and token savings are the provider-reported cache
// component plus the repository-counterfactual architecture component.
// Read-only; errors propagate (the server answers 500).
#pragma once

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"
#include "core/storage/telemetry_timeline.hpp"

namespace engine::overlay {

/// The core's state object with the overlay's figures (two fields added).
nlohmann::ordered_json dashboard_state_orvo(core::Connection& conn);
/// The core's sessions object with each record's token and money fields
/// rewritten.
nlohmann::ordered_json dashboard_sessions_orvo(core::Connection& conn);

/// The sessions step on its inputs: each record of `core_sessions`
/// ("sessions" list) gets the token pair of its chat session, else of its
/// (external id, provider or "harness"), else of its external id over every
/// provider, else zeros; a local zero-dollar provider zeroes tokens and
/// money.
nlohmann::ordered_json _rewrite_session_savings(nlohmann::ordered_json core_sessions,
                                                const std::vector<core::storage::TimelineSessionTokens>& rows);

void _register_dashboard_state_override(core::api::CoreApp& app);
void _register_dashboard_sessions_override(core::api::CoreApp& app);

}  // namespace engine::overlay
