// Mention identity and collapse, and the collision-gated sum, through the
// engine probe: clause segments, discourse openers, the overlap bands with
// and without a unit, the collapse outcomes, and the check of a SUM answer
// against the turns behind its cited rows.
#include <gtest/gtest.h>

#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::expect_probe_table;
using testsupport::ProbeCase;

// Builds a mention whose token set is exactly that of the context argument. The "5 " put in front
// is a single character, which the tokenizer drops, so it does not disturb the overlap figures.
// The span and the raw text are the same for each anchor whatever its value; two anchors of one
// turn therefore share a span unless a test replaces it.
Json anchor(double value, const std::string& turn, const std::string& context, const Json& unit = nullptr,
            const std::string& disposition = "indexed") {
  return Json{{"value", value},       {"unit_shape", unit}, {"source_span", {0, 1}},
              {"turn_id", turn},      {"raw", "5"},         {"raw_context", "5 " + context},
              {"disposition", disposition}};
}

// Token lists whose Jaccard overlap is exactly the named figure.
const std::string kCommon11 = "ka kb kc kd ke kf kg kh ki kj kk";
// Overlap is shared tokens over distinct tokens: 11 shared, 4 only on the left, 5 only on the
// right, 11 / 20. Adding or removing a single token moves the figure off the border it is meant to
// test.
const std::string k055a = kCommon11 + " xa xb xc xd", k055b = kCommon11 + " ya yb yc yd ye";  // 11/20
// One shared token out of two. With a unit this falls just short, while 0.55 is enough.
const std::string k050a = "ka", k050b = "ka yb";                                              // 1/2
// Three shared, one extra on each side. Without a unit 0.6 is too little.
const std::string k060a = "ka kb kc xa", k060b = "ka kb kc ya";                               // 3/5
// Seven shared, two extra on the left and one on the right. Without a unit 0.7 is enough, so a
// missing unit asks for more agreement in the words.
const std::string k070a = "ka kb kc kd ke kf kg xa xb", k070b = "ka kb kc kd ke kf kg ya";    // 7/10

// Request to compare two mentions. The answer is [same, overlap, reason].
Json identity(const Json& a, const Json& b) { return Json{{"fn", "mention_identity"}, {"a", a}, {"b", b}}; }

// Pins the text steps that identity rests on: cutting out the clause around a number, removing
// openers such as "Again:", and turning the rest into tokens. A change in any of them shifts the
// overlap and with it which mentions merge.
TEST(MentionCollapse, SegmentsOpenersAndTokens) {
  // The offsets used below are half-open: 5 to 9 is "3.50" and 21 to 22 is "2". The search for
  // delimiters starts outside the range, so the point inside "3.50" does not cut the clause; the
  // semicolon at 15 ends the first and begins the second.
  const std::string paid = "Paid 3.50 today; got 2 more.";
  // Tokens come back sorted and lose single characters and words such as "for" and "the": "3.50"
  // leaves "50" because the point splits it and "3" is too short. Two texts without tokens overlap
  // fully, 1.0, but tokens on one side only give 0.0. "red tea" and "green tea" share one of three
  // tokens.
  expect_probe_table({
      {{{"fn", "local_segment"}, {"text", paid}, {"start", 5}, {"end", 9}}, "Paid 3.50 today"},
      {{{"fn", "local_segment"}, {"text", paid}, {"start", 21}, {"end", 22}}, "got 2 more"},
      // A delimiter right before the range puts the left edge at the range.
      {{{"fn", "local_segment"}, {"text", "a.b"}, {"start", 2}, {"end", 3}}, "b"},
      // Only white space between delimiters: the clamped range, untrimmed.
      {{{"fn", "local_segment"}, {"text", "x.   .y"}, {"start", 3}, {"end", 4}}, " "},
      {{{"fn", "local_segment"}, {"text", "x.   .y"}, {"start", 3}, {"end", 3}}, ""},
      {{{"fn", "local_segment"}, {"text", "ab"}, {"start", -5}, {"end", 99}}, "ab"},
      {{{"fn", "local_segment"}, {"text", nullptr}, {"start", 0}, {"end", 1}}, ""},
      // Bullets and middle dots cut; commas and colons do not; code points count.
      {{{"fn", "local_segment"}, {"text", "\u00e9t\u00e9 \u2022 paid 5, ok: \u00b7 8 more"}, {"start", 11},
        {"end", 12}},
       "paid 5, ok:"},
      {{{"fn", "normalize_retell_text"}, {"text", "Again: as noted, I paid 40"}}, "I paid 40"},
      {{{"fn", "normalize_retell_text"}, {"text", "ok yes also again 5"}}, "again 5"},
      {{{"fn", "normalize_retell_text"}, {"text", "Okay, 5 boxes"}}, "5 boxes"},
      {{{"fn", "normalize_retell_text"}, {"text", "yesterday I ran 5 km"}}, "terday I ran 5 km"},
      {{{"fn", "normalize_retell_text"}, {"text", "Notebook cost 12"}}, "book cost 12"},
      {{{"fn", "normalize_retell_text"}, {"text", "  As\u00a0 NOTED - paid 7 "}}, "paid 7"},
      {{{"fn", "mention_collapse._tokens"}, {"text", "I paid $40, 3.50 for the tea"}},
       Json::array({"40", "50", "paid", "tea"})},
      // The Kelvin sign and the dotted capital I are token letters, lower-cased in full.
      {{{"fn", "mention_collapse._tokens"}, {"text", "\u212aM \u0130s x"}}, Json::array({"i\u0307s", "km"})},
      {{{"fn", "lexical_overlap"}, {"a", "5"}, {"b", "the 7"}}, 1.0},
      {{{"fn", "lexical_overlap"}, {"a", "tea 5"}, {"b", "7"}}, 0.0},
      {{{"fn", "lexical_overlap"}, {"a", "red tea"}, {"b", "green tea"}}, 1.0 / 3.0},
  });
}

