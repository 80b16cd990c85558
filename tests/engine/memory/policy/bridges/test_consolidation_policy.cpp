// The consolidation plan: the candidate numbers and pair similarities as
// sent, and the plan mapped back onto the caller's own objects.
#include <gtest/gtest.h>

#include "support/scripted_decision_client.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_consolidation_policy.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::ScriptedDecisionClient;
using engine::memory::store::Routable;

// The parse result is dereferenced without a check, so the text must be a form parse_iso8601
// accepts. A date alone, such as "2024-01-01", works as well as a full timestamp with an offset.
common::UtcTime at(std::string_view text) { return *common::parse_iso8601(text); }

// Builds the answer the scripted client gives back. The limits 7 and 90 and the version are fixed
// so tests can look for them unchanged in the mapped policy, while clusters and skipped are JSON
// text that gets parsed before being set.
Json plan(std::string_view clusters, std::string_view skipped = "[]", std::string_view reason = "trigger_allowed",
          bool allowed = true) {
  Json r = json(R"({"require_gpu_idle":true,"max_llm_calls":7,"max_wall_seconds":90,
                    "policy_version":"quillmere-consolidation/1"})");
  r["allowed"] = allowed;
  r["reason_code"] = reason;
  r["clusters"] = json(clusters);
  r["skipped"] = json(skipped);
  return r;
}

// Every fact has the same kind and number, so ids such as consolidate_000002 can come only from a
// candidate's place in the list. The default embedding is a unit vector, which keeps similarity
// out of the tests that don't care about it.
Routable fact(std::int64_t importance, std::int64_t uses, std::optional<std::string> last_accessed,
              std::optional<std::string> created_at, std::vector<double> embedding = {1.0, 0.0}) {
  Routable r = routable("fact", 1, "secret fact text");
  r.importance = importance;
  r.uses = uses;
  r.last_accessed = std::move(last_accessed);
  r.created_at = std::move(created_at);
  r.embedding = std::move(embedding);
  return r;
}

// The result points into items, so the vector must outlive it and must not grow meanwhile. Because
// nothing is copied, tests can check a mapped plan by address, as in &items[2].
std::vector<const Routable*> pointers(const std::vector<Routable>& items) {
  std::vector<const Routable*> out;
  for (const auto& item : items) out.push_back(&item);
  return out;
}

// Each case sends one candidate and compares its whole serialized record. That pins the number
// format too (30.0, not 30) and shows that the fact's text is not part of the record.
TEST(Consolidation, CandidateNumbers) {
  struct Case {
    std::string label;
    Routable candidate;
    std::string now;
    std::string record;
  };
  // Idle days run from last_accessed, or from created_at when that is empty, and stay within 0 and
  // 36500. In the second case now is 10:00 UTC and the naive 12:00 is read as UTC, so minus two
  // hours becomes 0.0. Unparseable dates count as 36500, and 1900 is over 45,000 days back, so it
  // is cut to the same figure. Importance is held to 1 through 10 (0 becomes 1, 12 becomes 10) and
  // uses to 0 through 1000000.
  for (const Case& c : std::vector<Case>{
           {"created_at with Z", fact(5, 3, std::nullopt, "2024-01-01 00:00Z"), "2024-01-31T00:00:00Z",
            R"({"id":"consolidate_000001","idle_days":30.0,"importance":5,"uses":3})"},
           {"naive last_accessed after now", fact(5, 3, "2024-02-01T12:00:00", "2020-01-01"),
            "2024-02-01T12:00:00+02:00", R"({"id":"consolidate_000001","idle_days":0.0,"importance":5,"uses":3})"},
           {"neither parses", fact(0, -4, "yesterday", "soon"), "2024-01-31T00:00:00Z",
            R"({"id":"consolidate_000001","idle_days":36500.0,"importance":1,"uses":0})"},
           {"empty last_accessed reads created_at", fact(12, 5000000, "", "2024-01-30"), "2024-01-31T12:00:00Z",
            R"({"id":"consolidate_000001","idle_days":1.5,"importance":10,"uses":1000000})"},
           {"far past", fact(5, 3, "1900-01-01", std::nullopt), "2024-01-31T00:00:00Z",
            R"({"id":"consolidate_000001","idle_days":36500.0,"importance":5,"uses":3})"},
       }) {
    const std::vector<const Routable*> one{&c.candidate};
    ScriptedDecisionClient client;
    // The answer has to be queued before the call. Its content hardly matters here, since only the
    // input the client received is examined.
    client.answer(plan("[]"));
    plan_consolidation(one, "manual", at(c.now), {std::nullopt, &client});
    EXPECT_EQ(client.input()["candidates"][0].dump(), c.record) << c.label;
    // A lone candidate has no partner, so pairs must be sent as an empty array rather than left
    // out.
    EXPECT_EQ(client.input()["pairs"], Json::array()) << c.label;
  }
}

