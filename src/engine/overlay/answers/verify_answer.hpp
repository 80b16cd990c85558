// POST /memory/verify-answer: a coding agent posts a drafted answer and gets
// it back corrected where it cites a value the memory ledger has retired.
//
// Strict mode (the default) fails closed: a free-form draft is never
// certified here, the reply is an abstention pointing to the certified-answer
// route, and nothing is read or written. Non-strict mode runs the grounding
// check when the engine configuration's `historical_grounding` is on and
// records each correction as one `grounding_events` row; the ledger itself
// is never changed. Once the body validates the reply is always 200: a
// failing check answers "skipped", a failing telemetry write still answers
// "verified" (logged, never surfaced).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "core/api/app.hpp"
#include "engine/memory/recall/context/grounding.hpp"

namespace engine::overlay {

inline constexpr std::string_view FREE_FORM_REASON =
    "free-form drafts are not certifiable; use /memory/certified-answer";

struct VerifyAnswerOptions {
  /// The clock of the telemetry rows' `ts`; nullptr: the system clock.
  const common::Clock* clock = nullptr;
};

/// Handles one validated body (the route's declared fields, defaults
/// filled) on the request's connection. Never throws.
nlohmann::ordered_json verify_answer(const nlohmann::ordered_json& body, core::Connection& conn,
                                     const VerifyAnswerOptions& options = {});

/// Inserts one `grounding_events` row per correction (all with one `ts`,
/// "%Y-%m-%d %H:%M:%S" UTC, and the same `checked`) and commits. Nothing for
/// an empty list. Never throws: a failure is logged as "grounding telemetry
/// write failed (answer unaffected): <error>".
void _record_grounding_corrections(core::Connection& conn, std::string_view project_id,
                                   const std::optional<std::string>& session_id,
                                   const std::vector<memory::context::Grounding>& corrections, std::int64_t checked,
                                   const common::Clock& clock = common::system_clock());

/// Installs POST /memory/verify-answer.
void _register_verify_answer(core::api::CoreApp& app, const VerifyAnswerOptions& options = {});

}  // namespace engine::overlay
