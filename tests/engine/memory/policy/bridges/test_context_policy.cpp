// Context packing: the seven features and budgets as sent, the plan records,
// and how the selection maps back onto the caller's candidates.
#include <gtest/gtest.h>

#include <limits>

#include "support/scripted_decision_client.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_context_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::ScriptedDecisionClient;
using engine::memory::store::Proposed;

// Builds the client's answer from id lists. The ids are not checked against any candidate, which
// lets tests name unknown ones.
Json plan_result(const std::vector<std::string>& selected, const std::vector<std::string>& refused = {},
                 bool complete = true) {
  Json result = json(R"({"policy_version":"quillmere-context/7"})");
  result["complete"] = complete;
  result["selected_candidate_ids"] = id_list(selected);
  result["refused_required_ids"] = id_list(refused);
  return result;
}

// The id is derived from kind and number alone, so two candidates that share both also share an
// id, whatever their text or strength.
std::string id_of(const Proposed& p) { return _opaque_id(CONTEXT_ID_PREFIX, p.routable.kind, p.routable.id); }

// Compares the whole serialized request, so field order and number format count. Only the first id
// is written out, which pins the derivation itself; the others go through id_of.
TEST(ContextPolicy, SendsFeatureRecordsAndBoundedBudgets) {
  // Strength is held to 0 through 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0, while NaN is sent as
  // 1.0. Token cost is a quarter of the text length rounded down, but at least 1: seven characters
  // cost 1, none cost 1 and forty cost 10. Both "superseded" and an empty status make a candidate
  // stale.
  const std::vector<Proposed> candidates{proposed("fact", 12, 1.7, "1234567"),
                                         proposed("assertion", 2, -0.2, "", "superseded"),
                                         proposed("relation", 3, 0.42, std::string(40, 'x'), ""),
                                         proposed("abstraction", 4, std::numeric_limits<double>::quiet_NaN())};
  ScriptedDecisionClient client;
  client.answer(plan_result({}));
  // Both numbers are out of range on purpose: the invariant cost of -5 is sent as 0 and the budget
  // of 50 is raised to 128.
  plan_context_candidates(candidates, -5,
                          {.query_kind = "audit", .client_max_budget = 50, .decision = {std::nullopt, &client}});
  EXPECT_EQ(client.calls()[0].operation, "context.plan.v2");
  EXPECT_EQ(client.calls()[0].input,
            R"({"candidates":[)"
            R"({"evidence_strength":1.0,"id":"context_486b33aee87f09cf2dd590dd","layer":"L2","rank":0,)"
            R"("required":false,"stale":false,"token_cost":1},)"
            R"({"evidence_strength":0.0,"id":")" + id_of(candidates[1]) +
                R"(","layer":"L3","rank":1,"required":false,"stale":true,"token_cost":1},)"
                R"({"evidence_strength":0.42,"id":")" + id_of(candidates[2]) +
                R"(","layer":"L3","rank":2,"required":false,"stale":true,"token_cost":10},)"
                R"({"evidence_strength":1.0,"id":")" + id_of(candidates[3]) +
                R"(","layer":"L4","rank":3,"required":false,"stale":false,"token_cost":4}],)"
                R"("client_max_budget":128,"invariant_token_cost":0,"query_kind":"audit"})");
}

TEST(ContextPolicy, QueryKindsAndBudgets) {
  const std::vector<Proposed> candidates{proposed("fact", 1)};
  struct Case {
    std::string kind;
    std::int64_t budget, invariant;
    std::string sent_kind;
    std::int64_t sent_budget, sent_invariant;
  };
  // Kinds match by exact case, so "Temporal" is sent as "exact", as is the unlisted "summary".
  // Both budgets stop at 65536, and values just inside a limit, such as 129 and 65535, pass
  // unchanged.
  for (const Case& c : std::vector<Case>{{"temporal", 65536, 0, "temporal", 65536, 0},
                                         {"Temporal", 100000, 70000, "exact", 65536, 65536},
                                         {"summary", 128, 12, "exact", 128, 12},
                                         {"relational", 129, 65535, "relational", 129, 65535}}) {
    ScriptedDecisionClient client;
    client.answer(plan_result({}));
    plan_context_candidates(candidates, c.invariant,
                            {.query_kind = c.kind, .client_max_budget = c.budget, .decision = {std::nullopt, &client}});
    const Json input = client.input();
    EXPECT_EQ(input["query_kind"], c.sent_kind) << c.kind;
    EXPECT_EQ(input["client_max_budget"], c.sent_budget) << c.kind;
    EXPECT_EQ(input["invariant_token_cost"], c.sent_invariant) << c.kind;
  }
  // With no options beyond the client, the budget defaults to its upper limit and the kind to
  // "exact".
  ScriptedDecisionClient client;
  client.answer(plan_result({}));
  plan_context_candidates(candidates, 3, {.decision = {std::nullopt, &client}});
  EXPECT_EQ(client.input()["client_max_budget"], 65536);
  EXPECT_EQ(client.input()["query_kind"], "exact");
}