// The tests run in a fixed order and the first that fails gives the reason. Turn, value and unit
// come before the words, so those refusals report an overlap of 0.0 even where the contexts are
// identical.
TEST(MentionCollapse, IdentityTestsInOrder) {
  Json same_span = anchor(5, "t1", "ka");
  // A copy that differs in its span only, to separate the two refusals within one turn: the very
  // same span, and another span of the same utterance.
  Json other_span = same_span;
  other_span["source_span"] = {3, 4};
  // An empty turn id counts as unknown, not as a shared turn. The two mentions are therefore
  // compared like mentions of different turns and are found to be the same.
  Json empty_turn_a = anchor(5, "", "ka"), empty_turn_b = anchor(5, "", "ka");
  // 0.25 and 5.25 are exact in binary, so the difference equals the given tolerance without
  // rounding error and truly tests the border. Under the default tolerance a difference of
  // 0.0000011 is already a mismatch.
  expect_probe_table({
      {identity(same_span, same_span), Json::array({false, 0.0, "identical-span-same-turn"})},
      {identity(same_span, other_span), Json::array({false, 0.0, "same-utterance-not-retell"})},
      {identity(empty_turn_a, empty_turn_b), Json::array({true, 1.0, "cross-turn-value-unit-local-context"})},
      {identity(anchor(5, "t1", "ka"), anchor(5.0000011, "t2", "ka")), Json::array({false, 0.0, "value-mismatch"})},
      // A difference equal to the tolerance is no mismatch.
      {Json{{"fn", "mention_identity"}, {"a", anchor(5, "t1", "ka")}, {"b", anchor(5.25, "t2", "ka")}, {"value_eps", 0.25}},
       Json::array({true, 1.0, "cross-turn-value-unit-local-context"})},
      // "dollars" and "$" are one unit; "$" and none are not.
      {identity(anchor(5, "t1", "ka", "$"), anchor(5, "t2", "ka", "dollars")),
       Json::array({true, 1.0, "cross-turn-value-unit-local-context"})},
      {identity(anchor(5, "t1", "ka", "$"), anchor(5, "t2", "ka")), Json::array({false, 0.0, "unit-mismatch"})},
      {identity(anchor(5, "t1", k055a, "$"), anchor(5, "t2", k055b, "$")),
       Json::array({true, 0.55, "cross-turn-value-unit-local-context"})},
      {identity(anchor(5, "t1", k050a, "$"), anchor(5, "t2", k050b, "$")),
       Json::array({false, 0.5, "context-overlap-below-threshold"})},
      {identity(anchor(5, "t1", k060a), anchor(5, "t2", k060b)),
       Json::array({false, 0.6, "context-overlap-below-threshold"})},
      {identity(anchor(5, "t1", k070a), anchor(5, "t2", k070b)),
       Json::array({true, 0.7, "cross-turn-value-unit-local-context"})},
  });
}

