// Verification: the staleness filter against a store database, the local
// verifier's prompt and reply parsing, the grounding measures, and how the
// decision's two lists map back onto the caller's candidates.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/test_env.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_verification_policy.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::ScriptedDecisionClient;
using engine::memory::store::Proposed;

// The lists are independent, so a test can put one id in both, repeat it, or name one that was not
// sent. No verdicts are derived from them here.
Json verdict_result(const std::vector<std::string>& selected, const std::vector<std::string>& conflicts,
                    bool fail_open = false) {
  Json result = json(R"({"policy_version":"quillmere-verification/3"})");
  result["selected_candidate_ids"] = id_list(selected);
  result["conflict_candidate_ids"] = id_list(conflicts);
  result["fail_open"] = fail_open;
  return result;
}

// The kind is part of the id, so fact 1 and assertion 1 get different ids although their numbers
// are equal.
std::string id_of(const Proposed& p) { return _opaque_id(VERIFICATION_ID_PREFIX, p.routable.kind, p.routable.id); }

TEST(VerificationPrompt, IsTheFixedTemplate) {
  // Length and hash together pin the template, so any edit to its wording or spacing fails here
  // and has to be made on purpose. The length, checked first, tells whether text was added or
  // removed.
  EXPECT_EQ(_LOCAL_PROMPT.size(), 541U);
  EXPECT_EQ(common::sha256_hex(_LOCAL_PROMPT), "e91270dca4ab072a77850398b86ccf26162395a0423ba7582be12ac68a63fe27");
}

TEST(VerificationPrompt, NumbersActiveCandidatesAndReplacesInOrder) {
  // The superseded candidate is left out before numbering, so the third candidate becomes number 2
  // in the prompt. A verdict's number therefore counts active candidates and is not a position in
  // the caller's list.
  const std::vector<Proposed> candidates{proposed("fact", 1, 0.5, "alpha"),
                                         proposed("fact", 2, 0.5, "beta", "superseded"),
                                         proposed("fact", 3, 0.5, "gamma")};
  std::string seen;
  ScriptedDecisionClient client;
  client.answer(verdict_result({}, {}));
  // The rules are empty and appear as (none). The query goes in first, so its {invariant} and
  // {candidates} are still there when the two later replacements run.
  verify("why {invariant} and {candidates}?", "", candidates,
         {.verify_fn = [&](const std::string& prompt) {
            // The prompt is kept for the checks below. The reply is deliberately unreadable,
            // because this test looks at the prompt and not at the verdicts.
            seen = prompt;
            return std::string("not json");
          },
          .decision = {std::nullopt, &client}});
  // The query's own placeholders are replaced too: each step runs over the
  // whole text made so far.
  EXPECT_NE(seen.find("QUERY:\nwhy (none) and 1. alpha\n2. gamma?\n\nLOCKED RULES:\n(none)\n\nCANDIDATES:\n"
                      "1. alpha\n2. gamma\n"),
            std::string::npos)
      << seen;
  // Searching backwards from position 0 can match at the start alone, which makes this a test for
  // the prefix.
  EXPECT_EQ(seen.rfind("You are a strict relevance verifier.", 0), 0U);
}

