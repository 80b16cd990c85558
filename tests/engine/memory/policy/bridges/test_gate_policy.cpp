// Write gate: the inferability records and positions, the 25-field routing
// record, refused feature names, and the decision as read.
#include <gtest/gtest.h>

#include "support/scripted_decision_client.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::ScriptedDecisionClient;

// Covers the two questions the write gate asks: which candidates are eligible, answered as ids and
// returned as positions, and how to route one write, answered as an action. In both cases loose
// JSON features are first turned into a fixed record and only then sent, so bad input throws to
// the caller before the client is touched. A failed or voided answer, in contrast, comes back as a
// fallback value. The clients named idle have no answer queued and must record no call.
Json eligible(const std::vector<std::string>& ids) {
  Json result = json(R"({"policy_version":"quillmere-gate/1"})");
  result["eligible_candidate_ids"] = id_list(ids);
  return result;
}

// Absent features get importance 1, similarity -1.0 and exact_record false. Importance is kept
// within 1 to 10, so 0 becomes 1, 15 becomes 10, and 3.9 is cut to 3. For exact_record, 0 and the
// empty string count as false and "yes" as true. NaN turns into the upper bound 1.0, and the
// unknown key "text" is left out of what is sent.
TEST(GateInferability, CandidateRecords) {
  const std::vector<Json> features{
      json("{}"),
      json(R"({"importance": 0, "exact_record": 0, "max_similarity": 1.7})"),
      json(R"({"importance": 15, "exact_record": "", "max_similarity": -4})"),
      json(R"({"importance": 3.9, "exact_record": "yes", "max_similarity": NaN, "text": "ignored"})"),
      json(R"({"importance": "7", "exact_record": true, "max_similarity": "0.25"})")};
  ScriptedDecisionClient client;
  client.answer(eligible({}));
  // The two flags go out as enabled and singleton_tautology. False for the first does not stop the
  // request; it is passed on for the service to judge.
  select_inferability_indices(features, false, true, {std::nullopt, &client});
  EXPECT_EQ(client.calls()[0].operation, "gate.inferability.v1");
  EXPECT_EQ(client.calls()[0].input,
            R"({"candidates":[)"
            R"({"exact_record":false,"id":"gate_000001","importance":1,"max_similarity":-1.0},)"
            R"({"exact_record":false,"id":"gate_000002","importance":1,"max_similarity":1.0},)"
            R"({"exact_record":false,"id":"gate_000003","importance":10,"max_similarity":-1.0},)"
            R"({"exact_record":true,"id":"gate_000004","importance":3,"max_similarity":1.0},)"
            R"({"exact_record":true,"id":"gate_000005","importance":7,"max_similarity":0.25}],)"
            R"("enabled":false,"singleton_tautology":true})");
}

// Ids count from 1 and positions from 0, so gate_000003 is position 2. Order and repeats in the
// answer are kept. With three candidates gate_000004 was never issued, and the valid id next to it
// is dropped too.
TEST(GateInferability, Positions) {
  const std::vector<Json> three(3, json("{}"));
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::size_t> positions;
  };
  for (const Case& c : std::vector<Case>{{{"gate_000003", "gate_000001"}, {2, 0}},
                                         {{"gate_000002", "gate_000002"}, {1, 1}},
                                         {{}, {}},
                                         {{"gate_000001", "gate_000004"}, {}},  // an unknown id voids the answer
                                         {{"gate_0000001"}, {}}}) {  // ids match as text, not as numbers
    ScriptedDecisionClient client;
    client.answer(eligible(c.ids));
    EXPECT_EQ(select_inferability_indices(three, true, false, {std::nullopt, &client}), c.positions);
  }
}

// An empty candidate list returns at once without asking. For any other size the whole list goes
// out in one request.
TEST(GateInferability, SendsAllCandidatesAndNothingForNone) {
  const std::vector<Json> many(150, json("{}"));
  ScriptedDecisionClient client;
  client.answer(eligible({"gate_000150"}));
  EXPECT_EQ(select_inferability_indices(many, true, false, {std::nullopt, &client}), std::vector<std::size_t>{149});
  EXPECT_EQ(client.input()["candidates"].size(), 150U);
  EXPECT_EQ(client.input()["candidates"][149]["id"], "gate_000150");
  // The six digits are a minimum, so larger numbers are not cut and ids stay unique.
  EXPECT_EQ(_gate_candidate_id(1234567), "gate_1234567");

  ScriptedDecisionClient idle;
  EXPECT_TRUE(select_inferability_indices({}, true, false, {std::nullopt, &idle}).empty());
  EXPECT_TRUE(idle.calls().empty());
}

// A null that is present is not treated like an absent key: it throws a TypeError where absence
// would give -1.0. Nothing is sent in either case.
TEST(GateInferability, UnconvertibleFeaturesRaiseBeforeSending) {
  ScriptedDecisionClient idle;
  const std::vector<Json> bad_importance{json(R"({"importance": "high"})")};
  const std::vector<Json> bad_similarity{json(R"({"max_similarity": null})")};
  EXPECT_THROW(select_inferability_indices(bad_importance, true, false, {std::nullopt, &idle}),
               engine::ValueError);
  EXPECT_THROW(select_inferability_indices(bad_similarity, true, false, {std::nullopt, &idle}),
               engine::TypeError);
  EXPECT_TRUE(idle.calls().empty());
}

