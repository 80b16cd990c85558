// `governance-relay` through the real binary against a loopback evidence
// service (plain HTTP through the development opt-in, and the HTTPS fake
// with a CA made for the test): delivery of a captured ingest, the stop on
// a failed send, an untrusted certificate, a certificate for another host,
// proxy settings of the environment that are not used, a redirect to a
// second service that is not followed, a relay killed mid-send, the idle run
// without capture, and the refusals before any row is leased. The token
// shows in no output, no log of the core and no byte stored in the home.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <mutex>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "support/api_process.hpp"
#include "support/fake_evidence.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Evidence {
  std::mutex mutex;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> seen;  // (authorization, body)
  testsupport::ServerThread server{
      [this](common::net::Request& r, common::net::ResponseWriter& w) -> common::net::Task<void> {
        auto read = co_await r.read_body(1 << 20);
        common::net::Response out;
        {
          std::lock_guard lock(mutex);
          seen.emplace_back(r.headers.get("authorization").value_or(""), read.body);
          out.status = status;
          out.body = R"({"receipt":"r-1"})";
        }
        co_await w.send(std::move(out));
      }};
};

struct Site {
  testsupport::TempDir dir;
  fs::path db() const { return dir.path() / "core.db"; }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out = {"HOME=" + dir.path().string(), "TY_DB_PATH=" + db().string(),
                                    "QUILLMERE_PRODUCT=scrivan", "VEP_ENDPOINT=", "VEP_BEARER_TOKEN=t"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  void capture_one() const {
    const fs::path file = dir.path() / "items.jsonl";
    std::ofstream(file, std::ios::binary) << "{\"kind\":\"episode\",\"text\":\"hello\"}\n";
    const auto r = testsupport::run_binary({"ingest", file.string(), "--project", "p"},
                                           env({"QUILLMERE_GOVERNANCE_PRODUCT=coding"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  testsupport::RunResult relay(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {"governance-relay"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_binary(argv, env(extra));
  }
  std::string col(const std::string& column) const {
    auto conn = core::Connection(db().string());
    const auto v = conn.scalar("SELECT " + column + " FROM governance_outbox");
    if (!v || v->is_null()) return "<null>";
    return v->type() == core::Value::Type::integer ? std::to_string(v->as_int()) : v->as_text();
  }
};

TEST(GovernanceRelayCommand, DeliversTheCapturedIngestThenIsIdle) {
  Evidence vep;
  Site site;
  site.capture_one();
  const auto r = site.relay({"--endpoint", vep.server.url(""), "--allow-insecure-http"}, {"VEP_BEARER_TOKEN=s3cr3t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "governance-relay: delivered=1\n");
  ASSERT_EQ(vep.seen.size(), 1u);
  EXPECT_EQ(vep.seen[0].first, "Bearer s3cr3t");
  const Json body = common::parse_json(vep.seen[0].second);
  std::string payload;
  ASSERT_TRUE(common::base64_decode(body["payload_b64url"].get<std::string>(), payload,
                                    common::Base64Alphabet::url_safe, true));
  EXPECT_EQ(payload, site.col("payload_json"));
  EXPECT_EQ(body["idempotency_key"], site.col("idempotency_key"));
  EXPECT_EQ(site.col("state"), "delivered");
  EXPECT_EQ(site.col("receipt_json"), R"({"receipt":"r-1"})");
  EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos);

  const auto again = site.relay({"--allow-insecure-http"}, {"VEP_ENDPOINT=" + vep.server.url("")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "governance-relay: delivered=0\n");
  EXPECT_EQ(vep.seen.size(), 1u);
}

TEST(GovernanceRelayCommand, AFailedSendStopsWithStatusTwoAndTheRowWaits) {
  Evidence vep;
  vep.status = 503;
  Site site;
  site.capture_one();
  const auto before = std::chrono::system_clock::now();
  const auto r = site.relay({"--endpoint", vep.server.url("/"), "--allow-insecure-http"});
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "governance-relay: stopped state=retry delivered=0\n");
  EXPECT_EQ(site.col("state"), "retry");
  EXPECT_EQ(site.col("last_error"), "VEP_HTTP_503");
  // Due again two seconds after the failed send.
  const auto due = common::parse_iso8601(site.col("available_at"));
  ASSERT_TRUE(due);
  EXPECT_GE(*due, std::chrono::time_point_cast<std::chrono::microseconds>(before) + std::chrono::seconds(2));
  EXPECT_LE(*due, after + std::chrono::seconds(2));
  // Not due for two seconds: the next run sends nothing.
  const auto soon = site.relay({"--endpoint", vep.server.url("/"), "--allow-insecure-http"});
  EXPECT_EQ(soon.status, 0) << soon.err;
  EXPECT_EQ(vep.seen.size(), 1u);

  // Without a token nothing is sent and the row goes back to retry.
  Site other;
  other.capture_one();
  const auto no_token = other.relay({"--endpoint", vep.server.url(""), "--allow-insecure-http"}, {"VEP_BEARER_TOKEN="});
  EXPECT_EQ(no_token.status, 2);
  EXPECT_EQ(other.col("last_error"), "VEP_BEARER_TOKEN_MISSING");
  EXPECT_EQ(vep.seen.size(), 1u);
}

TEST(GovernanceRelayCommand, RefusalsAndTheIdleRun) {
  Site site;
  // No outbox table: idle, even with an endpoint nothing listens on.
  const auto idle = site.relay({"--endpoint", "https://127.0.0.1:1"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "governance-relay: idle (local capture is not enabled)\n");

  const auto none = site.relay({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "governance-relay: --endpoint or VEP_ENDPOINT is required\n");
  const auto zero = site.relay({"--endpoint", "https://x", "--max-rows", "0"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "governance-relay: numeric limits must be positive\n");

  site.capture_one();
  const auto plain = site.relay({"--endpoint", "http://127.0.0.1:1"});
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("plain HTTP evidence service endpoint requires explicit development opt-in"), std::string::npos)
      << plain.err;
  EXPECT_EQ(site.col("state"), "pending");  // refused before any lease
  EXPECT_EQ(site.col("attempts"), "0");
}


TEST(GovernanceRelayCommand, HttpsWithTheTestCaDeliversAndAnUntrustedPeerIsRetried) {
  testsupport::FakeEvidence vep;
  Site site;
  site.capture_one();
  const auto r = site.relay({"--endpoint", vep.url()}, {vep.trust()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "governance-relay: delivered=1\n");
  const auto seen = vep.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["Authorization"], "Bearer t");
  const Json body = Json::parse(seen[0]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"idempotency_key", "payload_b64url", "stream_id"}));
  std::string payload;
  ASSERT_TRUE(common::base64_decode(body["payload_b64url"].get<std::string>(), payload,
                                    common::Base64Alphabet::url_safe, true));
  EXPECT_EQ(payload, site.col("payload_json"));
  EXPECT_EQ(site.col("state"), "delivered");
  // The fake answers {"receipt_id": ..., "key": ...}; stored sorted, without spaces.
  EXPECT_EQ(site.col("receipt_json"),
            R"({"key":")" + site.col("idempotency_key") + R"(","receipt_id":"rcpt-1"})");

  // Without the test CA the peer is not trusted: nothing reaches it.
  Site other;
  other.capture_one();
  const auto untrusted = other.relay({"--endpoint", vep.url()});
  EXPECT_EQ(untrusted.status, 2) << untrusted.err;
  EXPECT_EQ(other.col("state"), "retry");
  EXPECT_NE(other.col("last_error"), "");
  EXPECT_EQ(vep.requests().size(), 1u);
}

// The same URL with "localhost" in place of "127.0.0.1".
std::string by_name(const std::string& url) {
  const std::string ip = "127.0.0.1";
  return url.substr(0, url.find(ip)) + "localhost" + url.substr(url.find(ip) + ip.size());
}

TEST(GovernanceRelayCommand, ACertificateForAnotherHostIsRefusedAndTheRowWaits) {
  // Each certificate comes from the CA the relay is told to trust: only the
  // names decide.
  struct Case {
    const char* cert_name;
    bool by_host_name;  // the URL says "localhost", else "127.0.0.1"
    bool delivered;
  };
  const Case cases[] = {
      {"DNS:other.example", false, false},
      {"DNS:other.example", true, false},
      {"DNS:localhost", false, false},  // an address is not matched by a host name
      {"IP:127.0.0.1", true, false},    // nor a host name by an address
      {"DNS:localhost", true, true},
      {"IP:127.0.0.1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert_name) + (c.by_host_name ? " at localhost" : " at 127.0.0.1"));
    testsupport::FakeEvidence vep({}, c.cert_name);
    Site site;
    site.capture_one();
    const std::string url = c.by_host_name ? by_name(vep.url()) : vep.url();
    const auto r = site.relay({"--endpoint", url}, {vep.trust()});
    if (c.delivered) {
      EXPECT_EQ(r.out, "governance-relay: delivered=1\n") << r.err;
      EXPECT_EQ(vep.requests().size(), 1u);
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "governance-relay: stopped state=retry delivered=0\n");
    EXPECT_TRUE(vep.requests().empty());
    EXPECT_EQ(site.col("state"), "retry");
    EXPECT_EQ(site.col("attempts"), "1");
    const std::string error = site.col("last_error");
    EXPECT_NE(error.find("TLS handshake failed"), std::string::npos) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  }
}

TEST(GovernanceRelayCommand, ProxySettingsOfTheEnvironmentAreNotUsed) {
  testsupport::FakeEvidence vep;
  struct Case {
    const char* name;
    const char* scheme;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http"}, {"https_proxy", "http"}, {"ALL_PROXY", "socks5"}, {"all_proxy", "http"}};
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::HeldPort proxy;
    Site site;
    site.capture_one();
    const std::string setting =
        std::string(c.name) + "=" + c.scheme + "://127.0.0.1:" + std::to_string(proxy.port());
    const auto r = site.relay({"--endpoint", vep.url()}, {vep.trust(), setting, "NO_PROXY=", "no_proxy="});
    EXPECT_EQ(r.out, "governance-relay: delivered=1\n") << r.err;
    EXPECT_EQ(site.col("state"), "delivered");
    EXPECT_EQ(vep.requests().size(), ++sent);
    // The relay has exited: a connection to the proxy would be waiting in
    // its queue by now.
    EXPECT_FALSE(proxy.has_waiting_connection());
  }
}

TEST(GovernanceRelayCommand, ARelayKilledMidSendIsSentAgainAfterItsLease) {
  testsupport::FakeEvidence vep({"--delay-first", "5"});
  Site site;
  site.capture_one();
  std::vector<std::string> argv = {testsupport::binary_path().string(), "governance-relay", "--endpoint", vep.url(),
                                   "--lease-seconds", "2"};
  testsupport::ChildProcess first(argv, site.env({vep.trust()}));
  for (int i = 0; i < 200 && vep.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(vep.requests().size(), 1u);
  first.signal(SIGKILL);
  first.wait();
  EXPECT_EQ(site.col("state"), "leased");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the lease runs out in real time

  const auto again = site.relay({"--endpoint", vep.url(), "--lease-seconds", "2"}, {vep.trust()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "governance-relay: delivered=1\n");
  const auto seen = vep.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["stored"], 1);  // one observation for the key
  EXPECT_EQ(site.col("state"), "delivered");
  EXPECT_EQ(site.col("attempts"), "2");
}

TEST(GovernanceRelayCommand, ARedirectToASecondServiceIsNotFollowed) {
  testsupport::FakeEvidence second;
  testsupport::FakeEvidence first({"--status", "302", "--location", second.url() + "/v1/observations"});
  // One file trusting both test CAs, so the second service would be
  // reachable if the redirect were followed.
  const fs::path bundle = first.at("both.pem");
  {
    std::ofstream out(bundle, std::ios::binary);
    for (const testsupport::FakeEvidence* vep : {&first, &second}) out << std::ifstream(vep->at("ca.pem")).rdbuf();
  }
  const std::string trust = "SSL_CERT_FILE=" + bundle.string();
  Site site;
  site.capture_one();
  const auto r = site.relay({"--endpoint", first.url()}, {trust});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "governance-relay: stopped state=retry delivered=0\n");
  EXPECT_EQ(site.col("state"), "retry");
  EXPECT_EQ(site.col("last_error"), "VEP_HTTP_302");
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(second.requests().empty());

  // The second service itself takes a row sent to it with the same trust.
  Site other;
  other.capture_one();
  const auto direct = other.relay({"--endpoint", second.url()}, {trust});
  EXPECT_EQ(direct.out, "governance-relay: delivered=1\n") << direct.err;
  EXPECT_EQ(second.requests().size(), 1u);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GovernanceRelayCommand, TheTokenShowsInNoLogOutputOrStoredByte) {
  const std::string token = "tok-7c1e9b2d4a";
  // The operator's shell exports the token for the core as well.
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"QUILLMERE_PRODUCT=scrivan", "QUILLMERE_GOVERNANCE_PRODUCT=coding", "QUILLMERE_INGEST_NO_LLM=1",
                    "VEP_BEARER_TOKEN=" + token}});
  for (const std::string text : {"first", "second"}) {
    const std::string body = R"({"project_id":"p","items":[{"kind":"episode","text":")" + text + R"("}]})";
    const auto raw = testsupport::raw_exchange(
        api.port(),
        "POST /ingest/v0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        std::chrono::seconds(30));
    ASSERT_EQ(testsupport::raw_status(raw), 200) << raw;
    ASSERT_NE(testsupport::raw_body(raw).find("\"committed\""), std::string::npos) << raw << api.log();
  }
  const std::vector<std::string> env = {"HOME=" + api.home().string(), "TY_DB_PATH=" + api.db_path().string(),
                                        "QUILLMERE_PRODUCT=scrivan", "VEP_ENDPOINT=", "VEP_BEARER_TOKEN=" + token};
  const auto relay = [&](const testsupport::FakeEvidence& vep) {
    auto run_env = env;
    run_env.push_back(vep.trust());
    return testsupport::run_binary({"governance-relay", "--endpoint", vep.url()}, run_env);
  };
  // One row refused for good (its error stored), one delivered (its receipt stored).
  testsupport::FakeEvidence refusing({"--status", "401", "--body", R"({"error":"bad token"})"});
  testsupport::FakeEvidence accepting;
  const auto refused = relay(refusing);
  EXPECT_EQ(refused.status, 2) << refused.err;
  const auto delivered = relay(accepting);
  EXPECT_EQ(delivered.out, "governance-relay: delivered=1\n") << delivered.err;
  for (const testsupport::FakeEvidence* vep : {&refusing, &accepting}) {
    ASSERT_EQ(vep->requests().size(), 1u);
    EXPECT_EQ(vep->requests()[0]["headers"]["Authorization"], "Bearer " + token);
  }

  for (const auto& run : {refused, delivered}) {
    EXPECT_EQ(run.out.find(token), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(token), std::string::npos) << run.err;
  }
  EXPECT_EQ(api.log().find(token), std::string::npos);
  // Every byte the core and the relay left in the home: the database, its
  // journal, logs and settings.
  bool saw_stored_error = false;  // the scan does read what the relay stored
  for (const auto& entry : fs::recursive_directory_iterator(api.home())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = file_bytes(entry.path());
    EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
    saw_stored_error = saw_stored_error || bytes.find("VEP_HTTP_401") != std::string::npos;
  }
  EXPECT_TRUE(saw_stored_error);
  auto conn = core::Connection(api.db_path().string());
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM governance_outbox WHERE state = 'dead' AND last_error = 'VEP_HTTP_401'")
                ->as_int(),
            1);
}

}  // namespace