TEST(VerificationVerdicts, ParserRows) {
  struct Case {
    std::string reply;
    std::map<std::int64_t, std::string> verdicts;  // number -> "verdict" member as text
  };
  // Text that is not JSON, or JSON of the wrong shape, gives no rows and no exception. Numbers are
  // read leniently: "2" and " -1 " are parsed as text, 2.9 is cut down to 2, and true counts as 1.
  // Entries without a usable number are skipped, and a later entry replaces an earlier one with
  // the same number. Range is not checked here, so -1 and 0 survive. The label keeps its spaces
  // because it is cleaned at a later step.
  for (const Case& c : std::vector<Case>{
           {"not json", {}},
           {"[1, 2]", {}},
           {R"({"rows": []})", {}},
           {R"({"verdicts": null})", {}},
           {R"({"verdicts": 3})", {}},
           {R"({"verdicts": {"n": 1}})", {}},
           {R"({"verdicts": [{"n": "2", "verdict": " Supported "}]})", {{2, " Supported "}}},
           {R"({"verdicts": [{"n": 1, "verdict": "a"}, {"n": 1, "verdict": "b"}]})", {{1, "b"}}},
           {R"({"verdicts": [{"n": 2.9, "verdict": "x"}, {"n": true, "verdict": "y"}]})", {{2, "x"}, {1, "y"}}},
           {R"({"verdicts": [{"n": " -1 ", "verdict": "x"}, {"n": 0, "verdict": "y"}]})", {{-1, "x"}, {0, "y"}}},
           {R"({"verdicts": [{"verdict": "x"}, 7, {"n": null}, {"n": "two"}, {"n": [1]}, {"n": NaN}]})", {}},
       }) {
    const auto rows = _parse_verdicts(c.reply);
    std::map<std::int64_t, std::string> got;
    for (const auto& [n, row] : rows) got[n] = row.value("verdict", "");
    EXPECT_EQ(got, c.verdicts) << c.reply;
  }
}

TEST(VerificationVerdicts, LabelsAndStatusAsSent) {
  // With the third candidate superseded, verdict numbers 1, 2 and 3 stand for positions 0, 1 and
  // 3.
  const std::vector<Proposed> candidates{proposed("fact", 1, 0.5, "one"), proposed("fact", 2, 0.5, "two"),
                                         proposed("fact", 3, 0.5, "three", "superseded"),
                                         proposed("fact", 4, 0.5, "four")};
  struct Case {
    std::string reply;
    std::string status;
    std::vector<std::string> labels;
  };
  // Labels are trimmed and lower-cased, then must match exactly: " Supported " counts, while
  // "supported." with its full stop is sent as missing. Number 3 reaches position 3, past the
  // superseded candidate. In the second row the later IRRELEVANT replaces "yes", and a verdict
  // that is a number counts as missing. A readable reply without verdicts has the status "empty",
  // which is distinct from an error.
  for (const Case& c : std::vector<Case>{
           {R"({"verdicts":[{"n":"2","verdict":" Supported "},{"n":1,"verdict":"supported."},
                            {"n":3,"verdict":"CONFLICTS"}]})",
            "ok", {"missing", "supported", "missing", "conflicts"}},
           {R"({"verdicts":[{"n":1,"verdict":"yes"},{"n":1,"verdict":"IRRELEVANT"},{"n":2,"verdict":1}]})",
            "ok", {"irrelevant", "missing", "missing", "missing"}},
           {R"({"verdicts":[]})", "empty", {"missing", "missing", "missing", "missing"}},
       }) {
    ScriptedDecisionClient client;
    client.answer(verdict_result({}, {}));
    verify("q", "rules", candidates,
           {.verify_fn = [&](const std::string&) { return c.reply; }, .decision = {std::nullopt, &client}});
    const Json input = client.input();
    EXPECT_EQ(input["verifier_status"], c.status) << c.reply;
    EXPECT_EQ(input["enabled"], true);
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_EQ(input["candidates"][i]["model_verdict"], c.labels[i]) << c.reply << " #" << i;
      // Rank is the position in the caller's list with inactive candidates counted, so it differs
      // from the number used in the prompt.
      EXPECT_EQ(input["candidates"][i]["rank"], static_cast<int>(i));
    }
    EXPECT_EQ(input["candidates"][2]["active"], false);
  }
}

