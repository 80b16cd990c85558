// How much one sentence packs together: several number anchors,
// conjunctions, several possessive cues, approximation, time and comparison
// words, typed symbols. The score (0 to 9) gates the micro extractor's
// one-request-per-anchor extraction when it is told to gate on density.
//
// Pure: load-time patterns, no input or output; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::extractors {

struct DensityVerdict {
  int score = 0;
  /// "easy" (0), "medium" (1-2) or "high" (3 and above).
  std::string band;
  /// One entry per test that fired, in test order: "multiple-anchors:<n>",
  /// "conjunction", "multiple-binding-cues", "precision-modifier",
  /// "temporal", "comparison", "typed-anchor".
  std::vector<std::string> reasons;
  bool operator==(const DensityVerdict&) const = default;
};

DensityVerdict information_density(std::string_view sentence);

/// True when the sentence's density score reaches `threshold`: with the
/// default only band "high" passes, 1 passes "medium" too, 0 or less all.
bool should_run_micro(std::string_view sentence, int threshold = 3);

}  // namespace engine::memory::extractors
