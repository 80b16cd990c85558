// One signed decision per bridge operation from the fake decision service
// over real TLS, through each bridge's default client: the answer maps back
// onto the caller's objects, and the service saw only content-free inputs.
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "common/pytext.hpp"
#include "support/python_fake.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/policy/bridges/private_answer_surface.hpp"
#include "engine/memory/policy/bridges/private_context_policy.hpp"
#include "engine/memory/policy/bridges/private_entity_policy.hpp"
#include "engine/memory/policy/bridges/private_model_router.hpp"
#include "engine/memory/policy/bridges/private_plan_compiler.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"
#include "engine/memory/policy/bridges/private_resurrection_policy.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/policy/bridges/private_verification_policy.hpp"
#include "engine/memory/policy/bridges/private_state_policy.hpp"
#include "engine/memory/policy/bridges/private_recall_policy.hpp"
#include "engine/memory/policy/bridges/private_contradiction_policy.hpp"
#include "engine/memory/policy/bridges/private_consolidation_policy.hpp"
#include "engine/memory/recall/card_loci/private_card_loci_policy.hpp"
#include "engine/memory/base/decisions/https_transport.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

using namespace engine::memory::bridges;
using engine::memory::card_loci::CardLociRequest;
using engine::memory::card_loci::plan_card_loci;
using namespace bridge_fixtures;
using engine::memory::store::Proposed;
using engine::memory::store::Routable;

// Runs the bridges against a separate service process with newly generated keys and checks both
// directions of the exchange. SetUp makes the TLS and signing keys, starts the Python fake, asks
// it for its port and installs a default client built from that certificate and signing key. A
// test then scripts a signed answer, calls a bridge and checks how the opaque ids turn back into
// the caller's objects. Marker words planted in the inputs are afterwards looked up in the
// service's request log, and the counters are compared with the calls made. The script lives in
// the service, so answer_with must precede the request it serves.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns void because ASSERT_EQ needs that. The command goes through the shell, so callers put
// file paths in single quotes, and as its output is discarded, the command itself is the failure
// message.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// Members are destroyed in reverse order: first the default client is withdrawn, then the fake is
// released, and only then do the directory with its key files and the user home go.
class BridgesOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto p = [this](const char* name) { return (dir.path() / name).string(); };
    // The certificate is self-signed and names localhost as its subject alternative name, which
    // has to match the host in the client's URL below or the TLS host check would fail.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" + p("tls.key") + "' -out '" + p("tls.pem") + "'");
    // This key signs the answers and is separate from the TLS key: one vouches for the decision
    // itself, the other for the connection.
    run("openssl genpkey -algorithm ed25519 -out '" + p("sign.pem") + "'");
    // The fake takes a second signing key as an argument. Its public half is never given to the
    // client.
    run("openssl genpkey -algorithm ed25519 -out '" + p("other.pem") + "'");
    // The public half is written as DER because the client needs the raw key bytes, which are cut
    // from the end of this file below.
    run("openssl pkey -in '" + p("sign.pem") + "' -pubout -outform DER -out '" + p("sign.der") + "'");
    const std::string der = read_file(p("sign.der"));
    // The key files must exist by now, as the fake receives their paths in this order on start.
    fake = std::make_unique<testsupport::PythonFake>(
        "fake_decision_service.py", std::vector<std::string>{p("tls.pem"), p("tls.key"), p("sign.pem"), p("other.pem")});
    // The port is known only once the fake is running, so it is asked for here, before the
    // client's URL can be built.
    const int port = json(fake->call("GET", "/tls-port").body)["port"].get<int>();
    // An Ed25519 public key in DER is 44 bytes long: a 12-byte header and then the 32-byte key.
    // Taking the last 32 bytes drops the header, and the client gets them as base64. The
    // certificate goes to the transport, since no system store knows it.
    defaults = std::make_unique<testsupport::ScopedDefaultClient>(
        common::base64_encode(der.substr(der.size() - 32)),
        std::make_shared<engine::memory::decisions::HttpsDecisionTransport>(read_file(p("tls.pem"))),
        "https://localhost:" + std::to_string(port));
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    reset_decision_counters();
  }

  // Sets the result that the service signs for the next question. The text is parsed and written
  // out again, so the line breaks inside the raw literals do not matter, and a malformed literal
  // fails here instead of in the service.
  void answer_with(const std::string& result) {
    Json script = Json::object();
    script["mode"] = "sign";
    script["result"] = json(result);
    ASSERT_EQ(fake->call("POST", "/script", common::dumps(script)).status, 200);
  }
  // Returns the input of the latest request. At least one request must have been logged, because
  // back() on an empty list is not defined.
  Json last_input() {
    const Json log = json(fake->call("GET", "/log").body)["requests"];
    // The log stores each body as a string, so it has to be parsed a second time before its input
    // can be read.
    return json(log.back()["body"].get<std::string>())["input"];
  }

  testsupport::UserHome home;
  // Holds the key files and also the on-disk databases that some tests create.
  testsupport::TempDir dir;
  // Started anew for each test, so the request log belongs to that test alone and its size can be
  // compared with an exact number.
  std::unique_ptr<testsupport::PythonFake> fake;
  std::unique_ptr<testsupport::ScopedDefaultClient> defaults;
};

