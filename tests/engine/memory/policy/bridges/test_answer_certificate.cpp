// The answer certificate: the evidence's features go out unchanged, the
// signed result is mapped onto the envelope, and every failure (evidence,
// client, decision) abstains with the evidence collected so far.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

using namespace engine::memory::bridges;
using engine::memory::answer_evidence::CertificateEvidenceRequest;
using engine::memory::answer_evidence::LocalCertificateEvidence;
using engine::memory::answer_evidence::LocalEvidenceError;
using bridge_fixtures::json;
using testsupport::DecisionFailure;
using testsupport::ScriptedDecisionClient;

// Gives the text form in which the scripted client records its input, so sent features can be
// compared as plain strings.
std::string canonical(const Json& value) { return common::dumps(value, common::json_style::canonical); }

// The refused result reports zone B, while a failure reports zone C, so the zone alone tells a
// decision that refused from one that never arrived.
Json certify_result(bool allowed) {
  return allowed ? json(R"({"tier":"CERTIFIED","zone":"A","disposition":"certified","answer_allowed":true,
                            "include_confidence":true,"reason_codes":["scope_complete","exact_inputs"],
                            "policy_version":"quillmere-answer-certificate/3"})")
                 : json(R"({"tier":"ABSTAIN","zone":"B","disposition":"abstained","answer_allowed":false,
                            "include_confidence":false,"reason_codes":["scope_incomplete"],
                            "policy_version":"quillmere-answer-certificate/3"})");
}

// Holds the request, the evidence and the scripted client that a test may alter before calling
// certify_answer. The evidence comes from a stub, so most cases need no ledger tables in the
// database.
class AnswerCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The decision counters outlive a single test, and the tests below compare exact counts.
    reset_decision_counters();
    request.route = "ledger";
    request.cited_ids = {12, 5};
    // The capitals tell two paths apart: an envelope built from a decision reports
    // certified_state_memory, while one built after a failure repeats this spelling.
    request.surface = "Certified_State_Memory";
    evidence.features = json(R"({"route":"ledger","support_count":2,"surface":"certified_state_memory"})");
    evidence.coverage = 0.5;
    evidence.scope_session_ids = {"s1", "s2"};
  }
  // A null client leaves the choice to the default one. The collector captures this fixture, so
  // the options must not be used after it is gone.
  CertifyOptions options(DecisionClient* client) {
    CertifyOptions o;
    o.decision.engine_client = client;
    o.collect = [this](core::Connection&, const std::optional<std::string>&,
                       const CertificateEvidenceRequest& r) {
      // Keeps a copy of the request and counts the call, so a test can check what was asked of the
      // collector and that it ran even when the client was then refused.
      seen = r;
      ++collections;
      return evidence;
    };
    return o;
  }
  testsupport::UserHome home;
  core::Connection conn{":memory:"};
  CertificateEvidenceRequest request;
  LocalCertificateEvidence evidence;
  std::optional<CertificateEvidenceRequest> seen;
  int collections = 0;
  ScriptedDecisionClient client;
};

TEST_F(AnswerCertificate, MapsTheSignedResult) {
  client.answer(certify_result(true), "wm1_cert");
  const CertificateEnvelope shown = certify_answer(conn, std::string("12"), request, options(&client));
  // Compares the whole envelope. Zone, tier, reasons, version and permission come from the
  // decision, coverage and sessions from the evidence, the cited ids from the request, and the
  // watermark from the client's reply.
  EXPECT_EQ(shown, (CertificateEnvelope{"A", "CERTIFIED", "certified_state_memory", "12", false, true, true, 0.5,
                                        {"scope_complete", "exact_inputs"}, {12, 5}, {"s1", "s2"},
                                        "quillmere-answer-certificate/3", "wm1_cert"}));
  // Must stop the test on failure, since the next lines index the first call.
  ASSERT_EQ(client.calls().size(), 1U);
  EXPECT_EQ(client.calls()[0].operation, "answer.certify.v1");
  EXPECT_EQ(client.calls()[0].input, canonical(evidence.features));
  EXPECT_EQ(seen->cited_ids, (std::vector<std::int64_t>{12, 5}));

  // Refused: the text rule applies, everything else comes from the decision.
  struct Case {
    std::optional<std::string> answer;
    std::optional<std::string> emitted;
  };
  for (const auto& c : std::vector<Case>{{"12", "I don't know"},
                                         {"Sorry, I DON'T KNOW that", "Sorry, I DON'T KNOW that"},
                                         {"I don\u2019t know", "I don't know"},
                                         {std::nullopt, "I don't know"}}) {
    client.answer(certify_result(false), "wm1_refused");
    const CertificateEnvelope refused = certify_answer(conn, c.answer, request, options(&client));
    EXPECT_EQ(refused.answer, c.emitted);
    EXPECT_TRUE(refused.abstained);
    EXPECT_FALSE(refused.answer_allowed);
    EXPECT_EQ(refused.zone, "B");
    EXPECT_EQ(refused.tier, "ABSTAIN");
    EXPECT_EQ(refused.reasons, std::vector<std::string>{"scope_incomplete"});
    EXPECT_EQ(refused.decision_watermark, "wm1_refused");
  }
  // An allowed answer is emitted unchanged, whatever it says.
  client.answer(certify_result(true));
  EXPECT_EQ(certify_answer(conn, std::string(" I don't know "), request, options(&client)).answer, " I don't know ");
  // One certified answer, four refusals and the last allowed one make six: a refusal counts as
  // decided, not as a fallback.
  EXPECT_EQ(decisions_snapshot()["operations"]["answer.certify.v1"]["decided"], 6);
}

