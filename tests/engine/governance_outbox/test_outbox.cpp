// The evidence outbox: capture settings, identities, payloads, the ceiling
// and the answer observation.
#include <gtest/gtest.h>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/governance_outbox/outbox.hpp"
#include "engine/ingest/transport.hpp"

namespace {

namespace gov = engine::governance_outbox;
using Json = nlohmann::ordered_json;

// Every instance opens its own in-memory database, so tests share no rows.
struct Db {
  core::Connection conn{":memory:"};
  Db() { gov::ensure_governance_outbox_schema(conn); }
  std::int64_t count(const std::string& sql) { return conn.scalar(sql)->as_int(); }
  // Ids join the position in the list and the state, as in row0delivered. The numbering restarts
  // with each call, so two calls must not put the same state at the same position. The times are
  // the plain text 't', so these rows serve for counting, not for claiming.
  void add_rows(std::initializer_list<const char*> states) {
    int n = 0;
    for (const char* state : states) {
      const std::string id = "row" + std::to_string(n++) + state;
      conn.execute("INSERT INTO governance_outbox (outbox_id, business_event_id, product, event_type, project_id, "
                   "stream_id, idempotency_key, payload_json, payload_sha256, state, available_at, created_at, "
                   "updated_at) VALUES (?, ?, 'coding', 'e', 'p', 's', ?, '{}', 'h', ?, 't', 't', 't')",
                   {id, id, id, state});
    }
    conn.commit();
  }
};

// An empty result means that nothing was thrown, which lets the tables below write "" for the
// cases that must succeed.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The same instant in UTC is 08:05:09.000123. The offset and the microseconds are there to show
// that both survive into the stored text.
const common::UtcTime kAt = *common::parse_iso8601("2025-01-31T09:05:09.000123+01:00");

TEST(GovernanceSettings, ProductAndCeilingFromTheEnvironment) {
  const std::string product_error = "governance product must be one of: coding, conversational";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> product;
    std::string error;
  };
  // Unset, empty and blank values all mean that no product is set and raise no error. Other text
  // is trimmed and lower-cased before the comparison, and there is no word for switching off:
  // "off" is refused like any unknown name.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, ""},
                                         {"", std::nullopt, ""},
                                         {" \t ", std::nullopt, ""},
                                         {" Coding ", "coding", ""},
                                         {"CONVERSATIONAL", "conversational", ""},
                                         {"off", std::nullopt, product_error},
                                         {"code", std::nullopt, product_error}}) {
    gov::Environ env;
    // An unset variable is a key left out of the map, which is not the same as an empty value. The
    // ceiling below depends on the difference: unset gives 100000, empty is an error.
    if (c.value) env["QUILLMERE_GOVERNANCE_PRODUCT"] = *c.value;
    std::optional<std::string> got;
    EXPECT_EQ(error_of([&] { got = gov::governance_product_from_env(env); }), c.error) << c.value.value_or("<unset>");
    // This also holds for the failing cases: the throw happens before the assignment, so got stays
    // empty.
    EXPECT_EQ(got, c.product);
  }
  // The validator refuses a missing product, whereas reading an unset variable accepts it.
  EXPECT_EQ(error_of([] { gov::validate_governance_product(std::nullopt); }), product_error);

  const std::string integer_error = "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED must be an integer";
  const std::string range_error = "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED must be between 1 and 10000000";
  struct Ceiling {
    std::optional<std::string> value;
    std::int64_t expected;
    std::string error;
  };
  // Both ends of the range are tested from inside and outside. A number too long for 64 bits still
  // counts as an integer and gets the range error, while digits from another script get the
  // integer error.
  for (const auto& c : std::vector<Ceiling>{{std::nullopt, 100000, ""},
                                            {" 250 ", 250, ""},
                                            {"1", 1, ""},
                                            {"10000000", 10000000, ""},
                                            {"+7", 7, ""},
                                            {"0", 0, range_error},
                                            {"-5", 0, range_error},
                                            {"10000001", 0, range_error},
                                            {"99999999999999999999999", 0, range_error},
                                            {"abc", 0, integer_error},
                                            {"1.5", 0, integer_error},
                                            {"", 0, integer_error},
                                            {"\u0661\u0662", 0, integer_error}}) {
    gov::Environ env;
    if (c.value) env["QUILLMERE_GOVERNANCE_MAX_UNDELIVERED"] = *c.value;
    std::int64_t got = 0;
    EXPECT_EQ(error_of([&] { got = gov::governance_max_undelivered_from_env(env); }), c.error)
        << c.value.value_or("<unset>");
    // When an error is expected, got keeps its 0 and the expected column is not compared.
    if (c.error.empty()) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(GovernanceOutbox, EnvelopeObservationIdentityPayloadAndCeiling) {
  Db db;
  // Two statuses, two decisions and one failed item without a decision make the counts in the
  // payload differ: statuses add up to 3, decisions to 2.
  engine::ingest::IngestAck ack{.envelope_id = std::string(64, 'e'),
                                      .project_id = "pr\u00f6ject",
                                      .schema_version = "vestig/v0",
                                      .committed_at = "2025-01-31T08:05:09Z",
                                      .item_count = 3,
                                      .embed_mode = "hash_v1",
                                      .items = {{.item_idx = 0, .kind = "episode", .status = "committed", .decision = "stored"},
                                                {.item_idx = 1, .kind = "file_event", .status = "committed", .decision = "recorded"},
                                                {.item_idx = 2, .kind = "candidate", .status = "error", .error = "x"}},
                                      .ack_hash = std::string(64, 'a'),
                                      .prev_hash = std::string(64, '0')};
  const std::string id = engine::ingest::enqueue_committed_envelope(db.conn, ack, "Coding", 3, kAt);
  // Committed here so that the rollback further down cannot take this row along; the ceiling
  // arithmetic below counts on it.
  db.conn.commit();
  const std::string business = "envelope:" + ack.envelope_id;
  // The id depends only on the product, in lower case, and the envelope. The time is not part of
  // it, so enqueueing the same envelope again leads to the same id.
  EXPECT_EQ(id, common::sha256_hex("QM-PRODUCT-OUTBOX-v1|coding|" + business));
  const auto row = db.conn.query_one(
      "SELECT product, stream_id, idempotency_key, payload_json, payload_sha256, available_at, created_at, updated_at, "
      "envelope_id, business_event_id, last_error, attempts FROM governance_outbox");
  // The project appears only as this digest: its first 32 hex digits in the stream id, the whole
  // of it in the payload. The project id itself is in neither.
  const std::string digest = common::sha256_hex("pr\u00f6ject");
  EXPECT_EQ((*row)[0].as_text(), "coding");
  EXPECT_EQ((*row)[1].as_text(), "memory-coding-" + digest.substr(0, 32));
  EXPECT_EQ((*row)[2].as_text(), "memory-commit-" + id);
  // The expected text pins sorted keys without spaces, in the nested counts too. The failed item
  // shows up under item_status_counts but not under decision_counts.
  EXPECT_EQ((*row)[3].as_text(),
            R"({"ack_hash":")" + ack.ack_hash + R"(","committed_at":"2025-01-31T08:05:09Z","decision_counts":)"
            R"({"recorded":1,"stored":1},"embed_mode":"hash_v1","envelope_id":")" + ack.envelope_id +
                R"(","event_type":"product.memory_envelope_committed","ingest_schema_version":"vestig/v0",)"
                R"("item_count":3,"item_status_counts":{"committed":2,"error":1},"prev_hash":")" + ack.prev_hash +
                R"(","product":"coding","project_ref_sha256":")" + digest +
                R"(","schema_version":"quillmere.product_commit.v1"})");
  // The hash covers the payload text exactly as stored, so any later reformatting of that column
  // would break the match.
  EXPECT_EQ((*row)[4].as_text(), common::sha256_hex((*row)[3].as_text()));
  EXPECT_EQ((*row)[5].as_text(), "2025-01-31T08:05:09.000123Z");
  EXPECT_EQ((*row)[6].as_text(), (*row)[5].as_text());
  EXPECT_EQ((*row)[7].as_text(), (*row)[5].as_text());
  EXPECT_EQ((*row)[8].as_text(), ack.envelope_id);
  EXPECT_EQ((*row)[9].as_text(), business);
  EXPECT_EQ((*row)[10].as_text(), "");
  EXPECT_EQ((*row)[11].as_int(), 0);
  // The product is part of the id, so the two ids differ. The clash must come from the envelope's
  // own identity, which ties an envelope to one product.
  EXPECT_THROW(engine::ingest::enqueue_committed_envelope(db.conn, ack, "conversational"), core::IntegrityError);
  db.conn.rollback();

  db.add_rows({"delivered", "delivered", "pending"});
  ack.envelope_id = std::string(64, 'f');
  // The first envelope and the pending row make two, so a ceiling of 3 lets this one in as the
  // third. The delivered rows are not counted.
  EXPECT_NO_THROW(engine::ingest::enqueue_committed_envelope(db.conn, ack, "coding", 3));  // two undelivered
  db.conn.commit();
  db.add_rows({"retry", "dead"});
  ack.envelope_id = std::string(64, 'b');
  // Three undelivered rows plus retry and dead make five, so a ceiling of 5 refuses. Dead rows
  // take up room until they are removed or delivered.
  EXPECT_EQ(error_of([&] { engine::ingest::enqueue_committed_envelope(db.conn, ack, "coding", 5); }),
            "GOVERNANCE_OUTBOX_CAPACITY:5/5");
  // A whole second still gets six decimals. The fixed width keeps text order equal to time order.
  EXPECT_EQ(gov::_timestamp(common::UtcTime(std::chrono::seconds(1738310709))), "2025-01-31T08:05:09.000000Z");
  EXPECT_EQ(gov::_canonical(Json::parse(R"({"b":1,"a":[0.5]})")), R"({"a":[0.5],"b":1})");
}