TEST_F(BridgesOverTls, EachOperationMapsTheSignedAnswer) {
  // Retrieval.
  const std::vector<Routable> items{routable("fact", 1, "secret text one"), routable("fact", 2, "secret text two")};
  // The service orders only the second of the two items, so a bridge that ignored the answer and
  // kept the input order would fail the checks below.
  answer_with(R"({"ordered_candidate_ids":[")" + _opaque_id(RETRIEVAL_ID_PREFIX, "fact", 2) +
              R"("],"selected_candidate_ids":[],"token_budget":128,"selected_tokens":0,
                  "policy_version":"quillmere-retrieval/2"})");
  const auto ranked = rank_routables(items, {}, "what does the secret say?");
  ASSERT_EQ(ranked.size(), 1U);
  // Compares addresses: the result must point to the caller's own item, not to a copy of it.
  EXPECT_EQ(ranked[0].first, &items[1]);
  // Both items were offered to the service even though the answer kept only one.
  EXPECT_EQ(last_input()["candidates"].size(), 2U);

  // Verification.
  const std::vector<Proposed> candidates{proposed("fact", 1, 0.5, "secret text one"),
                                         proposed("assertion", 2, 0.5, "secret text two")};
  // The second candidate is selected and the first is in conflict. With the roles set against the
  // input order, a mapping by position instead of by id would be noticed.
  answer_with(R"({"selected_candidate_ids":[")" + _opaque_id(VERIFICATION_ID_PREFIX, "assertion", 2) +
              R"("],"conflict_candidate_ids":[")" + _opaque_id(VERIFICATION_ID_PREFIX, "fact", 1) +
              R"("],"fail_open":false,"policy_version":"quillmere-verification/1"})");
  // The second text argument also contains the marker word, so the log search at the end covers it
  // along with the query and the candidates.
  const auto verified = verify("what does the secret say?", "never say secrets", candidates, {});
  EXPECT_EQ(verified.supported, std::vector<const Proposed*>{&candidates[1]});
  EXPECT_EQ(verified.conflicts, std::vector<const Proposed*>{&candidates[0]});
  // Only the prefix is compared, as the rest of the watermark is not predicted by the test.
  EXPECT_EQ(verified.watermark.substr(0, 4), "wm1_");

  // Context packing.
  answer_with(R"({"selected_candidate_ids":[")" + _opaque_id(CONTEXT_ID_PREFIX, "fact", 1) +
              R"("],"refused_required_ids":[],"complete":true,"policy_version":"quillmere-context/1"})");
  const auto [selected, plan] = plan_context_candidates(candidates, 12);
  // The id was built from the type and row id of candidates[0], so exactly that object has to come
  // back.
  EXPECT_EQ(selected, std::vector<const Proposed*>{&candidates[0]});
  EXPECT_EQ(plan.policy_version, "quillmere-context/1");
  EXPECT_EQ(plan.watermark.substr(0, 4), "wm1_");

  // Write gate: inferability and routing.
  answer_with(R"({"eligible_candidate_ids":["gate_000002"],"policy_version":"quillmere-gate/1"})");
  const std::vector<Json> features{json(R"({"importance": 3})"), json(R"({"importance": 9})")};
  // Gate ids count from one and the returned indices from zero, so gate_000002 becomes index 1.
  EXPECT_EQ(select_inferability_indices(features, true, false), std::vector<std::size_t>{1});
  answer_with(R"({"action":"merge","reason_code":"near_band","max_similarity":0.91,"policy_version":"quillmere-gate/1"})");
  const auto gate = route_gate("preflight", json(R"({"fact_match": true, "fact_similarity": 0.91})"));
  EXPECT_EQ(gate.action, "merge");
  // Exact comparison works here, because the number makes the trip through JSON as the same
  // literal, 0.91.
  EXPECT_EQ(gate.max_similarity, 0.91);

  // Resurrection.
  core::Connection conn{(dir.path() / "core.db").string()};
  engine::memory::store::apply_v6_schema(conn);
  const auto retired = insert_fact(conn, "p", "secret retired fact", {1.0, 0.0}, "superseded");
  // The link from abstraction 3 to the retired row is what the opaque id in the answer below
  // refers to, so both use the same two numbers.
  const std::vector<Proposed> supported{abstraction(3, "[" + std::to_string(retired) + "]")};
  answer_with(R"({"selected_candidate_ids":[")" + _opaque_id(RESURRECTION_ID_PREFIX, 3, retired) +
              R"("],"policy_version":"quillmere-resurrection/1"})");
  const std::vector<double> query{1.0, 0.0};
  // The product is named explicitly, as this function takes it as a plain argument. The client is
  // left to the default.
  const auto back = select_counterexamples(conn, "p", supported, query, "scrivan");
  ASSERT_EQ(back.size(), 1U);
  // The text can come only from the local database, since the service sent back just an opaque id.
  EXPECT_EQ(back[0].routable.text, "secret retired fact");

  // Nothing the service received names a text, a query or a row id.
  const Json log = json(fake->call("GET", "/log").body)["requests"];
  // Six calls, six requests. The exact size matters, because the search below would also pass on
  // an empty log.
  ASSERT_EQ(log.size(), 6U);
  for (const auto& request : log) {
    const std::string body = request["body"].get<std::string>();
    // The marker word is in the item texts, the queries and the retired fact, so one search covers
    // them.
    EXPECT_EQ(body.find("secret"), std::string::npos) << body;
    EXPECT_TRUE(request["recanonical"].get<bool>()) << body;
  }
  const Json counts = decisions_snapshot()["operations"];
  for (const char* op : {"retrieval.rank.v2", "verification.decide.v1", "context.plan.v2", "gate.inferability.v1",
                         "gate.route.v1", "resurrection.select.v1"})
    EXPECT_EQ(counts[op]["decided"], 1) << op;
}

