// The labels every result of the ledger read path leaves with: its answer
// surface, the tier the signed answer-surface decision gives it, and for
// every abstention a closed refusal code with its remedy class. Fail-closed
// twice over: a ledger answer the surface decision refuses becomes a
// "strict_certificate" abstention (keeping its certificate's zone), and in
// strict mode an abstention whose reason classifies to no product code
// raises InvalidRefusalReason. The stamping never attaches confidence.
//
// One synchronous surface decision per call; keeps nothing; any thread.
#pragma once

#include <optional>
#include <string>

#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/plans/ledger_read/route_result.hpp"

namespace engine::memory::certified {

/// A new, labelled result; `rr` is not changed. `surface` empty or absent:
/// "certified_state_memory" when strict, else
/// "conversational_evidence_memory". Raises InvalidRefusalReason (strict
/// only) for a residual abstention; other errors of the surface bridge
/// propagate.
ledger_read::RouteResult stamp_route_tier(const ledger_read::RouteResult& rr, bool strict = false,
                                          const std::optional<std::string>& surface = std::nullopt,
                                          bridges::DecisionClient* engine_client = nullptr);

}  // namespace engine::memory::certified
