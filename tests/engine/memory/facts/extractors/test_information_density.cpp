/*
 * Pairs JSON probe calls with their expected results, first for the density score of a sentence
 * with its band and reasons, then for the yes or no that should_run_micro draws from that score
 * and a threshold.
 */
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

Json density(const char* s) { return Json{{"fn", "information_density"}, {"sentence", s}}; }
Json verdict(int score, const char* band, std::vector<std::string> reasons) {
  return Json{{"score", score}, {"band", band}, {"reasons", reasons}};
}
Json micro(const char* s, std::optional<int> threshold = std::nullopt) {
  Json call{{"fn", "should_run_micro"}, {"sentence", s}};
  // The key is left out when no threshold is given, so those cases exercise the default.
  if (threshold) call["threshold"] = *threshold;
  return call;
}

TEST(InformationDensity, Verdicts) {
  // Anchors score one less than their count, at most 3, and each other reason adds 1: in the last
  // row four anchors give 3 and six more reasons give 6, making 9. Words match whole, so "bandage"
  // holds no "and", and doubled blanks break a phrase such as "at least".
  testsupport::expect_probe_table({
      {density("the cat sat"), verdict(0, "easy", {})},
      {density("I have 2 cats 3 dogs"), verdict(1, "medium", {"multiple-anchors:2"})},
      {density("I have 2 cats 3 dogs 4 fish 5 birds 6 ants"), verdict(3, "high", {"multiple-anchors:5"})},
      {density("I have 5 cats, ok"), verdict(1, "medium", {"conjunction"})},
      {density("my 5 cats our dog"), verdict(0, "easy", {})},
      {density("my 5 cats our 6 dogs"), verdict(2, "medium", {"multiple-anchors:2", "multiple-binding-cues"})},
      {density("it is 50% done"), verdict(1, "medium", {"typed-anchor"})},
      {density("\u20ac signs $ and \u00a5"), verdict(2, "medium", {"conjunction", "typed-anchor"})},
      {density("overall lastly beforehand bandage"), verdict(0, "easy", {})},
      {density("Before LAST Sunday"), verdict(1, "medium", {"temporal"})},
      {density("at  least up  to as  well  as"), verdict(0, "easy", {})},
      {density("at least"), verdict(1, "medium", {"precision-modifier"})},
      // All seven tests: reasons in test order, not word order.
      {density("Yesterday my 3 cats and our 4 dogs and 6 birds ate about $5 more"),
       verdict(9, "high", {"multiple-anchors:4", "conjunction", "multiple-binding-cues", "precision-modifier",
                           "temporal", "comparison", "typed-anchor"})},
  });
}

TEST(InformationDensity, ShouldRunMicroComparesTheScoreWithTheThreshold) {
  // A score equal to the threshold passes: 1 meets 1, while 4 misses 5. With no threshold 2 fails
  // and 3 passes, so the default is 3.
  testsupport::expect_probe_table({
      {micro("my 5 cats our 6 dogs"), false},     // score 2
      {micro("I paid $5 and $7"), true},          // score 3
      {micro("I paid $5 and $7 more", 5), false},  // score 4
      {micro("the cat sat", 0), true},
      {micro("the cat sat", -1), true},
      {micro("I have 5 cats, ok", 1), true},
  });
}

}  // namespace
