// The evidence relay against a scripted loopback evidence service (plain
// HTTP through the development opt-in): the wire format (non-ASCII payloads
// included), every answer class of the outcome table, no redirect followed,
// the token read at each send and kept out of every stored text, a crash
// between send and record, and the transport's argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/loopback.hpp"
#include "engine/governance_outbox/outbox.hpp"
#include "engine/governance_outbox/relay.hpp"

namespace {

namespace gov = engine::governance_outbox;
using Json = nlohmann::ordered_json;

// Every time in these tests is counted from this fixed instant, and run_once gets its clock as an
// argument, so due times and lease ends are exact and no test has to sleep.
const common::UtcTime T0 = *common::parse_iso8601("2026-03-01T10:00:00Z");
common::UtcTime at(int seconds) { return T0 + std::chrono::seconds(seconds); }

/// One scripted answer per request (the last repeats); every request kept.
struct FakeService {
  // The parts of a request that the tests check; a header the client did not send is kept as empty
  // text.
  struct Seen {
    std::string authorization;
    std::string content_type;
    std::string target;
    std::string body;
  };
  // Guards the script and the record, which the handler reaches from the server while the test
  // thread sets or counts them.
  std::mutex mutex;
  int status = 200;
  std::string body = R"({"receipt_id":"r1","accepted":true})";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Seen> seen;
  // Declared last on purpose: the handler captures this and uses the members above, so they must
  // be built before the server and destroyed after it.
  testsupport::ServerThread server{
      [this](common::net::Request& r, common::net::ResponseWriter& w) -> common::net::Task<void> {
        auto read = co_await r.read_body(1 << 20);
        common::net::Response out;
        {
          // The lock sits in its own block so that it is released before the co_await below; a
          // coroutine must not suspend while holding a mutex.
          std::lock_guard lock(mutex);
          seen.push_back({r.headers.get("authorization").value_or(""), r.headers.get("content-type").value_or(""),
                          r.target, read.body});
          out.status = status;
          out.body = body;
          for (const auto& [k, v] : headers) out.headers.add(k, v);
        }
        co_await w.send(std::move(out));
      }};
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

struct Outbox {
  core::Connection conn{":memory:"};
  Outbox() {
    gov::ensure_governance_outbox_schema(conn);
    add("row1", R"({"event":"e","n":1})");
  }
  // Inserts a row that is due at T0. Without a digest it stores the payload's real SHA-256, which
  // is what the relay compares before sending.
  void add(const std::string& id, const std::string& payload, std::optional<std::string> digest = std::nullopt) {
    conn.execute("INSERT INTO governance_outbox (outbox_id, business_event_id, product, event_type, project_id, "
                 "stream_id, idempotency_key, payload_json, payload_sha256, state, available_at, created_at, "
                 "updated_at) VALUES (?, ?, 'coding', 'e', 'p', 'stream-1', ?, ?, ?, 'pending', ?, ?, ?)",
                 {id, "ev-" + id, "key-" + id, payload, digest.value_or(common::sha256_hex(payload)),
                  gov::_timestamp(T0), gov::_timestamp(T0), gov::_timestamp(T0)});
    conn.commit();
  }
  // The column name is joined into the SQL because SQLite binds only values. NULL reads as
  // "<null>", which keeps it apart from empty text, and integers come back in decimal, so attempts
  // compares with "1".
  std::string col(const std::string& column, const std::string& id = "row1") {
    const auto v = conn.scalar("SELECT " + column + " FROM governance_outbox WHERE outbox_id = ?", {id});
    if (!v || v->is_null()) return "<null>";
    return v->type() == core::Value::Type::integer ? std::to_string(v->as_int()) : v->as_text();
  }
};

// The default token is padded so that a plain delivery also shows the trimming: " t " must arrive
// as "Bearer t". The opt-in is needed because the loopback service speaks plain HTTP.
gov::VEPHttpTransport transport_for(FakeService& fake, std::function<std::string()> token = [] { return " t "; }) {
  return gov::VEPHttpTransport(fake.server.url("/"), std::move(token), {.allow_insecure_http = true});
}

TEST(EvidenceRelay, DeliversOneRowWithTheWireFormatAndStoresTheReceipt) {
  FakeService fake;
  Outbox outbox;
  auto transport = transport_for(fake);
  gov::GovernanceRelay relay(outbox.conn, transport, "w1");
  EXPECT_EQ(relay.run_once(at(0)), "delivered");
  EXPECT_EQ(relay.run_once(at(0)), "idle");

  ASSERT_EQ(fake.count(), 1u);
  const auto& seen = fake.seen[0];
  EXPECT_EQ(seen.target, "/v1/observations");
  EXPECT_EQ(seen.authorization, "Bearer t");
  EXPECT_EQ(seen.content_type, "application/json");
  // The payload travels as unpadded URL-safe base64 of its exact bytes, so the service can hash
  // the same text the outbox stored.
  const std::string b64 = common::base64_encode(R"({"event":"e","n":1})", common::Base64Alphabet::url_safe, false);
  EXPECT_EQ(seen.body, R"({"idempotency_key":"key-row1","payload_b64url":")" + b64 + R"(","stream_id":"stream-1"})");
  EXPECT_EQ(outbox.col("state"), "delivered");
  // The service answered with receipt_id first; the stored receipt has its keys sorted, so this is
  // a rewritten form and not the raw answer.
  EXPECT_EQ(outbox.col("receipt_json"), R"({"accepted":true,"receipt_id":"r1"})");
  EXPECT_EQ(outbox.col("attempts"), "1");

  // A payload with non-ASCII text goes out as its UTF-8 bytes, in an ASCII body.
  const std::string payload = "{\"note\":\"caf\u00e9 \u2014 \u65e5\u672c\"}";
  outbox.add("row2", payload);
  EXPECT_EQ(relay.run_once(at(0)), "delivered");
  ASSERT_EQ(fake.count(), 2u);
  const std::string body = fake.seen[1].body;
  EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  std::string decoded;
  ASSERT_TRUE(common::base64_decode(common::parse_json(body)["payload_b64url"].get<std::string>(), decoded,
                                    common::Base64Alphabet::url_safe, true));
  EXPECT_EQ(decoded, payload);
}

TEST(EvidenceRelay, EveryAnswerClassEndsInItsState) {
  struct Case {
    int status;
    std::string body;
    std::string state;
    std::string last_error;
  };
  // The wrapper takes 8 characters, 6 before the x's and 2 after, so the body is a valid object of
  // exactly the largest accepted size.
  const std::string big_object = "{\"a\":\"" + std::string(gov::VEP_MAX_RESPONSE_BYTES - 8, 'x') + "\"}";
  ASSERT_EQ(big_object.size(), gov::VEP_MAX_RESPONSE_BYTES);
  // Only 200 and 202 with a JSON object deliver; 201 is retried although it is a success code. The
  // size limit is inclusive and counts raw bytes: one trailing space, harmless to JSON, turns the
  // same object into a dead row. An unusable body under 200 or 202 is dead, not retried.
  const std::vector<Case> cases = {
      {202, R"({"ok":1})", "delivered", ""},
      {200, big_object, "delivered", ""},
      {200, big_object + " ", "dead", "VEP_RESPONSE_TOO_LARGE"},
      {202, "", "dead", "VEP_RESPONSE_INVALID"},
      {200, "[1]", "dead", "VEP_RESPONSE_INVALID"},
      {200, "\xff{}", "dead", "VEP_RESPONSE_INVALID"},
      {201, "{}", "retry", "VEP_HTTP_201"},
      {401, "{}", "dead", "VEP_HTTP_401"},
      {409, "{}", "dead", "VEP_HTTP_409"},
      {422, "{}", "dead", "VEP_HTTP_422"},
      {429, "{}", "retry", "VEP_HTTP_429"},
      {503, "{}", "retry", "VEP_HTTP_503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 20));
    FakeService fake;
    fake.status = c.status;
    fake.body = c.body;
    Outbox outbox;
    auto transport = transport_for(fake);
    gov::GovernanceRelay relay(outbox.conn, transport, "w1");
    EXPECT_EQ(relay.run_once(at(0)), c.state);
    EXPECT_EQ(outbox.col("state"), c.state);
    EXPECT_EQ(outbox.col("last_error"), c.state == "delivered" ? "" : c.last_error);
    if (c.state == "retry") {
      // The first failure at second 0 puts the row off by two seconds, so a run at second 1 finds
      // nothing due and the service still counts one request.
      EXPECT_EQ(outbox.col("available_at"), gov::_timestamp(at(2)));
      EXPECT_EQ(relay.run_once(at(1)), "idle");  // not due yet: nothing sent
      EXPECT_EQ(fake.count(), 1u);
    }
  }
}

TEST(EvidenceRelay, ARedirectIsNotFollowed) {
  // Built first because its URL goes into the other service's Location header. A followed redirect
  // would show up here as a counted request.
  FakeService second;
  FakeService first;
  first.status = 302;
  first.headers = {{"Location", second.server.url("/v1/observations")}};
  Outbox outbox;
  auto transport = transport_for(first);
  gov::GovernanceRelay relay(outbox.conn, transport, "w1");
  EXPECT_EQ(relay.run_once(at(0)), "retry");
  EXPECT_EQ(outbox.col("last_error"), "VEP_HTTP_302");
  EXPECT_EQ(second.count(), 0u);
}

TEST(EvidenceRelay, TheTokenIsReadAtEachSendAndStoredNowhere) {
  FakeService fake;
  Outbox outbox;
  outbox.add("row2", "{}");
  std::string token = " \t ";  // white space only counts as no token
  int asked = 0;
  // The callback captures by reference, so a token changed between two runs is what the next send
  // reads.
  auto transport = transport_for(fake, [&] {
    ++asked;
    return token;
  });
  gov::GovernanceRelay relay(outbox.conn, transport, "w1");
  EXPECT_EQ(asked, 0);  // not at construction
  EXPECT_EQ(relay.run_once(at(0)), "retry");
  EXPECT_EQ(outbox.col("last_error"), "VEP_BEARER_TOKEN_MISSING");
  EXPECT_EQ(outbox.col("attempts"), "1");
  EXPECT_EQ(fake.count(), 0u);

  token = "s3cr3t-token";
  fake.status = 503;
  // The failed row1 is not due again until second 2, so this run at second 0 takes row2.
  EXPECT_EQ(relay.run_once(at(0)), "retry");  // row2
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.seen[0].authorization, "Bearer s3cr3t-token");
  fake.status = 200;
  EXPECT_EQ(relay.run_once(at(10)), "delivered");
  EXPECT_EQ(relay.run_once(at(10)), "delivered");
  // Selecting every column of every row means a column added to the table later is searched too.
  // By now the rows have been through a missing token, a 503 and a delivery.
  for (const auto& row : outbox.conn.query("SELECT * FROM governance_outbox")) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i].type() != core::Value::Type::text) continue;
      EXPECT_EQ(row[i].as_text().find("s3cr3t"), std::string::npos);
    }
  }
}

