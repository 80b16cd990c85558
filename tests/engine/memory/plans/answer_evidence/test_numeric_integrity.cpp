// The numeric-integrity features: the tolerance, raw derivability per
// operation, the stems, and the six features over the turns behind cited
// rows (engine probe over a ledger file).
#include <gtest/gtest.h>

#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::expect_probe_table;

// Checks whether an answer's number can be derived from the raw text behind its cited facts. The
// first test probes the comparison tolerance, the derivability rule and the word stems on bare
// values. The second writes turns and facts to a ledger file, commits them, and sends one batch of
// calls to a probe that opens that file. Results come back by position, so the case list, the
// extra calls after it and the index checks at the end depend on each other's order.
Json close_call(double l, double r) { return Json{{"fn", "_close"}, {"left", l}, {"right", r}}; }
// Only the COUNT rows pass support, the number of cited rows. COUNT 3 holds with no values and
// support 3, and COUNT 2 holds with two values even though support is 3.
Json derivable(const std::string& op, double target, const Json& values, int support = 0) {
  return Json{{"fn", "_raw_derivable"}, {"operation", op}, {"target", target}, {"values", values},
              {"support_count", support}};
}

// The tolerance grows with the size of the numbers: at one million a gap of 0.0009 passes and
// 0.0011 fails, while at 1.0 the limit lies between 0.0000009 and 0.000002. SUM and AVG also
// accept a single raw value, so 20 passes for {20, 15} but 21 does not. DIFF accepts last minus
// first or its absolute value: {15, 10} gives both -5 and 5, {10, 15} only 5.
TEST(NumericIntegrity, ToleranceDerivabilityAndStems) {
  // Stems lose their whole run of trailing s, so "glass" becomes "gla" and "sss" becomes an empty
  // stem that stays in the result.
  expect_probe_table({
      {close_call(1000000, 1000000.0009), true},
      {close_call(1000000, 1000000.0011), false},
      {close_call(1.0, 1.0000009), true},
      {close_call(1.0, 1.000002), false},
      {derivable("COUNT", 3, Json::array(), 3), true},
      {derivable("COUNT", 2, {4.0, 9.0}, 3), true},
      {derivable("COUNT", 0, Json::array(), 0), true},
      {derivable("SUM", 35, Json::array()), false},
      {derivable("SUM", 35, {20.0, 15.0}), true},
      {derivable("SUM", 20, {20.0, 15.0}), true},
      {derivable("SUM", 21, {20.0, 15.0}), false},
      {derivable("AVG", 15, {10.0, 20.0}), true},
      {derivable("AVG", 10, {10.0, 20.0}), true},
      {derivable("AVG", 14, {10.0, 20.0}), false},
      {derivable("DIFF", 5, {10.0, 15.0}), true},
      {derivable("DIFF", -5, {10.0, 15.0}), false},
      {derivable("DIFF", -5, {15.0, 10.0}), true},
      {derivable("DIFF", 5, {15.0, 10.0}), true},
      {derivable("WHEN", 123, Json::array()), false},
      {derivable("WHEN", 123, {1.0}), true},
      {Json{{"fn", "_tokens"}, {"value", "The Boxes were 12 and classes"}}, Json::array({"boxe", "classe"})},
      {Json{{"fn", "_tokens"}, {"value", "glass sss \u212aIT_kat x"}}, Json::array({"", "gla", "kit_kat"})},
  });
}

// A separate suite name is needed because GoogleTest does not let TEST and TEST_F share one suite.
class NumericIntegrityDb : public fact_ledger_test::LedgerTest {};

// The arguments are six bare flags, so their order matters. Key order matters too: ordered_json
// compares objects member by member in sequence.
Json features(bool scope, bool derivable, bool sum_all, bool sum_ok, bool contradiction_free, bool absence_ok) {
  return Json{{"raw_scope_present", scope},       {"raw_answer_derivable", derivable},
              {"sum_all_question", sum_all},      {"raw_sum_consistent", sum_ok},
              {"contradiction_free", contradiction_free}, {"absence_scope_valid", absence_ok}};
}

