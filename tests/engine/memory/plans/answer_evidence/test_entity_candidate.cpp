// The entity-candidate features through the engine probe: normalisation,
// exact and containment, the one-sided overlaps and stems, and where the
// similarity comes from.
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::expect_probe_table;

Json call(const std::string& value, const std::string& query, const Json& extra = Json::object()) {
  Json c{{"fn", "candidate_features"}, {"value", value}, {"query", query}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// The record's features, flags false unless named.
Json features(const std::string& value, bool exact, bool containment, double tokens, double stems,
              double similarity = -1.0, const Json& flags = Json::object()) {
  Json r{{"value", value},          {"exact", exact},           {"containment", containment},
         {"token_overlap", tokens}, {"stem_overlap", stems},    {"semantic_similarity", similarity},
         {"attribute_match", false}, {"external_member", false}, {"entity_qualifier_match", false},
         {"quote_qualifier_match", false}, {"pronoun", false}};
  for (const auto& [k, v] : flags.items()) r[k] = v;
  return r;
}

TEST(EntityCandidate, MatchFeatures) {
  expect_probe_table({
      {call("coffee", ""), features("coffee", false, false, 0.0, 0.0)},
      {call("tv", "TV"), features("tv", true, false, 1.0, 0.0)},
      {call("ABC store", "abc"), features("ABC store", false, true, 1.0, 1.0)},
      {call("abc stores", "store"), features("abc stores", false, true, 0.0, 1.0)},
      {call("train", "train fare"), features("train", false, true, 0.5, 0.5)},
      {call("train fare", "train"), features("train fare", false, true, 1.0, 1.0)},
      {call("fare", "fares"), features("fare", false, true, 0.0, 1.0)},
      {call("bus", "buses"), features("bus", false, true, 0.0, 0.0)},
      {call("gases", "gas"), features("gases", false, true, 0.0, 0.0)},
      {call("fare", "fare,"), features("fare", false, true, 0.0, 0.0)},
      {call("x y", "x  y"), features("x y", false, false, 1.0, 0.0)},
      // Trimmed and fully lower-cased; the value is kept as given.
      {call(" \u0130stanbul  ", "  \u0130STANBUL"), features(" \u0130stanbul  ", true, true, 1.0, 1.0)},
      {call("Tea", "tea", {{"pronoun", true}, {"external_member", true}}),
       features("Tea", true, true, 1.0, 1.0, -1.0, {{"external_member", true}, {"pronoun", true}})},
  });
}

TEST(EntityCandidate, SimilaritySources) {
  const Json vectors{{"tea", {1.0, 0.0}}, {"green tea", {0.5, 0.5}}, {"oolong", {0.0, 1.0}}};
  expect_probe_table({
      // Given: kept as it is, unclamped, and it wins over the functions.
      {call("tea", "tea", {{"semantic_similarity", 1.7}}), features("tea", true, true, 1.0, 1.0, 1.7)},
      {call("tea", "tea", {{"semantic_similarity", -3}, {"vectors", vectors}, {"cosine", 0.2}}),
       features("tea", true, true, 1.0, 1.0, -3.0)},
      // Computed: clamped to [-1, 1]; a failing call gives -1.0.
      {call("oolong", "tea", {{"vectors", vectors}, {"cosine", 0.25}}), features("oolong", false, false, 0.0, 0.0, 0.25)},
      {call("oolong", "tea", {{"vectors", vectors}, {"cosine", 3.5}}), features("oolong", false, false, 0.0, 0.0, 1.0)},
      {call("oolong", "tea", {{"vectors", vectors}, {"cosine", -8}}), features("oolong", false, false, 0.0, 0.0, -1.0)},
      {call("oolong", "tea", {{"vectors", vectors}, {"cosine", "raise"}}), features("oolong", false, false, 0.0, 0.0)},
      {call("unknown", "tea", {{"vectors", vectors}, {"cosine", 0.5}}), features("unknown", false, false, 0.0, 0.0)},
      // The semantic query is embedded instead of the query.
      {call("oolong", "nothing embedded", {{"semantic_query", "green tea"}, {"vectors", vectors}, {"cosine", 0.5}}),
       features("oolong", false, false, 0.0, 0.0, 0.5)},
      // Only one of the two functions: not computed.
      {call("oolong", "tea", {{"vectors", vectors}}), features("oolong", false, false, 0.0, 0.0)},
      {call("oolong", "tea", {{"cosine", 0.5}}), features("oolong", false, false, 0.0, 0.0)},
  });
}

}  // namespace
