// The query-shape classifiers driven through engine-probe: whole-history
// classes, difficulty flags, query shape and terms, evidence slots and the
// retrieval policy with its hint check, each as a table of edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/pytext.hpp"
#include "support/engine_probe.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A probe call with the full reply expected for it, be it text, flag, list, object or null.
struct Case {
  Json call;
  Json expected;
};

// Runs all rows in one probe batch and compares replies by position. The count is asserted first,
// since a short reply list would make the loop read past its end. On a mismatch the call is
// printed, which identifies the row.
void run_table(const std::vector<Case>& cases) {
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto results = testsupport::run_engine_probe(calls);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i], cases[i].expected) << cases[i].call.dump();
  }
}

// Full-width forms of printable ASCII (the blank becomes U+3000).
std::string fullwidth(std::string_view ascii) {
  std::string out;
  // 'A' is 0x41 and becomes 0xFF21. The blank needs its own case because 0x20 + 0xFEE0 gives
  // 0xFF00, which is not the wide blank. Input must be printable ASCII.
  for (char c : ascii) common::append_utf8(out, c == ' ' ? U'\u3000' : static_cast<char32_t>(c) + 0xFEE0);
  return out;
}

// The two blanks count towards the distance: gap(98) puts 100 characters between its neighbours.
std::string gap(std::size_t letters) { return " " + std::string(letters, 'x') + " "; }

// Shorthand for calls whose sole argument is the question. Rows that test a missing question build
// their call by hand.
Json q(const char* fn, const std::string& question) { return Json{{"fn", fn}, {"question", question}}; }

TEST(QueryRouterProbe, WholeHistoryClassesAndGapLimits) {
  const char* fn = "whole_history_reason";
  // The first six rows sit on either side of the distance limits, blanks included: 100 passes and
  // 101 fails after "trace", 120 and 121 after "how long", 40 and 41 after "days". Full-width
  // letters, a no-break space, \x1f and a newline are all accepted as their plain forms. Where two
  // classes could apply, the order phrase wins over "How many times". An empty question and a
  // missing one both give null.
  run_table({
      {q(fn, "trace" + gap(98) + "order"), "ordered_walkthrough"},
      {q(fn, "trace" + gap(99) + "order"), nullptr},
      {q(fn, "how long" + gap(118) + "take"), "duration"},
      {q(fn, "how long" + gap(119) + "take"), nullptr},
      {q(fn, "days" + gap(38) + "passed"), "elapsed_between"},
      {q(fn, "days" + gap(39) + "passed"), nullptr},
      {q(fn, fullwidth("HOW LONG did it take?")), "duration"},
      {q(fn, "Summarize the order of events"), "ordered_walkthrough"},
      {q(fn, "Summarise the order of events"), nullptr},
      {q(fn, "how many daysx"), nullptr},
      {q(fn, "How many days until the trip?"), "temporal_unit_delta"},
      {q(fn, "In what order did I visit them? How many times?"), "explicit_order"},
      {q(fn, "Did I go before or after lunch?"), "relative_order"},
      {q(fn, "How did my diet change over time?"), "progress_in_order"},
      {q(fn, "When was the FIRST\u00a0TIME I went?"), "frequency_over_history"},
      {q(fn, "first\x1ftime"), "frequency_over_history"},
      {q(fn, "first\ntime"), "frequency_over_history"},
      {q(fn, ""), nullptr},
      {Json{{"fn", fn}}, nullptr},
      {q("is_whole_history", "How many times did I go running?"), true},
      {q("is_whole_history", "Where do I live?"), false},
  });
}

TEST(QueryRouterProbe, NormalFormAndTerms) {
  // Normalising folds the sharp s to "ss", splits the fi ligature, turns full-width letters into
  // plain ones, and reduces runs of whitespace to one blank with the ends trimmed. Terms leave out
  // common words, single characters such as "x" and "5", and repeats, so the second "don't" is
  // absent. An underscore splits a word, while an inner hyphen or ASCII apostrophe holds it
  // together.
  run_table({
      {q("normalize_question", "  Straße\t\x1c NOW \u2029"), "strasse now"},
      {q("normalize_question", "\ufb01le \uff21"), "file a"},
      {Json{{"fn", "normalize_question"}}, ""},
      {Json{{"fn", "_terms"}, {"text", "Have I ever been to Japan?"}}, Json::array({"japan"})},
      {Json{{"fn", "_terms"}, {"text", "What is the total cost across flights, hotels and car rental combined?"}},
       Json::array({"cost", "across", "flights", "hotels", "car", "rental"})},
      {Json{{"fn", "_terms"}, {"text", "don't re-run snake_case x 5 x-ray-2 don't"}},
       Json::array({"don't", "re-run", "snake", "case", "x-ray-2"})},
      // A combining mark is not a word character: it splits the run.
      {Json{{"fn", "_terms"}, {"text", "abc\u0300def"}}, Json::array({"abc", "def"})},
      // Only the ASCII apostrophe joins.
      {Json{{"fn", "_terms"}, {"text", "don\u2019t"}}, Json::array({"don"})},
      {Json{{"fn", "_terms"}, {"text", ""}}, Json::array()},
  });
}