TEST_F(NumericIntegrityDb, SixFeaturesOverTheCitedTurns) {
  const auto t1 = turn("s1", 0, "user", "I spent $20 on tea.");
  turn("s1", 1, "assistant", "That is $99 in total.");
  const auto t2 = turn("s1", 2, "user", "And $15 on cake.");
  const auto a = fact({.session = "s1", .turn_id = t1, .value_num = 20, .unit = "$"});
  const auto b = fact({.session = "s1", .turn_id = t2, .value_num = 15, .unit = "$"});
  // This turn names two amounts, but only 12 becomes a fact. The answers 42 (12 + 30), 21 (their
  // mean) and 18 (30 - 12) are therefore derivable only from the turn's raw text.
  const auto t3 = turn("s2", 0, "user", "Lunch was $12 and the taxi $30.");
  const auto c = fact({.session = "s2", .turn_id = t3, .value_num = 12, .unit = "$"});
  // There is no turn id here, so the quote is the only raw text for this fact.
  const auto q = fact({.session = "s3", .value_num = 8, .quote = "bought 8 pens"});
  // The probe reads the ledger through its path, so the rows must be committed before it runs.
  db().commit();
  // The default extra is a null Json, which the is_object test skips. Given members are added to
  // the call or replace those of the same name.
  const auto call = [](const std::string& answer, const Json& ids, const std::string& op, const Json& extra = {}) {
    Json c{{"fn", "collect_numeric_integrity"}, {"answer", answer}, {"support_ids", ids}, {"operation", op}};
    if (extra.is_object())
      for (const auto& [k, v] : extra.items()) c[k] = v;
    return c;
  };
  // Such a reply carries fixed features and one reason instead of six, so it is compared as a
  // whole.
  const Json out_of_scope{{"features", features(true, true, false, true, true, true)},
                          {"local_reasons", {"numeric integrity out of scope"}}};
  struct Case {
    Json call;
    Json features;
  };
  // COUNT takes distinct ids: {7, 7, 9, 12} supports 3, although no turns are found for them. An
  // empty unit shape passes with cited facts but fails without them.
  const std::vector<Case> cases = {
      {call("35", {a, b}, "sum"), features(true, true, false, true, true, true)},
      // The assistant's $99 is loaded but never indexed.
      {call("99", {a, b}, "SUM"), features(true, false, false, true, true, true)},
      {call("35", {a, b}, "SUM", {{"question", "What is the total of all the numbers mentioned?"}}),
       features(true, true, true, true, true, true)},
      {call("36", {a, b}, "SUM", {{"question", "What is the TOTAL OF ALL THE NUMBERS  mentioned?"}}),
       features(true, false, true, false, true, true)},
      {call("35", {a, b}, "SUM", {{"question", "What is the sum of the numbers?"}}),
       features(true, true, false, true, true, true)},
      {call("35", {a, b}, "COUNT", {{"question", "total of all the numbers mentioned"}}),
       features(true, false, false, true, true, true)},
      // No in-unit raw value: a sum-all question is not consistent.
      {call("\u20ac35", {a, b}, "SUM", {{"question", "sum of all numbers"}}),
       features(true, false, true, false, true, true)},
      // Two dollar amounts of one turn contradict for SUM and AVG only.
      {call("42", {c}, "SUM"), features(true, true, false, true, false, true)},
      {call("21", {c}, "AVG"), features(true, true, false, true, false, true)},
      {call("18", {c}, "DIFF"), features(true, true, false, true, true, true)},
      {call("3", {7, 7, 9, 12}, "COUNT"), features(false, true, false, true, true, true)},
      {call("5", Json::array(), "SUM"), features(false, false, false, true, true, true)},
      {call("0", Json::array(), "COUNT", {{"absence_target", 0}}), features(false, true, false, true, true, false)},
      // Without turns, the quote stands in as a user turn.
      {call("8", {q}, "SUM"), features(true, true, false, true, true, true)},
      {call("35", {a, b}, "SUM", {{"scope_completeness", "  Closed "}, {"unit_shape", "USD"}}),
       features(true, true, false, true, true, true)},
      {call("35", {a, b}, "SUM", {{"scope_completeness", "partial"}}), features(true, true, false, true, true, false)},
      {call("35", {a, b}, "SUM", {{"unit_shape", "%"}}), features(true, true, false, true, true, true)},
      {call("35", {a, b}, "SUM", {{"unit_shape", "apples"}}), features(true, true, false, true, true, false)},
      {call("35", {a, b}, "SUM", {{"unit_shape", ""}}), features(true, true, false, true, true, true)},
      {call("35", Json::array(), "SUM", {{"unit_shape", ""}}), features(false, false, false, true, true, false)},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  // These three calls have no entry in cases. They must stay behind it, in this order, because
  // they are checked at cases.size() and the two positions after it.
  calls.push_back(call("I don't know, 35", {a, b}, "SUM"));
  calls.push_back(call("I don\u2019t know, 35", {a, b}, "SUM"));
  calls.push_back(call("several", {a, b}, "SUM"));
  const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i]["features"], cases[i].features) << calls[i].dump();
    ASSERT_EQ(results[i]["local_reasons"].size(), 6U);
  }
  // Reasons follow the order of the features and spell the flag as True or False.
  EXPECT_EQ(results[0]["local_reasons"][0], "raw_scope_present:True");
  EXPECT_EQ(results[1]["local_reasons"][1], "raw_answer_derivable:False");
  // The straight apostrophe in "don't know" puts the answer out of scope, the curly one does not,
  // and "several" is out because it holds no number.
  EXPECT_EQ(results[cases.size()], out_of_scope);
  EXPECT_EQ(results[cases.size() + 1]["local_reasons"].size(), 6U);
  EXPECT_EQ(results[cases.size() + 2], out_of_scope);
}

}  // namespace
