// Difficulty cues of a question: whether it joins or compares several
// things, counts or ranks, is about time, or asks for a list of kinds.
//
// The question is read exactly as received (no normalisation): case is
// absorbed by the case-insensitive patterns alone, while width forms and
// doubled blanks reach them unchanged. Patterns are compiled once at load
// and only read: safe from any thread.
#pragma once

#include <string_view>

namespace engine::memory::query_router {

struct DifficultyFeatures {
  bool multihop = false;
  bool aggregation = false;
  bool temporal = false;
  bool enumeration = false;
};

/// The four cue flags of the question; never throws for a text.
DifficultyFeatures difficulty_features(std::string_view question);

}  // namespace engine::memory::query_router
