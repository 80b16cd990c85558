// Model-call telemetry intake: `POST /telemetry/session` stores one row of
// `telemetry_session_timeline` per body (or rewrites the row of a repeated
// message id) with its savings in US dollars, links chat messages to their
// chat session, keeps one primary output per visible user turn and queues the
// row for embedding; `POST /telemetry/lost` adds the proxy's count of rows it
// could not deliver (`{"rows": n}`, n from 1 to 1e9) to the stored count the
// dashboard shows; `GET /baseline/status` asks the cohort object whether a
// project is inside its baseline window.
//
// Concurrency: posts of one session may arrive in parallel (parallel tool
// calls). The probes that decide which row holds the session's counterfactual
// and the turn's primary output, the hand-over and the write run in one
// BEGIN IMMEDIATE transaction, so two posts never both claim them; the
// chat-session upsert and the cohort calls commit on their own before it.
#pragma once

#include "common/timefmt.hpp"
#include "core/api/app.hpp"

namespace core::api {

/// The declared fields of the telemetry body, in order.
const std::vector<Field>& turn_telemetry_fields();

/// Registers `POST /telemetry/session` with `POST /telemetry/lost` (when
/// `telemetry`) and `GET
/// /baseline/status` (when `baseline`) on `app`, so each can take its place
/// in the route table. `clock` (default the system clock) gives
/// "received_at"; it must outlive the application.
void register_telemetry_route(CoreApp& app, const common::Clock* clock = nullptr);
void register_baseline_route(CoreApp& app);

}  // namespace core::api
