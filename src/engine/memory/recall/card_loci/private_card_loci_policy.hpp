// The source-bound plan of card-and-loci retrieval: which ranked quotations
// go to the reader, in which order and under which context budget, which
// conversation locations matter, and which of the question's evidence slots
// are covered. The service sees bounded scores, booleans, relative time
// orders, character costs and ids made for the one call ("loci_candidate_",
// "loci_location_", "loci_record_", "loci_slot_" + six digits); when it asks,
// the caller's reranker scores the named quotations locally and only the
// scores go back in a second request through the same client. Without a
// valid plan nothing is allowed or selected.
//
// Runs on the caller's thread (the reranker too, between the two requests)
// and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/recall/card_loci/localized_evidence.hpp"
#include "engine/memory/base/query_router/evidence_slots.hpp"
#include "engine/memory/base/query_router/query_difficulty.hpp"

namespace engine::memory::card_loci {

inline constexpr std::string_view CARD_LOCI_OPERATION = "card_loci.plan.v1";
inline constexpr std::size_t CARD_LOCI_MAX_CANDIDATES = 256;

struct CardLociPolicy {
  bool allowed = false;
  std::vector<card_loci::LocalizedEvidence> selected;
  std::string category;
  std::string query_shape;
  std::string retrieval_route;
  bool query_type_hint_mismatch = false;
  /// (conversation id, session id) of each named location.
  std::vector<std::pair<std::string, std::string>> candidate_locations;
  std::int64_t candidate_pool_n = 0;
  std::int64_t packed_context_chars = 0;
  bool whole_history_coverage = false;
  std::vector<std::string> covered_evidence_slots;
  std::vector<std::string> missing_evidence_slots;
  std::int64_t context_budget_chars = 0;
  std::string reason_code;
  std::string policy_version;
  std::string watermark;
  bool operator==(const CardLociPolicy&) const = default;
};

/// Scores one quotation per text, in order; called with the question.
using Reranker = std::function<std::vector<double>(std::string_view question, std::span<const std::string> quotes)>;

/// The question classifiers the plan uses; the query router's by default.
struct QueryClassifiers {
  std::function<query_router::QueryShape(std::string_view)> classify_query_shape = query_router::classify_query_shape;
  std::function<std::vector<query_router::EvidenceSlot>(std::string_view, query_router::QueryShape)> evidence_slots =
      query_router::evidence_slots;
  std::function<bool(const query_router::EvidenceSlot&, std::string_view, std::span<const std::string>)>
      evidence_matches_slot = query_router::evidence_matches_slot;
  std::function<query_router::DifficultyFeatures(std::string_view)> difficulty_features =
      query_router::difficulty_features;
};

/// The named arguments of a plan. The counts are loosely typed values,
/// bounded by `_bounded_int` (a fraction truncated toward zero).
struct CardLociRequest {
  std::string question;
  bool supported_question = false;
  bool relational_multihop = false;
  bool evidence_scope_complete = false;
  std::string preferred_namespace;
  std::string preferred_conversation_id;
  std::optional<std::string> query_type_hint;
  bool packer_enabled = false;
  bridges::Json packer_budget_tokens;
  bridges::Json packer_max_sessions;
  bridges::Json packer_min_chunks;
  bridges::Json packer_max_chunks;
  /// Empty: no reranker.
  Reranker rerank_fn;
  bridges::Json rerank_candidate_k;
  bridges::Json rerank_location_k;
  bridges::Json top_k;
  bridges::Json max_context_chars;
  bridges::DecisionArgs decision;
  QueryClassifiers classifiers;
};

/// Sends the first 256 records with the question's features, runs the
/// rerank stage when the service asks for it, and returns the plan with the
/// selected records copied (scores and ranks of the plan put in). Every
/// failure from choosing the client on, the reranker's included, gives the
/// fallback plan that allows and selects nothing. Product rule A, any error
/// guarded. Errors of the local features (a count without an integer value,
/// a classifier's error) reach the caller before any request.
CardLociPolicy plan_card_loci(std::span<const card_loci::LocalizedEvidence> ranked, const CardLociRequest& request);

/// integer_of(value) (fractions truncated toward zero), at most `maximum`,
/// then at least `minimum`.
std::int64_t _bounded_int(const bridges::Json& value, std::int64_t minimum, std::int64_t maximum);

}  // namespace engine::memory::card_loci
