// The answer audit log with a scripted decision client and a stub evidence
// collector: the effective route, recovery flag, project and surface, the
// proof policy and reasons, the four JSON columns byte for byte, and the row
// written when the decision service is unavailable.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/answer/certified/answer_log.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

namespace fl = engine::memory::fact_ledger;

namespace certified = engine::memory::certified;
namespace ae = engine::memory::answer_evidence;
using Json = nlohmann::ordered_json;
using testsupport::ScriptedDecisionClient;

// Splices its arguments into JSON text and parses the result. `reasons` goes in unquoted, so it
// has to be the text of a JSON array, while `zone` and `tier` are quoted here. `allowed` sets both
// the disposition and answer_allowed, so those two fields agree in every certificate built this
// way.
Json certificate(const char* zone, const char* tier, bool allowed, const char* reasons) {
  return common::parse_json(std::string(R"({"tier":")") + tier + R"(","zone":")" + zone +
                            R"(","disposition":")" + (allowed ? "certified" : "abstained") +
                            R"(","answer_allowed":)" + (allowed ? "true" : "false") +
                            R"(,"include_confidence":false,"reason_codes":)" + reasons +
                            R"(,"policy_version":"quillmere-answer-certificate/3"})");
}
// The two certificates differ in tier, zone, disposition, answer_allowed and reason code, but both
// carry include_confidence false. A difference between their rows therefore cannot come from that
// flag.
const Json kCertified = certificate("A", "CERTIFIED", true, R"(["scope_complete"])");
const Json kRefused = certificate("B", "ABSTAIN", false, R"(["scope_incomplete"])");

// Replaces the decision client and the evidence collector that log_answer consults, while rows go
// to the ledger database of the base fixture. A test queues a certificate, calls `log`, then looks
// at the stored row and at the request left in `seen`.
class AnswerLog : public fact_ledger_test::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // The surface named here differs from the one the collector is asked for by default. The
    // column test expects this one under answer_surface, so changing it changes that golden text.
    evidence.features = common::parse_json(R"({"route":"ledger","support_count":2,"surface":"certified_state_memory"})");
    evidence.coverage = 0.5;
  }
  // Gives fresh options on each call, so what one step sets does not carry over to the next unless
  // the test keeps the object. They hold a pointer to `client` and capture `this`, and so must not
  // outlive the fixture.
  certified::LogAnswerOptions opts() {
    certified::LogAnswerOptions o;
    o.certify.decision.engine_client = &client;
    o.certify.collect = [this](core::Connection&, const std::optional<std::string>&,
                               const ae::CertificateEvidenceRequest& r) {
      // The request is copied before the evidence is returned, and `evidence` is read when the
      // collector runs, so a test may still change it after calling opts().
      seen = r;
      return evidence;
    };
    return o;
  }
  core::Row log(const Json& plan, const fl::LedgerAnswer& ans, certified::LogAnswerOptions o) {
    // The answering source and the creation time are fixed, so rows differ only by plan, answer
    // and options. An exception from log_answer leaves before the query below, which the wildcard
    // test relies on.
    const auto id = certified::log_answer(db(), "how many?", plan, ans, "ledger", "2024-05-01T10:00:00", o);
    return *db().query_one("SELECT * FROM fl_answers WHERE answer_id=?", {id});
  }
  Json policy(const core::Row& r) { return common::parse_json(r["proof_policy_json"].as_text()); }

  testsupport::UserHome home;
  ScriptedDecisionClient client;
  ae::LocalCertificateEvidence evidence;
  // Empty until the collector first runs, then overwritten by each later request, so a test sees
  // the latest one only.
  std::optional<ae::CertificateEvidenceRequest> seen;
  // Filled by position: the answer text, an optional reason, then the supporting fact ids. An
  // absent text, as in `abstaining`, is what makes an answer an abstention.
  const fl::LedgerAnswer answered{"12", std::nullopt, {4, 2}, 0.9, false};
  const fl::LedgerAnswer abstaining{std::nullopt, "no rows", {}, 0.0, false};
};

