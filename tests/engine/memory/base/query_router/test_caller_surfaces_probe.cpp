// The caller-side surfaces driven through engine-probe: the prompt scaffold
// (cues, frames against golden prompts, the hedge veto, the answer-line
// reader) and the free-form answer comparison's decision ladder with a
// scripted evidence provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_probe.hpp"
#include "support/json_file.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;

// One probe call and the entire reply it must produce.
struct Case {
  Json call;
  Json expected;
};

// Sends the whole table to the probe as one batch, so replies are matched to rows by position. The
// size check has to come before the loop, which indexes the replies. A failed ASSERT returns from
// this helper, not from the test that called it.
void run_table(const std::vector<Case>& cases) {
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto results = testsupport::run_engine_probe(calls);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i], cases[i].expected) << cases[i].call.dump();
  }
}

const Json kPreference = Json::array({"preference"});
const Json kRecency = Json::array({"recency"});
// JSON arrays compare in order, so preference has to be listed before recency.
const Json kBoth = Json::array({"preference", "recency"});
const Json kNone = Json::array();

// Adds the function name and the question to whatever switches the row sets. The question is a
// JSON value rather than a string so that a row can pass null.
Json cues(const Json& question, Json switches = Json::object()) {
  switches["fn"] = "recommended_prefix";
  switches["question"] = question;
  return switches;
}

// Only the cue names are compared here; the prefix texts follow from them
// and are checked once below.
TEST(PromptScaffoldProbe, CueTable) {
  // Many rows come in near pairs that pin the edge of a cue. "recommend a" fires while
  // "recommendations" does not, "buy" fires where "sell" does not, and "most recently" fires where
  // "recently" alone stays silent. A doubled blank inside "recent  vacation" breaks the cue, while
  // letter case does not matter. Empty and null questions yield no cues.
  const std::vector<std::pair<Json, Json>> table = {
      {cues("Can you recommend a good hotel?"), kPreference},
      {cues("Any recommendations for dinner?"), kNone},
      {cues("Any suggestions for a gift?"), kPreference},
      {cues("What should I cook tonight?"), kPreference},
      {cues("What should I cook tonight?", {{"advice_aware", false}}), kNone},
      {cues("Should I sell my car?"), kNone},
      {cues("Should I buy a car?"), kPreference},
      {cues("Can you suggest a movie? What is my current favourite genre?"), kBoth},
      {cues("Can you suggest a movie? What is my current favourite genre?", {{"preference_aware", false}}),
       kRecency},
      {cues("Can you suggest a movie? What is my current favourite genre?", {{"recency_aware", false}}),
       kPreference},
      {cues("Where did I go on my recent vacation?"), kRecency},
      {cues("Where did I go on my recent vacations?"), kNone},
      {cues("What did I buy recently?"), kNone},
      {cues("What did I buy most recently?"), kRecency},
      {cues("my recent  vacation"), kNone},
      {cues("WHAT DO YOU THINK about it?"), kPreference},
      {cues("Any TIPS?"), kPreference},
      {cues("the latest news, as of now"), kRecency},
      {cues("suggestive remarks"), kNone},
      {cues(""), kNone},
      {cues(nullptr), kNone},
  };
  // The batch is built by hand because run_table would compare the full reply, prefix text
  // included.
  std::vector<Json> calls;
  for (const auto& row : table) calls.push_back(row.first);
  const auto results = testsupport::run_engine_probe(calls);
  ASSERT_EQ(results.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(results[i]["cues"], table[i].second) << table[i].first.dump();
    // The version is reported for rows without cues as well.
    EXPECT_EQ(results[i]["version"], "quillmere-prompt/r163-safe-stack-v1");
  }
}

