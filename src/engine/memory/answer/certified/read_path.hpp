// The read path's gatekeeper between a compiled plan and the fact ledger.
// For one plan (a map whose "op" names one of the fourteen ledger
// operations, with slots such as "entity", "event_type", "project_id",
// dates and units) it decides, in a fixed order of checks, one route:
//   "ledger":   the plan ran over the active rows, the executor answered and
//               the answer certificate placed it in zone "A";
//   "abstain":  "I don't know" with a typed refusal (no session ever
//               mentioned the entity, no tenant scope, a certificate outside
//               zone "A", ...);
//   "fallback": the ledger is not the instrument for this plan (not a ledger
//               operation, no entity, evidence only in the unverified
//               assistant plane, an execution without support); it claims
//               nothing.
// Every result leaves stamped (route_stamp.hpp).
//
// Deterministic given the embeddings and the signed decisions; generates no
// text and calls no model. Reads only, on the caller's thread and
// connection; the caller's plan is never changed (the router works on its
// own copies). Remote decisions go through the answer-side bridges only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/answer/certified/coverage_check.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"
#include "engine/memory/plans/ledger_read/route_result.hpp"

namespace engine::memory::certified {

using Plan = nlohmann::ordered_json;

/// The fourteen operations the ledger serves.
inline constexpr std::array<std::string_view, 14> _LEDGER_OPS = {
    "COUNT", "SUM", "AVG", "DIFF", "DURATION", "AGO", "WHEN", "ORDINAL", "DELTA_AROUND", "EXISTS", "ASOF", "FREQ",
    "BALANCE", "ROLLUP"};

/// The operations that get one retry with quote recovery when the entity is
/// not covered.
inline constexpr std::array<std::string_view, 6> QUOTE_RECOVERY_OPS = {"COUNT",    "SUM", "AVG",
                                                                       "DURATION", "AGO", "WHEN"};

struct RouteOptions {
  /// Certified mode: the tenant scope fails closed into an abstention, the
  /// certificate surface is "certified_state_memory" and every abstention
  /// must classify to a product refusal code.
  bool strict = false;
  /// The answer surface of the final stamping; absent: the mode's default.
  std::optional<std::string> surface;
  /// Every decision of the call (entity policy, certificate, surface) goes
  /// to this client when given; else the bridges' default client.
  bridges::DecisionClient* engine_client = nullptr;
};

/// Routes `plan` (a JSON object) and stamps the result with the caller's
/// surface. Raises, unchanged: TenantScopeError outside strict mode,
/// InvalidRefusalReason in strict mode, database errors, TypeError for an
/// "op" or "entity" that is not text, and errors of the resolution steps
/// and the executor.
ledger_read::RouteResult route_question(core::Connection& conn, const Plan& plan,
                                        const EmbedFn& embed_fn = nullptr, const RouteOptions& options = {});

/// The decision itself; ledger answers and certificate abstentions come
/// back stamped once (without a surface), the rest unstamped.
ledger_read::RouteResult _route_question_core(core::Connection& conn, const Plan& plan, const EmbedFn& embed_fn,
                                              bool strict, bridges::DecisionClient* engine_client = nullptr);

/// The one boundary through which an executor answer may leave: the answer
/// certificate, then zone "A" only. A certificate request that raises gives
/// zone "B" and the single reason "certificate failed (<error kind>)".
ledger_read::RouteResult _finalize_ledger_answer(core::Connection& conn, const Plan& plan,
                                                 const fact_ledger::LedgerAnswer& ans, bool recovered, bool strict,
                                                 bridges::DecisionClient* engine_client = nullptr);

/// An unstamped abstention: "I don't know", the code's reason
/// ("<prefix>: <detail>"), its value and remedy class. An unknown code
/// counts as "other".
ledger_read::RouteResult _abstain(const nlohmann::json& code, std::string_view detail = "");

}  // namespace engine::memory::certified
