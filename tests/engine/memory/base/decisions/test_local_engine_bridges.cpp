// The bridges with no client handed in: a build without a pinned service
// decides on this machine, through the real client and its verification.
#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_context_policy.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"
#include "engine/memory/policy/bridges/private_model_router.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/policy/bridges/private_verification_policy.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/decisions/install_key.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
namespace d = engine::memory::decisions;

// The install key and the decision counters belong to the process, not to a test object, so the
// fixture resets both before and after each test. Without the first reset, decisions counted by an
// earlier test would show up in the snapshot that TearDown checks.
class LocalBridges : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    d::reset_process_install_key();
    reset_decision_counters();
  }
  // The snapshot has to be read before the counters are reset, or the checks would look at emptied
  // counters. Because the check sits here, a bridge call that quietly fell back fails the test
  // even when the returned value happened to match.
  void TearDown() override {
    // Every call above was decided, none fell back.
    for (const auto& [operation, counts] : decisions_snapshot()["operations"].items())
      EXPECT_TRUE(counts["fallbacks"].empty()) << operation << " " << counts.dump();
    EXPECT_EQ(decisions_snapshot()["transport"], "local");
    d::reset_process_install_key();
    reset_decision_counters();
  }
  // Being a member, the home and the environment set through it last through the test body and
  // TearDown, and go away with the fixture.
  testsupport::UserHome home;
};

TEST_F(LocalBridges, RankingPutsMatchingFactsFirstAndLeavesSupersededOut) {
  std::vector<Routable> items{routable("fact", 1, "the weather was mild"),
                              routable("fact", 2, "deploys go through the staging cluster"),
                              routable("fact", 3, "deploys went through the old cluster", "superseded"),
                              routable("fact", 4, "the staging cluster runs deploys nightly")};
  // Against the query {1, 0} the cosines are 0 for fact 1, about 0.994 for fact 2, 1 for fact 3
  // and about 0.936 for fact 4. The superseded fact is the closest vector of all, so similarity
  // alone would put it first.
  items[0].embedding = {0.0, 1.0};
  items[1].embedding = {0.9, 0.1};
  items[2].embedding = {1.0, 0.0};
  items[3].embedding = {0.8, 0.3};
  const std::vector<double> query{1.0, 0.0};
  // Fact 3 is given the lexical signal too. It therefore has both signals and can be missing from
  // the ranking only because of its superseded state.
  const CandidateKeySet lexical{{"fact", 2}, {"fact", 3}};
  const auto ranked = rank_routables(items, query, "how do deploys reach the cluster?", {.lexical_keys = &lexical});
  // The size check is fatal, since the next two expectations index the first two entries.
  ASSERT_GE(ranked.size(), 2U);
  EXPECT_EQ(ranked[0].first->id, 2);  // semantic and lexical
  EXPECT_EQ(ranked[1].first->id, 4);
  for (const auto& [item, score] : ranked) {
    EXPECT_NE(item->id, 3) << "superseded";
    EXPECT_NE(item->id, 1) << "no signal while others have one";
  }
}

TEST_F(LocalBridges, ContextPlanStaysWithinTheBudget) {
  std::vector<Proposed> candidates;
  // Strength falls as length grows: candidate 1 has score 1 and 40 characters, candidate 30 has
  // score 0.033 and 1200. Together the texts hold 40 * 465 = 18600 characters, so the plan is
  // forced to leave some out.
  for (int i = 1; i <= 30; ++i) candidates.push_back(proposed("fact", i, 1.0 / i, std::string(40 * i, 'w')));
  const auto [selected, plan] = plan_context_candidates(candidates, 100, {.client_max_budget = 1000});
  ASSERT_FALSE(selected.empty());
  // The cost is added up again from the selected texts with token_cost, so the limit is checked
  // against the selection and not against a figure the plan reports. The 900 equals the client
  // maximum of 1000 less the 100 passed as second argument.
  std::int64_t used = 0;
  for (const Proposed* p : selected) used += token_cost(p->routable.text);
  EXPECT_LE(used, 900);
  EXPECT_FALSE(plan.complete);
  EXPECT_EQ(selected.front()->routable.id, 1);  // the strongest evidence first
}

TEST_F(LocalBridges, VerificationNeverPassesAConflict) {
  const std::vector<Proposed> candidates{proposed("fact", 1, 0.9, "tabs are used for indentation"),
                                         proposed("fact", 2, 0.8, "spaces are used for indentation"),
                                         proposed("fact", 3, 0.7, "the linter runs on save")};
  // The canned reply gives one verdict of each kind. Candidate ids equal their places in the list,
  // so "n" and the ids checked below can be compared directly.
  const std::string reply = R"({"verdicts":[
      {"n":1,"verdict":"conflicts","justification":"the rules demand spaces"},
      {"n":2,"verdict":"supported","justification":"spaces are used for indentation"},
      {"n":3,"verdict":"irrelevant","justification":"not about indentation"}]})";
  // The conflict rules must hold in all three grounding modes. The exact supported list is pinned
  // for strict and soft alone; in trust mode the test asks just that candidate 1 is not in it.
  for (const char* grounding : {"strict", "soft", "trust"}) {
    engine::memory::LocalRuntimeConfig config;
    config.verify_grounding = grounding;
    // verify_fn ignores its prompt and returns the fixed reply, so no model is involved. It
    // captures by reference and config is passed by address, so both have to outlive this call,
    // which they do as locals of the loop and the test.
    const auto result = verify("how do we indent?", "always indent with spaces", candidates,
                               {.verify_fn = [&](const std::string&) { return reply; }, .config = &config});
    std::vector<std::int64_t> supported;
    for (const Proposed* p : result.supported) supported.push_back(p->routable.id);
    ASSERT_EQ(result.conflicts.size(), 1U) << grounding;
    EXPECT_EQ(result.conflicts[0]->routable.id, 1);
    EXPECT_EQ(std::count(supported.begin(), supported.end(), 1), 0) << grounding;
    EXPECT_FALSE(result.fail_open);
    EXPECT_EQ(result.policy_version, "quillmere-verification/local-1");
    if (std::string(grounding) != "trust") {
      EXPECT_EQ(supported, std::vector<std::int64_t>{2}) << grounding;
    }
  }
}

