// The session-recall budget: when a lift is asked for, what is sent, and
// what comes back for a decision, no lift and no decision.
#include <gtest/gtest.h>

#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_recall_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::DecisionFailure;
using testsupport::ScriptedDecisionClient;

// Builds a budget reply whose token count is the one varying part; the other fields are expected
// back as metadata. The tests pass a family, a base and a lift through effective_recall_budget and
// check both halves of the returned pair. A positive lift with a non-empty family leads to a
// question, and otherwise the bounded base is the answer.
Json budget_answer(std::int64_t tokens) {
  Json r = json(R"({"regime":"mid_n","retrieval_can_suffice":true,"reason_code":"measured_mid_n_lift",
                    "policy_version":"quillmere-recall-budget/1"})");
  r["budget_tokens"] = tokens;
  return r;
}

// Keeps the fields in their stored order, so the comparisons fix the order of the metadata as well
// as its values.
std::string dumped(const Json& value) { return value.dump(); }

TEST(RecallBudget, NoLiftAsksNothing) {
  struct Case {
    std::optional<std::string> family;
    std::int64_t base;
    std::int64_t lift;
    std::int64_t budget;
  };
  // An absent family, an empty family, or a lift of zero or less is enough to skip the question.
  // The base is still held between 128 and 65536 on this path: 50 becomes 128 and 100000 becomes
  // 65536.
  for (const Case& c : std::vector<Case>{{std::nullopt, 4000, 8000, 4000},
                                         {"", 4000, 8000, 4000},
                                         {"temporal_reasoning", 4000, 0, 4000},
                                         {"temporal_reasoning", 4000, -5, 4000},
                                         {std::nullopt, 50, 8000, 128},
                                         {std::nullopt, 100000, 8000, 65536}}) {
    ScriptedDecisionClient client;
    const auto [budget, metadata] = effective_recall_budget(c.family, c.base, c.lift, "scrivan", &client);
    EXPECT_EQ(budget, c.budget) << c.family.value_or("<none>") << " " << c.base << " " << c.lift;
    EXPECT_EQ(dumped(metadata), R"({"reason_code":"base_budget","policy_version":"local-no-lift","watermark":""})");
    EXPECT_TRUE(client.calls().empty());
  }
}

TEST(RecallBudget, SendsTheLabelAndBoundedBudgets) {
  struct Case {
    std::string family;
    std::int64_t base;
    std::int64_t lift;
    std::string sent;
  };
  // The two budgets are bounded differently at the low end: a base of 50 is raised to 128, but a
  // lift of 1 is sent as 1. At the high end both stop at 65536. A lift below the base, such as
  // 2000 against 4000, is still asked for, and a family that is not known by its exact spelling
  // goes out as "unknown".
  for (const Case& c : std::vector<Case>{
           {"temporal_reasoning", 4000, 8000, R"({"base_budget":4000,"family":"temporal_reasoning","lift_budget":8000})"},
           {"Temporal_Reasoning", 4000, 8000, R"({"base_budget":4000,"family":"unknown","lift_budget":8000})"},
           {"anything", 4000, 8000, R"({"base_budget":4000,"family":"unknown","lift_budget":8000})"},
           {"summarization", 50, 70000, R"({"base_budget":128,"family":"summarization","lift_budget":65536})"},
           {"event_ordering", 100000, 1, R"({"base_budget":65536,"family":"event_ordering","lift_budget":1})"},
           {"knowledge_update", 4000, 2000, R"({"base_budget":4000,"family":"knowledge_update","lift_budget":2000})"},
       }) {
    ScriptedDecisionClient client;
    client.answer(budget_answer(9000), "wm_r");
    const auto [budget, metadata] = effective_recall_budget(c.family, c.base, c.lift, "scrivan", &client);
    ASSERT_EQ(client.calls().size(), 1U);
    EXPECT_EQ(client.calls()[0].operation, "recall.budget.v1");
    EXPECT_EQ(client.calls()[0].input, c.sent);
    // The service's budget is used as given, above base and lift alike.
    EXPECT_EQ(budget, 9000);
    // The metadata is the reply without its token count, with the watermark added at the end.
    EXPECT_EQ(dumped(metadata), R"({"regime":"mid_n","retrieval_can_suffice":true,"reason_code":"measured_mid_n_lift",)"
                                R"("policy_version":"quillmere-recall-budget/1","watermark":"wm_r"})");
  }
}

TEST(RecallBudget, NoDecisionKeepsTheBase) {
  for (const DecisionFailure failure : {DecisionFailure::unavailable, DecisionFailure::contract}) {
    ScriptedDecisionClient client;
    client.fail(failure);
    const auto [budget, metadata] = effective_recall_budget("summarization", 50, 8000, "scrivan", &client);
    // The fallback is the bounded base, so 50 gives 128 and not the raw 50 or the requested lift
    // of 8000.
    EXPECT_EQ(budget, 128);
    // An empty policy version sets this apart from "local-no-lift", where no decision was wanted
    // in the first place.
    EXPECT_EQ(dumped(metadata),
              R"({"reason_code":"private-recall-policy-unavailable","policy_version":"","watermark":""})");
  }
  // An answer the client refuses (budget beyond its range) is no decision either.
  ScriptedDecisionClient refusing;
  refusing.answer(budget_answer(70000));
  // The refused 70000 is not cut down to the limit; the result is the base of 4000.
  EXPECT_EQ(effective_recall_budget("summarization", 4000, 8000, "scrivan", &refusing).first, 4000);
  // The product goes to the default client as given: basal never asks.
  testsupport::UserHome home;
  // The client argument is left out here, so the call depends on the default client and its
  // handling of the product.
  EXPECT_EQ(effective_recall_budget("summarization", 4000, 8000, "basal").second["reason_code"],
            "private-recall-policy-unavailable");
}

}  // namespace