// One feature is given and the other fields are filled in: flags false, the four similarities
// -1.0, and the judge fields "not_requested" and "unknown". The mode comes from the first argument
// and is one of the 25.
TEST(GateRoute, SendsAllTwentyFiveFields) {
  ScriptedDecisionClient client;
  client.answer(json(R"({"action":"duplicate_exact","reason_code":"exact_duplicate","max_similarity":1,
                         "policy_version":"quillmere-gate/1"})"));
  route_gate("preflight", json(R"({"exact_duplicate": true})"), {std::nullopt, &client});
  EXPECT_EQ(client.calls()[0].operation, "gate.route.v1");
  EXPECT_EQ(client.calls()[0].input,
            R"({"abstraction_match":false,"abstraction_similarity":-1.0,"candidate_is_revert":false,)"
            R"("candidate_unverified":false,"collision_similarity":-1.0,"cosine_auto_duplicate":false,)"
            R"("exact_duplicate":true,"exact_record":false,"fact_match":false,"fact_similarity":-1.0,)"
            R"("judge_status":"not_requested","judge_verdict":"unknown","matched_exact_record":false,)"
            R"("mode":"preflight","no_resurrect_superseded":false,"quarantine_unverified":false,)"
            R"("retain_all_turns":false,"retain_near_band":false,"revert_handling":false,"sketch_available":false,)"
            R"("sketch_similarity":-1.0,"soft_supersession_guard":false,"structured_existing":false,)"
            R"("structured_prior_superseded":false,"structured_same_object":false})");
  EXPECT_EQ(client.input().size(), 25U);
}

// Only the similarities are converted and bounded. Numeric text is read as a number, true counts
// as 1.0, and NaN ends at the upper bound.
TEST(GateRoute, SimilaritiesAreBoundedAndOtherValuesSentAsGiven) {
  struct Case {
    std::string given;
    Json sent;
  };
  for (const Case& c : std::vector<Case>{{"2.5", json("1.0")},
                                         {"-3", json("-1.0")},
                                         {"\"0.25\"", json("0.25")},
                                         {"NaN", json("1.0")},
                                         {"true", json("1.0")}}) {
    const Json record = _gate_route_record("finalize", json(R"({"fact_similarity": )" + c.given +
                                                            R"(, "judge_verdict": "merge", "fact_match": 1})"));
    EXPECT_EQ(record["fact_similarity"], c.sent) << c.given;
    EXPECT_EQ(record["judge_verdict"], "merge");
    // A caller that passes 1 for a flag therefore sends the number 1 and not true.
    EXPECT_EQ(record["fact_match"], 1);  // not converted
  }
  // Text that is not a number throws and does not fall back to the default -1.0.
  EXPECT_THROW(_gate_route_record("finalize", json(R"({"fact_similarity": "high"})")), engine::ValueError);
}

// Extra names are refused here, while the inferability records drop them. The message lists all
// unknown names in sorted order and leaves out known ones such as exact_record. "mode" is refused
// as well, since it may only come from the argument.
TEST(GateRoute, UnknownFeatureNamesAreRefusedBeforeSending) {
  ScriptedDecisionClient idle;
  struct Case {
    std::string features;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{R"({"zed": 1, "foo": 2, "exact_record": true})",
                                          "unknown gate features: ['foo', 'zed']"},
                                         {R"({"judge_text": "x"})", "unknown gate features: ['judge_text']"},
                                         {R"({"mode": "x"})", "unknown gate features: ['mode']"}}) {
    // Caught by hand because the message is checked too; ADD_FAILURE covers the case where nothing
    // is thrown.
    try {
      route_gate("finalize", json(c.features), {std::nullopt, &idle});
      ADD_FAILURE() << c.features;
    } catch (const engine::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(idle.calls().empty());
}

// The integer 0 in the answer is read as the double 0.0, and version and watermark are taken over
// as they are.
TEST(GateRoute, ReadsTheDecision) {
  ScriptedDecisionClient client;
  client.answer(json(R"({"action":"novel","reason_code":"sketch_novel","max_similarity":0,
                         "policy_version":"quillmere-gate/2024"})"),
                "wm1_gatewatermark00000000000000000");
  EXPECT_EQ(route_gate("preflight", json("{}"), {std::nullopt, &client}),
            (GatePolicyDecision{"novel", "sketch_novel", 0.0, "quillmere-gate/2024",
                                "wm1_gatewatermark00000000000000000"}));
  ScriptedDecisionClient failing;
  failing.fail(testsupport::DecisionFailure::runtime_error);
  // When the decision fails, the action is "quarantined", so an unavailable service never makes a
  // write look novel. The watermark is empty because there is no decision to refer to.
  EXPECT_EQ(route_gate("preflight", json("{}"), {std::nullopt, &failing}),
            (GatePolicyDecision{"quarantined", "decision_service_unavailable", 0.0, "unavailable", ""}));
}

}  // namespace