// The first three rows show that a duplicate needs two things at once: 0.97 with the automatic
// flag is settled as duplicate_fact, while 0.90 with the flag, or 0.97 without it, goes to the
// judge. The last row has no fact match and is settled as novel from a sketch similarity of 0.05.
TEST_F(LocalBridges, WriteGateBands) {
  struct Case {
    const char* name;
    const char* features;
    const char* action;
  };
  for (const Case& c : std::vector<Case>{
           {"near-certain duplicate", R"({"fact_match":true,"fact_similarity":0.97,"cosine_auto_duplicate":true})",
            "duplicate_fact"},
           {"near band", R"({"fact_match":true,"fact_similarity":0.90,"cosine_auto_duplicate":true})", "judge"},
           {"duplicate without auto-duplicate", R"({"fact_match":true,"fact_similarity":0.97})", "judge"},
           {"low sketch similarity", R"({"sketch_available":true,"sketch_similarity":0.05})", "novel"},
       }) {
    const auto decision = route_gate("preflight", json(c.features));
    EXPECT_EQ(decision.action, c.action) << c.name;
    EXPECT_EQ(decision.policy_version, "quillmere-gate/local-1") << c.name;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(decision.watermark.rfind("wm1_", 0), 0U);
  }
  EXPECT_EQ(route_gate("preflight", json(R"({"sketch_available":true,"sketch_similarity":0.05})")).reason_code,
            "sketch_novel");
  // A judge that failed must not let the write through as if it had been approved: the finalize
  // stage answers with quarantine.
  EXPECT_EQ(route_gate("finalize", json(R"({"judge_status":"error"})")).action, "quarantined");
}

TEST_F(LocalBridges, ModelRoutingEscalatesTemporalReasoning) {
  const auto route = route_model("small-model", {.category = "temporal-reasoning",
                                                 .rung2_model = "strong-model",
                                                 .enabled = true,
                                                 .threshold = 0.7});
  EXPECT_EQ(route.model, "strong-model");
  EXPECT_TRUE(route.escalated);
  EXPECT_EQ(route.reason, "private policy selected rung 2");
  EXPECT_EQ(route.version, "quillmere-rung2/local-1");
  // Apart from the category, the options equal those of the first call, including the 0.7
  // threshold. The different outcome therefore comes from the category.
  const auto stay = route_model("small-model", {.category = "single-session-user",
                                                .rung2_model = "strong-model",
                                                .enabled = true,
                                                .threshold = 0.7});
  EXPECT_EQ(stay.model, "small-model");
  EXPECT_EQ(stay.reason, "private policy retained rung 1");
}

// This runs the proxy as a process of its own, without the fixture. The decision is counted in
// that process, so the test reads the counters over HTTP instead of calling decisions_snapshot
// here.
TEST(LocalEngineBinary, TheProxySendsARoutedRequestWithTheRungTwoModel) {
  testsupport::FakeProvider provider;
  testsupport::FakeProvider core;
  provider.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 10, 2)}});
  testsupport::ProxyProcess proxy(
      testsupport::harness_toml(core.base_url(), {{"openai", provider.base_url()}},
                                "\n[rung2]\nmodel = \"strong-model\"\n"),
      {"QUILLMERE_PRODUCT=scrivan"});
  // The client asks for gpt-4o and carries the routing facts in an extra body member. The stronger
  // model's name is not in the request; it comes from the [rung2] table of the proxy's
  // configuration.
  const std::string body =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"When did I move?"}],)"
      R"("quillmere_rung2":{"category":"temporal-reasoning","enabled":true,"threshold":0.7}})";
  // Content-Length is computed from the body so the two cannot drift apart when the JSON is
  // edited, and Connection: close marks the end of the reply for a raw socket reader.
  const std::string reply = testsupport::raw_exchange(
      proxy.port(),
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-client-key\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
      std::chrono::milliseconds(30000));
  ASSERT_EQ(testsupport::raw_status(reply), 200) << reply;
  const auto sent = provider.requests("/v1/chat/completions");
  // Exactly one upstream request rules out a first try with the requested model followed by a
  // second with the stronger one. It also guards the index below.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(testsupport::FakeProvider::body_json(sent[0])["model"], "strong-model");
  const auto detail = nlohmann::json::parse(testsupport::raw_body(testsupport::raw_exchange(
      proxy.port(), "GET /health/detail HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(detail["decisions"]["transport"], "local");
  // One chat request must give one local decision. This shows that the model was changed by the
  // decision operation and not merely by configuration.
  EXPECT_EQ(detail["decisions"]["operations"]["model.route.v1"]["decided"], 1) << detail.dump();
}

}  // namespace
