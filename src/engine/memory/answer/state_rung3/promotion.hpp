// The only road by which model-extracted surface evidence becomes
// authoritative state. Every declared key is tried against every evidence
// with the key's own producer parser (the model's choice of entity and
// predicate restricts nothing); the decision service, through the private
// state promotion bridge, then picks for each evidence at most one of the
// keys that attested it, seeing only key positions and which other evidence
// encloses it (a longer span or a longer value of the same turn), never a
// text, a span, a value or an identity. The stored value is the one the
// parser derived, the event's names are the key's declared names.
//
// Promotion stores nothing: its caller stores the batch's evidence and the
// promotions together (`ingest_surface_evidence_and_promotions`). Runs on
// the caller's thread, blocking for the one decision round trip; keeps
// nothing between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/memory/policy/bridges/private_state_policy.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"
#include "engine/memory/answer/state_rung3/extraction.hpp"

namespace engine::memory::state_rung3 {

/// Producer-approved canonical events plus non-promoted telemetry. Every
/// evidence of the batch is in exactly one of the two lists.
struct PromotedStateBatch {
  std::vector<state_index::StateSurfacePromotion> promotions;  ///< in evidence order
  std::vector<RejectionEntry> rejected;                        ///< in evidence order
  std::string producer_contract_hash;
};

/// Compatibility view containing only producer-promoted state events.
struct ExtractedStateBatch {
  std::vector<state_index::StateEvent> events;
  std::vector<RejectionEntry> rejected;  ///< extraction's, then promotion's
  std::string source_hash;
  std::string extractor_version;
  std::string schema_version = std::string(RUNG3_EXTRACTOR_SCHEMA);
};

/// Asks for a promotion plan: the attested key positions and the enclosing
/// evidence positions of each evidence, the key count and whether the
/// population is complete.
using StatePromotionPlanner = std::function<bridges::StatePromotionPolicy(
    std::span<const std::vector<std::int64_t>> attested_key_indexes,
    std::span<const std::vector<std::int64_t>> shadowing_indexes, std::int64_t key_count, bool complete_population)>;

/// Promotes the batch under the scope's producer schema, asking the plan of
/// `plan_state_promotions` with `decision` (by default: the process's
/// product and its default client). Rung3StateError "surface evidence
/// producer contract does not match promotion contract" when the batch was
/// extracted under other rules (before anything else, also for an empty
/// batch). A parser failure other than a refusal (see `parsers.hpp`) ends
/// the call; per-evidence validation failures become rejections. Without a
/// plan every evidence is rejected with "private state promotion decision
/// unavailable", or "private state promotion refused: <code>" when the plan
/// was refused.
PromotedStateBatch promote_rung3_surface_evidence(const SurfaceEvidenceBatch& batch, const DialogueStateScope& scope,
                                                  const bridges::DecisionArgs& decision = {});
/// The same with the plan from `planner` (which stands in for the bridge).
PromotedStateBatch promote_rung3_surface_evidence(const SurfaceEvidenceBatch& batch, const DialogueStateScope& scope,
                                                  const StatePromotionPlanner& planner);

/// Extraction then promotion, returning only the promoted events; both
/// steps' failures pass through unchanged.
ExtractedStateBatch extract_rung3_state_events(std::string_view raw_dialogue, const DialogueStateScope& scope,
                                               std::string_view extractor_version, const ExtractFn& extract_fn,
                                               const bridges::DecisionArgs& decision = {});

}  // namespace engine::memory::state_rung3