// Answers the surface question from a script and sends every other
// question on through the real client over TLS.
class ScriptedSurface final : public DecisionClient {
 public:
  // Keeps only a reference, so the real client must outlive this object.
  explicit ScriptedSurface(DecisionClient& real) : real_(real) {}
  PrivateEngineDecision decide(std::string_view operation, const Json& input) override {
    // The confidence path asks two questions in one call, first the surface and then the measure,
    // and the test sets only one answer at the service beforehand. Answering the first one here
    // leaves that script to the second.
    if (operation == ANSWER_SURFACE_OPERATION) return scripted.decide(operation, input);
    return real_.decide(operation, input);
  }
  // Public, so that the test can set the surface answer before the call.
  testsupport::ScriptedDecisionClient scripted;

 private:
  DecisionClient& real_;
};

TEST_F(BridgesOverTls, AnswerSideOperationsMapTheSignedAnswer) {
  // Model routing.
  answer_with(R"({"selected_tier":"rung2","escalated":true,"reason_code":"threshold_missed",
                  "policy_version":"quillmere-rung2/1"})");
  // Product and client are left unset, so the process profile and the default TLS client are used.
  RouteModelOptions routing;
  routing.category = "multi-session";
  routing.rung2_model = "strong";
  routing.enabled = true;
  const CategoryRoute route = route_model("weak", routing);
  // The answer names just a tier, rung2. The model name "strong" is filled in locally from the
  // caller's options.
  EXPECT_EQ(route.model, "strong");
  EXPECT_EQ(route.watermark.substr(0, 4), "wm1_");
  EXPECT_EQ(last_input()["category"], "multi-session");

  // Answer surface.
  AnswerResult answer;
  // The marker word is placed in the answer here and in a certificate reason below, both of which
  // must stay out of the request.
  answer.answer = "secret answer 42";
  answer.route = "ledger";
  answer.zone = "A";
  answer.support_ids = std::vector<std::int64_t>{9};
  answer.certificate_reasons = std::vector<std::string>{"secret reason"};
  answer_with(R"({"disposition":"certified","answer_allowed":true,"output_zone":"A","include_confidence":false,
                  "reason_code":"zone_a_ledger_certificate","policy_version":"quillmere-answer-surface/1"})");
  EXPECT_EQ(certified_payload(answer)["status"], "certified");

  // Confidence (the surface disposition scripted, the measure over TLS).
  answer_with(R"({"score":0.5,"support_score":0.5,"purity_multiplier":1.0,"formula_id":"quillmere-confidence/1",
                  "reason_codes":["anchors_present"]})");
  // Kept in a local variable that is declared before `surface`, and so destroyed after it, because
  // `surface` refers to it.
  auto real = _default_client("scrivan");
  ScriptedSurface surface(*real);
  // This disposition allows the answer and asks for a confidence, which is what leads on to the
  // second question, the one the service answers.
  surface.scripted.answer(json(R"({"disposition":"measured_risk","answer_allowed":true,"output_zone":"B",
                                   "include_confidence":true,"reason_code":"measured_risk_allowed",
                                   "policy_version":"quillmere-answer-surface/1"})"));
  const Json measured = measured_risk_payload(answer, {std::nullopt, &surface});
  EXPECT_EQ(measured["confidence_score"], 0.5);
  EXPECT_EQ(measured["confidence_meta"]["decision_watermark"].get<std::string>().substr(0, 4), "wm1_");
  // The service is told that there is one anchor, in line with the single support id 9 of the
  // answer.
  EXPECT_EQ(last_input()["n_anchors"], 1);

  // Answer certificate (evidence from a stand-in collector).
  answer_with(R"({"tier":"CORROBORATED","zone":"B","disposition":"corroborated","answer_allowed":true,
                  "include_confidence":false,"reason_codes":["scope_complete"],
                  "policy_version":"quillmere-answer-certificate/1"})");
  core::Connection conn{":memory:"};
  CertifyOptions certify;
  // Replaces the collector because the in-memory database has no ledger tables that a real one
  // could read.
  certify.collect = [](core::Connection&, const std::optional<std::string>&,
                       const engine::memory::answer_evidence::CertificateEvidenceRequest&) {
    engine::memory::answer_evidence::LocalCertificateEvidence e;
    e.features = json(R"({"route":"ledger","support_count":1,"surface":"conversational_evidence_memory"})");
    e.coverage = 1.0;
    return e;
  };
  engine::memory::answer_evidence::CertificateEvidenceRequest request;
  request.route = "ledger";
  request.cited_ids = {9};
  const CertificateEnvelope envelope = certify_answer(conn, std::string("secret answer 42"), request, certify);
  EXPECT_EQ(envelope.tier, "CORROBORATED");
  // The tier comes from the service, while the answer text is the caller's own and is handed back
  // unchanged, since the decision allows it.
  EXPECT_EQ(envelope.answer, "secret answer 42");

  // Entity resolution.
  answer_with(R"({"selected_candidate_ids":["entity_000002"],"fuzzy":false,"reason_code":"lexical_match",
                  "policy_version":"quillmere-entity-resolution/1"})");
  const std::vector<engine::memory::answer_evidence::LocalEntityCandidate> candidates{{"secret one"},
                                                                                          {"secret two"}};
  // Entity ids count from one, so entity_000002 picks the second value of the caller's list.
  EXPECT_EQ(resolve_entity_candidates("entity_set", candidates).selected_values,
            std::vector<std::string>{"secret two"});

  // Plan selection (the draft from a stand-in parser).
  answer_with(R"({"accepted":true,"operation":"COUNT","include_planned":false,"distinct":false,
                  "count_type":"events","deficit_gate":false,"duration_diff":false,"force_money_unit":false,
                  "reason_code":"accepted","policy_version":"quillmere-plan-select/1"})");
  CompilePlanOptions compile;
  // Features and plan are kept apart in the draft. The marker word is put only in the plan, so the
  // log search shows that the plan stays local and just the features are sent.
  compile.parse = [](const std::string&, const engine::memory::llm::LLMFn&, const std::optional<std::string>&) {
    engine::memory::answer_evidence::LocalPlanDraft draft;
    draft.features = json(R"({"candidate_operation":"COUNT","has_entity":true})");
    draft.plan = json(R"({"entity":"secret bike"})");
    return std::pair{std::optional(draft), std::string()};
  };
  // Joins the two halves after the decision: the local plan keeps its entity, and the operation is
  // taken from the service's answer. at() throws if the answer has no operation.
  compile.lower = [](const engine::memory::answer_evidence::LocalPlanDraft& d, const Json& decision,
                     const std::optional<std::string>&) {
    Json plan = d.plan;
    plan["op"] = decision.at("operation");
    return std::optional(plan);
  };
  const auto ir = compile_plan_ir("how often did I ride my secret bike?", {}, std::nullopt, compile);
  // An accepted plan ends in this stage, while a refused one stops earlier, at the private
  // operation policy.
  EXPECT_EQ(ir.stages.back().name, "operation-contract");
  EXPECT_EQ(ir.stages[1].detail, "quillmere-plan-select/1");

  // The real drafting: only the sixteen features travel (in canonical order).
  answer_with(R"({"accepted":true,"operation":"SUM","include_planned":false,"distinct":false,
                  "count_type":"not_applicable","deficit_gate":false,"duration_diff":false,"force_money_unit":true,
                  "reason_code":"accepted","policy_version":"quillmere-plan-select/1"})");
  // No parser or lowering is replaced this time, only the language model, whose reply is fixed.
  // The words of the question and the entity in the reply are thus handled by the real local code.
  const auto drafted = compile_plan_ir(
      "How much did I spend on concert tickets in March 2024?",
      [](const std::string&) {
        return std::string(R"({"candidate_operation":"SUM","entity":"concert tickets","time_phrase":"2024-03"})");
      },
      std::string("2024-04-02"));
  // Fatal, because the next lines dereference the optional plan.
  ASSERT_TRUE(drafted.plan);
  EXPECT_EQ((*drafted.plan)["entity"], "concert tickets");
  // The model's reply contains no unit. The decision sets force_money_unit, and the local plan
  // ends up with the dollar sign.
  EXPECT_EQ((*drafted.plan)["unit"], "$");
  const Json features = last_input();
  std::vector<std::string> keys;
  for (const auto& item : features.items()) keys.push_back(item.key());
  // Names and order are both compared, so adding, renaming or moving a feature fails here and
  // forces a look at what is sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"ago_cue", "before_anchor_duration", "candidate_operation",
                                            "comparison_split", "count_events_cue", "count_state_cue",
                                            "count_total_cue", "distinct_cue", "habitual_cue", "has_anchor_entity",
                                            "has_entity", "has_entity_b", "has_unit", "intention_cue", "money_cue",
                                            "two_anchor_duration"}));
  EXPECT_EQ(features["candidate_operation"], "SUM");
  EXPECT_EQ(features["money_cue"], true);

  const Json log = json(fake->call("GET", "/log").body)["requests"];
  // Seven requests stand against eight decided calls in the table below. The difference is the
  // surface question that ScriptedSurface answered without going to the service.
  ASSERT_EQ(log.size(), 7U);
  for (const auto& r : log) {
    const std::string body = r["body"].get<std::string>();
    // "concert" and "tickets" come from the last question, which was drafted by the real local
    // code and does not contain the word "secret".
    for (const char* word : {"secret", "concert", "tickets"}) EXPECT_EQ(body.find(word), std::string::npos) << body;
  }
  const Json counts = decisions_snapshot()["operations"];
  for (const auto& [op, decided] : std::vector<std::pair<const char*, int>>{
           {"model.route.v1", 1}, {"answer.surface.v1", 2}, {"confidence.measure.v1", 1},
           {"answer.certify.v1", 1}, {"entity.resolve.v1", 1}, {"plan.select.v1", 2}})
    EXPECT_EQ(counts[op]["decided"], decided) << op;
}