// Request to merge a list of mentions. The abstain flag decides what an ambiguous pair does to the
// outcome, not which mentions are merged.
Json collapse(const Json& anchors, bool abstain = true) {
  return Json{{"fn", "collapse_mentions"}, {"anchors", anchors}, {"abstain_if_ambiguous", abstain}};
}

// Full record of a collapse. In the tables n_merged equals the number of original values less the
// number of collapsed ones, and both sums are filled in even when the status is ABSTAIN.
Json result(const std::string& status, const Json& values, const Json& collapsed, double sum, double collapsed_sum,
            int merged, const Json& pairs, const std::string& reason) {
  return Json{{"status", status},        {"original_values", values}, {"collapsed_values", collapsed},
              {"original_sum", sum},     {"collapsed_sum", collapsed_sum}, {"n_merged", merged},
              {"pairs", pairs},          {"reason", reason}};
}

// One compared pair, with i and j as positions in the list of values. Pairs of different values
// are not listed. The reason can differ from what mention_identity gives for the same two
// mentions: an overlap of 0.6 is "below-threshold" there and "ambiguous-overlap" here.
Json pair(int i, int j, double overlap, bool proven, const std::string& reason) {
  return Json{{"i", i}, {"j", j}, {"overlap", overlap}, {"proven", proven}, {"reason", reason}};
}

// Separates three outcomes: nothing merged, merged, and merged but in doubt. Mentions with a
// disposition other than "indexed" are left out before anything is compared, so of three anchors
// the second row keeps just the 4.
TEST(MentionCollapse, CollapseOutcomes) {
  const Json empty = Json::array();
  const std::string proven = "cross-turn-value-unit-local-context";
  // Without units, the two 5s overlap by 0.6, too little to merge and too much to dismiss, while
  // the two 9s are proven to be one. The sum drops from 28 to 19; were the 5s one mention as well,
  // it would be 14.
  const Json ambiguous_and_proven = Json::array({anchor(5, "t1", k060a), anchor(5, "t2", k060b),
                                                 anchor(9, "t3", "kz"), anchor(9, "t4", "kz")});
  // Expected for both settings of the abstain flag: the flag changes status and reason, while
  // pairs and sums stay the same.
  const Json ambiguous_pairs = Json::array({pair(0, 1, 0.6, false, "ambiguous-overlap"), pair(2, 3, 1.0, true, proven)});
  expect_probe_table({
      {collapse(empty), result("UNCHANGED", empty, empty, 0.0, 0.0, 0, empty, "singleton-or-empty")},
      {collapse(Json::array({anchor(3, "t1", "ka", nullptr, "excluded-by-policy"), anchor(4, "t2", "ka"),
                             anchor(3, "t3", "ka", nullptr, "unresolved")})),
       result("UNCHANGED", {4.0}, {4.0}, 4.0, 4.0, 0, empty, "singleton-or-empty")},
      {collapse(Json::array({anchor(5, "t1", ""), anchor(5, "t2", ""), anchor(7, "t3", "apples")})),
       result("COLLAPSED", {5.0, 5.0, 7.0}, {5.0, 7.0}, 17.0, 12.0, 1, Json::array({pair(0, 1, 1.0, true, proven)}),
              "proven-cross-turn-mention-collapse")},
      // One turn, one span: never merged, both counted.
      {collapse(Json::array({anchor(5, "t1", "ka"), anchor(5, "t1", "ka")})),
       result("UNCHANGED", {5.0, 5.0}, {5.0, 5.0}, 10.0, 10.0, 0,
              Json::array({pair(0, 1, 0.0, false, "same-utterance-not-retell")}), "no-proven-collapses")},
      // Tokens on one side only: overlap 0.0, below the ambiguity floor.
      {collapse(Json::array({anchor(5, "t1", "tea"), anchor(5, "t2", "")})),
       result("UNCHANGED", {5.0, 5.0}, {5.0, 5.0}, 10.0, 10.0, 0,
              Json::array({pair(0, 1, 0.0, false, "context-overlap-below-threshold")}), "no-proven-collapses")},
      // An ambiguous pair alone changes nothing.
      {collapse(Json::array({anchor(5, "t1", k050a, "$"), anchor(5, "t2", k050b, "$"), anchor(6, "t3", "ka")})),
       result("UNCHANGED", {5.0, 5.0, 6.0}, {5.0, 5.0, 6.0}, 16.0, 16.0, 0,
              Json::array({pair(0, 1, 0.5, false, "ambiguous-overlap")}), "no-proven-collapses")},
      {collapse(ambiguous_and_proven),
       result("ABSTAIN", {5.0, 5.0, 9.0, 9.0}, {5.0, 5.0, 9.0}, 28.0, 19.0, 1, ambiguous_pairs,
              "ambiguous-mention-identity-changes-total")},
      {collapse(ambiguous_and_proven, false),
       result("COLLAPSED", {5.0, 5.0, 9.0, 9.0}, {5.0, 5.0, 9.0}, 28.0, 19.0, 1, ambiguous_pairs,
              "proven-cross-turn-mention-collapse")},
      // Transitive: 0~1 and 1~2 proven make one group though 0 and 2 differ in context.
      {Json{{"fn", "collapse_mentions"},
            {"anchors", Json::array({anchor(5, "t1", "ka kb"), anchor(5, "t2", "ka kb kc"), anchor(5, "t3", "kb kc")})},
            {"overlap_min_unitless", 0.6}},
       result("COLLAPSED", {5.0, 5.0, 5.0}, {5.0}, 15.0, 5.0, 2,
              Json::array({pair(0, 1, 2.0 / 3.0, true, proven),
                           pair(0, 2, 1.0 / 3.0, false, "context-overlap-below-threshold"),
                           pair(1, 2, 2.0 / 3.0, true, proven)}),
              "proven-cross-turn-mention-collapse")},
  });
}