TEST(VerificationVerdicts, VerifierStates) {
  const std::vector<Proposed> active{proposed("fact", 1)};
  const std::vector<Proposed> inactive{proposed("fact", 1, 0.5, "t", "superseded")};
  engine::memory::LocalRuntimeConfig off;
  off.verify_on = false;
  int model_calls = 0;
  const VerifyFn model = [&](const std::string&) {
    ++model_calls;
    return std::string(R"({"verdicts":[{"n":1,"verdict":"supported"}]})");
  };
  // The call is counted before the throw, so the row for a failing model can show that it was
  // tried exactly once.
  const VerifyFn failing = [&](const std::string&) -> std::string {
    ++model_calls;
    throw std::runtime_error("model server down");
  };
  struct Case {
    std::string label;
    std::optional<std::string_view> query;
    VerifyFn fn;
    const engine::memory::LocalRuntimeConfig* config;
    const std::vector<Proposed>* candidates;
    bool enabled;
    std::string status;
    int calls;
  };
  // Verification counts as enabled when there is a query that is not empty, a model, and no config
  // that turns it off. Having no active candidate does not disable it; there is just nothing to
  // ask, so the status is not_requested with no model call. A model that throws is reported as
  // "error" and the exception does not reach the caller.
  for (const Case& c : std::vector<Case>{{"no query", std::nullopt, model, nullptr, &active, false, "not_requested", 0},
                                         {"empty query", "", model, nullptr, &active, false, "not_requested", 0},
                                         {"no model", "q", nullptr, nullptr, &active, false, "not_requested", 0},
                                         {"verify_on off", "q", model, &off, &active, false, "not_requested", 0},
                                         {"none active", "q", model, nullptr, &inactive, true, "not_requested", 0},
                                         {"model raises", "q", failing, nullptr, &active, true, "error", 1},
                                         {"model answers", "q", model, nullptr, &active, true, "ok", 1}}) {
    // The lambdas share this counter by reference, so it has to start again for each row.
    model_calls = 0;
    ScriptedDecisionClient client;
    const Proposed& first = c.candidates->front();
    // The decision names the first candidate in each row, even the superseded one. The result
    // follows the decision, whatever state the local verifier was in.
    client.answer(verdict_result({id_of(first)}, {}));
    const auto result = verify(c.query, "", *c.candidates,
                               {.verify_fn = c.fn, .config = c.config, .decision = {std::nullopt, &client}});
    const Json input = client.input();
    EXPECT_EQ(input["enabled"], c.enabled) << c.label;
    EXPECT_EQ(input["verifier_status"], c.status) << c.label;
    EXPECT_EQ(model_calls, c.calls) << c.label;
    EXPECT_EQ(result.supported, std::vector<const Proposed*>{&first}) << c.label;  // the answer is still used
  }
}

