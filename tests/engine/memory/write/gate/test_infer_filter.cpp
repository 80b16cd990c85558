// The chunk inferability filter: which candidates the service lets the judge
// see, how verdict numbers map back to input positions, the prompt, and
// every failure keeping all candidates.
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "support/log_capture.hpp"
#include "engine/memory/write/gate/infer_filter.hpp"
#include "engine/memory/base/ledger/invariants.hpp"

using namespace gatetest;

namespace {

// The ids a test passes go into the reply in the order given, because the filter numbers the
// judge's list by that order and not by input position.
Json eligible(std::vector<std::string> ids) {
  return Json{{"eligible_candidate_ids", ids}, {"policy_version", "quillmere-gate/test"}};
}

// The helpers build on the GateDb fixture, so each test drives the real filter with a scripted
// decision client, a local embedder and a judge passed as a lambda.
class InferFilter : public GateDb {
 protected:
  // The arguments hold the addresses of cfg and client, so a config flag must be set before the
  // filter runs and the result must not outlive the fixture.
  InferArgs iargs(JudgeFn judge) {
    return InferArgs{.chunk_text = "the chunk", .embed_fn = embedder(), .judge_fn = std::move(judge), .config = &cfg,
                     .decision = {.engine_client = &client}};
  }
  // Importance is the position plus one and only position 2 is an exact record, so a value found
  // in the request shows which input it came from.
  std::vector<CandidateFact> five() {
    std::vector<CandidateFact> out;
    for (int i = 0; i < 5; ++i) out.push_back({.text = "candidate " + std::to_string(i), .importance = i + 1});
    out[2].type = "exact_record";
    return out;
  }
  static std::vector<std::string> texts(const std::vector<CandidateFact>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.text);
    return out;
  }
};

}  // namespace

// Three orders meet here: the input order, the service's order and the judge's numbers. Candidate
// ids count from one, so gate_000005 is input position 4.
TEST_F(InferFilter, VerdictNumbersFollowTheNumberedList) {
  fact("stored", Vec{1, 0, 0, 0});
  vectors["candidate 1"] = Vec{1, 0, 0, 0};
  cfg.infer_check_on = true;
  client.answer(eligible({"gate_000005", "gate_000002"}));  // positions 4 and 1
  std::string prompt;
  // Number 1 is candidate 4, the first id in the service's reply, and its verdict counts despite
  // the spaces and the capital. Number "2" is accepted as a string and keeps candidate 1. Numbers
  // 0 and 3 fall outside the two-item list and must drop nothing.
  const auto kept = chunk_infer_filter(conn, "p", five(), iargs([&](const std::string& p) {
    prompt = p;
    return std::string(R"({"verdicts":[{"n":1,"verdict":" Inferable "},{"n":"2","verdict":"novel"},)"
                       R"({"n":0,"verdict":"inferable"},{"n":3,"verdict":"inferable"}]})");
  }));
  // Survivors keep their input order, although the service listed position 4 before position 1.
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"candidate 0", "candidate 1", "candidate 2", "candidate 3"}));
  // The whole prompt is compared, so a change of wording or spacing fails here. With no invariant
  // memory set, the section reads "(none)".
  EXPECT_EQ(prompt,
            "Decide whether each numbered CANDIDATE is already implied by\n"
            "the local invariant memory and source chunk. Return JSON only:\n"
            "{\"verdicts\":[{\"n\":1,\"verdict\":\"inferable|novel\"}]}.\n"
            "\n"
            "INVARIANT MEMORY:\n"
            "(none)\n"
            "\n"
            "SOURCE CHUNK:\n"
            "the chunk\n"
            "\n"
            "CANDIDATES:\n"
            "1. candidate 4\n2. candidate 1\n");
  // Only the dropped candidate leaves an audit row. The four that stay get none from this filter.
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].candidate_text, "candidate 4");
  EXPECT_EQ(rows[0].decision, "skipped_inferable");
  EXPECT_EQ(rows[0].llm_used, 1);
  EXPECT_EQ(rows[0].max_sim, 0.0);
  EXPECT_FALSE(rows[0].matched_fact_id);

  // The service is sent all five candidates, including those the judge never sees.
  const Json sent = client.input(0);
  EXPECT_EQ(sent["enabled"], true);
  EXPECT_EQ(sent["singleton_tautology"], false);
  ASSERT_EQ(sent["candidates"].size(), 5u);
  // Candidate 1 was given the same vector as the stored fact, hence a similarity of exactly 1.0.
  EXPECT_EQ(sent["candidates"][1]["max_similarity"], 1.0);
  EXPECT_EQ(sent["candidates"][2]["exact_record"], true);
  EXPECT_EQ(sent["candidates"][4]["importance"], 5);
}

