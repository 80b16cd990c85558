// The memory block and the per-turn delta: byte-exact golden cases from an
// independent script (tests/.../context/golden/gen_pack_golden.py), the
// plan's inputs, and what the block says when the plan is unavailable.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/json_file.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_context_policy.hpp"
#include "engine/memory/recall/context/pack.hpp"

namespace {

using namespace engine::memory::context;
namespace store = engine::memory::store;
using engine::memory::LocalRuntimeConfig;
using engine::memory::bridges::_opaque_id;
using engine::memory::bridges::CONTEXT_ID_PREFIX;
using engine::memory::bridges::Json;
using testsupport::DecisionFailure;
using testsupport::ScriptedDecisionClient;

// The table is parsed on the first call and kept for the life of the process, so references into
// it stay valid across tests.
const nlohmann::json& golden() {
  static const nlohmann::json table =
      testsupport::read_json_file(testsupport::source_dir() / "tests/engine/memory/recall/context/golden/pack_golden.json");
  return table;
}

// An absent key gives nullopt, while a present but empty string stays an empty string. A key
// holding JSON null would throw in get, so the table has to leave an optional field out rather
// than set it to null.
std::optional<std::string> text_field(const nlohmann::json& c, const char* name) {
  if (!c.contains(name)) return std::nullopt;
  return c[name].get<std::string>();
}

// Turns JSON rows into active candidates. Provenance falls back to an empty string, whereas
// subject, relation, object, pack_text and confidence stay unset when absent. The equal score of
// 0.5 gives no candidate precedence over another.
std::vector<store::Proposed> candidates_of(const nlohmann::json& list) {
  std::vector<store::Proposed> out;
  for (const auto& c : list) {
    store::Proposed p;
    p.routable.kind = c["kind"];
    p.routable.id = c["id"];
    p.routable.text = c["text"];
    p.routable.status = "active";
    p.routable.provenance = text_field(c, "provenance").value_or("");
    p.routable.subject = text_field(c, "subject");
    p.routable.relation = text_field(c, "relation");
    p.routable.object = text_field(c, "object");
    p.routable.pack_text = text_field(c, "pack_text");
    p.routable.confidence = text_field(c, "confidence");
    if (c.contains("evidence_count")) p.routable.evidence_count = c["evidence_count"].get<std::int64_t>();
    p.score = 0.5;
    out.push_back(std::move(p));
  }
  return out;
}

std::string id_of(const store::Proposed& p) { return _opaque_id(CONTEXT_ID_PREFIX, p.routable.kind, p.routable.id); }

// Scripts the plan's answer. selection holds positions in candidates: [2, 0] selects the third
// candidate and then the first, by their opaque ids. at() throws on a position past the end, so a
// bad golden row stops the test.
Json plan_answer(const std::vector<store::Proposed>& candidates, const nlohmann::json& selection,
                 std::string version = "quillmere-context/test") {
  Json ids = Json::array();
  for (const auto& i : selection) ids.push_back(id_of(candidates.at(i.get<std::size_t>())));
  Json result = Json::object();
  result["complete"] = true;
  result["policy_version"] = std::move(version);
  result["refused_required_ids"] = Json::array();
  result["selected_candidate_ids"] = std::move(ids);
  return result;
}

TEST(Pack, GoldenBlocks) {
  for (const auto& c : golden()["blocks"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::vector<store::Proposed> candidates = candidates_of(c["candidates"]);
    LocalRuntimeConfig config;
    config.pack_dedup_assertion_sources = c["dedup"];
    ScriptedDecisionClient client;
    // The second argument comes back as the result's policy_watermark. For a row without
    // candidates this answer stays unfetched.
    client.answer(plan_answer(candidates, c["selection"]), "wm1_block");
    const PackResult result = pack(c["rules"].get<std::string>(), candidates,
                                   {.config = &config, .project_id = c["project_id"], .engine_client = &client});
    EXPECT_EQ(result.block_text, c["block_text"].get<std::string>());
    EXPECT_EQ(result.token_count, c["token_count"].get<std::int64_t>());
    EXPECT_EQ(result.layers, (std::map<std::string, std::vector<std::int64_t>>{
                                 {"L2", c["layers"]["L2"]}, {"L3", c["layers"]["L3"]}, {"L4", c["layers"]["L4"]}}));
    EXPECT_TRUE(result.warnings.empty());
    // With nothing to choose from, pack settles the block itself: no request, a policy version of
    // its own and an empty watermark.
    if (candidates.empty()) {
      EXPECT_TRUE(client.calls().empty());
      EXPECT_EQ(result.policy_version, "quillmere-context/empty-local");
      EXPECT_EQ(result.policy_watermark, "");
    } else {
      ASSERT_EQ(client.calls().size(), 1U);
      EXPECT_EQ(client.input()["invariant_token_cost"], c["invariant_cost"]);
      EXPECT_EQ(client.input()["query_kind"], "exact");
      EXPECT_EQ(result.policy_version, "quillmere-context/test");
      EXPECT_EQ(result.policy_watermark, "wm1_block");
    }
  }
}

TEST(Pack, RulesAreWholeAndPricedForThePlan) {
  // One fact keeps the plan asked, so the invariant cost it is told shows.
  const std::vector<store::Proposed> one = candidates_of(Json::parse(R"([{"kind":"fact","id":1,"text":"f"}])"));
  struct Case {
    std::string rules;
    std::int64_t sent_cost;
  };
  const std::string long_rules(100000, 'x');
  // The default price is the number of code points in the trimmed rules divided by four, rounded
  // down, but at least 1. "abc" would be 0 and costs 1; two letters and three accented ones are 5
  // code points in 8 bytes and cost 1, where counting bytes would give 2. Rules made of
  // whitespace, U+3000 included, count as no rules and cost 0.
  for (const Case& c : std::vector<Case>{{" \n\t\u3000 ", 0}, {"abc", 1}, {"  ab\u00e9\u00e9\u00e9  ", 1},
                                         {"r\u00e9gle \u00e9crite", 3}, {long_rules, 25000}}) {
    ScriptedDecisionClient client;
    client.answer(plan_answer(one, Json::array()));
    const PackResult result = pack(c.rules, one, {.project_id = "p", .engine_client = &client});
    EXPECT_EQ(client.input()["invariant_token_cost"], c.sent_cost) << c.rules.size();
    EXPECT_TRUE(result.warnings.empty());
  }
  ScriptedDecisionClient client;
  client.answer(plan_answer(one, Json::array()));
  // The plan selects nothing here, so the block ends after the rules: all 100000 characters appear
  // uncut, and an empty layer gets no heading.
  const PackResult result = pack(long_rules, one, {.project_id = "p", .engine_client = &client});
  EXPECT_EQ(result.block_text, "# Project memory: p\n\n## Locked rules\n" + long_rules + "\n");
}

TEST(Pack, EstimatorAndQueryKindAreHandedOn) {
  const std::vector<store::Proposed> one = candidates_of(Json::parse(R"([{"kind":"fact","id":1,"text":"f"}])"));
  ScriptedDecisionClient client;
  client.answer(plan_answer(one, Json::parse("[0]")));
  std::vector<std::string> priced;
  const PackResult result = pack("rules", one,
                                 {.project_id = "p",
                                  .estimator = [&](std::string_view text) {
                                    priced.emplace_back(text);
                                    return static_cast<std::int64_t>(text.size()) * 10;
                                  },
                                  .engine_client = &client,
                                  .query_kind = "temporal"});
  const std::string block = "# Project memory: p\n\n## Locked rules\nrules\n\n## Key facts\n- f\n";
  EXPECT_EQ(result.block_text, block);
  // The estimator runs twice: on the bare rules, whose price goes into the request, and then on
  // the finished block. Five characters times 10 give the invariant cost of 50, so the headings
  // are not part of it.
  EXPECT_EQ(priced, (std::vector<std::string>{"rules", block}));
  EXPECT_EQ(result.token_count, static_cast<std::int64_t>(block.size()) * 10);
  EXPECT_EQ(client.input()["invariant_token_cost"], 50);
  EXPECT_EQ(client.input()["query_kind"], "temporal");
  // Empty text still costs 1 when priced directly, unlike blank rules, which are sent to the plan
  // as 0.
  EXPECT_EQ(default_token_estimator(""), 1);
  EXPECT_EQ(default_token_estimator("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), 2);  // code points
}

TEST(Pack, GoldenDeltas) {
  for (const auto& c : golden()["deltas"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::vector<store::Proposed> candidates = candidates_of(c["candidates"]);
    ScriptedDecisionClient client;
    client.answer(plan_answer(candidates, c["selection"]));
    EXPECT_EQ(render_query_facts(candidates, {.engine_client = &client}), c["delta"].get<std::string>());
    // An answer is queued for each row, but a row whose asks_plan is false must leave it there.
    EXPECT_EQ(client.calls().size(), c["asks_plan"].get<bool>() ? 1U : 0U);
    if (!client.calls().empty()) {
      // No rules travel with the delta, hence the cost of 0. Layer L4, the abstractions, is
      // dropped before the plan is asked.
      EXPECT_EQ(client.input()["invariant_token_cost"], 0);
      for (const auto& sent : client.input()["candidates"]) EXPECT_NE(sent["layer"], "L4");
    }
  }
}

// A plan transport that fails (the default client without a key is in
// test_pack_local_engine.cpp).
TEST(PackWithoutPlan, EmitsTheLockedRulesOnlyAndCountsTheFallback) {
  testsupport::UserHome home;
  // The counters outlive a single test and the snapshot below is compared exactly, so earlier
  // counts have to go first.
  engine::memory::bridges::reset_decision_counters();
  const std::vector<store::Proposed> candidates = candidates_of(Json::parse(
      R"([{"kind":"fact","id":1,"text":"f"},{"kind":"assertion","id":2,"text":"a b c","subject":"a","relation":"b"},
          {"kind":"abstraction","id":3,"text":"g","confidence":"high","evidence_count":9}])"));
  ScriptedDecisionClient client;
  // The failures are used up in order: pack meets unavailable, then render_query_facts meets
  // contract. Each is counted under its own error name.
  client.fail(DecisionFailure::unavailable).fail(DecisionFailure::contract);
  // The rules are trimmed before they are written, so the leading spaces and the newline vanish
  // from the block.
  const PackResult result = pack("  Never force-push.\n", candidates, {.project_id = "p1", .engine_client = &client});
  EXPECT_EQ(result, (PackResult{"# Project memory: p1\n\n## Locked rules\nNever force-push.\n",
                                default_token_estimator("# Project memory: p1\n\n## Locked rules\nNever force-push.\n"),
                                {{"L2", {}}, {"L3", {}}, {"L4", {}}},
                                {"private context policy unavailable; emitted locked rules only"},
                                "private-context-unavailable",
                                ""}));
  // The delta has no locked rules to fall back on, so a failed plan leaves it empty.
  EXPECT_EQ(render_query_facts(candidates, {.engine_client = &client}), "");
  EXPECT_EQ(client.calls().size(), 2U);
  EXPECT_EQ(engine::memory::bridges::decisions_snapshot()["operations"]["context.plan.v2"]["fallbacks"],
            Json::parse(R"({"PrivateEngineContractError":1,"PrivateEngineUnavailable":1})"));
}

TEST(Pack, FillLayerIsGreedyAndTakesTheFirstItem) {
  // Rendered, the items are 10, 18 and 3 code points long, which gives their costs of 2, 4 and 1;
  // the last is 0 after division and is raised to 1.
  const std::vector<store::Proposed> items = candidates_of(Json::parse(
      R"([{"kind":"fact","id":1,"text":"aaaaaaaa"},{"kind":"fact","id":2,"text":"bbbbbbbbbbbbbbbb"},
          {"kind":"fact","id":3,"text":"c"}])"));
  const auto render = [](const store::Proposed& p) { return "- " + p.routable.text; };
  struct Case {
    std::int64_t budget;
    std::vector<std::int64_t> ids;
    std::int64_t used;
  };
  // Costs: "- aaaaaaaa" 2, "- bbbb…" 4, "- c" 1.
  for (const Case& c : std::vector<Case>{{0, {1}, 2}, {5, {1}, 2}, {6, {1, 2}, 6}, {7, {1, 2, 3}, 7}}) {
    // Filling stops at the first item that does not fit. With budget 5 the second item would bring
    // the total to 6, and the third is not taken although 2 + 1 would fit. The first item goes in
    // whatever the budget, so budget 0 still yields id 1 with 2 tokens used.
    const FilledLayer layer = _fill_layer(items, c.budget, {}, render);
    EXPECT_EQ(layer.ids, c.ids) << c.budget;
    EXPECT_EQ(layer.tokens_used, c.used) << c.budget;
    EXPECT_EQ(layer.lines.front(), "- aaaaaaaa");
  }
}

}  // namespace
