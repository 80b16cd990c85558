// Delivery state of the evidence outbox: leases, reclaim of expired leases,
// dead-lettering at the attempt limit, the back-off table, lost leases and
// the argument checks, on rows set up directly in the table.
#include <gtest/gtest.h>

#include <functional>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/governance_outbox/outbox.hpp"

namespace {

namespace gov = engine::governance_outbox;
using Json = nlohmann::ordered_json;

// Row times are whole seconds from this fixed instant. ts formats them with the outbox's own
// _timestamp, so they can be compared with stored columns as text.
const common::UtcTime T0 = *common::parse_iso8601("2026-03-01T10:00:00Z");
common::UtcTime at(int seconds) { return T0 + std::chrono::seconds(seconds); }
std::string ts(int seconds) { return gov::_timestamp(at(seconds)); }

// The defaults describe a pending row that is due at T0 and has no lease; an unset owner or lease
// end is stored as NULL.
struct Row {
  std::string id;
  std::string state = "pending";
  int attempts = 0;
  int available = 0;  // seconds after T0
  int created = 0;
  std::optional<std::string> owner;
  std::optional<int> lease_until;
};

struct Db {
  core::Connection conn{":memory:"};
  Db() { gov::ensure_governance_outbox_schema(conn); }
  // Inserts straight into the table, which allows states that would otherwise take many calls,
  // such as a lease on its eighth attempt. With commit false the insert stays in an open
  // transaction.
  void add(const Row& r, bool commit = true) {
    std::optional<std::string> until;
    if (r.lease_until) until = ts(*r.lease_until);
    conn.execute("INSERT INTO governance_outbox (outbox_id, business_event_id, product, event_type, project_id, "
                 "stream_id, idempotency_key, payload_json, payload_sha256, state, attempts, available_at, "
                 "lease_owner, lease_until, created_at, updated_at) "
                 "VALUES (?, ?, 'coding', 'e', 'p', 's', ?, '{\"a\":1}', 'h', ?, ?, ?, ?, ?, ?, ?)",
                 {r.id, "ev-" + r.id, "key-" + r.id, r.state, r.attempts, ts(r.available), r.owner, until,
                  ts(r.created), ts(r.created)});
    if (commit) conn.commit();
  }
  // The column name is spliced into the SQL because a name cannot be bound as a parameter. A
  // missing row and a NULL value both read as "<null>".
  std::string col(const std::string& id, const std::string& column) {
    const auto v = conn.scalar("SELECT " + column + " FROM governance_outbox WHERE outbox_id = ?", {id});
    if (!v || v->is_null()) return "<null>";
    return v->type() == core::Value::Type::integer ? std::to_string(v->as_int()) : v->as_text();
  }
  // Flattens the whole table, sorted by id, into one text, so two snapshots are equal only if no
  // visible value changed. A NULL and an empty text look alike in it.
  std::string snapshot() {
    std::string out;
    for (const auto& r : conn.query("SELECT * FROM governance_outbox ORDER BY outbox_id"))
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i].type() == core::Value::Type::integer) out += std::to_string(r[i].as_int());
        else if (!r[i].is_null()) out += r[i].as_text();
        out += "|";
      }
    return out;
  }
};

// Gives an empty text when nothing is thrown, so expecting a message also fails if the call goes
// through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::optional<std::string> claimed_id(Db& db, const std::string& worker, int now, int max_attempts = 8) {
  const auto m = gov::claim_one(db.conn, worker, {.lease_seconds = 30, .max_attempts = max_attempts, .now = at(now)});
  return m ? std::optional<std::string>(m->outbox_id) : std::nullopt;
}