TEST_F(AnswerLog, RouteRecoveryProjectAndSurface) {
  client.answer(kRefused);
  // The plan names no project, and the row falls back to "default" instead of failing.
  auto r = log(Json::object(), answered, opts());
  EXPECT_EQ(r["project_id"].as_text(), "default");
  EXPECT_EQ(r["route"].as_text(), "ledger");
  EXPECT_EQ(r["recovered"].as_int(), 0);
  EXPECT_EQ(seen->surface, "conversational_evidence_memory");

  // No answer: the route is "abstain" and the row abstains even when the
  // certificate would have shown the answer; an empty route is no route.
  client.answer(kCertified);
  auto o = opts();
  // With an empty string here and no answer text, the stored route is "abstain", neither "" nor
  // the "ledger" passed as the answering source.
  o.route = "";
  r = log(Json{{"project_id", " p1 "}}, abstaining, o);
  EXPECT_EQ(r["route"].as_text(), "abstain");
  EXPECT_EQ(r["abstained"].as_int(), 1);
  EXPECT_EQ(r["project_id"].as_text(), "p1");
  // The padded " p1 " is trimmed before evidence is collected, so the request and the stored row
  // name the same project.
  EXPECT_EQ(seen->project_id, "p1");
  // No supporting facts are stored as the text of an empty array, not as SQL NULL.
  EXPECT_EQ(r["support_fact_ids"].as_text(), "[]");

  // An explicit recovery flag wins over the plan's; without one the plan's
  // "_fuzzy" counts.
  client.answer(kRefused).answer(kRefused);
  o = opts();
  o.recovered = false;
  EXPECT_EQ(log(Json{{"_fuzzy", true}}, answered, o)["recovered"].as_int(), 0);
  EXPECT_EQ(log(Json{{"_fuzzy", true}}, answered, opts())["recovered"].as_int(), 1);

  // Strict asks for the certified surface; an explicit surface wins.
  client.answer(kRefused).answer(kRefused);
  o = opts();
  o.strict = true;
  log(Json::object(), answered, o);
  EXPECT_EQ(seen->surface, "certified_state_memory");
  // `strict` is still true on this object, so the next call shows the explicit surface winning
  // over it and not merely over the default.
  o.surface = "conversational_evidence_memory";
  log(Json::object(), answered, o);
  EXPECT_EQ(seen->surface, "conversational_evidence_memory");
}

// A certificate is queued although none should be used: an empty call list then shows that the
// project was rejected before any decision was requested.
TEST_F(AnswerLog, WildcardProjectWritesNothing) {
  client.answer(kRefused);
  EXPECT_THROW(log(Json{{"project_id", "*"}}, answered, opts()), fl::TenantScopeError);
  EXPECT_TRUE(client.calls().empty());
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM fl_answers")->as_int(), 0);
}

// The caller's policy entries survive, as "mine" and `extra` do, except that claim_tier is
// replaced by the certificate's tier. The route column is separate from the policy's route entry:
// one holds "ledger" while the other holds "mine".
TEST_F(AnswerLog, PolicyAndReasons) {
  struct Case {
    const char* name;
    Json certificate;
    bool confidence_kept;
  };
  for (const auto& c : {Case{"zone A drops confidence", kCertified, false},
                        Case{"zone B keeps it", kRefused, true}}) {
    SCOPED_TRACE(c.name);
    client.answer(c.certificate);
    auto o = opts();
    o.route = "ledger";
    o.proof_policy = Json{{"route", "mine"}, {"claim_tier", "forged"}, {"confidence_score", 0.7}, {"extra", 1}};
    // Reasons are joined without removing duplicates: two "x" from here, one "x" from the answer
    // and then the certificate's code make four entries.
    o.safety_reasons = std::vector<std::string>{"x", "x"};
    const fl::LedgerAnswer ans{"12", "x", {4}, 0.5, false};
    const auto r = log(Json::object(), ans, o);
    const auto p = policy(r);
    EXPECT_EQ(r["route"].as_text(), "ledger");
    EXPECT_EQ(p["route"], "mine");
    EXPECT_EQ(p["claim_tier"], c.certificate["tier"]);
    EXPECT_EQ(p["extra"], 1);
    EXPECT_EQ(p.contains("confidence_score"), c.confidence_kept);
    const Json reasons = common::parse_json(r["safety_reasons"].as_text());
    EXPECT_EQ(reasons, Json({"x", "x", "x", c.certificate["reason_codes"][0]}));
  }
  // Ids grow with each call.
  client.answer(kRefused).answer(kRefused);
  // Both calls have identical arguments, so a larger second id shows that a repeated answer gets
  // its own row instead of reusing the first.
  const auto a = certified::log_answer(db(), "q", Json::object(), answered, "ledger", "t", opts());
  const auto b = certified::log_answer(db(), "q", Json::object(), answered, "ledger", "t", opts());
  EXPECT_LT(a, b);
}

