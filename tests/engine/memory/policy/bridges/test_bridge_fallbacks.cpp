// Every bridge against every way a decision can fail: the process profile
// `basal` and an unprovisioned key send nothing; each guarded error kind
// gives the fixed result and is counted under its kind; an unguarded kind
// reaches the caller; a signed answer through the real client is counted
// as decided.
#include <gtest/gtest.h>

#include <functional>

#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/policy/bridges/private_answer_surface.hpp"
#include "engine/memory/recall/card_loci/private_card_loci_policy.hpp"
#include "engine/memory/policy/bridges/private_consolidation_policy.hpp"
#include "engine/memory/policy/bridges/private_context_policy.hpp"
#include "engine/memory/policy/bridges/private_contradiction_policy.hpp"
#include "engine/memory/policy/bridges/private_entity_policy.hpp"
#include "engine/memory/policy/bridges/private_model_router.hpp"
#include "engine/memory/policy/bridges/private_plan_compiler.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"
#include "engine/memory/policy/bridges/private_resurrection_policy.hpp"
#include "engine/memory/policy/bridges/private_recall_policy.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/policy/bridges/private_state_policy.hpp"
#include "engine/memory/policy/bridges/private_verification_policy.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "settings/product.hpp"

namespace {

using namespace engine::memory::bridges;
using engine::memory::card_loci::CardLociRequest;
using engine::memory::card_loci::plan_card_loci;
using namespace bridge_fixtures;
using testsupport::DecisionFailure;
using testsupport::ScriptedDecisionClient;

// Runs a table of bridge calls through failing and succeeding decisions. An entry pairs an
// operation name and its guarded error kinds with a lambda that calls one bridge and compares the
// outcome with that bridge's fallback, so the tests loop over entries without knowing the bridges'
// types. SetUp builds the rows and candidates which the lambdas reach through `this`, and clears
// the shared decision counters, which the tests read back through decisions_snapshot. The signing
// transport keeps the requests it receives, so a test can also prove that none were sent.
struct BridgeCase {
  // Serves both as the key of the entry in the counters and as the operation name expected in the
  // request.
  std::string operation;
  // Decides what the guarded-kinds test expects: whether a failure is absorbed or thrown, and
  // which kinds appear in the counts. Change it together with the guard in the bridge.
  GuardedKinds kinds;
  /// A valid result that selects something.
  std::string valid_result;
  /// Runs the bridge; true when it returned its fallback result.
  std::function<bool(const DecisionArgs&)> falls_back;
};

// GoogleTest builds a new fixture for each test, so the rows, the in-memory database and the
// transport's request list start fresh, while the decision counters do not and need the reset in
// SetUp.
class BridgeFallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters outlive a fixture. Without this reset the exact counts of 1 below would include
    // calls from an earlier test in the same process.
    reset_decision_counters();
    engine::memory::store::apply_v6_schema(conn);
    // The row needs the schema applied just above. Its embedding equals the query vector of the
    // resurrection case, and its id is needed by the abstraction below and by cases().
    retired = insert_fact(conn, "p", "old fact", {1.0, 0.0}, "superseded");
    routables = {routable("fact", 1), routable("fact", 2)};
    candidates = {proposed("fact", 1), proposed("assertion", 2)};
    // Abstraction 9 cites the retired row as a JSON array, for example "[1]" when the row id is 1.
    // The same pair, 9 and that id, forms s1 in cases(), so the two must change together.
    supported = {abstraction(9, "[" + std::to_string(retired) + "]")};
  }

  // Call this after SetUp, because the ids put into the valid results depend on the `retired` row.
  // The lambdas hold `this`, so the table must not outlive the fixture.
  std::vector<BridgeCase> cases() {
    // The ids are computed with the helper and prefixes of the bridges, so that the valid results
    // name candidates the caller really offered. The three here stand for ("fact", 1), the first
    // entry of both `routables` and `candidates`.
    const std::string r1 = _opaque_id(RETRIEVAL_ID_PREFIX, "fact", 1);
    const std::string v1 = _opaque_id(VERIFICATION_ID_PREFIX, "fact", 1);
    const std::string c1 = _opaque_id(CONTEXT_ID_PREFIX, "fact", 1);
    const std::string s1 = _opaque_id(RESURRECTION_ID_PREFIX, 9, retired);
    return {
        {"retrieval.rank.v2", GuardedKinds::four_kinds,
         R"({"ordered_candidate_ids":[")" + r1 + R"("],"selected_candidate_ids":[],"token_budget":128,
             "selected_tokens":0,"policy_version":"quillmere-retrieval/2"})",
         [this](const DecisionArgs& a) {
           // An empty ranking is the sign of a fallback here, which is why the valid result must
           // order at least one id: with r1 in it, a decided call returns one item.
           return rank_routables(routables, std::vector<double>{}, "", {.decision = a}).empty();
         }},
        {"verification.decide.v1", GuardedKinds::four_kinds,
         R"({"selected_candidate_ids":[")" + v1 + R"("],"conflict_candidate_ids":[],"fail_open":false,
             "policy_version":"quillmere-verification/1"})",
         [this](const DecisionArgs& a) {
           // The policy version is compared instead of the selection, since a selection alone
           // would not show whether the service or the fallback produced it.
           return verify("q", "", candidates, {.decision = a}).policy_version == "private-verification-unavailable";
         }},
        {"context.plan.v2", GuardedKinds::four_kinds,
         R"({"selected_candidate_ids":[")" + c1 + R"("],"refused_required_ids":[],"complete":true,
             "policy_version":"quillmere-context/1"})",
         [this](const DecisionArgs& a) {
           return plan_context_candidates(candidates, 10, {.decision = a}).second.policy_version ==
                  "private-context-unavailable";
         }},
        {"gate.inferability.v1", GuardedKinds::four_kinds_and_runtime,
         R"({"eligible_candidate_ids":["gate_000001"],"policy_version":"quillmere-gate/1"})",
         [](const DecisionArgs& a) {
           // One feature object gives one candidate, so gate_000001 in the valid result is the
           // only id that can match.
           const std::vector<Json> features{json("{}")};
           return select_inferability_indices(features, true, false, a).empty();
         }},
        {"gate.route.v1", GuardedKinds::four_kinds_and_runtime,
         R"({"action":"novel","reason_code":"sketch_novel","max_similarity":0.5,"policy_version":"quillmere-gate/1"})",
         [](const DecisionArgs& a) { return route_gate("preflight", json("{}"), a).policy_version == "unavailable"; }},
        {"resurrection.select.v1", GuardedKinds::four_kinds,
         R"({"selected_candidate_ids":[")" + s1 + R"("],"policy_version":"quillmere-resurrection/1"})",
         [this](const DecisionArgs& a) {
           // Its caller names the product with the process profile.
           const std::string product = a.product.value_or(settings::selected_product());
           const std::vector<double> query{1.0, 0.0};
           // This bridge takes the product and the client as separate arguments, not as a
           // DecisionArgs, so both are unpacked from `a`.
           return select_counterexamples(conn, "p", supported, query, product, a.engine_client).empty();
         }},
        // The answer-side bridges.
        {"model.route.v1", GuardedKinds::four_kinds,
         R"({"selected_tier":"rung2","escalated":true,"reason_code":"threshold_missed","policy_version":"quillmere-rung2/1"})",
         [](const DecisionArgs& a) {
           RouteModelOptions o{"knowledge-update", "strong", true, 0.5, a.product, a.engine_client};
           // The whole route is compared, not just the model. The fallback keeps "weak", the model
           // passed in, while the valid result selects rung2 and so leads away from it.
           return route_model("weak", o) ==
                  CategoryRoute{"weak", false, "knowledge-update", "private routing service unavailable; retained rung 1",
                                std::string(ROUTER_VERSION), ""};
         }},
        {"answer.surface.v1", GuardedKinds::four_kinds,
         R"({"disposition":"certified","answer_allowed":true,"output_zone":"A","include_confidence":false,
             "reason_code":"zone_a_ledger_certificate","policy_version":"quillmere-answer-surface/1"})",
         [](const DecisionArgs& a) {
           AnswerResult r;
           r.answer = "7";
           r.support_ids = std::vector<std::int64_t>{4};
           return route_surface_envelope(r, true, std::nullopt, a) ==
                  RouteSurfaceEnvelope{"ABSTAIN", "certified_state_memory", "I don't know", true, "C",
                                       {"private answer surface unavailable"}, {4}};
         }},
        {"answer.certify.v1", GuardedKinds::four_kinds_and_runtime,
         R"({"tier":"CERTIFIED","zone":"A","disposition":"certified","answer_allowed":true,"include_confidence":false,
             "reason_codes":["scope_complete"],"policy_version":"quillmere-answer-certificate/1"})",
         [this](const DecisionArgs& a) {
           // The collector is replaced by a function returning fixed evidence, so the case needs
           // no ledger rows and the failure under test can come only from the decision.
           CertifyOptions o{a, [](core::Connection&, const std::optional<std::string>&,
                                  const engine::memory::answer_evidence::CertificateEvidenceRequest&) {
                              engine::memory::answer_evidence::LocalCertificateEvidence e;
                              e.features = json(R"({"surface":"certified_state_memory"})");
                              // This value must reappear in the expected envelope: coverage is
                              // measured locally and survives a failed decision.
                              e.coverage = 0.25;
                              return e;
                            }};
           engine::memory::answer_evidence::CertificateEvidenceRequest request;
           request.cited_ids = {4};
           // Local facts stay in the fallback envelope, here coverage 0.25 and cited id 4. The
           // surface does not follow the collected features: they say certified_state_memory, yet
           // the envelope says conversational_evidence_memory.
           return certify_answer(conn, std::string("7"), request, o) ==
                  CertificateEnvelope{"C", "ABSTAIN", "conversational_evidence_memory", "I don't know", true, false,
                                      false, 0.25, {"private answer certificate unavailable"}, {4}, {},
                                      "unavailable", ""};
         }},
        {"entity.resolve.v1", GuardedKinds::four_kinds_and_runtime,
         R"({"selected_candidate_ids":["entity_000001"],"fuzzy":false,"reason_code":"lexical_match",
             "policy_version":"quillmere-entity-resolution/1"})",
         [](const DecisionArgs& a) {
           // A single candidate, which the valid result names as entity_000001.
           const std::vector<engine::memory::answer_evidence::LocalEntityCandidate> one{{"x"}};
           return resolve_entity_candidates("entity_set", one, {false, false, a}) ==
                  EntityResolution{{}, false, "decision_service_unavailable", "unavailable", ""};
         }},
        {"plan.select.v1", GuardedKinds::four_kinds_and_runtime,
         R"({"accepted":false,"operation":"UNKNOWN","include_planned":false,"distinct":false,"count_type":"not_applicable",
             "deficit_gate":false,"duration_diff":false,"force_money_unit":false,"reason_code":"unknown_operation",
             "policy_version":"quillmere-plan-select/1"})",
         [](const DecisionArgs& a) {
           CompilePlanOptions o;
           o.decision = a;
           o.parse = [](const std::string&, const engine::memory::llm::LLMFn&, const std::optional<std::string>&) {
             return std::pair{std::optional(engine::memory::answer_evidence::LocalPlanDraft{}), std::string()};
           };
           const auto ir = compile_plan_ir("q", {}, std::nullopt, o);
           // The valid result of this entry is itself a refusal, with the reason
           // unknown_operation. The stage name is therefore not enough to recognise a fallback,
           // and the detail must also differ from that reason.
           return ir.stages.back().name == "private-operation-policy" && ir.stages.back().detail != "unknown_operation";
         }},
        // The bridges off the main road.
        {"card_loci.plan.v1", GuardedKinds::any_error,
         R"({"allowed":true,"rerank_required":false,"category":"episodic","query_shape":"point",
             "retrieval_route":"focused_adaptive","query_type_hint_mismatch":false,"whole_history_coverage":false,
             "reason_code":"selected","policy_version":"quillmere-card-loci/1","rerank_candidate_ids":[],
             "candidate_locus_ids":[],"covered_slot_ids":[],"missing_slot_ids":[],"candidate_pool_n":1,
             "packed_context_chars":5,"context_budget_chars":4096,"selected":[]})",
         [](const DecisionArgs& a) {
           CardLociRequest r;
           r.question = "q";
           r.packer_budget_tokens = r.packer_max_sessions = r.packer_min_chunks = r.packer_max_chunks = 1;
           r.rerank_candidate_k = r.rerank_location_k = r.top_k = 1;
           r.max_context_chars = 4096;
           r.decision = a;
           // The valid result also has an empty `selected` list, so only the reason code can tell
           // a decided plan from a fallback.
           return plan_card_loci({}, r).reason_code == "decision_service_unavailable";
         }},
        {"consolidation.plan.v1", GuardedKinds::any_error,
         R"({"allowed":true,"require_gpu_idle":false,"max_llm_calls":3,"max_wall_seconds":60,
             "clusters":[{"member_ids":["consolidate_000001"],"silhouette":0.5}],"skipped":[],
             "reason_code":"trigger_allowed","policy_version":"quillmere-consolidation/1"})",
         [this](const DecisionArgs& a) {
           // Points into the fixture's own vector. The item must stay in place during the call,
           // because the bridge works with pointers to the caller's objects.
           const std::vector<const engine::memory::store::Routable*> one{&routables[0]};
           // The fallback equals a default-constructed policy. The valid result differs from it by
           // allowing the run and returning one cluster.
           return plan_consolidation(one, "manual", common::UtcTime{}, a) == ConsolidationPolicy{};
         }},
        {"contradiction.select.v1", GuardedKinds::four_kinds,
         R"({"selected_pair_ids":["pair_00000000_00000001"],"detected_pair_ids":["pair_00000000_00000001"],
             "reason_code":"selected","policy_version":"quillmere-contradiction/1"})",
         [](const DecisionArgs& a) {
           // One chunk with a denial followed by the matching assertion yields the pair that the
           // valid result names. The pair id counts from zero, unlike ids such as entity_000001.
           const std::vector<engine::memory::store::SessionChunk> chunks{
               {1, "s", "I never went to Rome. I went to Rome.", 0.0}};
           AugmentOptions o;
           o.decision = a;
           const auto [text, report] = augment_pack("Rome?", chunks, "PACK", o);
           // A failed decision must leave the pack exactly as it was passed in, so the text is
           // compared along with the reason.
           return text == "PACK" && report.reason == "private contradiction policy unavailable";
         }},
        {"recall.budget.v1", GuardedKinds::four_kinds,
         R"({"budget_tokens":9000,"regime":"mid_n","retrieval_can_suffice":true,"reason_code":"measured_mid_n_lift",
             "policy_version":"quillmere-recall-budget/1"})",
         [](const DecisionArgs& a) {
           // Its caller names the product with the process profile.
           const std::string product = a.product.value_or(settings::selected_product());
           // Only the reason code is compared, so this entry does not pin down which budget the
           // fallback returns.
           return effective_recall_budget("summarization", 4000, 8000, product, a.engine_client).second["reason_code"] ==
                  "private-recall-policy-unavailable";
         }},
        {"state.route.v1", GuardedKinds::any_error,
         R"({"selected_key_id":"state_key_000001","routed":true,"mode":"current","category":"current",
             "reason_code":"selected_current","policy_version":"quillmere-state-route/1"})",
         [](const DecisionArgs& a) {
           const std::vector<StateKeyMatch> matches{{true, true}};
           return plan_state_route(matches, {}, true, a) ==
                  StateRoutePolicy{false, std::nullopt, std::nullopt, std::nullopt, "decision_service_unavailable",
                                   "unavailable", ""};
         }},
        {"state.promote.v1", GuardedKinds::any_error,
         R"({"promotions":[{"id":"state_candidate_000001","selected_key_id":"state_key_000001"}],"rejections":[],
             "allowed":true,"reason_code":"promotion_plan_ready","policy_version":"quillmere-state-promotion/1"})",
         [](const DecisionArgs& a) {
           // The outer list has one entry per candidate and the inner one holds zero-based key
           // indices. Index 0 is state_key_000001 in the valid result, and the key count of 1
           // passed below leaves no other.
           const std::vector<std::vector<std::int64_t>> attested{{0}};
           const std::vector<std::vector<std::int64_t>> shadowing{{}};
           return plan_state_promotions(attested, shadowing, 1, true, a) ==
                  StatePromotionPolicy{false, {}, {}, "decision_service_unavailable", "unavailable", ""};
         }},
    };
  }

  // Turns both sides of a comparison into one canonical text, so that the order in which keys were
  // added cannot decide the result.
  static std::string canonical(const Json& value) { return common::dumps(value, common::json_style::canonical); }

  // Returned by value, so the result stays usable after the snapshot it is taken from is gone.
  Json fallbacks_of(const std::string& operation) {
    return decisions_snapshot()["operations"][operation]["fallbacks"];
  }

  // Its environment carries QUILLMERE_PRODUCT, the process profile used when a call names no
  // product.
  testsupport::UserHome home;
  core::Connection conn{":memory:"};
  std::int64_t retired = 0;
  std::vector<engine::memory::store::Routable> routables;
  std::vector<engine::memory::store::Proposed> candidates;
  std::vector<engine::memory::store::Proposed> supported;
  // Shared, because the default client installed by a test uses the same transport whose
  // requests() the test reads afterwards.
  std::shared_ptr<testsupport::SigningDecisionTransport> transport =
      std::make_shared<testsupport::SigningDecisionTransport>();
};