TEST(GovernanceOutbox, AnswerObservation) {
  Db db;
  // certified is the number 1 here and must become true in the payload, the zone is copied in, and
  // the answer text must stay out.
  const Json response = Json::parse(R"({"status":"certified","zone":{"z":1},"certified":1,"answer":"42"})");
  // The same members in another order: a replay has to be recognised by content, not by the text
  // received.
  const Json reordered = Json::parse(R"({"answer":"42","certified":1,"zone":{"z":1},"status":"certified"})");
  const std::string id = gov::commit_answer_observation(db.conn, "coding", "p", response,
                                                        {.request_id = "req-1", .max_undelivered = 2, .now = kAt});
  // The response is not part of the identity. That is what makes it possible to tell a replay from
  // a conflict: same id and same content, or same id and other content.
  EXPECT_EQ(id, common::sha256_hex("QM-PRODUCT-ANSWER-v1|coding|" + common::sha256_hex("p") + "|" +
                                   common::sha256_hex("req-1")));
  const std::string payload = db.conn.scalar("SELECT payload_json FROM governance_outbox")->as_text();
  EXPECT_NE(payload.find(R"("certified":true)"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("zone":{"z":1})"), std::string::npos);
  EXPECT_NE(payload.find(R"("event_type":"product.certified_answer_committed")"), std::string::npos);
  EXPECT_EQ(payload.find("42"), std::string::npos);
  EXPECT_EQ(db.conn.scalar("SELECT stream_id FROM governance_outbox")->as_text(),
            "answers-coding-" + common::sha256_hex("p").substr(0, 32));

  // A replay (key order aside) returns the same id and writes nothing, even
  // at the ceiling.
  EXPECT_EQ(gov::commit_answer_observation(db.conn, "coding", "p", reordered, {.request_id = "req-1", .max_undelivered = 1}),
            id);
  // One undelivered row at a ceiling of 1 would refuse a new answer, so the replay has to be
  // recognised before the ceiling is applied.
  EXPECT_EQ(db.count("SELECT count(*) FROM governance_answer_commits"), 1);
  EXPECT_EQ(error_of([&] {
              // The request id is the one already used but the response differs, so the call is
              // refused instead of replacing the stored answer or returning its id.
              gov::commit_answer_observation(db.conn, "coding", "p", Json::parse(R"({"status":"other"})"),
                                             {.request_id = "req-1"});
            }),
            "ANSWER_IDEMPOTENCY_CONFLICT:" + id);
  // The same request id under another product or another project is a separate commit, which
  // brings the table to three rows.
  EXPECT_NE(gov::commit_answer_observation(db.conn, "conversational", "p", response, {.request_id = "req-1"}), id);
  EXPECT_NE(gov::commit_answer_observation(db.conn, "coding", "q", response, {.request_id = "req-1"}), id);
  EXPECT_EQ(db.count("SELECT count(*) FROM governance_answer_commits"), 3);
  EXPECT_EQ(db.conn.scalar("SELECT event_type FROM governance_answer_commits WHERE product = 'conversational'")->as_text(),
            "product.measured_risk_answer_committed");

  // No request id: a new identity each time, no reference.
  const Json bare = Json::parse(R"({"status":")" + std::string(100, 's') + R"("})");
  // An empty request id is treated like a missing one. Both calls carry the same response, so only
  // the lack of a request id can make their identities differ.
  const auto a = gov::commit_answer_observation(db.conn, "coding", "p", bare, {.request_id = ""});
  const auto b = gov::commit_answer_observation(db.conn, "coding", "p", bare);
  EXPECT_NE(a, b);
  const auto stored = db.conn.query_one("SELECT request_ref_sha256, response_status FROM governance_answer_commits "
                                        "WHERE commit_id = ?", {a});
  EXPECT_TRUE((*stored)[0].is_null());
  // The status of 100 characters is stored cut to 64.
  EXPECT_EQ((*stored)[1].as_text(), std::string(64, 's'));
  const auto p2 = db.conn.scalar("SELECT payload_json FROM governance_outbox WHERE business_event_id = ?",
                                 {"answer:" + b})->as_text();
  // The response has neither certified nor zone. The payload still carries both keys, with false
  // and null, so its set of keys does not depend on the response.
  EXPECT_NE(p2.find(R"("certified":false)"), std::string::npos);
  EXPECT_NE(p2.find(R"("request_ref_sha256":null)"), std::string::npos);
  EXPECT_NE(p2.find(R"("zone":null)"), std::string::npos);
  const auto unknown = gov::commit_answer_observation(db.conn, "coding", "p", Json::object());
  EXPECT_EQ(db.conn.scalar("SELECT response_status FROM governance_answer_commits WHERE commit_id = ?", {unknown})->as_text(),
            "unknown");

  // The fault point rolls both rows back and passes its error on.
  const auto before = db.count("SELECT count(*) FROM governance_outbox");
  // By now six answers are stored, each with one row in either table, which is why the single
  // number before can check both counts afterwards.
  EXPECT_EQ(error_of([&] {
              gov::commit_answer_observation(db.conn, "coding", "p", response,
                                             {.request_id = "req-9", .fault_injector = [](std::string_view point) {
                                                // The injector is told the name of the point reached
                                                // and throws only at this one, by which time the
                                                // outbox row is already inserted. A rollback is then
                                                // the only way for both counts to stay unchanged.
                                                if (point == "after_governance_answer_outbox_insert")
                                                  throw std::runtime_error("fault");
                                              }});
            }),
            "fault");
  EXPECT_EQ(db.count("SELECT count(*) FROM governance_outbox"), before);
  EXPECT_EQ(db.count("SELECT count(*) FROM governance_answer_commits"), before);
  // A new request id at the same ceiling of 1 that let the replay through: this is new work, so
  // the six undelivered rows refuse it. The message gives the current count first, then the
  // ceiling.
  EXPECT_EQ(error_of([&] { gov::commit_answer_observation(db.conn, "coding", "p", response, {.request_id = "req-10", .max_undelivered = 1}); }),
            "GOVERNANCE_OUTBOX_CAPACITY:" + std::to_string(before) + "/1");
}

TEST(GovernanceOutbox, SchemaCreatesWhatIsMissingOnly) {
  core::Connection conn(":memory:");
  // This table exists beforehand with only one column. The schema call must accept it as it is and
  // still create the outbox table and its index.
  conn.execute("CREATE TABLE governance_answer_commits (commit_id TEXT PRIMARY KEY)");
  gov::ensure_governance_outbox_schema(conn);
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('governance_outbox', "
                        "'idx_governance_outbox_claim')")->as_int(),
            2);
  conn.execute("DROP INDEX idx_governance_outbox_claim");
  gov::ensure_governance_outbox_schema(conn);
  // The claim index is made together with its table and not on its own, so once the table exists a
  // dropped index stays dropped.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_governance_outbox_claim'")->as_int(), 0);
}

}  // namespace
