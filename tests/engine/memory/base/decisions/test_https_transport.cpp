// The decision client against the fake decision service over real TLS on
// loopback: every transport and answer failure with its exact kind and
// message, and what the service receives.
#include "engine/memory/base/decisions/https_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/pytext.hpp"
#include "decision_fixtures.hpp"
#include "support/loopback.hpp"
#include "support/python_fake.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/decisions/client.hpp"

namespace d = engine::memory::decisions;
using d::Json;
using decision_fixtures::json;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

struct Outcome {
  std::string kind;  // "ok", "unavailable", "contract"
  std::string message;
  std::chrono::milliseconds elapsed{};
};

class DecisionOverTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const auto p = [](const char* name) { return (dir_->path() / name).string(); };
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" + p("tls.key") + "' -out '" + p("tls.pem") + "'");
    run("openssl genpkey -algorithm ed25519 -out '" + p("sign.pem") + "'");
    run("openssl genpkey -algorithm ed25519 -out '" + p("other.pem") + "'");
    run("openssl pkey -in '" + p("sign.pem") + "' -pubout -outform DER -out '" + p("sign.der") + "'");
    const std::string der = read_file(p("sign.der"));
    ASSERT_GE(der.size(), 32u);
    public_key_ = new std::string(common::base64_encode(der.substr(der.size() - 32)));
    ca_pem_ = new std::string(read_file(p("tls.pem")));
    fake_ = new testsupport::PythonFake("fake_decision_service.py",
                                        {p("tls.pem"), p("tls.key"), p("sign.pem"), p("other.pem")});
    const auto port = json(fake_->call("GET", "/tls-port").body)["port"].get<int>();
    endpoint_ = new std::string("https://localhost:" + std::to_string(port));
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete dir_;
    delete public_key_;
    delete ca_pem_;
    delete endpoint_;
  }
  void SetUp() override { ASSERT_EQ(fake_->call("POST", "/clear", "{}").status, 200); }

  static void script(const Json& value) { ASSERT_EQ(fake_->call("POST", "/script", common::dumps(value)).status, 200); }

  static Json logged() { return json(fake_->call("GET", "/log").body)["requests"]; }

  static d::PrivateEngineClient client(double timeout = 5.0, std::string endpoint = *endpoint_,
                                       std::string ca = *ca_pem_) {
    d::ClientSettings s;
    s.pinned_endpoint = endpoint;
    s.timeout_seconds = timeout;
    s.transport = std::make_shared<d::HttpsDecisionTransport>(std::move(ca));
    return d::PrivateEngineClient("scrivan", "scrivan/0.6.32", *public_key_, std::move(s));
  }

  static Outcome decide(const d::PrivateEngineClient& c, const std::string& operation = "gate.route.v1",
                        const Json& input = json(R"({"band":"near","similarity":0.93})")) {
    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    try {
      c.decide(operation, input);
      out.kind = "ok";
    } catch (const d::PrivateEngineUnavailable& e) {
      out = {"unavailable", e.what()};
    } catch (const d::PrivateEngineContractError& e) {
      out = {"contract", e.what()};
    }
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return out;
  }

  static Json gate_route_result() { return decision_fixtures::valid_results().at("gate.route.v1"); }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::PythonFake* fake_ = nullptr;
  static inline std::string* public_key_ = nullptr;
  static inline std::string* ca_pem_ = nullptr;
  static inline std::string* endpoint_ = nullptr;
};

}  // namespace