TEST_F(AnswerCertificate, FailuresAbstainWithTheEvidenceFound) {
  // Coverage and sessions survive here because the evidence is collected before the client is
  // asked. The policy version becomes "unavailable" and the watermark stays empty, since no
  // decision supplied them.
  const CertificateEnvelope abstained{"C", "ABSTAIN", "Certified_State_Memory", "I don't know", true, false, false,
                                      0.5, {"private answer certificate unavailable"}, {12, 5}, {"s1", "s2"},
                                      "unavailable", ""};
  for (const DecisionFailure failure :
       {DecisionFailure::unavailable, DecisionFailure::contract, DecisionFailure::key_error,
        DecisionFailure::type_error, DecisionFailure::value_error, DecisionFailure::runtime_error}) {
    client.fail(failure);
    EXPECT_EQ(certify_answer(conn, std::string("12"), request, options(&client)), abstained)
        << testsupport::failure_kind_name(failure);
  }
  // A logic error is not turned into an abstention; it reaches the caller.
  client.fail(DecisionFailure::logic_error);
  EXPECT_THROW(certify_answer(conn, std::string("12"), request, options(&client)), std::logic_error);

  // Without evidence there is no coverage, no scope and no request.
  const std::size_t asked = client.calls().size();
  CertifyOptions failing = options(&client);
  failing.collect = [](core::Connection&, const std::optional<std::string>&,
                       const CertificateEvidenceRequest&) -> LocalCertificateEvidence {
    throw LocalEvidenceError("certificate evidence exceeds the bounded contract");
  };
  // Only what the evidence would have supplied is emptied. The cited ids stay, as they come from
  // the request, and an answer that already says it does not know is kept on this path as well.
  CertificateEnvelope without = abstained;
  without.coverage = 0.0;
  without.scope_session_ids.clear();
  without.answer = "i don't know yet";
  EXPECT_EQ(certify_answer(conn, std::string("i don't know yet"), request, failing), without);
  // The built-in collector's bound.
  engine::memory::entities::apply_ledger_schema(conn);
  request.cited_ids.assign(4097, 1);
  // Called directly, the collector throws; through certify_answer the same request abstains.
  EXPECT_THROW(engine::memory::answer_evidence::collect_certificate_evidence(conn, std::nullopt, request),
               LocalEvidenceError);
  // With collect left unset, the built-in collector runs against the database, which is why the
  // ledger schema was applied above.
  CertifyOptions builtin;
  builtin.decision.engine_client = &client;
  EXPECT_EQ(certify_answer(conn, std::string("12"), request, builtin).reasons,
            std::vector<std::string>{"private answer certificate unavailable"});
  // The scripted client is never reached when the evidence fails.
  EXPECT_EQ(client.calls().size(), asked);
  // LocalEvidenceError counts two, one for the throwing stub and one for the built-in collector.
  // The direct call to the collector is not counted, nor is the logic error.
  EXPECT_EQ(canonical(decisions_snapshot()["operations"]["answer.certify.v1"]["fallbacks"]),
            R"({"KeyError":1,"LocalEvidenceError":2,"PrivateEngineContractError":1,"PrivateEngineUnavailable":1,"RuntimeError":1,"TypeError":1,"ValueError":1})");
}

TEST_F(AnswerCertificate, DefaultClientProducts) {
  auto transport = std::make_shared<testsupport::SigningDecisionTransport>();
  // Installs the transport and its matching public key as the default client for this scope, so
  // options(nullptr) can reach a signed reply.
  testsupport::ScopedDefaultClient defaults{transport->public_key_b64(), transport};
  home.env.set("QUILLMERE_PRODUCT", "basal");
  // basal: the client is refused after the evidence was collected.
  const CertificateEnvelope refused = certify_answer(conn, std::string("12"), request, options(nullptr));
  EXPECT_EQ(refused.reasons, std::vector<std::string>{"private answer certificate unavailable"});
  // Coverage of 0.5 and one collection show that the refusal of the product comes after the
  // evidence and does not discard it.
  EXPECT_EQ(refused.coverage, 0.5);
  EXPECT_EQ(collections, 1);
  // A named product is used; an empty one reads the process profile.
  CertifyOptions named = options(nullptr);
  named.decision.product = "wardel";
  transport->answer(certify_result(true));
  EXPECT_EQ(certify_answer(conn, std::string("12"), request, named).tier, "CERTIFIED");
  // An empty product is not taken as a name: the lookup falls back to the one set in the
  // environment, which is refused again.
  named.decision.product = "";
  EXPECT_EQ(certify_answer(conn, std::string("12"), request, named).tier, "ABSTAIN");
  // Of the three calls only the one with a usable product got as far as the transport.
  ASSERT_EQ(transport->requests().size(), 1U);
  EXPECT_EQ(transport->requests()[0]["product"], "wardel");
}

}  // namespace
