// The evidence a question needs, as slots that single source quotations can
// witness, and the difficulty cues of a question.
//
// Interim: the pattern classifiers are not built yet, so no question has an
// evidence slot, no quotation matches one and every cue is false; callers
// already handle all cases.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_orvo/memory/query_router/query_shape.hpp"

namespace tessary_orvo::memory::query_router {

struct EvidenceSlot {
  std::string slot_id;
  std::vector<std::string> terms;
  std::string polarity;
  bool operator==(const EvidenceSlot&) const = default;
};

struct DifficultyFeatures {
  bool multihop = false;
  bool aggregation = false;
  bool temporal = false;
  bool enumeration = false;
};

/// The slots whose witnesses together answer the question; never throws for
/// a text.
std::vector<EvidenceSlot> evidence_slots(std::string_view question, QueryShape shape);

/// Whether one quotation (its text and matched terms) can witness `slot`.
bool evidence_matches_slot(const EvidenceSlot& slot, std::string_view text,
                           std::span<const std::string> matched_terms);

/// The four cue flags of the question.
DifficultyFeatures difficulty_features(std::string_view question);

}  // namespace tessary_orvo::memory::query_router