TEST(VerificationGrounding, Measures) {
  // The longest shared run is "code runs", nine characters with its space. The shared words are
  // code and runs, which gives 2.
  EXPECT_EQ(_grounding_features("uses the code runs", "code runs here"), std::make_pair(std::int64_t{9}, std::int64_t{2}));
  EXPECT_EQ(_grounding_features("", "code runs here"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // Lower-casing is Unicode's; lengths are code points.
  EXPECT_EQ(_grounding_features("\xc3\x89T\xc3\x89 ok", "l'\xc3\xa9t\xc3\xa9 ok").first, 6);
  // Short words, stopwords and letters outside a-z do not count as words.
  EXPECT_EQ(_content_words("The cat ate it; these were Über-lang words x1y"),
            (std::set<std::string>{"cat", "ate", "ber", "lang", "words", "x1y"}));
  // Both texts are equal and 70000 characters long, so the span reported shows the cap of 65536
  // and not the true length.
  const std::string same(70000, 'a');
  EXPECT_EQ(_grounding_features(same, same).first, 65536);
  EXPECT_EQ(longest_common_substring(U"xabcdy", U"zzabcdzz"), 4U);
  // The texts share aba and bab, both of length 3. Their letters repeat, so a match may begin at
  // several places.
  EXPECT_EQ(longest_common_substring(U"abab", U"baba"), 3U);
  EXPECT_EQ(longest_common_substring(U"abc", U""), 0U);
}

TEST(VerificationGrounding, SuffixAutomatonMatchesTheQuadraticTable) {
  // Small alphabets make many repeats, which is where the automaton's
  // clones matter.
  std::uint32_t seed = 7;
  // The seed is fixed and unsigned arithmetic wraps in a defined way, so the same 300 pairs come
  // up in each run and a failing round can be repeated.
  const auto next = [&] { return seed = seed * 1103515245U + 12345U; };
  for (int round = 0; round < 300; ++round) {
    std::u32string a, b;
    // Lengths run from 0 to 39, so empty texts occur too, and the alphabet has one to three
    // letters.
    const std::size_t la = next() % 40, lb = next() % 40, alphabet = 1 + next() % 3;
    for (std::size_t i = 0; i < la; ++i) a += static_cast<char32_t>(U'a' + next() % alphabet);
    for (std::size_t i = 0; i < lb; ++i) b += static_cast<char32_t>(U'a' + next() % alphabet);
    std::size_t best = 0;
    // Row and column 0 stay zero and stand for the empty prefix, so the first letters need no
    // special case.
    std::vector<std::size_t> prev(lb + 1, 0), cur(lb + 1, 0);
    for (std::size_t i = 1; i <= la; ++i) {
      for (std::size_t j = 1; j <= lb; ++j) {
        // Each cell holds the length of the common run that ends at these two letters. A mismatch
        // resets it to 0, and the best cell seen is the answer.
        cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
        best = std::max(best, cur[j]);
      }
      // The old row is reused without clearing, since the inner loop overwrites each cell from 1
      // on.
      std::swap(prev, cur);
    }
    ASSERT_EQ(longest_common_substring(a, b), best) << round;
  }
}

TEST(VerificationDecision, MapsBothListsOntoTheCallersCandidates) {
  const std::vector<Proposed> candidates{proposed("fact", 1), proposed("assertion", 1), proposed("fact", 2)};
  ScriptedDecisionClient client;
  // Supported keeps the decision's order and its repeats, and the id that no candidate has is
  // skipped. Candidate 0 is named in both lists and is returned in both; neither list removes
  // entries from the other.
  client.answer(verdict_result({id_of(candidates[2]), "verify_000000000000000000000000", id_of(candidates[0]),
                                id_of(candidates[0])},
                               {id_of(candidates[0])}, true),
                ScriptedDecisionClient::default_watermark());
  engine::memory::LocalRuntimeConfig config;
  // The setting with a capital S is sent as "soft", as the last line of the expected text shows.
  config.verify_grounding = "Strict";
  // No model is given, so verification is sent as not enabled, with each verdict missing and both
  // grounding measures 0. The decision is still requested and its lists are used.
  const auto result = verify("q", "", candidates, {.config = &config, .decision = {std::nullopt, &client}});
  EXPECT_EQ(result.supported, (std::vector<const Proposed*>{&candidates[2], &candidates[0], &candidates[0]}));
  EXPECT_EQ(result.conflicts, std::vector<const Proposed*>{&candidates[0]});
  EXPECT_TRUE(result.fail_open);
  EXPECT_EQ(result.policy_version, "quillmere-verification/3");
  EXPECT_EQ(result.watermark, ScriptedDecisionClient::default_watermark());
  EXPECT_EQ(client.calls()[0].input,
            R"({"candidates":[)"
            R"({"active":true,"id":")" + id_of(candidates[0]) +
                R"(","keyword_overlap_count":0,"model_verdict":"missing","quote_span_chars":0,"rank":0},)"
                R"({"active":true,"id":")" + id_of(candidates[1]) +
                R"(","keyword_overlap_count":0,"model_verdict":"missing","quote_span_chars":0,"rank":1},)"
                R"({"active":true,"id":")" + id_of(candidates[2]) +
                R"(","keyword_overlap_count":0,"model_verdict":"missing","quote_span_chars":0,"rank":2}],)"
                R"("enabled":false,"grounding_profile":"soft","verifier_status":"not_requested"})");
}

