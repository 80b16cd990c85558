/*
 * Gives fixed results for any input: no slots for a question, no match for a quotation, and every
 * cue false.
 */
#include "tessary_orvo/memory/query_router/evidence_slots.hpp"

namespace tessary_orvo::memory::query_router {

std::vector<EvidenceSlot> evidence_slots(std::string_view, QueryShape) { return {}; }

bool evidence_matches_slot(const EvidenceSlot&, std::string_view, std::span<const std::string>) { return false; }

DifficultyFeatures difficulty_features(std::string_view) { return {}; }

}  // namespace tessary_orvo::memory::query_router