TEST(Consolidation, PairsInOrderWithBoundedSimilarities) {
  const std::vector<double> raw{0.714, 0.921, 0.395};
  const auto v =
      engine::memory::store::unpack_embedding(engine::memory::store::pack_embedding(raw));
  // Rounding lifts the cosine of this vector with itself just above 1. The check makes sure of
  // that first; otherwise the 1.0 expected below would pass even if the similarity were never
  // capped.
  ASSERT_GT(engine::memory::store::cosine(v, v), 1.0);
  const std::vector<Routable> items{fact(5, 0, std::nullopt, std::nullopt, v), fact(5, 0, std::nullopt, std::nullopt, v),
                                    fact(5, 0, std::nullopt, std::nullopt, {1.0, 0.0}),
                                    fact(5, 0, std::nullopt, std::nullopt, std::vector<double>{})};
  ScriptedDecisionClient client;
  client.answer(plan("[]"));
  plan_consolidation(pointers(items), "session_close", at("2024-01-01"), {std::nullopt, &client});
  // Four candidates give six pairs, with the left position moving slowest. The two equal vectors
  // are capped at 1.0, three numbers against two give 0.0 because the lengths differ, and a pair
  // with an empty embedding gets -1.0.
  EXPECT_EQ(client.input()["pairs"].dump(),
            R"([{"left_id":"consolidate_000001","right_id":"consolidate_000002","similarity":1.0},)"
            R"({"left_id":"consolidate_000001","right_id":"consolidate_000003","similarity":0.0},)"
            R"({"left_id":"consolidate_000001","right_id":"consolidate_000004","similarity":-1.0},)"
            R"({"left_id":"consolidate_000002","right_id":"consolidate_000003","similarity":0.0},)"
            R"({"left_id":"consolidate_000002","right_id":"consolidate_000004","similarity":-1.0},)"
            R"({"left_id":"consolidate_000003","right_id":"consolidate_000004","similarity":-1.0}])");
  EXPECT_EQ(client.input()["trigger"], "session_close");
  EXPECT_EQ(client.input()["complete_population"], true);

  // The same object listed twice: its pairs carry its later id.
  const std::vector<const Routable*> twice{&items[2], &items[0], &items[2]};
  // Here items[2] holds positions 1 and 3, and items[0] holds position 2. Ids for pairs are looked
  // up by object and the later position wins, so positions (1,2) are sent as ids (3,2) and
  // positions (1,3) as (3,3).
  ScriptedDecisionClient again;
  again.answer(plan("[]"));
  plan_consolidation(twice, "manual", at("2024-01-01"), {std::nullopt, &again});
  const Json pairs = again.input()["pairs"];
  ASSERT_EQ(pairs.size(), 3U);
  EXPECT_EQ(pairs[0]["left_id"], "consolidate_000003");
  EXPECT_EQ(pairs[0]["right_id"], "consolidate_000002");
  EXPECT_EQ(pairs[1]["left_id"], "consolidate_000003");
  EXPECT_EQ(pairs[1]["right_id"], "consolidate_000003");
  // Candidate records keep the id of their own position, so the first one is still 000001 although
  // its pairs name 000003.
  EXPECT_EQ(again.input()["candidates"][0]["id"], "consolidate_000001");
}

