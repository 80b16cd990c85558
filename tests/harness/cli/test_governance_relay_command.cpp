// `governance-relay` through the real binary against a loopback evidence
// service (plain HTTP through the development opt-in): delivery of a
// captured ingest, the stop on a failed send, the idle run without capture,
// and the refusals before any row is leased. The token shows in no output.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "quillmere/sqlite_compat.hpp"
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
    auto conn = quillmere::Connection(db().string());
    const auto v = conn.scalar("SELECT " + column + " FROM governance_outbox");
    if (!v || v->is_null()) return "<null>";
    return v->type() == quillmere::Value::Type::integer ? std::to_string(v->as_int()) : v->as_text();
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
  const auto r = site.relay({"--endpoint", vep.server.url("/"), "--allow-insecure-http"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "governance-relay: stopped state=retry delivered=0\n");
  EXPECT_EQ(site.col("state"), "retry");
  EXPECT_EQ(site.col("last_error"), "VEP_HTTP_503");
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
  EXPECT_NE(plain.err.find("plain HTTP VEP endpoint requires explicit development opt-in"), std::string::npos)
      << plain.err;
  EXPECT_EQ(site.col("state"), "pending");  // refused before any lease
  EXPECT_EQ(site.col("attempts"), "0");
}

}  // namespace