TEST_F(BridgesOverTls, OffRoadOperationsMapTheSignedAnswer) {
  // Empties the log first, so that the exact size checked at the end counts only the requests made
  // from here on.
  ASSERT_EQ(fake->call("POST", "/clear").status, 200);
  // Contradiction.
  answer_with(R"({"selected_pair_ids":["pair_00000000_00000001"],"detected_pair_ids":["pair_00000000_00000001"],
                  "reason_code":"selected","policy_version":"quillmere-contradiction/1"})");
  // The chunk holds a denial by the user and an assertion by the assistant, which form the pair 0
  // and 1 named in the answer.
  const std::vector<engine::memory::store::SessionChunk> chunks{
      {1, "secret session", "user: I never saw the secret lighthouse.\nassistant: You saw the secret lighthouse.", 0.5}};
  const auto [text, report] = augment_pack("did I see the secret lighthouse?", chunks, "PACK");
  ASSERT_EQ(report.conflicts.size(), 1U);
  // The sentence is restored from the caller's chunk, without the "user: " prefix. The service
  // returned only the pair id.
  EXPECT_EQ(report.conflicts[0].denial.text, "I never saw the secret lighthouse.");
  EXPECT_EQ(report.watermark.substr(0, 4), "wm1_");

  // Recall budget.
  answer_with(R"({"budget_tokens":9000,"regime":"mid_n","retrieval_can_suffice":false,
                  "reason_code":"measured_mid_n_lift","policy_version":"quillmere-recall-budget/1"})");
  // 9000 is above both numbers passed in, 4000 and 8000, so it can come only from the service's
  // answer.
  EXPECT_EQ(effective_recall_budget("summarization", 4000, 8000, "scrivan").first, 9000);

  // Consolidation.
  std::vector<Routable> facts{routable("fact", 1, "secret one"), routable("fact", 2, "secret two")};
  // Both embeddings have length one, and their cosine is 1.0 * 0.6 + 0.0 * 0.8 = 0.6, so the two
  // facts are related but not identical.
  facts[0].embedding = {1.0, 0.0};
  facts[1].embedding = {0.6, 0.8};
  // These pointers refer to elements of `facts`, which must not grow from here on, as a
  // reallocation would leave them dangling.
  const std::vector<const Routable*> members{&facts[0], &facts[1]};
  answer_with(R"({"allowed":true,"require_gpu_idle":false,"max_llm_calls":2,"max_wall_seconds":30,
                  "clusters":[{"member_ids":["consolidate_000002","consolidate_000001"],"silhouette":0.4}],
                  "skipped":[],"reason_code":"trigger_allowed","policy_version":"quillmere-consolidation/1"})");
  const auto plan = plan_consolidation(members, "manual", *common::parse_iso8601("2024-01-01"));
  ASSERT_EQ(plan.clusters.size(), 1U);
  // The answer lists the second fact before the first, and the cluster must keep that order
  // instead of the caller's.
  EXPECT_EQ(plan.clusters[0].members, (std::vector<const Routable*>{&facts[1], &facts[0]}));

  // State routing and promotion.
  answer_with(R"({"selected_key_id":"state_key_000002","routed":true,"mode":"current","category":"current",
                  "reason_code":"selected_current","policy_version":"quillmere-state-route/1"})");
  const std::vector<StateKeyMatch> matches{{true, false}, {true, true}};
  // state_key_000002 is the second match, which is index 1 counted from zero.
  EXPECT_EQ(plan_state_route(matches, {true, true}).selected_index, 1U);
  answer_with(R"({"promotions":[{"id":"state_candidate_000001","selected_key_id":"state_key_000003"}],
                  "rejections":[],"allowed":true,"reason_code":"promotion_plan_ready",
                  "policy_version":"quillmere-state-promotion/1"})");
  // The one candidate attests key index 2, the key that the answer names as state_key_000003. The
  // key count of 4 below allows indices 0 to 3.
  const std::vector<std::vector<std::int64_t>> attested{{2}};
  const std::vector<std::vector<std::int64_t>> shadowing{{}};
  // A selection is a pair of zero-based indices: state_candidate_000001 gives 0 and
  // state_key_000003 gives 2.
  EXPECT_EQ(plan_state_promotions(attested, shadowing, 4).selections,
            (std::vector<std::pair<std::size_t, std::int64_t>>{{0, 2}}));

  // Card and loci through both stages: the reranker, between them, scripts
  // the final answer.
  const std::string card_answer =
      R"("category":"episodic","query_shape":"point","retrieval_route":"focused_adaptive",
         "query_type_hint_mismatch":false,"whole_history_coverage":false,"policy_version":"quillmere-card-loci/1",
         "candidate_locus_ids":["loci_location_000001"],"covered_slot_ids":[],"missing_slot_ids":[],
         "candidate_pool_n":2,"packed_context_chars":40,"context_budget_chars":4096,)";
  // The first stage allows nothing yet and asks for a rerank of the second candidate only. The
  // shared fragment ends in a comma, so it must be followed by further fields and the closing
  // brace.
  answer_with("{" + card_answer + R"("allowed":false,"rerank_required":true,"reason_code":"rerank_required",
              "rerank_candidate_ids":["loci_candidate_000002"],"selected":[]})");
  std::vector<engine::memory::card_loci::LocalizedEvidence> ranked(2);
  ranked[0].source_quote = "secret quote one";
  ranked[1].source_quote = "secret quote two";
  // Both quotes share one conversation, so they form a single location, the loci_location_000001
  // of the answers.
  ranked[0].conversation_id = ranked[1].conversation_id = "secret conversation";
  CardLociRequest card;
  card.question = "what was the secret?";
  card.packer_budget_tokens = card.packer_max_sessions = card.packer_min_chunks = card.packer_max_chunks = 4;
  card.rerank_candidate_k = card.rerank_location_k = card.top_k = 4;
  card.max_context_chars = 4096;
  // Runs inside plan_card_loci, after the first answer and before the second request. This is the
  // one moment at which the script can be exchanged between the two stages.
  card.rerank_fn = [&](std::string_view, std::span<const std::string> quotes) {
    answer_with("{" + card_answer + R"("allowed":true,"rerank_required":false,"reason_code":"selected",
                "rerank_candidate_ids":[],"selected":[{"id":"loci_candidate_000002","combined_score":0.9,
                "location_rank":1,"within_location_rank":1,"base_rank":2,"rerank_rank":1,"fused_available":true,
                "fused_score":0.8}]})");
    // Returns one score per quote, whatever number of quotes the first stage asked for.
    return std::vector<double>(quotes.size(), 0.7);
  };
  const auto loci = plan_card_loci(ranked, card);
  ASSERT_EQ(loci.selected.size(), 1U);
  // loci_candidate_000002 is ranked[1]. The service never saw its text, only its id.
  EXPECT_EQ(loci.selected[0].source_quote, "secret quote two");
  EXPECT_EQ(loci.candidate_locations, (std::vector<std::pair<std::string, std::string>>{{"secret conversation", ""}}));

  const Json log = json(fake->call("GET", "/log").body)["requests"];
  // Six operations make seven requests, since card loci asks twice, before and after the rerank.
  // The counters below still show one decided call for it.
  ASSERT_EQ(log.size(), 7U);
  for (const auto& r : log) {
    const std::string body = r["body"].get<std::string>();
    EXPECT_EQ(body.find("secret"), std::string::npos) << body;
  }
  const Json counts = decisions_snapshot()["operations"];
  for (const char* op : {"contradiction.select.v1", "recall.budget.v1", "consolidation.plan.v1", "state.route.v1",
                         "state.promote.v1", "card_loci.plan.v1"})
    EXPECT_EQ(counts[op]["decided"], 1) << op;
}