TEST(PromptScaffoldProbe, PrefixTextsApplyAndConstants) {
  const auto constants = testsupport::probe_call({{"fn", "prompt_scaffold_constants"}});
  const std::string pref = constants["PREFERENCE_NOTE"];
  const std::string rec = constants["RECENCY_NOTE"];
  // The first dash in the note must have a blank on both sides: the spaced form starts one byte
  // earlier, hence the plus one. If the note had no dash, the left side would be npos and the
  // right side would wrap to 0, so the check fails then too.
  EXPECT_EQ(rec.find("\u2014"), rec.find(" \u2014 ") + 1);
  EXPECT_EQ(constants["EXTRACT_FIRST_PROMPT_VERSION"], "quillmere-prompt/extract-first-v1");
  // VetoTable relies on this limit with its preambles of 59 and 60 characters.
  EXPECT_EQ(constants["VETO_MIN_PREAMBLE_CHARS"], 60);
  // When both cues fire, the preference note precedes the recency note. Applying a prefix joins it
  // straight to the context with no separator, a null context leaves just the prefix, and without
  // a cue the context comes back with its blanks and newline intact.
  run_table({
      {cues("Can you suggest a movie? What is my current favourite genre?"),
       Json{{"prefix", pref + rec}, {"cues", kBoth}, {"version", "quillmere-prompt/r163-safe-stack-v1"}}},
      {cues(nullptr), Json{{"prefix", ""}, {"cues", kNone}, {"version", "quillmere-prompt/r163-safe-stack-v1"}}},
      {{{"fn", "prompt_scaffold_apply"}, {"question", "Can you recommend a hotel?"}, {"context", "CTX"}},
       pref + "CTX"},
      {{{"fn", "prompt_scaffold_apply"}, {"question", "Can you recommend a hotel?"}, {"context", nullptr}}, pref},
      {{{"fn", "prompt_scaffold_apply"}, {"question", "Where do I live?"}, {"context", "  CTX\n"}}, "  CTX\n"},
  });
}

TEST(PromptScaffoldProbe, FramesEqualGoldenPrompts) {
  const auto golden = testsupport::read_json_file(
      testsupport::source_dir() / "tests/engine/memory/golden/prompt_frames_golden.json");
  std::vector<Case> cases;
  for (const auto& row : golden) {
    // The extract-first frame comes from the configuration here, the plain
    // one from the defaults.
    Json call{{"fn", "recommended_prompt"}, {"question", row["question"]}, {"context", row["context"]}};
    // Rows without the flag send no config at all, so they also check the built-in default.
    if (row["extract_first"] == true) call["config"] = Json{{"prompt_extract_first", true}};
    cases.push_back({call, row["prompt"]});
  }
  // An empty golden file would otherwise let the test pass without comparing anything.
  ASSERT_FALSE(cases.empty());
  run_table(cases);
}

TEST(PromptScaffoldProbe, ExplicitSwitchesWinOverConfiguration) {
  // Four variants of one question: defaults, switches off in the call, switches off in the
  // configuration, and a configuration overruled by the call. The last sets both options opposite
  // to the call's, so matching the first prompt needs the call to win twice.
  const auto prompts = testsupport::run_engine_probe({
      {{"fn", "recommended_prompt"}, {"question", "Can you recommend a hotel?"}, {"context", "C"}},
      {{"fn", "recommended_prompt"}, {"question", "Can you recommend a hotel?"}, {"context", "C"},
       {"preference_aware", false}, {"advice_aware", false}},
      {{"fn", "recommended_prompt"}, {"question", "Can you recommend a hotel?"}, {"context", "C"},
       {"config", {{"prompt_preference_aware", false}, {"prompt_advice_aware", false}}}},
      {{"fn", "recommended_prompt"}, {"question", "Can you recommend a hotel?"}, {"context", "C"},
       {"config", {{"prompt_preference_aware", false}, {"prompt_extract_first", true}}},
       {"preference_aware", true}, {"extract_first", false}},
  });
  const std::string with_note = prompts[0];
  EXPECT_TRUE(with_note.ends_with("\nAnswer:"));
  EXPECT_NE(with_note.find("NOTE: The user has stated"), std::string::npos);
  // Here the advice switch is turned off together with the preference switch, in the call and in
  // the next variant's configuration.
  EXPECT_EQ(prompts[1].get<std::string>().find("NOTE:"), std::string::npos);
  EXPECT_EQ(prompts[2].get<std::string>().find("NOTE:"), std::string::npos);
  // Full equality also proves that extract_first=false undid the configured extract-first frame,
  // which a search for the note alone would miss.
  EXPECT_EQ(prompts[3], with_note);
}

