// Entity resolution: opaque ids in input order, clamped features, values
// mapped back in the decision's order, and a decision naming an id the call
// did not issue voided like any failed decision.
#include <gtest/gtest.h>

#include <limits>

#include "common/json_text.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_entity_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using engine::memory::answer_evidence::LocalEntityCandidate;
using bridge_fixtures::json;
using testsupport::ScriptedDecisionClient;

// Runs entity candidates through resolve_entity_candidates against a scripted client and checks
// what is sent and what comes back. Candidates go out as numbered ids with features and without
// their text; the ids in the answer are then turned back into the values at those positions. An
// answer has to be queued before the call that uses it. Failures come back as one fixed result and
// are counted in process-wide counters, which the fixture clears before each test.
std::string canonical(const Json& value) { return common::dumps(value, common::json_style::canonical); }

Json resolve_result(const std::vector<std::string>& ids, bool fuzzy = false) {
  Json r = Json::object();
  r["selected_candidate_ids"] = bridge_fixtures::id_list(ids);
  r["fuzzy"] = fuzzy;
  r["reason_code"] = "lexical_match";
  r["policy_version"] = "quillmere-entity-resolution/2";
  return r;
}

// What a caller gets for a failed decision: no values, fuzzy false and an empty watermark. The
// comparisons cover the whole struct, so a field left over from a voided answer would show.
const EntityResolution kUnavailable{{}, false, "decision_service_unavailable", "unavailable", ""};

class EntityPolicy : public ::testing::Test {
 protected:
  // The counters outlive a single test, so without the reset the exact counts checked further down
  // would depend on what ran before.
  void SetUp() override {
    reset_decision_counters();
    // Bob is in the list twice on purpose, at positions 2 and 6. Equal values are not merged, and
    // each keeps its own id.
    for (const char* v : {"Alice Smith", "Bob", "Carol's bakery", "Dan", "Eve", "Bob", "Grace"})
      candidates.push_back(LocalEntityCandidate{v});
  }
  EntityResolveOptions with(DecisionClient* c) {
    EntityResolveOptions o;
    o.decision.engine_client = c;
    return o;
  }
  testsupport::UserHome home;
  std::vector<LocalEntityCandidate> candidates;
  ScriptedDecisionClient client;
};

// The ids count from 1, so entity_000003 is the third candidate, Carol's bakery. The result
// follows the order of the answer and not that of the input, and an id given twice yields its
// value twice.
TEST_F(EntityPolicy, SelectsByOpaqueIdsInTheDecisionsOrder) {
  struct Case {
    std::vector<std::string> selected;
    std::vector<std::string> values;
  };
  for (const auto& c : std::vector<Case>{
           {{"entity_000003", "entity_000001"}, {"Carol's bakery", "Alice Smith"}},
           {{"entity_000002", "entity_000006"}, {"Bob", "Bob"}},
           {{"entity_000007", "entity_000007"}, {"Grace", "Grace"}},
           {{}, {}},
       }) {
    client.answer(resolve_result(c.selected, true), "wm1_entity");
    EXPECT_EQ(resolve_entity_candidates("entity_set", candidates, with(&client)),
              (EntityResolution{c.values, true, "lexical_match", "quillmere-entity-resolution/2", "wm1_entity"}));
  }
  const Json sent = client.input(0);
  EXPECT_EQ(sent["mode"], "entity_set");
  ASSERT_EQ(sent["candidates"].size(), 7U);
  // Seven records for seven candidates shows that the second Bob was sent as well.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(sent["candidates"][i]["id"], _entity_candidate_id(i + 1));
  EXPECT_EQ(_entity_candidate_id(1), "entity_000001");
  // Six digits is a minimum width: 1234567 is written in full and not cut.
  EXPECT_EQ(_entity_candidate_id(1234567), "entity_1234567");
  // The values themselves must not appear in the request. Only the ids link an answer to a
  // candidate, and that link stays on this side.
  for (const auto& v : {"Alice", "Bob", "Carol", "Grace"})
    EXPECT_EQ(client.calls()[0].input.find(v), std::string::npos) << v;

  // No candidates: still asked, with an empty list.
  client.answer(resolve_result({}));
  // The reason code of the scripted answer proves that the client was asked; a fallback would
  // carry decision_service_unavailable.
  EXPECT_EQ(resolve_entity_candidates("coverage_bridge", {}, with(&client)).reason_code, "lexical_match");
  EXPECT_EQ(client.calls().back().input,
            R"({"candidates":[],"external_authority_certified":false,"mode":"coverage_bridge","qualifier_present":false})");
}