TEST(OutboxDelivery, ClaimPicksTheOldestDueRowOrNothing) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::optional<std::string> first;
  };
  // Each case claims at second 10, which puts the limits at 10 and 11: a row available at 10 is
  // due and one at 11 is not, a lease ending at 10 has expired and one ending at 11 is live. Among
  // due rows created_at decides, then the id.
  const std::vector<Case> cases = {
      {"empty table", {}, std::nullopt},
      {"only final or not yet due",
       {{.id = "d", .state = "delivered"}, {.id = "x", .state = "dead"}, {.id = "later", .available = 11}},
       std::nullopt},
      {"due exactly now", {{.id = "now", .available = 10}}, "now"},
      {"same created_at: smaller id first", {{.id = "b", .created = 1}, {.id = "a", .created = 1}}, "a"},
      {"older retry before newer pending",
       {{.id = "p", .created = 5}, {.id = "r", .state = "retry", .attempts = 2, .created = 1}}, "r"},
      {"a lease ending now has run out and is taken again",
       {{.id = "l", .state = "leased", .attempts = 1, .owner = "A", .lease_until = 10}}, "l"},
      {"a live lease is left alone",
       {{.id = "l", .state = "leased", .attempts = 1, .owner = "A", .lease_until = 11}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    for (const auto& r : c.rows) db.add(r);
    const std::string before = db.snapshot();
    EXPECT_EQ(claimed_id(db, "W", 10), c.first);
    if (!c.first) {
      EXPECT_EQ(db.snapshot(), before);  // nothing due: nothing changed
    }
    EXPECT_FALSE(db.conn.in_transaction());
  }
}

TEST(OutboxDelivery, ALeaseTakenBackByAnotherWorkerIsLostToTheFirst) {
  Db db;
  db.add({.id = "r", .state = "leased", .attempts = 3, .owner = "A", .lease_until = 5});
  // Stands for the message worker A still holds from its third attempt; the row id and the attempt
  // number are all that is filled in.
  gov::OutboxMessage a_msg;
  a_msg.outbox_id = "r";
  a_msg.attempts = 3;

  const auto b = gov::claim_one(db.conn, "B", {.now = at(6)});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->attempts, 4);
  EXPECT_EQ(b->idempotency_key, "key-r");
  EXPECT_EQ(b->payload_json, "{\"a\":1}");
  EXPECT_FALSE(b->envelope_id);
  EXPECT_EQ(db.col("r", "lease_owner"), "B");
  // No lease length was passed, so this shows the default: claimed at 6 plus 30 s gives 36.
  EXPECT_EQ(db.col("r", "lease_until"), ts(36));

  // A's lease ended at 5 and B took the row at 6 with attempt 4, so both of A's calls must fail
  // and leave B's lease as it was.
  EXPECT_EQ(error_of([&] { gov::mark_delivered(db.conn, a_msg, "A", Json::object(), at(7)); }), "OUTBOX_LEASE_LOST");
  EXPECT_EQ(error_of([&] { gov::mark_failed(db.conn, a_msg, "A", "boom", 8, at(7)); }), "OUTBOX_LEASE_LOST");
  EXPECT_EQ(db.col("r", "state"), "leased");
  EXPECT_EQ(db.col("r", "lease_owner"), "B");

  // At the limit the expired lease is dead-lettered instead, and not leased.
  Db full;
  full.add({.id = "r", .state = "leased", .attempts = 8, .owner = "A", .lease_until = 5});
  // The claim itself moves the row to dead, and it returns nothing because no other row is left to
  // lease.
  EXPECT_EQ(claimed_id(full, "B", 6), std::nullopt);
  EXPECT_EQ(full.col("r", "state"), "dead");
  EXPECT_EQ(full.col("r", "last_error"), "LEASE_EXPIRED_MAX_ATTEMPTS");
  EXPECT_EQ(full.col("r", "lease_owner"), "<null>");

  // A lower limit dead-letters retry rows that reached it; a pending row
  // (attempts 0) never is.
  Db lower;
  // Both rows become available only at 50 while the claim runs at 6. The retry row still dies, so
  // the limit applies without waiting for the due time: 2 attempts against a limit of 1.
  lower.add({.id = "p", .available = 50});
  lower.add({.id = "r", .state = "retry", .attempts = 2, .available = 50});
  EXPECT_EQ(claimed_id(lower, "B", 6, 1), std::nullopt);
  EXPECT_EQ(lower.col("p", "state"), "pending");
  EXPECT_EQ(lower.col("r", "state"), "dead");
}

TEST(OutboxDelivery, DeliveredWithTheReceiptEvenAfterTheLeaseRanOut) {
  Db db;
  db.add({.id = "r"});
  const auto m = gov::claim_one(db.conn, "A", {.lease_seconds = 2, .now = at(0)});
  ASSERT_TRUE(m);
  // The lease ran from 0 to 2 and delivery comes at 100. It is accepted because no other worker
  // has claimed the row since; expiry alone does not take it from A. The receipt is stored with
  // sorted keys and its non-ASCII text unescaped.
  gov::mark_delivered(db.conn, *m, "A", Json::parse(R"({"z":1,"a":"é"})"), at(100));
  EXPECT_EQ(db.col("r", "state"), "delivered");
  EXPECT_EQ(db.col("r", "receipt_json"), R"({"a":"é","z":1})");
  EXPECT_EQ(db.col("r", "delivered_at"), ts(100));
  EXPECT_EQ(db.col("r", "last_error"), "");
  EXPECT_EQ(db.col("r", "lease_until"), "<null>");
  // Final: marking again is a lost lease.
  EXPECT_EQ(error_of([&] { gov::mark_delivered(db.conn, *m, "A", Json::object(), at(101)); }), "OUTBOX_LEASE_LOST");
}