TEST_F(BridgeFallbacks, BasalProfileSendsNothing) {
  home.env.set("QUILLMERE_PRODUCT", "basal");
  // The key is provisioned and matches the transport, so the refusal below can come only from the
  // product.
  testsupport::ScopedDefaultClient defaults{transport->public_key_b64(), transport};
  for (const auto& c : cases()) {
    // Empty arguments name neither a product nor a client, so the bridge falls back on the process
    // profile and the default client.
    EXPECT_TRUE(c.falls_back({})) << c.operation;
    // The counters are not reset between entries. A count of exactly 1 holds because each
    // operation occurs once in the table.
    EXPECT_EQ(fallbacks_of(c.operation), json(R"({"ValueError":1})")) << c.operation;
    EXPECT_EQ(decisions_snapshot()["operations"][c.operation]["last_fallback"], "ValueError: unsupported product");
  }
  // Checked after the loop, so a request from any entry would show here.
  EXPECT_TRUE(transport->requests().empty());
  // The transport state describes how the client is set up, not whether it sent something: it
  // stays remote although the product was refused each time.
  EXPECT_EQ(decisions_snapshot()["transport"], "remote");
}

TEST_F(BridgeFallbacks, UnprovisionedKeySendsNothing) {
  // A product the client accepts, so that the product check passes and the missing response key is
  // what stops the call.
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::ScopedDefaultClient defaults{"", transport};
  for (const auto& c : cases()) {
    EXPECT_TRUE(c.falls_back({})) << c.operation;
    // The error kind separates this case from the unsupported product, which is counted as
    // ValueError.
    EXPECT_EQ(fallbacks_of(c.operation), json(R"({"PrivateEngineUnavailable":1})")) << c.operation;
    EXPECT_EQ(decisions_snapshot()["operations"][c.operation]["last_fallback"],
              "PrivateEngineUnavailable: private-engine response key is not provisioned");
  }
  EXPECT_TRUE(transport->requests().empty());
  EXPECT_EQ(decisions_snapshot()["transport"], "none");
}