TEST_F(DecisionOverTls, EveryTransportAndAnswerFailureHasItsKindAndMessage) {
  // A signed answer padded to exactly the limit: the limit, the answer and
  // its padding are checked in one go.
  const std::string deep = std::string(64, '[') + "{}" + std::string(64, ']');
  struct Row {
    std::string name;
    Json script;
    std::string kind, message;
  };
  const Json result = gate_route_result();
  const std::vector<Row> rows{
      {"signed answer", {{"mode", "sign"}, {"result", result}}, "ok", ""},
      {"204", {{"mode", "status"}, {"status", 204}}, "unavailable", "private engine returned HTTP 204"},
      {"299", {{"mode", "status"}, {"status", 299}}, "unavailable", "private engine returned HTTP 299"},
      {"503", {{"mode", "status"}, {"status", 503}}, "unavailable", "private engine is unavailable"},
      {"400 with a body", {{"mode", "raw"}, {"status", 400}, {"body", "{}"}}, "unavailable", "private engine is unavailable"},
      {"redirect", {{"mode", "redirect"}}, "unavailable", "private engine is unavailable"},
      {"262,144 bytes", {{"mode", "pad_to"}, {"size", 262144}, {"result", result}}, "ok", ""},
      {"262,145 bytes", {{"mode", "pad_to"}, {"size", 262145}, {"result", result}}, "contract", "private-engine response is too large"},
      {"one megabyte", {{"mode", "raw"}, {"body", std::string(1 << 20, ' ')}}, "contract", "private-engine response is too large"},
      {"NaN", {{"mode", "nan"}, {"result", result}}, "contract", "private-engine response is not valid JSON"},
      {"1e400", {{"mode", "raw"}, {"body", "{\"a\":1e400}"}}, "contract", "private-engine response is not valid JSON"},
      {"65 deep", {{"mode", "raw"}, {"body", deep}}, "contract", "private-engine response is not valid JSON"},
      {"lone surrogate", {{"mode", "raw"}, {"body", "{\"a\":\"\\udc00\"}"}}, "contract", "private-engine response is not valid JSON"},
      {"empty 200", {{"mode", "raw"}, {"body", ""}}, "contract", "private-engine response is not valid JSON"},
      {"array", {{"mode", "raw"}, {"body", "[]"}}, "contract", "private-engine response must be an object"},
      {"wrong key", {{"mode", "wrong_key"}, {"result", result}}, "contract", "private-engine response signature is invalid"},
      {"result altered after signing",
       {{"mode", "alter_result"}, {"result", result}, {"altered_result", json(R"({"action":"novel","reason_code":"near_band","max_similarity":0.91,"policy_version":"quillmere-gate/1"})")}},
       "contract", "private-engine response signature is invalid"},
      {"breach after signing",
       {{"mode", "alter_result"}, {"result", result}, {"altered_result", json(R"({"action":"delete"})")}},
       "contract", "gate-route result shape mismatch"},
      {"expired", {{"mode", "expired"}, {"result", result}}, "contract", "private-engine decision is outside its validity window"},
      {"issued 6 s ahead", {{"mode", "ahead6"}, {"result", result}}, "contract", "private-engine decision is outside its validity window"},
  };
  const auto c = client();
  for (const auto& row : rows) {
    script(row.script);
    const Outcome got = decide(c);
    EXPECT_EQ(got.kind, row.kind) << row.name;
    EXPECT_EQ(got.message, row.message) << row.name;
  }
  // A stale request id with a valid signature: the previous request's id.
  script({{"mode", "stale_request_id"}, {"result", result}});
  EXPECT_EQ(decide(c).message, "private-engine request binding mismatch");
}

TEST_F(DecisionOverTls, StallsEndWithinTheTimeOutAndBadPeersAreUnavailable) {
  const Json result = gate_route_result();
  for (const char* mode : {"stall", "stall_body"}) {
    script({{"mode", mode}, {"seconds", 4}, {"result", result}});
    const Outcome got = decide(client(1.0));
    EXPECT_EQ(got.kind, "unavailable") << mode;
    EXPECT_EQ(got.message, "private engine is unavailable") << mode;
    EXPECT_GE(got.elapsed.count(), 900) << mode;
    EXPECT_LT(got.elapsed.count(), 1500) << mode;
  }

  script({{"mode", "sign"}, {"result", result}});
  const std::uint16_t closed = testsupport::free_loopback_port();
  const std::string port = endpoint_->substr(endpoint_->rfind(':'));
  struct Peer {
    std::string name, endpoint, ca;
  };
  for (const auto& peer : std::vector<Peer>{
           {"refused connection", "https://localhost:" + std::to_string(closed), *ca_pem_},
           {"certificate not trusted", *endpoint_, ""},
           {"host name not in the certificate", "https://127.0.0.1" + port, *ca_pem_},
           {"clear text", "http://localhost" + port, *ca_pem_}}) {
    const Outcome got = decide(client(2.0, peer.endpoint, peer.ca));
    EXPECT_EQ(got.kind, "unavailable") << peer.name;
    EXPECT_EQ(got.message, "private engine is unavailable") << peer.name;
  }
}

