/*
 * Pins how a sentence is labelled by its wording and how the clause around an anchor is cut out of
 * a longer sentence. Most checks go through probe tables, where a row pairs a JSON call with the
 * result it must give, so null can be passed as easily as text. The last test calls the functions
 * directly with strings that hold a byte no UTF-8 text can contain.
 */
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/certification/claim_disposition.hpp"
#include "engine/memory/facts/fact_ledger/refusal_ledger.hpp"
#include "engine/memory/facts/fact_ledger/unit_shape.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

TEST(ClaimDisposition, FirstRuleThatAppliesDecides) {
  // Near misses matter as much as hits. "Nothing" and "wife" hold the letters of "not" and "if"
  // inside a word and must not match.
  const std::vector<std::pair<Json, const char*>> table = {
      {nullptr, "nonfactual"}, {"", "nonfactual"}, {"   ", "nonfactual"},
      {"How much did I pay?", "question"}, {"  How much did I pay?  ", "question"}, {"What if?", "question"},
      {"Did you pay $5? Yes.", "realized"},
      {"If I had paid $5", "hypothetical"}, {"I would not pay", "hypothetical"},
      {"I did not pay $5", "negated"}, {"I didn't pay", "negated"}, {"I DIDN'T PAY", "negated"},
      {"I did   not pay", "negated"}, {"I did\x1cnot pay", "negated"}, {"I can't", "negated"},
      {"I cannot", "negated"}, {"It wasn't cheap", "negated"}, {"It isn't cheap", "negated"},
      {"I do not know", "negated"}, {"I never will", "negated"}, {"I will not pay", "negated"},
      {"I will pay $5", "planned"}, {"I'm going to buy it", "planned"}, {"I plan to buy", "planned"},
      {"I planned to buy", "planned"}, {"I intend to", "planned"}, {"I intended to", "planned"},
      {"It is scheduled to start", "planned"}, {"Will paid $5", "planned"},
      {"I paid $5", "realized"}, {"I'm planning to buy", "realized"}, {"He plans to go", "realized"},
      {"I couldn't pay", "realized"}, {"He doesn't own a car", "realized"}, {"I won't go", "realized"},
      {"Nothing changed", "realized"}, {"the wife paid", "realized"},
      {"I didn\u2019t pay", "realized"},  // the typographic apostrophe forms no cue
  };
  std::vector<ProbeCase> cases;
  for (const auto& [text, label] : table) cases.push_back({Json{{"fn", "claim_disposition"}, {"text", text}}, label});
  testsupport::expect_probe_table(cases);
}

// The anchor is two code points long in every row; only its start varies, even to places outside
// the sentence.
Json clause(Json sentence, int start) {
  return Json{{"fn", "anchor_clause"}, {"sentence", std::move(sentence)}, {"anchor_start", start}, {"anchor_end", start + 2}};
}

// Semicolons and the word "but" separate clauses, though not a leading "But" or the start of
// "butter". An anchor that lies in no clause gets the last one: start 9 is the semicolon itself,
// and -1 and 1000 are outside.
TEST(ClaimDisposition, AnchorClause) {
  testsupport::expect_probe_table({
      {clause("I paid $5; she paid $7", 20), "she paid $7"},
      {clause("I paid $5; she paid $7", 7), "I paid $5"},
      {clause("I paid;she paid $7", 16), "she paid $7"},
      {clause("I paid $5, but she paid $7", 7), "I paid $5,"},
      {clause("I paid $5, but she paid $7", 24), "she paid $7"},
      {clause("I paid $5 BUT she paid $7", 22), "she paid $7"},
      {clause("I paid $5 but\tshe paid $7", 22), "she paid $7"},
      {clause("But I paid $5", 11), "But I paid $5"},
      {clause("butter costs $5", 13), "butter costs $5"},
      {clause("I paid $5; she paid $7; he paid $9", 9), "he paid $9"},
      {clause("I paid $5; she paid $7; he paid $9", -1), "he paid $9"},
      {clause("I paid $5; she paid $7; he paid $9", 1000), "he paid $9"},
      {clause("  one clause only  ", 50), "one clause only"},
      {clause("", 0), ""},
      {clause(nullptr, 0), ""},
      // Offsets are code points: the emoji and the accents count one each.
      {clause("\u00e9t\u00e9 \U0001F600 $5; \u00e9 $6", 6), "\u00e9t\u00e9 \U0001F600 $5"},
  });
}

TEST(ClaimDisposition, BytesThatAreNotUtf8AreSkipped) {
  namespace cert = engine::memory::certification;
  namespace fl = engine::memory::fact_ledger;
  EXPECT_EQ(cert::claim_disposition("I \xffwill pay"), "planned");
  // The stray byte is missing from the returned clause too, not just ignored while matching.
  EXPECT_EQ(cert::anchor_clause("I paid \xff$5; she paid $7", 3, 5), "I paid $5");
  EXPECT_EQ(fl::classify_refusal_reason("\xfftenant-scope").first, "tenant_scope");
  EXPECT_TRUE(fl::is_unit_surface("kg\xff"));
}

}  // namespace