// Leaves answer_marker out when no marker is given, so the probe applies its own default. An empty
// string is not null and is sent, which the last row of the table needs.
Json veto(const std::string& raw, Json marker = nullptr) {
  Json call{{"fn", "veto_answer"}, {"raw_completion", raw}};
  if (!marker.is_null()) call["answer_marker"] = marker;
  return call;
}

TEST(PromptScaffoldProbe, VetoTable) {
  // "I am not sure, " padded to an exact trimmed length with 'x'.
  const auto preamble = [](std::size_t length) {
    // The opening is 15 characters long, so preamble(60) adds 45 times 'x'. Lengths below 15 would
    // wrap the unsigned subtraction.
    std::string text = "I am not sure, ";
    return text + std::string(length - text.size(), 'x');
  };
  // At 70 characters the padding already clears the minimum of 60, so the rows using it depend on
  // the hedge wording alone.
  const std::string long_pad(70, 'x');
  // The first two rows differ by one character around the limit. Their outer blanks must not
  // count: 59 plus three leading and three trailing would make 65 and fire the veto. A hedge after
  // the marker is ignored. Contractions such as "can't tell" and longer words such as
  // "insufficiently" are not hedges, while "does not mention" and "NOT SURE" are. The empty marker
  // yields an error reply, not a verdict.
  run_table({
      {veto("  \n" + preamble(59) + " \t ANSWER: Paris"), false},
      {veto("  \n" + preamble(60) + " \t ANSWER: Paris"), true},
      {veto(std::string(60, 'x') + " ANSWER: not sure at all"), false},
      {veto(long_pad + " cannot tell\nAnswer: x"), true},
      {veto(long_pad + " Answer: x"), false},
      {veto(long_pad + " I can't tell. ANSWER: x"), false},
      {veto(long_pad + " It doesn't mention it. ANSWER: x"), false},
      {veto(long_pad + " It does not mention it. ANSWER: x"), true},
      {veto(long_pad + " NOT SURE. ANSWER: x"), true},
      {veto(long_pad + " insufficiently. ANSWER: x"), false},
      {veto(long_pad + " no direct statement FINAL: x", "FINAL:"), true},
      {veto(""), false},
      {veto("x", ""), Json{{"error", "ValueError"}, {"message", "answer_marker must not be empty"}}},
  });
}

Json parse(const std::string& raw) { return Json{{"fn", "parse_extract_first_answer"}, {"raw_completion", raw}}; }

TEST(PromptScaffoldProbe, AnswerReaderTable) {
  // A marker that opens a line behaves differently from one inside a line. At a line start the
  // first one wins and its answer ends with that line, so "ANSWER:" followed by a newline gives an
  // empty text. Inside a line the last one wins and the answer runs to the end of the text,
  // newline included. Without a marker the whole reply is returned trimmed, and "ANSWERS:" does
  // not count as one. U+2028 acts as a line break, and the sharp s checks that case folding
  // neither shifts the cut nor alters the answer.
  run_table({
      {parse("EVIDENCE: I went to Paris.\nAnswer: Paris"), "Paris"},
      {parse("EVIDENCE: x\n  ANSWER:\nParis"), ""},
      {parse("ANSWER: a\nANSWER: b"), "a"},
      {parse("EVIDENCE: x ANSWER: y ANSWER: z"), "z"},
      {parse("EVIDENCE: x **ANSWER:** Paris"), "** Paris"},
      {parse("Final ANSWER: Paris, France\nmore"), "Paris, France\nmore"},
      {parse("  ANSWERS: x  "), "ANSWERS: x"},
      {parse("  no marker here \n"), "no marker here"},
      {parse("\u00df\u00df\u00df\u00df ANSWER: Paris"), "Paris"},
      {parse("EVIDENCE: stra\u00dfe\u2028answer:  Stra\u00dfe 5 "), "Stra\u00dfe 5"},
      {parse(""), ""},
  });
}