TEST(QueryRouterProbe, QueryShapeOrderOfTests) {
  const char* fn = "classify_query_shape";
  // Questions with cues for two shapes fix the precedence. "ever" beats "total", "How much" beats
  // "after", and "when" beats "current". "Whenever", "summary" and "progressive" show that a cue
  // inside a longer word does not count. The son and wife rows differ by one letter between "Did"
  // and "ever": 22 characters from "my" to the noun still give polarity, 23 do not. A year range
  // needs both ends to be temporal.
  run_table({
      {q(fn, ""), "point"},
      {q(fn, "Straße NOW"), "latest_state"},
      {q(fn, "How many times did I go running?"), "exhaustive"},
      {q(fn, "Did I ever spend more than the total budget?"), "polarity"},
      {q(fn, "How much did I spend after moving?"), "aggregate"},
      {q(fn, "What is my current job and when did I start?"), "temporal"},
      {q(fn, "Where do I live now?"), "latest_state"},
      {q(fn, "Whenever I travel, what do I pack?"), "point"},
      {q(fn, "What is the summary of the meeting?"), "point"},
      {q(fn, "How did my progressive plan go?"), "point"},
      {q(fn, "What do I currently own?"), "latest_state"},
      {q(fn, "What changes did we make?"), "temporal"},
      {q(fn, "Is there any conflict between my notes?"), "polarity"},
      {q(fn, "Have I ever been to Japan?"), "polarity"},
      {q(fn, "Did my brother and his son ever visit?"), "polarity"},
      {q(fn, "Did my brother and his wife ever visit?"), "point"},
      {q(fn, "What was my salary from 2019 to 2021?"), "temporal"},
      {q(fn, "What was my salary from 2019 to ?"), "point"},
  });
}

TEST(QueryRouterProbe, DifficultyFlagsReadTheTextAsGiven) {
  // Arguments follow the key order: multihop, aggregation, temporal, enumeration.
  auto flags = [](bool m, bool a, bool t, bool e) {
    return Json{{"multihop", m}, {"aggregation", a}, {"temporal", t}, {"enumeration", e}};
  };
  const char* fn = "difficulty_features";
  // The flags are independent, so "last week" sets aggregation and temporal together. Unlike the
  // shape classifier, this one does not normalise first: a doubled blank hides "How many",
  // full-width "when" is missed, and a newline between "between" and "and" breaks the pair. Letter
  // case is still ignored, and the gap after "what" may be any run of whitespace.
  run_table({
      {Json{{"fn", fn}}, flags(false, false, false, false)},
      {q(fn, ""), flags(false, false, false, false)},
      {q(fn, "   "), flags(false, false, false, false)},
      {q(fn, "Which cities did I visit?"), flags(false, false, false, true)},
      {q(fn, "What is the total?"), flags(false, true, false, false)},
      {q(fn, "What changes did we make?"), flags(true, false, false, true)},
      {q(fn, "What happened last week?"), flags(false, true, true, false)},
      {q(fn, "WHEN did I start?"), flags(false, false, true, false)},
      {q(fn, "How  many apples?"), flags(false, false, false, false)},
      {q(fn, "How many apples?"), flags(false, true, false, false)},
      {q(fn, fullwidth("when")), flags(false, false, false, false)},
      {q(fn, "between the move and the job"), flags(true, false, false, false)},
      {q(fn, "between the move\nand the job"), flags(false, false, false, false)},
      {q(fn, "compare A vs. B"), flags(true, false, false, false)},
      {q(fn, "list all the items"), flags(false, true, false, false)},
      {q(fn, "list everything"), flags(false, false, false, false)},
      {q(fn, "what bus did I take"), flags(false, false, false, false)},
      {q(fn, "What isotopes exist?"), flags(false, false, false, true)},
      {q(fn, "what   projects"), flags(false, false, false, true)},
      {q(fn, "what\nprojects"), flags(false, false, false, true)},
      {q(fn, "what\x1cprojects"), flags(false, false, false, true)},
      {q(fn, "Can you name them?"), flags(false, false, false, true)},
      {q(fn, "What are the sorts of"), flags(false, false, false, false)},
  });
}