TEST_F(BridgeFallbacks, GuardedKindsFallBackAndOthersReachTheCaller) {
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  // These kinds are absorbed under every guard setting, so for them `guarded` is true whatever
  // c.kinds holds.
  const std::vector<DecisionFailure> four{DecisionFailure::unavailable, DecisionFailure::contract,
                                          DecisionFailure::key_error, DecisionFailure::type_error,
                                          DecisionFailure::value_error};
  for (const auto& c : cases()) {
    for (const DecisionFailure failure :
         {DecisionFailure::unavailable, DecisionFailure::contract, DecisionFailure::key_error,
          DecisionFailure::type_error, DecisionFailure::value_error, DecisionFailure::runtime_error,
          DecisionFailure::logic_error}) {
      // A new client for each failure keeps the scripted error and the list of calls from carrying
      // over to the next round.
      ScriptedDecisionClient client;
      client.fail(failure);
      // For example, runtime_error is thrown on under four_kinds but absorbed under
      // four_kinds_and_runtime, while logic_error is absorbed only under any_error.
      const bool guarded = c.kinds == GuardedKinds::any_error ||
                           std::find(four.begin(), four.end(), failure) != four.end() ||
                           (failure == DecisionFailure::runtime_error &&
                            c.kinds == GuardedKinds::four_kinds_and_runtime);
      const std::string label = c.operation + " / " + testsupport::failure_kind_name(failure);
      if (guarded) {
        // The scripted client is passed explicitly and takes the place of the default one, and the
        // product still comes from the process profile.
        EXPECT_TRUE(c.falls_back({std::nullopt, &client})) << label;
      } else {
        EXPECT_ANY_THROW(c.falls_back({std::nullopt, &client})) << label;
      }
      // Exactly one call shows that the bridge did ask for a decision and did not retry after the
      // failure, whether it then fell back or threw.
      EXPECT_EQ(client.calls().size(), 1U) << label;
    }
    // The counts have built up over the inner loop, one for each absorbed failure. An unguarded
    // kind is left out, so the comparison also proves that an error passed on to the caller is not
    // counted as a fallback.
    Json expected = json(R"({"PrivateEngineUnavailable":1,"PrivateEngineContractError":1,"KeyError":1,
                             "TypeError":1,"ValueError":1})");
    // An entry under four_kinds ends with five kinds, one under four_kinds_and_runtime with six,
    // and one under any_error with seven.
    if (c.kinds != GuardedKinds::four_kinds) expected["RuntimeError"] = 1;
    if (c.kinds == GuardedKinds::any_error)
      expected[testsupport::failure_kind_name(DecisionFailure::logic_error)] = 1;
    EXPECT_EQ(canonical(fallbacks_of(c.operation)), canonical(expected)) << c.operation;
    EXPECT_EQ(decisions_snapshot()["operations"][c.operation]["decided"], 0);
  }
}

TEST_F(BridgeFallbacks, SignedAnswersThroughTheDefaultClientAreDecided) {
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::ScopedDefaultClient defaults{transport->public_key_b64(), transport};
  // Kept in one vector, because the requests are later matched to the entries by position.
  const auto all = cases();
  for (const auto& c : all) {
    // Scripted anew before each call, as each operation expects a result of its own shape.
    transport->answer(json(c.valid_result));
    // A false result means that the signature was accepted with the transport's public key and
    // that the bridge could use the result. This is also what shows that the lambdas can tell the
    // two outcomes apart.
    EXPECT_FALSE(c.falls_back({})) << c.operation;
    EXPECT_EQ(decisions_snapshot()["operations"][c.operation]["decided"], 1) << c.operation;
  }
  // A fatal assertion, since the loop below indexes requests() up to this size. It also shows that
  // the card loci entry needs one request here: its answer says that no rerank is required.
  ASSERT_EQ(transport->requests().size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(transport->requests()[i]["operation"], all[i].operation);
    EXPECT_EQ(transport->requests()[i]["product"], "scrivan");
  }
  // A refused answer status is a fallback too.
  transport->status(503);
  EXPECT_TRUE(all.front().falls_back({}));
}

}  // namespace