// Columns are compared as text, so key order, the space after separators and the escapes all
// count. The plan keeps the order of its input, whereas the policy's keys come out sorted.
TEST_F(AnswerLog, JsonColumnsMatchTheIndependentWriter) {
  // Expected lines from golden_answer_log.py.
  evidence.scope_session_ids = {"s\u00e9"};
  client.answer(kRefused, "wm1_cert");
  auto o = opts();
  o.route = "ledger";
  o.safety_reasons = std::vector<std::string>{"r\u00e9"};
  o.proof_policy = Json{{"note", "\U0001F600"}};
  const Json plan = common::parse_json(
      R"({"op": "sum", "entity": "caf\u00e9 \ud83d\ude00", "qdate": "2024-05-01", "coverage_scope_session_ids": ["s\u00e9"], "weight": 1.5, "n": 3, "_fuzzy": false})");
  const auto r = log(plan, fl::LedgerAnswer{"12", std::nullopt, {7, 3}, 0.5, false}, o);
  EXPECT_EQ(r["plan_json"].as_text(),
            R"({"op": "sum", "entity": "caf\u00e9 \ud83d\ude00", "qdate": "2024-05-01", "coverage_scope_session_ids": ["s\u00e9"], "weight": 1.5, "n": 3, "_fuzzy": false})");
  // Ids keep the order the answer gave them; sorting would yield [3, 7].
  EXPECT_EQ(r["support_fact_ids"].as_text(), "[7, 3]");
  EXPECT_EQ(r["safety_reasons"].as_text(), R"(["r\u00e9", "scope_incomplete"])");
  EXPECT_EQ(r["proof_policy_json"].as_text(),
            R"({"answer_surface": "certified_state_memory", "certificate_decision_watermark": "wm1_cert", "certificate_policy": "quillmere-answer-certificate/3", "claim_tier": "ABSTAIN", "note": "\ud83d\ude00", "operation": "SUM", "population_closed": false, "recovered": false, "reference_date": "2024-05-01", "route": "ledger", "scope_entity": "caf\u00e9 \ud83d\ude00", "scope_session_ids": ["s\u00e9"]})");
  ASSERT_TRUE(seen);
  // The plan's "sum" is upper-cased for the request and the policy, while plan_json above still
  // holds the "sum" it was given.
  EXPECT_EQ(seen->operation, "SUM");
  EXPECT_EQ(seen->reference_date, "2024-05-01");
  EXPECT_EQ(seen->scope_entity, "caf\u00e9 \U0001F600");
  EXPECT_EQ(seen->scope_session_ids, std::vector<std::string>{"s\u00e9"});
}

TEST_F(AnswerLog, UnavailableDecisionServiceStillLogs) {
  client.fail(testsupport::DecisionFailure::unavailable);
  const auto r = log(Json::object(), answered, opts());
  EXPECT_EQ(r["zone"].as_text(), "C");
  EXPECT_EQ(r["claim_tier"].as_text(), "ABSTAIN");
  EXPECT_EQ(r["abstained"].as_int(), 1);
  EXPECT_EQ(r["final_answer"].as_text(), "I don't know");
  EXPECT_EQ(policy(r)["certificate_policy"], "unavailable");
  EXPECT_TRUE(policy(r)["certificate_decision_watermark"].is_null());
}

TEST_F(AnswerLog, ThroughTheEngineProbeWithTheBridgeDefaults) {
  // The probe opens the database by its path, over a connection of its own. Work left uncommitted
  // here would be invisible to it and could block its write.
  db().commit();
  const auto r = testsupport::probe_call(
      Json{{"fn", "log_answer"}, {"question", "q"}, {"plan", Json{{"op", "count"}}},
           {"ans", Json{{"answer", "3"}, {"support_ids", {1, 2}}}}, {"answered_by", "ledger"}, {"t_created", "t"}},
      {"--db", path()});
  // Stops here if the probe returned something other than an id, since the conversion below would
  // throw; the dump shows what came back.
  ASSERT_TRUE(r.is_number_integer()) << r.dump();
  const auto row = db().query_one("SELECT zone, claim_tier, support_fact_ids FROM fl_answers WHERE answer_id=?",
                                  {r.get<std::int64_t>()});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["zone"].as_text(), "C");
  EXPECT_EQ((*row)["claim_tier"].as_text(), "ABSTAIN");
  EXPECT_EQ((*row)["support_fact_ids"].as_text(), "[1, 2]");
}

}  // namespace