TEST(OutboxDelivery, FailuresBackOffAndDieAtTheLimit) {
  // The delay is 2 to the power of attempts, capped at 256 from the eighth on; 0 attempts gives 1.
  const std::vector<std::pair<int, int>> table = {{1, 2},  {2, 4},   {3, 8},   {4, 16},  {5, 32},
                                                  {6, 64}, {7, 128}, {8, 256}, {9, 256}, {0, 1}};
  for (const auto& [attempts, delay] : table) EXPECT_EQ(gov::_backoff_seconds(attempts), delay) << attempts;

  Db db;
  db.add({.id = "r"});
  auto m = gov::claim_one(db.conn, "A", {.now = at(0)});
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attempts, 1);
  // The error text is cut from 600 to 512 characters. One attempt means a delay of 2 s, so the row
  // is not claimable at 1 and is claimable again at 2.
  EXPECT_EQ(gov::mark_failed(db.conn, *m, "A", std::string(600, 'e'), 8, at(0)), "retry");
  EXPECT_EQ(db.col("r", "available_at"), ts(2));
  EXPECT_EQ(db.col("r", "last_error"), std::string(512, 'e'));
  EXPECT_EQ(db.col("r", "lease_owner"), "<null>");
  EXPECT_EQ(claimed_id(db, "A", 1), std::nullopt);
  m = gov::claim_one(db.conn, "A", {.now = at(2)});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->attempts, 2);
  EXPECT_EQ(gov::mark_failed(db.conn, *m, "A", "again", 2, at(2)), "dead");  // attempts == limit
  EXPECT_EQ(db.col("r", "state"), "dead");
  // Failed at 2 with two attempts, so a delay of 4 s gives 6, although a dead row is not retried.
  EXPECT_EQ(db.col("r", "available_at"), ts(6));  // stored for dead rows too

  Db one;
  one.add({.id = "r"});
  // A limit of 1 still permits the first try: the row is claimed with 0 attempts, the claim makes
  // it 1, and the failure then reaches the limit.
  m = gov::claim_one(one.conn, "A", {.max_attempts = 1, .now = at(0)});
  ASSERT_TRUE(m);
  EXPECT_EQ(gov::mark_failed(one.conn, *m, "A", "x", 1, at(0)), "dead");
}

TEST(OutboxDelivery, ArgumentsAreCheckedAndOpenWorkIsCommittedFirst) {
  Db db;
  // The table is still empty, where a valid claim would simply find nothing, so these messages can
  // only come from the argument checks. A worker id of blanks counts as missing.
  EXPECT_EQ(error_of([&] { gov::claim_one(db.conn, "  \t"); }), "worker_id is required");
  EXPECT_EQ(error_of([&] { gov::claim_one(db.conn, "w", {.lease_seconds = 0}); }), "lease_seconds must be positive");
  EXPECT_EQ(error_of([&] { gov::claim_one(db.conn, "w", {.max_attempts = 0}); }), "max_attempts must be positive");
  // An empty message holds no lease, so getting this text shows that the limit is checked before
  // the lease.
  EXPECT_EQ(error_of([&] { gov::mark_failed(db.conn, gov::OutboxMessage{}, "w", "e", 0); }),
            "max_attempts must be positive");

  db.add({.id = "r"}, /*commit=*/false);  // the caller's open insert
  // The claim sees the uncommitted row and leaves no transaction open, so the caller's insert is
  // committed along with it.
  EXPECT_EQ(claimed_id(db, " w ", 0), "r");
  EXPECT_EQ(db.col("r", "lease_owner"), " w ");  // stored as passed
  EXPECT_FALSE(db.conn.in_transaction());
}