TEST(EvidenceRelay, ADamagedPayloadIsDeadUnsentAndACrashAfterSendingIsSentAgain) {
  FakeService fake;
  Outbox outbox;
  // Only the payload changes, not payload_sha256. The new text is still valid JSON, so the digest
  // alone gives the damage away.
  outbox.conn.execute("UPDATE governance_outbox SET payload_json = '{\"event\":\"x\"}' WHERE outbox_id = 'row1'");
  outbox.conn.commit();
  auto transport = transport_for(fake);
  // The last argument is the lease length in seconds: a row leased at second 0 is still held at
  // second 1 and can be taken again at exactly second 2.
  gov::GovernanceRelay relay(outbox.conn, transport, "w1", 2);
  EXPECT_EQ(relay.run_once(at(0)), "dead");
  EXPECT_EQ(outbox.col("last_error"), "PAYLOAD_HASH_MISMATCH");
  EXPECT_EQ(fake.count(), 0u);

  outbox.add("row2", "{}");
  // The hook runs after the send and before the outcome is stored, so throwing from it leaves the
  // row as a killed process would: sent, but still leased.
  EXPECT_THROW(relay.run_once(at(0), [](const gov::OutboxMessage&) { throw std::runtime_error("killed"); }),
               std::runtime_error);
  EXPECT_EQ(outbox.col("state", "row2"), "leased");
  EXPECT_EQ(relay.run_once(at(1)), "idle");  // the lease still runs
  EXPECT_EQ(relay.run_once(at(2)), "delivered");
  // The interrupted attempt counts as well, although no outcome was recorded for it.
  EXPECT_EQ(outbox.col("attempts", "row2"), "2");
  ASSERT_EQ(fake.count(), 2u);
  EXPECT_EQ(fake.seen[0].body, fake.seen[1].body);  // same idempotency key both times
}

TEST(EvidenceRelay, TheTransportRefusesBadSettingsBeforeAnything) {
  // Gives back either the normalised endpoint or the exception text, so accepted and refused
  // settings compare in the same way. No service runs here; the constructor alone must decide.
  const auto error = [](const std::string& endpoint, gov::VEPTransportOptions options) {
    try {
      gov::VEPHttpTransport t(endpoint, [] { return "t"; }, options);
      return t.endpoint();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(error("ftp://x", {}), "evidence service endpoint must be HTTP(S)");
  EXPECT_EQ(error("http://127.0.0.1:1", {}), "plain HTTP evidence service endpoint requires explicit development opt-in");
  EXPECT_EQ(error("HTTPS://vep.example", {.timeout_seconds = 0}), "timeout_seconds must be positive");
  // The scheme is matched without regard to case but kept as written, and all trailing slashes go
  // before the fixed path is appended.
  EXPECT_EQ(error("HTTPS://Vep.example/base//", {}), "HTTPS://Vep.example/base/v1/observations");
  EXPECT_EQ(error("http://127.0.0.1:1/", {.allow_insecure_http = true}), "http://127.0.0.1:1/v1/observations");
}

}  // namespace