// Runs the whole path on plain turns given in the request, so no database is needed: find the
// amounts, cut their clauses, merge retellings, add up.
TEST(MentionCollapse, GatedSumOverTurns) {
  // The second turn repeats the first behind "Again:". Once that opener is removed the contexts
  // agree, so the two amounts of 40 count once: 40, where a plain sum would be 80.
  const Json tickets = Json::array({Json{{"turn_id", "1"}, {"role", "user"}, {"content", "Tickets cost $40."}},
                                    Json{{"turn_id", "2"}, {"role", "user"}, {"content", "Again: Tickets cost $40."}}});
  const Json gated = Json{{"fn", "aggregate_sum_collision_gated"}, {"scope_turns", tickets}};
  // Same turns, but only amounts in euros are asked for. None is found, and the result is an
  // abstention and not a sum of 0.
  Json in_euro = gated;
  in_euro["unit_shape"] = "EUR";
  const Json single = Json::array({Json{{"turn_id", "9"}, {"role", "user"}, {"content", "I spent $12 there"}}});
  std::vector<Json> results = testsupport::run_engine_probe(
      {gated, in_euro, Json{{"fn", "aggregate_sum_collision_gated"}, {"scope_turns", Json::array()}},
       Json{{"fn", "aggregate_sum_collision_gated"}, {"scope_turns", single}}});
  EXPECT_EQ(results[0]["status"], "ANSWER");
  EXPECT_EQ(results[0]["sum"], 40.0);
  EXPECT_EQ(results[0]["n_merged"], 1);
  EXPECT_EQ(results[0]["collapse"]["original_sum"], 80.0);
  // Compared as a whole, so that sum and collapse are checked to be null and no further field may
  // appear.
  EXPECT_EQ(results[1], (Json{{"status", "ABSTAIN"}, {"reason", "no-in-scope-anchors"}, {"sum", nullptr},
                              {"collapse", nullptr}}));
  // No turns at all ends the same way as turns without a fitting amount.
  EXPECT_EQ(results[2], results[1]);
  EXPECT_EQ(results[3]["reason"], "singleton-or-empty");
  EXPECT_EQ(results[3]["n_values"], 1);
  EXPECT_EQ(results[3]["n_merged"], 0);
}