TEST_F(DecisionOverTls, TheServiceReceivesExactlyTheCanonicalRequestItsDigestCovers) {
  const auto c = client();
  struct Sent {
    std::string operation;
    Json input;
    Json result;
  };
  const std::vector<Sent> sends{
      {"gate.route.v1", json(R"({"similarity":0.93,"band":"near","n":12345678901234567890123})"), gate_route_result()},
      {"entity.resolve.v1",
       json(R"({"candidates":[{"opaque":"c_000001","score":1e-7},{"opaque":"c_000002","score":-0.0}],"lang":"caf\u00e9 \u2603 / \u007f \t"})"),
       decision_fixtures::valid_results().at("entity.resolve.v1")},
      {"state.promote.v1", json(R"({"limit":256,"flags":[true,false,null],"big":1.5e16})"),
       decision_fixtures::valid_results().at("state.promote.v1")},
  };
  std::vector<d::PrivateEngineDecision> decisions;
  for (const auto& s : sends) {
    script({{"mode", "sign"}, {"result", s.result}});
    decisions.push_back(c.decide(s.operation, s.input));
    EXPECT_EQ(common::dumps(decisions.back().result), common::dumps(s.result));
  }
  // Refused before sending: nothing reaches the service.
  EXPECT_EQ(decide(c, "gate.route.v9").message, "unsupported private-engine operation");
  EXPECT_EQ(decide(c, "gate.route.v1", json(R"({"meta":{"Transcript":1}})")).message,
            "raw customer content field rejected at input.meta.Transcript");

  const Json log = logged();
  ASSERT_EQ(log.size(), sends.size());
  std::set<std::string> request_ids;
  std::set<int> client_ports;
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex sent_at(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)");
  for (std::size_t i = 0; i < log.size(); ++i) {
    const Json& entry = log[i];
    EXPECT_EQ(entry["path"], "/v1/decisions");
    EXPECT_TRUE(entry["recanonical"].get<bool>()) << entry["body"];
    EXPECT_EQ(entry["digest"], decisions[i].input_digest);
    Json headers = Json::object();
    for (const auto& h : entry["headers"]) headers[common::ascii_lower(h[0].get<std::string>())] = h[1];
    EXPECT_EQ(headers["content-type"], "application/json");
    EXPECT_EQ(headers["user-agent"], "Quillmere-PrivateEngineClient/1.0");
    EXPECT_EQ(headers["quillmere-client-revision"], "scrivan/0.6.32");
    EXPECT_EQ(headers["quillmere-contract"], "quillmere/engine/v1");
    EXPECT_EQ(headers["host"], endpoint_->substr(8));
    const Json body = json(entry["body"].get<std::string>());
    EXPECT_EQ(body.size(), 7u);
    EXPECT_EQ(body["operation"], sends[i].operation);
    EXPECT_EQ(body["product"], "scrivan");
    EXPECT_EQ(body["client_build_id"], "scrivan/0.6.32");
    EXPECT_EQ(body["contract_version"], "quillmere/engine/v1");
    EXPECT_EQ(common::dumps(body["input"], common::json_style::canonical),
              common::dumps(sends[i].input, common::json_style::canonical));
    EXPECT_TRUE(std::regex_match(body["request_id"].get<std::string>(), uuid4)) << body["request_id"];
    EXPECT_TRUE(std::regex_match(body["sent_at"].get<std::string>(), sent_at)) << body["sent_at"];
    request_ids.insert(body["request_id"].get<std::string>());
    client_ports.insert(entry["client_port"].get<int>());
  }
  EXPECT_EQ(request_ids.size(), sends.size());
  EXPECT_EQ(client_ports.size(), sends.size());  // a new connection for every decision
}