TEST_F(InferFilter, FailuresKeepEverything) {
  cfg.infer_check_on = true;
  // Nothing eligible, a judge that raises, a reply that is not JSON or cannot be walked.
  client.answer(eligible({}));
  // With no eligible id all five candidates come back.
  EXPECT_EQ(chunk_infer_filter(conn, "p", five(), iargs([](const std::string&) { return std::string("{}"); })).size(), 5u);
  // The word "raise" is a marker that makes the judge throw. The second reply is valid JSON whose
  // verdicts cannot be walked, and the third has text before the JSON.
  for (const std::string& reply : {std::string("raise"), std::string(R"({"verdicts": 5})"),
                                  std::string(R"(Sure: {"verdicts":[{"n":1,"verdict":"inferable"}]})")}) {
    client.answer(eligible({"gate_000001"}));
    testsupport::LogCapture log(GATE_LOGGER);
    const auto kept = chunk_infer_filter(conn, "p", five(), iargs([&](const std::string&) -> std::string {
      if (reply == "raise") throw std::runtime_error("judge down");
      return reply;
    }));
    EXPECT_EQ(kept.size(), 5u) << reply;
    // A throwing judge and an unwalkable list each log one warning. The reply with leading text
    // just counts as holding no verdicts, so it stays silent.
    const bool warned = reply == "raise" || reply == R"({"verdicts": 5})";
    EXPECT_EQ(log.count("warning inferability probe failed ("), warned ? 1 : 0) << log.text();
    if (reply == "raise") {
      EXPECT_EQ(log.count("inferability probe failed (judge down); retaining all candidates"), 1);
    }
  }
  // The decision service down: nothing probed.
  client.fail(testsupport::DecisionFailure::unavailable);
  EXPECT_EQ(chunk_infer_filter(conn, "p", five(), iargs([](const std::string&) -> std::string {
                                 throw std::logic_error("never asked");
                               })).size(),
            5u);
  // Nothing was dropped in any of the cases above, so no audit row may exist.
  EXPECT_TRUE(audit().empty());

  // An empty list touches nothing at all.
  const auto calls = client.calls().size();
  // The judge is an empty function here, which is fine because an empty list returns before the
  // judge or the service is needed.
  EXPECT_TRUE(chunk_infer_filter(conn, "p", {}, iargs({})).empty());
  EXPECT_EQ(client.calls().size(), calls);
}

// A lone candidate that equals the chunk once trimmed is flagged as a tautology. The config flag
// is left off, yet the judge is still asked, since the service's reply decides who is eligible.
TEST_F(InferFilter, TautologyAndLockedRules) {
  engine::memory::ledger::set_invariant_memory(conn, "p", "Use tabs. {candidates}");
  client.answer(eligible({"gate_000001"}));
  std::string prompt;
  chunk_infer_filter(conn, "p", {{.text = "  the chunk "}}, iargs([&](const std::string& p) {
    prompt = p;
    return std::string("{}");
  }));
  EXPECT_EQ(client.input(0)["singleton_tautology"], true);
  EXPECT_EQ(client.input(0)["enabled"], false);
  // The memory text goes in before the candidate list is filled, so a "{candidates}" inside it is
  // replaced too. The candidate keeps its own spaces, which gives three after "1.".
  EXPECT_NE(prompt.find("INVARIANT MEMORY:\nUse tabs. 1.   the chunk \n"), std::string::npos) << prompt;
}

TEST_F(InferFilter, ParseVerdicts) {
  using M = std::map<std::int64_t, std::string>;
  struct Case {
    std::string raw;
    M expected;
  };
  // Verdicts are lowercased, 2.9 is cut to 2, and an unknown verdict such as "x" is dropped. The
  // string "1.5", an entry without a number and a bare 7 are skipped, and for a repeated number
  // the last verdict wins. Text in place of the list yields an empty map.
  for (const auto& c : std::vector<Case>{
           {R"({"verdicts":[{"n":1,"verdict":"INFERABLE"},{"n":2.9,"verdict":"novel"},{"n":"3","verdict":"x"}]})",
            M{{1, "inferable"}, {2, "novel"}}},
           {R"({"verdicts":[{"n":"1.5","verdict":"novel"},{"verdict":"novel"},7,{"n":1,"verdict":"novel"},)"
            R"({"n":1,"verdict":"inferable"}]})",
            M{{1, "inferable"}}},
           {R"({"other":1})", M{}},
           {"[1,2]", M{}},
           {"nope", M{}},
           {R"({"verdicts":"text"})", M{}},
       }) {
    EXPECT_EQ(_parse_infer_verdicts(c.raw), c.expected) << c.raw;
  }
  // Null is not treated like a missing key: it throws, and the filter turns such an exception into
  // a warning that keeps all candidates.
  EXPECT_THROW(_parse_infer_verdicts(R"({"verdicts":null})"), std::exception);
}