/// The backlog count the ceiling reads must equal a count of the rows
/// whatever changed them, on a database whose outbox predates the kept
/// count as well as on a new one.
TEST(OutboxDelivery, TheKeptUndeliveredCountFollowsEveryChangeFromAnOlderDatabaseOn) {
  Db db;
  // Returns -1 when the count table has no row, a value that counted can never give.
  const auto kept = [&] {
    const auto v = db.conn.scalar("SELECT undelivered FROM governance_outbox_backlog");
    return v ? v->as_int() : std::int64_t{-1};
  };
  // Everything but delivered counts, dead rows included.
  const auto counted = [&] {
    return db.conn.scalar("SELECT count(*) FROM governance_outbox WHERE state <> 'delivered'")->as_int();
  };
  // An outbox made before the claim aids existed, already holding rows.
  db.conn.executescript(
      "DROP INDEX idx_governance_outbox_due_order; DROP INDEX idx_governance_outbox_attempts;"
      "DROP TRIGGER trg_governance_outbox_backlog_insert; DROP TRIGGER trg_governance_outbox_backlog_update;"
      "DROP TRIGGER trg_governance_outbox_backlog_delete; DROP TABLE governance_outbox_backlog;");
  // With the triggers dropped, nothing tracks these five rows. The count of 4 expected after the
  // claim (l, p, r and x) must therefore come from a fresh count.
  db.add({.id = "d", .state = "delivered", .attempts = 1});
  db.add({.id = "l", .state = "leased", .attempts = 1, .owner = "A", .lease_until = 5});
  db.add({.id = "p"});
  db.add({.id = "r", .state = "retry", .attempts = 2});
  db.add({.id = "x", .state = "dead", .attempts = 8});

  auto m = gov::claim_one(db.conn, "B", {.now = at(10)});  // the claim adds what is missing
  ASSERT_TRUE(m);
  // All rows share one created_at, so the id decides among those that can be claimed: l, whose
  // lease ended at 5, comes before p and r.
  EXPECT_EQ(m->outbox_id, "l");
  EXPECT_EQ(kept(), 4);
  EXPECT_EQ(db.conn.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_governance_outbox_due_order', "
                           "'idx_governance_outbox_attempts')")->as_int(),
            2);

  // The steps run in order and share m: the first delivers the lease taken above, the second
  // claims p. From 4 the count goes to 3 when l is delivered, stays 3 for p dead and d2 inserted
  // as delivered, then 4 with p2, 3 without x, 4 with d2 put back, and 4 after the rollback.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"delivered", [&] { gov::mark_delivered(db.conn, *m, "B", Json::object(), at(10)); }},
      {"failed to dead",
       [&] {
         m = gov::claim_one(db.conn, "B", {.now = at(10)});
         ASSERT_TRUE(m);
         EXPECT_EQ(gov::mark_failed(db.conn, *m, "B", "e", 1, at(10)), "dead");
       }},
      {"inserted as delivered", [&] { db.add({.id = "d2", .state = "delivered"}); }},
      {"inserted pending", [&] { db.add({.id = "p2", .created = 20}); }},
      {"removed by hand", [&] { db.conn.execute("DELETE FROM governance_outbox WHERE outbox_id = 'x'"); }},
      {"delivered put back by hand",
       [&] { db.conn.execute("UPDATE governance_outbox SET state = 'retry' WHERE outbox_id = 'd2'"); }},
      {"rolled back", [&] {
         db.add({.id = "gone"}, /*commit=*/false);
         // The count must return together with the row, which works because a trigger's change
         // belongs to the same transaction as the insert.
         db.conn.rollback();
       }}};
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    // The statements run by hand leave a transaction open, so it is closed before the counts are
    // compared.
    db.conn.commit();
    EXPECT_EQ(kept(), counted());
  }

  // The ceiling reads the kept count.
  const std::int64_t n = counted();
  // With 4 rows undelivered a ceiling of 4 already refuses and a ceiling of 5 admits one more, so
  // the ceiling is the highest count that may exist afterwards.
  EXPECT_EQ(error_of([&] {
              gov::commit_answer_observation(db.conn, "coding", "p", {{"status", "ok"}},
                                             {.request_id = "q", .max_undelivered = n});
            }),
            "GOVERNANCE_OUTBOX_CAPACITY:" + std::to_string(n) + "/" + std::to_string(n));
  gov::commit_answer_observation(db.conn, "coding", "p", {{"status", "ok"}},
                                 {.request_id = "q", .max_undelivered = n + 1});
  EXPECT_EQ(kept(), n + 1);

  // A count left wrong with one of its triggers gone is counted afresh.
  db.conn.executescript("DROP TRIGGER trg_governance_outbox_backlog_delete;"
                        "UPDATE governance_outbox_backlog SET undelivered = 999;");
  // The restored trigger alone would only follow later changes and keep the 999, so the repair has
  // to include a recount.
  gov::ensure_governance_outbox_schema(db.conn);
  EXPECT_EQ(kept(), counted());
}

}  // namespace