// The certificate evidence the ledger yields crosses as its 23 content-free
// features: no word, amount or id of the stored conversation.
TEST_F(BridgesOverTls, CertificateEvidenceFromTheLedgerCarriesNoContent) {
  // Set first, although the call comes after all the ledger rows: nothing in between sends a
  // question to the service.
  answer_with(R"({"tier":"CERTIFIED","zone":"A","disposition":"certified","answer_allowed":true,
                  "include_confidence":true,"reason_codes":["scope_complete"],
                  "policy_version":"quillmere-answer-certificate/1"})");
  core::Connection conn{(dir.path() / "core.db").string()};
  // Creates the fl_ tables that the inserts below fill and from which the evidence is collected.
  engine::memory::entities::apply_ledger_schema(conn);
  std::vector<std::int64_t> ids;
  // The amounts are chosen to add up to the answer, 40 + 25 = 65. Session names, quotes and entity
  // all contain words that the log is searched for at the end.
  for (const auto& [session, text, value] : std::vector<std::tuple<std::string, std::string, double>>{
           {"concert-march-5", "I spent $40 on concert tickets.", 40.0},
           {"concert-march-12", "I spent $25 on concert tickets for my sister.", 25.0}}) {
    // The rows go in from the outside in: the session, then its turn, then the event that refers
    // to both.
    conn.execute(
        "INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,'p1','2024-03-05','t')",
        {session});
    conn.execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES (?,0,'user',?)", {session, text});
    // Must be read before the next insert, which replaces the last row id.
    const auto turn = conn.last_insert_rowid();
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, row_state, entity, "
        "value_num, unit, quote, t_ingested) "
        "VALUES (?,'p1',?,'purchase','realized','active','concert tickets',?,'$',?,'t')",
        {session, turn, value, text});
    // These are the ids of the fact events, not of the turns, and the request cites them as the
    // support of the answer.
    ids.push_back(conn.last_insert_rowid());
  }
  conn.commit();
  engine::memory::answer_evidence::CertificateEvidenceRequest request;
  request.route = "ledger";
  request.cited_ids = ids;
  request.operation = "SUM";
  request.question = "How much did I spend on concert tickets?";
  request.scope_entity = "concert tickets";
  request.project_id = "p1";
  const CertificateEnvelope envelope = certify_answer(conn, std::string("$65"), request);
  EXPECT_EQ(envelope.zone, "A");
  // The sessions come back in text order, not in the order of insertion: "concert-march-12" sorts
  // before "concert-march-5" because '1' is less than '5'.
  EXPECT_EQ(envelope.scope_session_ids, (std::vector<std::string>{"concert-march-12", "concert-march-5"}));
  const Json log = json(fake->call("GET", "/log").body)["requests"];
  ASSERT_EQ(log.size(), 1U);
  // Case is folded so that a capitalised form such as "Concert" or "P1" would be found as well.
  const std::string body = common::casefold(log[0]["body"].get<std::string>());
  for (const char* word : {"concert", "ticket", "sister", "march", "p1", "$"})
    EXPECT_EQ(body.find(word), std::string::npos) << word << " in " << body;
  // The amounts are looked up in the input alone, since two digits can turn up by chance in other
  // parts of a request body.
  const std::string input = common::dumps(last_input());
  for (const char* amount : {"65", "40", "25"}) EXPECT_EQ(input.find(amount), std::string::npos) << input;
  // Fixes the number of features, so a newly added one has to be checked for content before this
  // test passes again.
  EXPECT_EQ(last_input().size(), 23U);
}

}  // namespace
