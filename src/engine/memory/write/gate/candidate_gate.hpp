// The write gate's entry for one candidate fact: the exact-duplicate probe,
// one embedding, the nearest-fact and nearest-abstraction scans, the
// optional novelty-sketch measure, the local model judge and every ledger
// write. Every routing choice is the decision service's (`route_gate`),
// which sees only flags, bounded similarities and status words; without a
// valid decision the candidate is quarantined and the ledger is unchanged.
// A candidate the triple extractor can express as triples takes the
// assertion route instead (when `assertions_on` and a triple function are
// given).
//
// Every returned outcome passes the audit callback exactly once, after its
// ledger write (two commits). Errors of the configuration load, the
// embedder, the store's reads, the ledger writes, the symbol extraction and
// the sketch propagate and write no audit row; a failing judge is logged
// ("local gate judge failed: <error>") and handled. Synchronous, on the
// caller's thread and connection; writes go through the ledger, so a
// BatchScope held on the connection makes them one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/memory/write/gate/assertion_route.hpp"
#include "engine/memory/write/gate/fact_matrix.hpp"

namespace engine::memory::gate {

/// The judge's prompt: eleven lines, "{candidate}" then "{matches}" filled
/// by plain replacement in that order.
extern const std::string _LOCAL_GATE_PROMPT;

struct CandidateArgs {
  /// Provenance of every fact written; the ledger refuses an empty list.
  std::vector<std::int64_t> source_episode_ids;
  EmbedFn embed_fn;
  JudgeFn judge_fn;
  /// nullptr: LocalRuntimeConfig::load().
  const LocalRuntimeConfig* config = nullptr;
  /// Empty: the assertion route is off for this call.
  JudgeFn triple_fn;
  bridges::DecisionArgs decision;
};

GateOutcome process_candidate(core::Connection& conn, std::string_view project_id,
                              const CandidateFact& candidate, const CandidateArgs& args);

/// The judge's reply as a JSON object; empty for anything else.
nlohmann::ordered_json _parse_verdict(const std::string& raw);

}  // namespace engine::memory::gate