// Adds nothing to the ledger fixture; it gives these tests a suite name of their own.
class CollisionSum : public fact_ledger_test::LedgerTest {};

// Checks a SUM answer against the turns behind its cited rows. The check looks for double counting
// only: where no retelling is proven, the answer passes whatever its value.
TEST_F(CollisionSum, AnswersCheckedAgainstTheCitedTurns) {
  const auto t1 = turn("s1", 0, "user", "Tickets cost $40.");
  // Repeats the amount in a turn that no row cites. The expected n_merged stays 1, so this mention
  // takes no part.
  turn("s1", 1, "assistant", "Noted, $40.");
  const auto t2 = turn("s1", 2, "user", "Again: Tickets cost $40.");
  const auto a = fact({.session = "s1", .turn_id = t1, .value_num = 40, .unit = "$", .quote = "Tickets cost $40"});
  const auto b = fact({.session = "s1", .turn_id = t2, .value_num = 40, .unit = "$", .quote = "Tickets cost $40"});
  // Two separate costs of 12 in one utterance. Mentions of the same turn are not retellings of
  // each other, so the answer 24 must not be cut down to 12.
  const auto t3 = turn("s2", 0, "user", "Lunch was $12 and the taxi $12.");
  const auto c = fact({.session = "s2", .turn_id = t3, .value_num = 12, .unit = "$", .quote = "Lunch was $12"});
  // Two different amounts in two turns, nothing to merge. The answer 99 passes although 5 + 7 is
  // 12, because the comparison with the gated sum is made only after a merge.
  const auto t4 = turn("s3", 0, "user", "I paid $5 for tea.");
  const auto t5 = turn("s3", 1, "user", "Then $7 for cake.");
  const auto d = fact({.session = "s3", .turn_id = t4, .value_num = 5, .unit = "$"});
  const auto e = fact({.session = "s3", .turn_id = t5, .value_num = 7, .unit = "$"});
  // Has neither a turn nor a quote with visible text, so there is nothing to search for amounts.
  // The fail_closed flag then decides between refusal and skipping.
  const auto bare = fact({.session = "s4", .value_num = 3, .quote = " "});
  // The probe reads the ledger by path and sees committed rows only.
  db().commit();
  const auto call = [](const std::string& answer, const Json& ids, bool fail_closed = true) {
    return Json{{"fn", "hot_path_collision_sum"}, {"answer", answer}, {"support_ids", ids},
                {"fail_closed_if_no_scope", fail_closed}};
  };
  // For rows a and b the gated sum is 40: "80" counts the retelling twice and is refused, and
  // "$40.0000005" is within tolerance. The unit of the answer selects the amounts, so a euro
  // answer finds none among dollars and is refused. Abstentions and answers without a number pass
  // before any turn is examined.
  const std::vector<ProbeCase> cases = {
      {call("40", {a, b}), Json::array({true, "collision-sum: ALLOW (gated=40.0, n_merged=1)"})},
      {call("$40.0000005", {a, b}), Json::array({true, "collision-sum: ALLOW (gated=40.0, n_merged=1)"})},
      {call("80", {a, b}),
       Json::array({false, "collision-sum: double-count mismatch answer=80.0 gated=40.0 n_merged=1"})},
      {call("\u20ac40", {a, b}), Json::array({false, "collision-sum: ABSTAIN (no-in-scope-anchors)"})},
      {call("I don't know", {a, b}), Json::array({true, "abstention"})},
      {call("  ", {a, b}), Json::array({true, "abstention"})},
      {call("several", {a, b}), Json::array({true, "non-numeric-out-of-scope"})},
      {call("24", {c}), Json::array({true, "collision-sum: no-proven-retells"})},
      {call("99", {d, e}), Json::array({true, "collision-sum: no-proven-retells"})},
      {call("3", {bare}), Json::array({false, "collision-sum: no scope text for SUM"})},
      {call("3", {bare}, false), Json::array({true, "collision-sum: skipped-no-scope"})},
      {call("3", Json::array(), false), Json::array({true, "collision-sum: skipped-no-scope"})},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  // Results come back in the order of the calls, which the loop below relies on to pair them with
  // their cases.
  const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].expected) << calls[i].dump();
}

}  // namespace
