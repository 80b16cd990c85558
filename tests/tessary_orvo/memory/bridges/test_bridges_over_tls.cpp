// One signed decision per bridge operation from the fake decision service
// over real TLS, through each bridge's default client: the answer maps back
// onto the caller's objects, and the service saw only content-free inputs.
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "support/python_fake.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "tessary_orvo/memory/bridges/bridge_fixtures.hpp"
#include "tessary_orvo/memory/bridges/decision_counters.hpp"
#include "tessary_orvo/memory/bridges/private_context_policy.hpp"
#include "tessary_orvo/memory/bridges/private_gate_policy.hpp"
#include "tessary_orvo/memory/bridges/private_resurrection_policy.hpp"
#include "tessary_orvo/memory/bridges/private_retrieval_policy.hpp"
#include "tessary_orvo/memory/bridges/private_verification_policy.hpp"
#include "tessary_orvo/memory/decisions/https_transport.hpp"
#include "tessary_orvo/memory/store/schema.hpp"

namespace {

using namespace tessary_orvo::memory::bridges;
using namespace bridge_fixtures;
using tessary_orvo::memory::context::Proposed;
using tessary_orvo::memory::store::Routable;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

class BridgesOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto p = [this](const char* name) { return (dir.path() / name).string(); };
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" + p("tls.key") + "' -out '" + p("tls.pem") + "'");
    run("openssl genpkey -algorithm ed25519 -out '" + p("sign.pem") + "'");
    run("openssl genpkey -algorithm ed25519 -out '" + p("other.pem") + "'");
    run("openssl pkey -in '" + p("sign.pem") + "' -pubout -outform DER -out '" + p("sign.der") + "'");
    const std::string der = read_file(p("sign.der"));
    fake = std::make_unique<testsupport::PythonFake>(
        "fake_decision_service.py", std::vector<std::string>{p("tls.pem"), p("tls.key"), p("sign.pem"), p("other.pem")});
    const int port = json(fake->call("GET", "/tls-port").body)["port"].get<int>();
    defaults = std::make_unique<testsupport::ScopedDefaultClient>(
        common::base64_encode(der.substr(der.size() - 32)),
        std::make_shared<tessary_orvo::memory::decisions::HttpsDecisionTransport>(read_file(p("tls.pem"))),
        "https://localhost:" + std::to_string(port));
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    reset_decision_counters();
  }

  void answer_with(const std::string& result) {
    Json script = Json::object();
    script["mode"] = "sign";
    script["result"] = json(result);
    ASSERT_EQ(fake->call("POST", "/script", common::dumps(script)).status, 200);
  }
  Json last_input() {
    const Json log = json(fake->call("GET", "/log").body)["requests"];
    return json(log.back()["body"].get<std::string>())["input"];
  }

  testsupport::UserHome home;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::PythonFake> fake;
  std::unique_ptr<testsupport::ScopedDefaultClient> defaults;
};

TEST_F(BridgesOverTls, EachOperationMapsTheSignedAnswer) {
  // Retrieval.
  const std::vector<Routable> items{routable("fact", 1, "secret text one"), routable("fact", 2, "secret text two")};
  answer_with(R"({"ordered_candidate_ids":[")" + _opaque_id(RETRIEVAL_ID_PREFIX, "fact", 2) +
              R"("],"selected_candidate_ids":[],"token_budget":128,"selected_tokens":0,
                  "policy_version":"quillmere-retrieval/2"})");
  const auto ranked = rank_routables(items, {}, "what does the secret say?");
  ASSERT_EQ(ranked.size(), 1U);
  EXPECT_EQ(ranked[0].first, &items[1]);
  EXPECT_EQ(last_input()["candidates"].size(), 2U);

  // Verification.
  const std::vector<Proposed> candidates{proposed("fact", 1, 0.5, "secret text one"),
                                         proposed("assertion", 2, 0.5, "secret text two")};
  answer_with(R"({"selected_candidate_ids":[")" + _opaque_id(VERIFICATION_ID_PREFIX, "assertion", 2) +
              R"("],"conflict_candidate_ids":[")" + _opaque_id(VERIFICATION_ID_PREFIX, "fact", 1) +
              R"("],"fail_open":false,"policy_version":"quillmere-verification/1"})");
  const auto verified = verify("what does the secret say?", "never say secrets", candidates, {});
  EXPECT_EQ(verified.supported, std::vector<const Proposed*>{&candidates[1]});
  EXPECT_EQ(verified.conflicts, std::vector<const Proposed*>{&candidates[0]});
  EXPECT_EQ(verified.watermark.substr(0, 4), "wm1_");

  // Context packing.
  answer_with(R"({"selected_candidate_ids":[")" + _opaque_id(CONTEXT_ID_PREFIX, "fact", 1) +
              R"("],"refused_required_ids":[],"complete":true,"policy_version":"quillmere-context/1"})");
  const auto [selected, plan] = plan_context_candidates(candidates, 12);
  EXPECT_EQ(selected, std::vector<const Proposed*>{&candidates[0]});
  EXPECT_EQ(plan.policy_version, "quillmere-context/1");
  EXPECT_EQ(plan.watermark.substr(0, 4), "wm1_");

  // Write gate: inferability and routing.
  answer_with(R"({"eligible_candidate_ids":["gate_000002"],"policy_version":"quillmere-gate/1"})");
  const std::vector<Json> features{json(R"({"importance": 3})"), json(R"({"importance": 9})")};
  EXPECT_EQ(select_inferability_indices(features, true, false), std::vector<std::size_t>{1});
  answer_with(R"({"action":"merge","reason_code":"near_band","max_similarity":0.91,"policy_version":"quillmere-gate/1"})");
  const auto gate = route_gate("preflight", json(R"({"fact_match": true, "fact_similarity": 0.91})"));
  EXPECT_EQ(gate.action, "merge");
  EXPECT_EQ(gate.max_similarity, 0.91);

  // Resurrection.
  quillmere::Connection conn{(dir.path() / "core.db").string()};
  tessary_orvo::memory::store::apply_v6_schema(conn);
  const auto retired = insert_fact(conn, "p", "secret retired fact", {1.0, 0.0}, "superseded");
  const std::vector<Proposed> supported{abstraction(3, "[" + std::to_string(retired) + "]")};
  answer_with(R"({"selected_candidate_ids":[")" + _opaque_id(RESURRECTION_ID_PREFIX, 3, retired) +
              R"("],"policy_version":"quillmere-resurrection/1"})");
  const std::vector<double> query{1.0, 0.0};
  const auto back = select_counterexamples(conn, "p", supported, query, "scrivan");
  ASSERT_EQ(back.size(), 1U);
  EXPECT_EQ(back[0].routable.text, "secret retired fact");

  // Nothing the service received names a text, a query or a row id.
  const Json log = json(fake->call("GET", "/log").body)["requests"];
  ASSERT_EQ(log.size(), 6U);
  for (const auto& request : log) {
    const std::string body = request["body"].get<std::string>();
    EXPECT_EQ(body.find("secret"), std::string::npos) << body;
    EXPECT_TRUE(request["recanonical"].get<bool>()) << body;
  }
  const Json counts = decisions_snapshot()["operations"];
  for (const char* op : {"retrieval.rank.v2", "verification.decide.v1", "context.plan.v2", "gate.inferability.v1",
                         "gate.route.v1", "resurrection.select.v1"})
    EXPECT_EQ(counts[op]["decided"], 1) << op;
}

}  // namespace