// --- Free-form answer comparison -----------------------------------------

Json evidence(const Json& relation, const Json& score, const Json& provider_id = "judge",
              Json primary = Json::array({Json::array({0, 1})}),
              Json alternate = Json::array({Json::array({0, 1})})) {
  // Builds a scripted provider reply. The default span [0, 1) covers the first character, which
  // fits inside both "Paris" and "Lyon", so a row that changes just the relation or score is not
  // stopped by its spans.
  return Json{{"kind", "evidence"},
              {"evidence",
               {{"relation", relation},
                {"score", score},
                {"provider_id", provider_id},
                {"primary_spans", primary},
                {"alternate_spans", alternate}}}};
}

// Starts from a call that would end as equivalent, so each row needs to name just the fields that
// push it off that path.
Json compare(Json overrides) {
  Json call{{"fn", "compare_free_form_answers"},
            {"primary_answer", "Paris"},
            {"alternate_answer", "Lyon"},
            {"question", "Where?"},
            {"enabled", true},
            {"provider", evidence("equivalent", 0.99)}};
  // Replaces top-level keys without merging: an override of provider swaps the entire provider. A
  // null value stays in the call as null instead of removing the key, and a new key such as
  // min_score is added.
  for (const auto& [key, value] : overrides.items()) call[key] = value;
  return call;
}

// One rung of the ladder: the call, the verdict, and how far the comparison got. A row with
// provider_called set must carry a question and both answers, and one with evidence_kept set must
// have a provider built by evidence(), because the checks below read those keys back from the row.
struct LadderRow {
  const char* name;
  Json call;
  const char* status;
  const char* reason;
  bool provider_called;
  bool evidence_kept;
};