TEST(ContextPolicy, MapsTheSelectionAndCarriesThePlan) {
  const std::vector<Proposed> candidates{proposed("fact", 1), proposed("fact", 2), proposed("fact", 3),
                                         proposed("fact", 1)};  // same key as the first: the later one wins
  ScriptedDecisionClient client;
  // The answer mixes a known id, an unknown one, an id shared by two candidates and a repeat. The
  // refused id matches no candidate either, and it must still reach the plan as plain text.
  client.answer(plan_result({id_of(candidates[2]), "context_000000000000000000000000", id_of(candidates[0]),
                             id_of(candidates[2])},
                            {"context_refused00000000000000"}, false),
                "wm1_planwatermark000000000000000000");
  const auto [selected, plan] = plan_context_candidates(candidates, 0, {.decision = {std::nullopt, &client}});
  // Order and repeats are kept, and the unknown id is skipped without spoiling the rest. Pointers
  // are compared, so this tells candidates[3] from candidates[0] although their ids are equal.
  EXPECT_EQ(selected, (std::vector<const Proposed*>{&candidates[2], &candidates[3], &candidates[2]}));
  EXPECT_EQ(plan, (ContextPlan{false, {"context_refused00000000000000"}, "quillmere-context/7",
                               "wm1_planwatermark000000000000000000"}));
  // Sharing an id does not remove a candidate from the request; it only decides which object the
  // id maps back to.
  EXPECT_EQ(client.input()["candidates"].size(), 4U);
}

TEST(ContextPolicy, SendsTheFirst128) {
  std::vector<Proposed> candidates;
  // Each candidate gets its own number, so no two ids collide and the selection below can point to
  // just one object.
  for (int i = 0; i < 200; ++i) candidates.push_back(proposed("fact", i));
  ScriptedDecisionClient client;
  // Index 150 lies past the 128 that were sent, so its id is dropped like an unknown one. Index
  // 127 is the last one sent and must be kept.
  client.answer(plan_result({id_of(candidates[150]), id_of(candidates[127])}));
  const auto [selected, plan] = plan_context_candidates(candidates, 0, {.decision = {std::nullopt, &client}});
  const Json sent = client.input()["candidates"];
  ASSERT_EQ(sent.size(), 128U);
  EXPECT_EQ(sent[127]["rank"], 127);
  EXPECT_EQ(selected, std::vector<const Proposed*>{&candidates[127]});
}

TEST(ContextPolicy, LocalPlanRecords) {
  ScriptedDecisionClient idle;
  // With no candidates the plan is made locally and counts as complete. The client has no answer
  // queued, and the check on its calls below confirms it was not asked.
  auto [none, empty_plan] = plan_context_candidates({}, 10, {.decision = {std::nullopt, &idle}});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(empty_plan, (ContextPlan{true, {}, "quillmere-context/empty-local", ""}));
  // Changing the returned plan must not show up in the next call, so each caller needs a record of
  // its own rather than a shared one.
  empty_plan.refused_required_ids.push_back("changed");
  EXPECT_TRUE(plan_context_candidates({}, 10, {.decision = {std::nullopt, &idle}}).second.refused_required_ids.empty());
  EXPECT_TRUE(idle.calls().empty());

  const std::vector<Proposed> candidates{proposed("fact", 1)};
  ScriptedDecisionClient failing;
  // An unavailable client does not raise an error to the caller. It gives an empty selection and a
  // plan marked incomplete, and the version text tells this apart from the empty-list case.
  failing.fail(testsupport::DecisionFailure::unavailable);
  const auto [selected, plan] = plan_context_candidates(candidates, 0, {.decision = {std::nullopt, &failing}});
  EXPECT_TRUE(selected.empty());
  EXPECT_EQ(plan, (ContextPlan{false, {}, "private-context-unavailable", ""}));
}

}  // namespace