// At most 256 candidates are sent, and complete_population turns false when some are left out. The
// pair count is n(n-1)/2, so 256 candidates give 256 * 255 / 2 = 32640. An empty list is still
// sent to the client.
TEST(Consolidation, PopulationBound) {
  struct Case {
    std::size_t count;
    bool complete;
    std::size_t sent;
    std::size_t pairs;
  };
  for (const Case& c : std::vector<Case>{{0, true, 0, 0}, {3, true, 3, 3}, {300, false, 256, 32640}}) {
    const std::vector<Routable> items(c.count, fact(5, 0, std::nullopt, std::nullopt));
    ScriptedDecisionClient client;
    client.answer(plan("[]", "[]", c.count ? "trigger_allowed" : "no_candidates", c.count > 0));
    const auto policy = plan_consolidation(pointers(items), "manual", at("2024-01-01"), {std::nullopt, &client});
    const Json sent = client.input();
    EXPECT_EQ(sent["complete_population"], c.complete) << c.count;
    ASSERT_EQ(sent["candidates"].size(), c.sent) << c.count;
    EXPECT_EQ(sent["pairs"].size(), c.pairs) << c.count;
    if (c.sent) {
      // Ids count from 1, so the last one equals the number sent: 256 for a list of 300.
      EXPECT_EQ(sent["candidates"].back()["id"], _consolidation_id(c.sent));
    }
    EXPECT_EQ(policy.policy_version, "quillmere-consolidation/1");
  }
  // The 257th candidate can never be a member.
  const std::vector<Routable> many(300, fact(5, 0, std::nullopt, std::nullopt));
  ScriptedDecisionClient client;
  // The caller does hold a 257th object, but its id was not sent, so it counts as unknown. The
  // valid first member does not save the cluster, and the whole plan falls back to the default
  // policy.
  client.answer(plan(R"([{"member_ids":["consolidate_000001","consolidate_000257"],"silhouette":0.5}])"));
  EXPECT_EQ(plan_consolidation(pointers(many), "manual", at("2024-01-01"), {std::nullopt, &client}),
            ConsolidationPolicy{});
}

TEST(Consolidation, PlanMapsOntoTheCallersObjects) {
  const std::vector<Routable> items(3, fact(5, 0, std::nullopt, std::nullopt));
  ScriptedDecisionClient client;
  // Members are named out of order and with a repeat, to show that mapping neither sorts nor
  // removes duplicates. The silhouette of -3.5 lies outside the usual -1 to 1 range and must still
  // come through as it is.
  client.answer(plan(R"([{"member_ids":["consolidate_000003","consolidate_000001","consolidate_000003"],"silhouette":0.25}])",
                     R"([{"member_ids":["consolidate_000002"],"reason":"too_small","silhouette":-3.5}])"),
                "wm_k");
  const auto policy = plan_consolidation(pointers(items), "manual", at("2024-01-01"), {std::nullopt, &client});
  // The comparison covers the complete policy, with members matched by address. The last field is
  // the "wm_k" given to the client beside the answer, not part of the plan's JSON.
  EXPECT_EQ(policy, (ConsolidationPolicy{true,
                                         true,
                                         7,
                                         90,
                                         {PlannedCluster{{&items[2], &items[0], &items[2]}, 0.25}},
                                         {SkippedCluster{{&items[1]}, "too_small", -3.5}},
                                         "trigger_allowed",
                                         "quillmere-consolidation/1",
                                         "wm_k"}));

  struct Case {
    std::string label;
    Json answer;
    bool falls_back;
  };
  // Only consolidate_000001 to consolidate_000003 exist for these items. Ids are matched as exact
  // text, so consolidate_1 without its zeros is unknown, and one unknown id in a cluster or a skip
  // discards the entire plan, including a good cluster before it.
  for (const Case& c : std::vector<Case>{
           {"refused trigger as sent",
            plan(R"([{"member_ids":["consolidate_000001"],"silhouette":0.1}])", "[]", "trigger_not_allowed", false),
            false},
           {"unknown cluster id", plan(R"([{"member_ids":["consolidate_000004"],"silhouette":0.1}])"), true},
           {"unknown skip id", plan("[]", R"([{"member_ids":["consolidate_000009"],"reason":"too_large","silhouette":0}])"),
            true},
           {"cluster id after a good cluster",
            plan(R"([{"member_ids":["consolidate_000001"],"silhouette":0.1},{"member_ids":["consolidate_1"],"silhouette":0.1}])"),
            true},
       }) {
    ScriptedDecisionClient one;
    one.answer(c.answer);
    const auto p = plan_consolidation(pointers(items), "manual", at("2024-01-01"), {std::nullopt, &one});
    EXPECT_EQ(p == ConsolidationPolicy{}, c.falls_back) << c.label;
    // A refusal is a valid answer, not a failure: its clusters are still mapped, so a caller has
    // to look at allowed before acting on them.
    if (!c.falls_back) {
      EXPECT_FALSE(p.allowed);
      EXPECT_EQ(p.reason_code, "trigger_not_allowed");
      ASSERT_EQ(p.clusters.size(), 1U);
      EXPECT_EQ(p.clusters[0].members[0], &items[0]);
    }
  }
}

}  // namespace