TEST(FreeFormComparisonProbe, DecisionLadder) {
  // JSON has no literal for NaN or infinity, so these travel as tagged objects.
  const Json nan{{"float", "nan"}};
  const Json inf{{"float", "inf"}};
  // Used with "café", which has four characters but five bytes in UTF-8. Spans count characters
  // with an exclusive end, so [0, 4) fits and [0, 5) does not, although it would fit if bytes were
  // counted.
  const Json spans04 = Json::array({Json::array({0, 4})});
  const Json spans05 = Json::array({Json::array({0, 5})});
  // Several rows break two rules at once to pin which check comes first. A missing question beats
  // a wrong answer type, and a bad min_score beats a missing provider. After the provider has
  // replied, a low score beats an uncertain relation, uncertain beats empty spans, and primary
  // spans are checked before alternate ones. The threshold is inclusive and defaults to 0.95:
  // 0.9499 goes to review, 0.95 passes. One span out of range rejects its whole list, as [3, 6)
  // does for the five characters of "Paris". Booleans are not accepted as numbers.
  const std::vector<LadderRow> rows = {
      {"disabled inspects nothing",
       compare({{"enabled", false}, {"question", nullptr}, {"primary_answer", 3}, {"provider", nullptr}}),
       "disabled", "feature-disabled", false, false},
      {"enabled absent", Json{{"fn", "compare_free_form_answers"}, {"primary_answer", "a"},
                              {"alternate_answer", "b"}, {"provider", evidence("equivalent", 1)}},
       "disabled", "feature-disabled", false, false},
      {"question of three spaces", compare({{"question", "   "}}), "review", "question-unavailable", false, false},
      {"question before answer kinds", compare({{"question", nullptr}, {"primary_answer", 1}}), "review",
       "question-unavailable", false, false},
      {"question not text", compare({{"question", 7}}), "review", "question-unavailable", false, false},
      {"answer not text", compare({{"alternate_answer", Json::array()}}), "review", "non-string-answer", false,
       false},
      {"single-space answer", compare({{"primary_answer", " "}}), "review", "empty-answer", false, false},
      {"min score 1.01", compare({{"min_score", 1.01}}), "review", "invalid-min-score", false, false},
      {"min score -0.01", compare({{"min_score", -0.01}}), "review", "invalid-min-score", false, false},
      {"min score NaN", compare({{"min_score", nan}}), "review", "invalid-min-score", false, false},
      {"min score infinity", compare({{"min_score", inf}}), "review", "invalid-min-score", false, false},
      {"min score true", compare({{"min_score", true}}), "review", "invalid-min-score", false, false},
      {"min score text", compare({{"min_score", "0.9"}}), "review", "invalid-min-score", false, false},
      {"invalid min score before missing provider", compare({{"min_score", 2}, {"provider", nullptr}}), "review",
       "invalid-min-score", false, false},
      {"no provider", compare({{"provider", nullptr}}), "review", "provider-unavailable", false, false},
      {"provider raises", compare({{"provider", {{"kind", "raise"}}}}), "review", "provider-error", true, false},
      {"provider returns nothing", compare({{"provider", {{"kind", "nothing"}}}}), "review", "malformed-evidence",
       true, false},
      {"provider returns a map", compare({{"provider", {{"kind", "wrong_type"}, {"value", {{"relation", "x"}}}}}}),
       "review", "malformed-evidence", true, false},
      {"unknown relation", compare({{"provider", evidence("same", 0.99)}}), "review", "malformed-evidence", true,
       true},
      {"blank provider id", compare({{"provider", evidence("equivalent", 0.99, "  ")}}), "review",
       "malformed-evidence", true, true},
      {"provider id not text", compare({{"provider", evidence("equivalent", 0.99, 5)}}), "review",
       "malformed-evidence", true, true},
      {"boolean score", compare({{"provider", evidence("equivalent", true)}}), "review", "malformed-evidence", true,
       true},
      {"NaN score", compare({{"provider", evidence("equivalent", nan)}}), "review", "malformed-evidence", true, true},
      {"score above one", compare({{"provider", evidence("equivalent", 1.5)}}), "review", "malformed-evidence",
       true, true},
      {"score 0.9499", compare({{"provider", evidence("equivalent", 0.9499)}}), "review", "insufficient-score", true,
       true},
      {"score 0.95 passes", compare({{"provider", evidence("equivalent", 0.95)}}), "equivalent",
       "provider-equivalence", true, true},
      {"integer score 1", compare({{"provider", evidence("contradictory", 1)}}), "disagreement",
       "provider-contradiction", true, true},
      {"min score 0.0 lets any score pass", compare({{"min_score", 0.0}, {"provider", evidence("equivalent", 0)}}),
       "equivalent", "provider-equivalence", true, true},
      {"min score integer 1", compare({{"min_score", 1}, {"provider", evidence("equivalent", 1.0)}}), "equivalent",
       "provider-equivalence", true, true},
      {"uncertain and low score", compare({{"provider", evidence("uncertain", 0.5)}}), "review",
       "insufficient-score", true, true},
      {"uncertain with empty spans",
       compare({{"provider", evidence("uncertain", 0.99, "judge", Json::array(), Json::array())}}), "review",
       "provider-uncertain", true, true},
      {"both span lists empty",
       compare({{"provider", evidence("equivalent", 0.99, "judge", Json::array(), Json::array())}}), "review",
       "primary-witness-unbound", true, true},
      {"accented four letters, 0-4 bound",
       compare({{"primary_answer", "caf\u00e9"}, {"provider", evidence("equivalent", 0.99, "judge", spans04)}}),
       "equivalent", "provider-equivalence", true, true},
      {"accented four letters, 0-5 unbound",
       compare({{"primary_answer", "caf\u00e9"}, {"provider", evidence("equivalent", 0.99, "judge", spans05)}}),
       "review", "primary-witness-unbound", true, true},
      {"empty span", compare({{"provider", evidence("equivalent", 0.99, "judge", Json::array({{2, 2}}))}}), "review",
       "primary-witness-unbound", true, true},
      {"negative start", compare({{"provider", evidence("equivalent", 0.99, "judge", Json::array({{-1, 2}}))}}),
       "review", "primary-witness-unbound", true, true},
      {"one bad span of two",
       compare({{"provider", evidence("equivalent", 0.99, "judge", Json::array({{0, 5}, {3, 6}}))}}), "review",
       "primary-witness-unbound", true, true},
      {"alternate unbound",
       compare({{"provider", evidence("contradictory", 0.99, "judge", spans04, Json::array({{0, 5}}))}}), "review",
       "alternate-witness-unbound", true, true},
      {"whitespace witness, end at length, untrimmed",
       compare({{"alternate_answer", " Lyon "},
                {"provider", evidence("contradictory", 0.99, "judge", spans04, Json::array({{0, 6}}))}}),
       "disagreement", "provider-contradiction", true, true},
  };
  std::vector<Json> calls;
  for (const auto& row : rows) calls.push_back(row.call);
  const auto results = testsupport::run_engine_probe(calls);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& got = results[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(got["status"], row.status);
    EXPECT_EQ(got["reason"], row.reason);
    // Copied to a string because comparing two char pointers with == would compare addresses, not
    // text.
    const std::string status = row.status;
    // A disagreement sets both flags, equivalent only fired, review only requires_review, and
    // disabled neither.
    EXPECT_EQ(got["fired"], status == "equivalent" || status == "disagreement");
    EXPECT_EQ(got["requires_review"], status == "review" || status == "disagreement");
    if (row.provider_called) {
      // Exactly once, with the caller's values untrimmed and in order.
      ASSERT_EQ(got["provider_calls"].size(), 1u);
      EXPECT_EQ(got["provider_calls"][0],
                Json::array({row.call["question"], row.call["primary_answer"], row.call["alternate_answer"]}));
    } else {
      // An empty list shows that the comparison was settled before the provider was consulted.
      EXPECT_EQ(got["provider_calls"], Json::array());
    }
    // Evidence of the right type is echoed back even when its content is judged malformed, so a
    // reviewer can see the bad score or id. A provider that raises or returns another type leaves
    // nothing to echo.
    if (row.evidence_kept) {
      const Json& e = row.call["provider"]["evidence"];
      // For the NaN row both sides are the tagged object, which equals itself. Two real NaN values
      // would never compare equal.
      EXPECT_EQ(got["score"], e["score"]);
      EXPECT_EQ(got["provider_id"], e["provider_id"]);
      EXPECT_EQ(got["primary_spans"], e["primary_spans"]);
      EXPECT_EQ(got["alternate_spans"], e["alternate_spans"]);
    } else {
      // Without evidence the fields are still present: null for score and id, empty arrays for the
      // spans.
      EXPECT_EQ(got["score"], nullptr);
      EXPECT_EQ(got["provider_id"], nullptr);
      EXPECT_EQ(got["primary_spans"], Json::array());
      EXPECT_EQ(got["alternate_spans"], Json::array());
    }
  }
}

TEST(FreeFormComparisonProbe, RouteHandsThePrimaryAnswerOnUnchanged) {
  // Leading blanks, a tab, an accented letter and a final newline would each expose trimming or
  // re-encoding on the way through.
  const std::string primary = "  Paris,\tFrance \u00e9\n";
  std::vector<Case> cases;
  // The status must not affect the text: even a disagreement hands on the primary answer.
  for (const char* status : {"disabled", "equivalent", "disagreement", "review"}) {
    cases.push_back({{{"fn", "apply_disagreement_route"}, {"primary_answer", primary}, {"status", status}}, primary});
  }
  run_table(cases);
}

}  // namespace