// The key order matters: ordered_json compares objects member by member in sequence, so it has to
// match the reply. Taking the terms as a vector makes an empty list serialise as [] rather than
// null.
Json slot(const std::string& id, std::vector<std::string> terms, const std::string& polarity = "") {
  return Json{{"slot_id", id}, {"terms", terms}, {"polarity", polarity}};
}

// The shape is handed in, not derived from the question, so slots can be tested apart from the
// classifier.
Json slots_call(const std::string& question, const std::string& shape) {
  return Json{{"fn", "evidence_slots"}, {"question", question}, {"shape", shape}};
}

TEST(QueryRouterProbe, EvidenceSlots) {
  // The fallback for an aggregate question that yields no usable list of parts: two slots without
  // terms, told apart by their ids.
  const Json distinct = Json::array({slot("distinct_source:1", {}), slot("distinct_source:2", {})});
  // Parts are split at commas and "and", and a part may hold several terms, as "car rental" does.
  // A single part, as in "for the trip", falls back to the distinct pair, and so does a list of
  // seven, while six parts still get one slot apiece. Parts without meaningful terms, as in "me
  // and my wife", fall back too. Latest-state and temporal shapes get no slots.
  run_table({
      {slots_call("Have I ever been to Japan?", "polarity"),
       Json::array({slot("polarity:affirming", {"japan"}, "affirming"),
                    slot("polarity:negating", {"japan"}, "negating")})},
      {slots_call("What is the total cost across flights, hotels and car rental combined?", "aggregate"),
       Json::array({slot("component:1", {"flights"}), slot("component:2", {"hotels"}),
                    slot("component:3", {"car", "rental"})})},
      {slots_call("What did I spend in total for groceries and gas?", "aggregate"),
       Json::array({slot("component:1", {"groceries"}), slot("component:2", {"gas"})})},
      {slots_call("How much did I pay for the trip in total?", "aggregate"), distinct},
      {slots_call("How much did I pay altogether?", "aggregate"), distinct},
      {slots_call("What is the total for a1, b2, c3, d4, e5, f6?", "aggregate"),
       Json::array({slot("component:1", {"a1"}), slot("component:2", {"b2"}), slot("component:3", {"c3"}),
                    slot("component:4", {"d4"}), slot("component:5", {"e5"}), slot("component:6", {"f6"})})},
      {slots_call("What is the total for a1, b2, c3, d4, e5, f6, g7?", "aggregate"), distinct},
      {slots_call("How much for me and my wife?", "aggregate"), distinct},
      {slots_call("Where do I live now?", "latest_state"), Json::array()},
      {slots_call("When did I move?", "temporal"), Json::array()},
  });
}

// The matched terms are words credited to the text in addition to those it contains.
Json match(const Json& s, const std::string& text, std::vector<std::string> matched = {}) {
  return Json{{"fn", "evidence_matches_slot"}, {"slot", s}, {"text", text}, {"matched_terms", matched}};
}

TEST(QueryRouterProbe, EvidenceMatchesSlot) {
  const Json aff = slot("polarity:affirming", {"japan"}, "affirming");
  const Json neg = slot("polarity:negating", {"japan"}, "negating");
  const Json car = slot("component:3", {"car", "rental"});
  const Json distinct = slot("distinct_source:1", {});
  // Polarity rows need the slot's terms as well as the right tone. "never", "not" and "DIDN'T"
  // negate, but "can't", "Nothing" and "didn't" with a curly apostrophe do not, so those texts
  // count as affirming. A slot with neither terms nor polarity accepts even an empty text. The car
  // slot needs both its words: "the car" alone fails, a matched "Rental" completes it regardless
  // of case, but "Car Rental" as one entry is not split into words.
  run_table({
      {match(neg, "I have never been to Japan"), true},
      {match(aff, "I have never been to Japan"), false},
      {match(aff, "I went to Japan last year"), true},
      {match(neg, "I went to Japan last year"), false},
      {match(aff, "I can't go to Japan"), true},
      {match(neg, "I can't go to Japan"), false},
      {match(aff, "Nothing about Japan"), true},
      {match(aff, "I didn\u2019t go to Japan"), true},
      {match(neg, "I didn\u2019t go to Japan"), false},
      {match(neg, "I DIDN'T go to Japan"), true},
      {match(distinct, ""), true},
      {match(slot("polarity:negating", {}, "negating"), "not here"), true},
      {match(slot("polarity:negating", {}, "negating"), "here"), false},
      {match(car, "the car was great"), false},
      {match(car, "car rental was 40"), true},
      {match(car, "the car", {"Rental"}), true},
      {match(car, "the car", {"Car Rental"}), false},
      {match(slot("component:1", {"flights"}), "FLIGHTS booked"), true},
  });
}