TEST(VerificationDecision, ConsidersTheFirst128AndNothingForAnEmptyList) {
  std::vector<Proposed> candidates;
  for (int i = 0; i < 130; ++i) candidates.push_back(proposed("fact", i));
  ScriptedDecisionClient client;
  // Positions 128 and 129 are past the cut, so their ids were not sent and both are dropped on the
  // way back. Position 127 is the last that can be returned, which leaves the conflicts empty.
  client.answer(verdict_result({id_of(candidates[129]), id_of(candidates[127])}, {id_of(candidates[128])}));
  const auto result = verify("q", "", candidates, {.decision = {std::nullopt, &client}});
  EXPECT_EQ(client.input()["candidates"].size(), 128U);
  EXPECT_EQ(client.input()["candidates"][127]["rank"], 127);
  EXPECT_EQ(result.supported, std::vector<const Proposed*>{&candidates[127]});
  EXPECT_TRUE(result.conflicts.empty());

  // The client has no script and the model throws, so neither is meant to be reached. The blank
  // policy version shows that no decision was read.
  ScriptedDecisionClient idle;
  const auto empty = verify("q", "", {}, {.verify_fn = [](const std::string&) -> std::string {
                                            throw std::logic_error("must not be called");
                                          },
                                          .decision = {std::nullopt, &idle}});
  EXPECT_EQ(empty.policy_version, "");
  EXPECT_TRUE(idle.calls().empty());
}

class StalenessFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping the wait for the disk makes the tests faster; durability does not matter for a
    // database that is thrown away.
    conn.execute("PRAGMA synchronous = OFF");
    engine::memory::store::apply_v6_schema(conn);
    insert_fact(conn, "p", "fact seven", {1.0}, "active", 7);
    insert_fact(conn, "p", "fact eight", {1.0}, "superseded", 8);
    insert_fact(conn, "other", "fact nine", {1.0}, "active", 9);
    // All three facts become dirty, so being dirty cannot explain why facts 8 and 9 are kept. What
    // sets them apart from fact 7 is the superseded status and the other project.
    conn.execute("UPDATE facts SET dirty = 1");
    conn.commit();
  }
  // Members are built in this order and destroyed in reverse: the directory exists before the
  // database is opened in it, and the connection closes before the directory goes.
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};
};

TEST_F(StalenessFilter, DropsDirtyFactsAndAssertionsOfTheProject) {
  const std::vector<Proposed> candidates{proposed("fact", 7), proposed("assertion", 7), proposed("abstraction", 7),
                                         proposed("fact", 8), proposed("fact", 9)};
  // Fact 7 is the one dropped. Assertion 7 and abstraction 7 share its number but not its kind, so
  // they stay. The kept pointers follow the caller's order.
  const auto result = staleness_filter(conn, "p", candidates);
  EXPECT_EQ(result.kept, (std::vector<const Proposed*>{&candidates[1], &candidates[2], &candidates[3],
                                                       &candidates[4]}));
  // Dropped items are reported by key and not by pointer, in the same set type that retrieval
  // takes for its stale items.
  EXPECT_EQ(result.dropped, (CandidateKeySet{{"fact", 7}}));
}

TEST_F(StalenessFilter, OffOrEmptyTouchesNothing) {
  conn.execute("DROP TABLE facts");  // any query would now fail
  const std::vector<Proposed> candidates{proposed("fact", 7)};
  engine::memory::LocalRuntimeConfig off;
  off.staleness_verify_on = false;
  // The filter is switched off by config here, so the candidate passes through without a look at
  // the missing table.
  const auto kept = staleness_filter(conn, "p", candidates, &off);
  EXPECT_EQ(kept.kept, std::vector<const Proposed*>{&candidates[0]});
  EXPECT_TRUE(kept.dropped.empty());
  EXPECT_TRUE(staleness_filter(conn, "p", {}).kept.empty());
  // With the default config the same call does query the table. This proves that the two calls
  // above ran no query, and that a database error reaches the caller instead of counting as fresh.
  EXPECT_THROW(staleness_filter(conn, "p", candidates), core::OperationalError);
}

}  // namespace
