// The evidence a question needs, as slots that single source quotations can
// witness, and the retrieval policy a retriever of quotations follows for
// the question. Deterministic, local and model-free.
//
// A client's query-type hint never changes the policy; it is only compared
// with the derived shape so that a disagreement can be recorded.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/memory/base/query_router/query_shape.hpp"

namespace engine::memory::query_router {

struct EvidenceSlot {
  std::string slot_id;
  std::vector<std::string> terms;
  std::string polarity;  // "affirming", "negating" or empty
  bool operator==(const EvidenceSlot&) const = default;
};

struct RetrievalPolicy {
  QueryShape query_shape = QueryShape::POINT;
  std::string route;  // "chronological_coverage", "evidence_slot_completion", "focused_adaptive"
  bool chronological = false;
  bool coverage = false;
  double semantic_margin = 0.0;
  int min_chunks = 1;
  int max_chunks = 1;
  std::vector<EvidenceSlot> slots;
  bool operator==(const RetrievalPolicy&) const = default;
};

/// The slots whose witnesses together answer the question, in a stable
/// order; never throws for a text.
std::vector<EvidenceSlot> evidence_slots(std::string_view question, QueryShape shape);

/// The slots of an aggregate question: one per named component (2 to 6),
/// else two distinct-source slots.
std::vector<EvidenceSlot> _aggregate_slots(std::string_view question);

/// Whether one quotation (its text and matched terms) can witness `slot`.
bool evidence_matches_slot(const EvidenceSlot& slot, std::string_view text,
                           std::span<const std::string> matched_terms = {});

RetrievalPolicy retrieval_policy(std::string_view question);

/// The question's policy and whether a valid hint names another shape.
/// An empty hint is "auto". Throws engine::ValueError for a hint that
/// is neither "auto" nor a shape value.
std::pair<RetrievalPolicy, bool> resolve_query_type_hint(std::string_view question,
                                                         std::string_view query_type_hint = "auto");

}  // namespace engine::memory::query_router