Json policy(const std::string& shape, const std::string& route, bool chrono, bool coverage, double margin,
            int min_chunks, int max_chunks, Json slots = Json::array()) {
  // Like slot(), this must list its keys in the order of the reply. In the rows below that carry
  // slots, min_chunks equals the number of slots, and it is 1 in the others.
  return Json{{"query_shape", shape}, {"route", route},           {"chronological", chrono},
              {"coverage", coverage}, {"semantic_margin", margin}, {"min_chunks", min_chunks},
              {"max_chunks", max_chunks}, {"slots", slots}};
}

// The optional keeps a missing hint apart from an empty one, and both are tested.
Json hint(const std::string& question, std::optional<std::string> value) {
  Json call{{"fn", "resolve_query_type_hint"}, {"question", question}};
  if (value) call["query_type_hint"] = *value;
  return call;
}

TEST(QueryRouterProbe, RetrievalPolicyAndHints) {
  // Shared by the hint rows because the policy always comes from the question: the hint "point"
  // leaves it temporal.
  const Json temporal = policy("temporal", "chronological_coverage", true, true, 0.03, 1, 64);
  const std::string bad =
      "query_type_hint must be auto or one of ['aggregate', 'exhaustive', 'latest_state', 'point', 'polarity', "
      "'temporal']";
  // The second element of a hint reply tells whether the hint disagrees with the question's own
  // shape, so "Temporal" gives false and "point" gives true. Hints are trimmed and compared
  // without regard to case. An empty hint means auto, yet a single blank is an error, so the two
  // must not be treated alike.
  run_table({
      {q("retrieval_policy", "Where do I live now?"),
       policy("latest_state", "focused_adaptive", true, false, 0.02, 1, 4)},
      {q("retrieval_policy", "Where do I live?"), policy("point", "focused_adaptive", false, false, 0.02, 1, 4)},
      {q("retrieval_policy", "How many times did I go running?"),
       policy("exhaustive", "chronological_coverage", true, true, 0.03, 1, 64)},
      {q("retrieval_policy", "What is the total cost across flights, hotels and car rental combined?"),
       policy("aggregate", "evidence_slot_completion", true, false, 0.04, 3, 12,
              Json::array({slot("component:1", {"flights"}), slot("component:2", {"hotels"}),
                           slot("component:3", {"car", "rental"})}))},
      {q("retrieval_policy", "Have I ever been to Japan?"),
       policy("polarity", "evidence_slot_completion", true, false, 0.04, 2, 12,
              Json::array({slot("polarity:affirming", {"japan"}, "affirming"),
                           slot("polarity:negating", {"japan"}, "negating")}))},
      {hint("When did I move?", std::nullopt), Json::array({temporal, false})},
      {hint("When did I move?", ""), Json::array({temporal, false})},
      {hint("When did I move?", "auto"), Json::array({temporal, false})},
      {hint("When did I move?", " AUTO "), Json::array({temporal, false})},
      {hint("When did I move?", "Temporal"), Json::array({temporal, false})},
      {hint("When did I move?", "point"), Json::array({temporal, true})},
      {hint("When did I move?", "semantic"), Json{{"error", "ValueError"}, {"message", bad}}},
      {hint("When did I move?", " "), Json{{"error", "ValueError"}, {"message", bad}}},
  });
}

TEST(QueryRouterProbe, HugeQuestionsAnswer) {
  // Repeats one sentence until the text holds at least 1 MiB. It mixes count, range and time cues,
  // so the pattern searches meet candidate matches throughout the text.
  std::string big;
  while (big.size() < (1u << 20)) big += "How many times did I go between Lisbon and Porto, and when? ";
  const auto results = testsupport::run_engine_probe({q("classify_query_shape", big), q("difficulty_features", big),
                                                      Json{{"fn", "evidence_slots"}, {"question", big}, {"shape", "aggregate"}},
                                                      q("whole_history_reason", big)});
  // Four replies in call order. A probe that died on the long input could not deliver them all.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "exhaustive");
  // For the flags and slots just the kind of reply is checked, as the aim is that long input gets
  // an answer at all.
  EXPECT_TRUE(results[1].is_object());
  EXPECT_TRUE(results[2].is_array());
  EXPECT_EQ(results[3], "frequency_over_history");
}

}  // namespace