// Overlaps are held to 0 to 1 and the similarity to -1 to 1: 1.7 becomes 1.0, -0.2 becomes 0.0 and
// -3.0 becomes -1.0. Flags go through as they are.
TEST_F(EntityPolicy, FeaturesAreClampedAndFlagsPassed) {
  LocalEntityCandidate c{"x", true, false, 1.7, -0.2, -3.0, true, false, true, false, true};
  LocalEntityCandidate d{"y"};
  // NaN comes out as the upper bound, 1.0, because the upper limit is applied first. It never
  // reaches the JSON as NaN.
  d.token_overlap = std::numeric_limits<double>::quiet_NaN();
  d.semantic_similarity = 0.25;
  const std::vector<LocalEntityCandidate> two{c, d};
  client.answer(resolve_result({}));
  EntityResolveOptions o = with(&client);
  o.qualifier_present = true;
  o.external_authority_certified = true;
  resolve_entity_candidates("typed_refine", two, o);
  EXPECT_EQ(common::dumps(client.input(0)["candidates"]),
            R"([{"attribute_match":true,"containment":false,"entity_qualifier_match":true,"exact":true,"external_member":false,"id":"entity_000001","pronoun":true,"quote_qualifier_match":false,"semantic_similarity":-1.0,"stem_overlap":0.0,"token_overlap":1.0},)"
            R"({"attribute_match":false,"containment":false,"entity_qualifier_match":false,"exact":false,"external_member":false,"id":"entity_000002","pronoun":false,"quote_qualifier_match":false,"semantic_similarity":0.25,"stem_overlap":0.0,"token_overlap":1.0}])");
  EXPECT_EQ(client.input(0)["qualifier_present"], true);
  EXPECT_EQ(client.input(0)["external_authority_certified"], true);
  // The default semantic similarity stays -1.0.
  client.answer(resolve_result({}));
  resolve_entity_candidates("typed_refine", candidates, with(&client));
  // -1.0 is the bottom of the range, so a similarity that was not set differs from a measured 0.0.
  EXPECT_EQ(client.input(1)["candidates"][0]["semantic_similarity"], -1.0);
}

// The fixture holds seven candidates, so entity_000008 is the first id not issued. In the second
// case the valid id is not kept either: one unknown id voids the whole answer.
TEST_F(EntityPolicy, UnknownIdsVoidTheDecision) {
  // One past the end, and a valid id beside an unknown one.
  for (const auto& ids : std::vector<std::vector<std::string>>{{"entity_000008"}, {"entity_000001", "entity_000099"}}) {
    client.answer(resolve_result(ids));
    EXPECT_EQ(resolve_entity_candidates("entity_set", candidates, with(&client)), kUnavailable);
  }
  // The client did deliver an answer both times, yet decided stays 0 and each void counts as a
  // ValueError fallback.
  EXPECT_EQ(canonical(decisions_snapshot()["operations"]["entity.resolve.v1"]),
            R"({"decided":0,"fallbacks":{"ValueError":2},"last_fallback":"ValueError: private entity decision references an unknown candidate"})");
}

// No client is handed in here, so the default one is built for the product named in the
// environment. That name is read on each call, which is why changing it between the two calls has
// an effect.
TEST_F(EntityPolicy, DefaultClientProducts) {
  auto transport = std::make_shared<testsupport::SigningDecisionTransport>();
  testsupport::ScopedDefaultClient defaults{transport->public_key_b64(), transport};
  home.env.set("QUILLMERE_PRODUCT", "basal");
  EXPECT_EQ(resolve_entity_candidates("entity_set", candidates), kUnavailable);
  home.env.set("QUILLMERE_PRODUCT", "lattis");
  transport->answer(resolve_result({"entity_000004"}));
  EXPECT_EQ(resolve_entity_candidates("entity_set", candidates).selected_values, std::vector<std::string>{"Dan"});
  // Two calls but one request: the first product was turned down before anything reached the
  // transport.
  ASSERT_EQ(transport->requests().size(), 1U);
  EXPECT_EQ(transport->requests()[0]["product"], "lattis");
}

}  // namespace
