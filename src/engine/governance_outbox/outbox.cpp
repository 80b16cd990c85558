/*
 * Keeps a durable queue of governance events in SQLite, together with a record of the answers that
 * produced them. commit_answer_observation writes the answer record and its outbox row in one
 * transaction. Workers then call claim_one to lease a due row, and end the lease with
 * mark_delivered or mark_failed. A row moves from pending to leased, then to delivered, retry or
 * dead, and an expired lease is recovered by a later claim. Functions that open a transaction
 * first commit whatever the caller had pending on the connection.
 */
#include "engine/governance_outbox/outbox.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <span>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/crypto.hpp"

namespace engine::governance_outbox {

namespace {

using Json = nlohmann::ordered_json;

// The UNIQUE columns are the last guard against queuing one business event twice. envelope_id may
// stay NULL in many rows, because SQLite treats NULLs as distinct under UNIQUE. Times are stored
// as text and compared as text, so they must all come in the one form _timestamp writes.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS governance_outbox ("
    " outbox_id TEXT PRIMARY KEY,"
    " business_event_id TEXT NOT NULL UNIQUE,"
    " envelope_id TEXT UNIQUE,"
    " product TEXT NOT NULL CHECK (product IN ('coding', 'conversational')),"
    " event_type TEXT NOT NULL,"
    " project_id TEXT NOT NULL,"
    " stream_id TEXT NOT NULL,"
    " idempotency_key TEXT NOT NULL UNIQUE,"
    " payload_json TEXT NOT NULL,"
    " payload_sha256 TEXT NOT NULL,"
    " state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'leased', 'retry', 'delivered', 'dead')),"
    " attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),"
    " available_at TEXT NOT NULL,"
    " lease_owner TEXT,"
    " lease_until TEXT,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " receipt_json TEXT,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " delivered_at TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_governance_outbox_claim ON governance_outbox (state, available_at, created_at);"
    "CREATE TABLE IF NOT EXISTS governance_answer_commits ("
    " commit_id TEXT PRIMARY KEY,"
    " product TEXT NOT NULL CHECK (product IN ('coding', 'conversational')),"
    " project_id TEXT NOT NULL,"
    " event_type TEXT NOT NULL,"
    " response_sha256 TEXT NOT NULL,"
    " response_status TEXT NOT NULL,"
    " request_ref_sha256 TEXT,"
    " created_at TEXT NOT NULL);";

/// Objects that keep the claim and the ceiling check cheap on a large
/// backlog, beside the claim index: the due rows in claim order (so the
/// claim reads the first due entry instead of sorting every due row), rows
/// by state and attempts (so the dead-letter step finds rows at the limit
/// without a scan), and the undelivered count kept by triggers in a
/// one-row table (so the ceiling check reads one row instead of counting
/// every undelivered row). Every writer of the outbox keeps the count,
/// whichever code it runs.
constexpr std::string_view kClaimAidNames[] = {
    "idx_governance_outbox_due_order", "idx_governance_outbox_attempts", "governance_outbox_backlog",
    "trg_governance_outbox_backlog_insert", "trg_governance_outbox_backlog_update",
    "trg_governance_outbox_backlog_delete"};

// Run in this order by ensure_claim_aids. The first index is partial and holds the columns the
// claim filters and sorts on. The update trigger fires only when a row enters or leaves
// 'delivered': leased to retry changes nothing, leased to delivered subtracts one. A dead row
// still counts as undelivered.
constexpr std::string_view kClaimAids[] = {
    "CREATE INDEX IF NOT EXISTS idx_governance_outbox_due_order ON governance_outbox "
    "(created_at, outbox_id, available_at, attempts) WHERE state IN ('pending', 'retry')",
    "CREATE INDEX IF NOT EXISTS idx_governance_outbox_attempts ON governance_outbox (state, attempts)",
    "CREATE TABLE IF NOT EXISTS governance_outbox_backlog ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " undelivered INTEGER NOT NULL)",
    "DROP TRIGGER IF EXISTS trg_governance_outbox_backlog_insert",
    "DROP TRIGGER IF EXISTS trg_governance_outbox_backlog_update",
    "DROP TRIGGER IF EXISTS trg_governance_outbox_backlog_delete",
    // Counted with the triggers gone and the write lock held, so the count
    // and the triggers that keep it start from the same rows.
    "INSERT OR REPLACE INTO governance_outbox_backlog (id, undelivered) "
    "SELECT 1, count(*) FROM governance_outbox WHERE state <> 'delivered'",
    "CREATE TRIGGER trg_governance_outbox_backlog_insert AFTER INSERT ON governance_outbox "
    "WHEN NEW.state <> 'delivered' "
    "BEGIN UPDATE governance_outbox_backlog SET undelivered = undelivered + 1 WHERE id = 1; END",
    "CREATE TRIGGER trg_governance_outbox_backlog_update AFTER UPDATE OF state ON governance_outbox "
    "WHEN (OLD.state = 'delivered') <> (NEW.state = 'delivered') "
    "BEGIN UPDATE governance_outbox_backlog SET undelivered = undelivered + "
    "(CASE WHEN NEW.state = 'delivered' THEN -1 ELSE 1 END) WHERE id = 1; END",
    "CREATE TRIGGER trg_governance_outbox_backlog_delete AFTER DELETE ON governance_outbox "
    "WHEN OLD.state <> 'delivered' "
    "BEGIN UPDATE governance_outbox_backlog SET undelivered = undelivered - 1 WHERE id = 1; END"};

// Counts how many of `names` exist in the schema, with one bound placeholder per name. count(*)
// yields a row even when nothing matches, so the result can be dereferenced directly.
std::int64_t present_objects(core::Connection& conn, std::span<const std::string_view> names) {
  std::vector<core::Value> params;
  std::string sql = "SELECT count(*) FROM sqlite_master WHERE name IN (";
  for (const auto name : names) {
    sql += params.empty() ? "?" : ", ?";
    params.emplace_back(std::string(name));
  }
  sql += ")";
  return conn.scalar(sql, core::Params(std::move(params)))->as_int();
}

void ensure_claim_aids(core::Connection& conn) {
  // The usual case ends here, with a read and no write lock. If even one object is missing, the
  // whole list is run again, which also recounts the backlog.
  if (present_objects(conn, kClaimAidNames) == std::ssize(kClaimAidNames)) return;
  // SQLite cannot begin a transaction inside another, so pending work is committed before the
  // immediate one starts.
  conn.commit();
  core::Transaction tx(conn, core::TransactionMode::immediate);
  // Another connection may have finished the same repair while this one
  // waited for the write lock.
  if (present_objects(conn, kClaimAidNames) == std::ssize(kClaimAidNames)) {
    tx.rollback();
    return;
  }
  for (const auto statement : kClaimAids) conn.execute(statement);
  tx.commit();
}


/// "GovernanceOutboxIdempotencyConflict" for another response; true for a
/// replay; false when the identity is new.
bool replayed_answer(core::Connection& conn, const std::string& commit_id, const std::string& response_sha256) {
  const auto stored = conn.scalar("SELECT response_sha256 FROM governance_answer_commits WHERE commit_id = ?",
                                  {commit_id});
  if (!stored || stored->is_null()) return false;
  if (stored->as_text() == response_sha256) return true;
  // The commit id is built from product, project and request but not from the response, so a
  // repeated request with a different answer ends here instead of overwriting the first.
  throw GovernanceOutboxIdempotencyConflict("ANSWER_IDEMPOTENCY_CONFLICT:" + commit_id);
}

// Accepts a response of any JSON shape: without an object or a "status" key the result is
// "unknown". A status that is not a string is written in its repr form, so 200 becomes "200", and
// the text is cut to 64 characters.
std::string status_text(const Json& response) {
  if (!response.is_object()) return "unknown";
  const auto it = response.find("status");
  if (it == response.end()) return "unknown";
  const std::string text = it->is_string() ? it->get<std::string>() : common::py_repr(*it);
  return std::string(common::cp_head(text, 64));
}

/// The hex form of a fresh version-4 UUID (32 digits).
std::string uuid4_hex() {
  std::string out;
  for (char c : common::uuid4())
    if (c != '-') out += c;
  return out;
}

}  // namespace

// Asks for room for one more row: with a limit of 100, a backlog of 99 passes and 100 throws. When
// the counter row does not exist, the rows are counted directly. The answer holds only until
// another writer inserts, unless the caller has the write lock.
void check_capacity(core::Connection& conn, std::int64_t max_undelivered) {
  const auto kept = conn.scalar("SELECT undelivered FROM governance_outbox_backlog WHERE id = 1");
  const std::int64_t undelivered =
      kept ? kept->as_int()
           : conn.scalar("SELECT count(*) FROM governance_outbox WHERE state <> 'delivered'")->as_int();
  if (undelivered >= max_undelivered)
    throw GovernanceOutboxCapacityError("GOVERNANCE_OUTBOX_CAPACITY:" + std::to_string(undelivered) + "/" +
                                        std::to_string(max_undelivered));
}

// Leaves the commit to the caller, so the row can share a transaction with the record it belongs
// to. The digest is taken over the exact payload text being stored, and available_at equals
// created_at, which makes the row due at once.
void insert_outbox_row(core::Connection& conn, const OutboxRow& r) {
  conn.execute(
      "INSERT INTO governance_outbox (outbox_id, business_event_id, envelope_id, product, event_type, project_id, "
      "stream_id, idempotency_key, payload_json, payload_sha256, state, attempts, available_at, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0, ?, ?, ?)",
      {r.outbox_id, r.business_event_id, r.envelope_id, r.product, r.event_type, r.project_id, r.stream_id,
       r.idempotency_key, r.payload_json, common::sha256_hex(r.payload_json), r.created_at, r.created_at,
       r.created_at});
}

void ensure_governance_outbox_schema(core::Connection& conn) {
  const auto n = conn.scalar(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('governance_outbox', "
      "'governance_answer_commits')");
  // The script runs only when at least one of the two tables is absent; IF NOT EXISTS leaves an
  // existing one as it is.
  if (!n || n->as_int() != 2) {
    conn.commit();
    conn.executescript(kSchema);
    conn.commit();
  }
  // Has to follow the table creation, since the indexes and triggers are defined on
  // governance_outbox.
  ensure_claim_aids(conn);
}

// The fixed microsecond precision keeps the texts equally long, so comparing them as strings in
// SQL, as in `lease_until <= ?`, orders them by time.
std::string _timestamp(std::optional<common::UtcTime> value) {
  return common::iso_utc_z(value.value_or(common::system_clock().now()), common::TimeSpec::Microseconds);
}

// Sorted keys and compact separators give equal objects equal text: {"b":1,"a":2} and
// {"a":2,"b":1} hash alike. Changing this form changes the response digests, and a replay of an
// answer stored earlier would then look like a conflict.
std::string _canonical(const Json& value) { return common::dumps(value, common::json_style::compact_sorted); }

// Derives both identifiers from product and event id alone, so the same event gets the same pair
// each time and the UNIQUE columns can refuse a duplicate. The key is the prefix followed by the
// 64 hex digits of the digest.
std::pair<std::string, std::string> _identity(std::string_view product, std::string_view business_event_id) {
  std::string outbox_id = common::sha256_hex("QM-PRODUCT-OUTBOX-v1|" + std::string(product) + "|" +
                                             std::string(business_event_id));
  std::string key = "memory-commit-" + outbox_id;
  return {std::move(outbox_id), std::move(key)};
}

// Records an answer once and queues its event, returning the commit id. A repeat with the same
// request id, product, project and response returns the same id and writes no new rows; with a
// different response it throws. The checks run twice: first without the write lock, to leave
// early, then under it, where their result is binding.
std::string commit_answer_observation(core::Connection& conn, std::string_view product_in,
                                      std::string_view project_id, const Json& response,
                                      const AnswerObservation& options) {
  const std::string product = validate_governance_product(product_in);
  const std::int64_t max_undelivered = validate_governance_max_undelivered(options.max_undelivered);
  ensure_governance_outbox_schema(conn);
  const std::string response_sha256 = common::sha256_hex(_canonical(response));
  const std::string project_digest = common::sha256_hex(project_id);
  std::optional<std::string> request_ref;
  // Only the digest of the request id is kept. An empty id is treated like an absent one.
  if (options.request_id && !options.request_id->empty()) request_ref = common::sha256_hex(*options.request_id);
  // Without a request id a fresh UUID takes its place, so each such call gets a new identity and
  // identical answers are recorded separately.
  const std::string material = request_ref ? *request_ref : uuid4_hex();
  const std::string commit_id =
      common::sha256_hex("QM-PRODUCT-ANSWER-v1|" + product + "|" + project_digest + "|" + material);
  const std::string event_type =
      product == "coding" ? "product.certified_answer_committed" : "product.measured_risk_answer_committed";

  if (replayed_answer(conn, commit_id, response_sha256)) return commit_id;
  check_capacity(conn, max_undelivered);

  const std::string business_event_id = "answer:" + commit_id;
  auto [outbox_id, key] = _identity(product, business_event_id);
  const std::string created_at = _timestamp(options.now);
  const std::string status = status_text(response);
  // The payload refers to the project, the request and the response by digest; only the status,
  // zone and certified flag are carried over from the response itself.
  Json payload = Json::object();
  payload["schema_version"] = "quillmere.product_answer_commit.v1";
  payload["event_type"] = event_type;
  payload["product"] = product;
  payload["project_ref_sha256"] = project_digest;
  payload["commit_id"] = commit_id;
  payload["request_ref_sha256"] = request_ref ? Json(*request_ref) : Json(nullptr);
  payload["response_sha256"] = response_sha256;
  payload["response_status"] = status;
  // find is used only on an object; for any other JSON type the end iterator stands in, and the
  // test on the next line yields null.
  const auto zone = response.is_object() ? response.find("zone") : response.end();
  payload["zone"] = (response.is_object() && zone != response.end()) ? *zone : Json(nullptr);
  const auto certified = response.is_object() ? response.find("certified") : response.end();
  payload["certified"] = response.is_object() && certified != response.end() && common::is_set(*certified);
  payload["created_at"] = created_at;

  conn.commit();
  core::Transaction tx(conn, core::TransactionMode::immediate);
  // Read again under the write lock: a concurrent call may have recorded
  // this identity or taken the last free place since the checks above.
  if (replayed_answer(conn, commit_id, response_sha256)) {
    tx.rollback();
    return commit_id;
  }
  // Under the write lock no other connection can insert between this check and the insert below,
  // so the ceiling holds with concurrent callers.
  check_capacity(conn, max_undelivered);
  conn.execute(
      "INSERT INTO governance_answer_commits (commit_id, product, project_id, event_type, response_sha256, "
      "response_status, request_ref_sha256, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {commit_id, product, project_id, event_type, response_sha256, status, request_ref, created_at});
  // The stream id takes the first 32 hex digits of the project digest, so all answers of one
  // product and project share a stream, such as "answers-coding-" and those digits.
  insert_outbox_row(conn, {outbox_id, business_event_id, std::nullopt, product, event_type, std::string(project_id),
                           "answers-" + product + "-" + project_digest.substr(0, 32), key, _canonical(payload),
                           created_at});
  // Called with both inserts done and neither committed, so an exception thrown here interrupts
  // the call before tx.commit() can make them durable.
  if (options.fault_injector) options.fault_injector("after_governance_answer_outbox_insert");
  tx.commit();
  return commit_id;
}

namespace {

constexpr std::size_t LAST_ERROR_MAX_CHARS = 512;

std::string text_of(const core::Value& v) {
  switch (v.type()) {
    case core::Value::Type::text:
      return v.as_text();
    case core::Value::Type::integer:
      return std::to_string(v.as_int());
    case core::Value::Type::null:
      return "";
    default:
      return v.as_text();
  }
}

// Expects a full row, as SELECT * returns it. A NULL envelope_id leaves the field absent, whereas
// text_of would have made it an empty string.
OutboxMessage _row_message(const core::Row& row) {
  OutboxMessage m;
  m.outbox_id = text_of(row["outbox_id"]);
  m.business_event_id = text_of(row["business_event_id"]);
  if (!row["envelope_id"].is_null()) m.envelope_id = text_of(row["envelope_id"]);
  m.product = text_of(row["product"]);
  m.event_type = text_of(row["event_type"]);
  m.stream_id = text_of(row["stream_id"]);
  m.idempotency_key = text_of(row["idempotency_key"]);
  m.payload_json = text_of(row["payload_json"]);
  m.payload_sha256 = text_of(row["payload_sha256"]);
  m.attempts = row["attempts"].as_int();
  return m;
}

common::UtcTime now_or_clock(const std::optional<common::UtcTime>& now) {
  return now.value_or(common::system_clock().now());
}

}  // namespace

// Doubles the wait with each attempt: 1 gives 2 seconds, 3 gives 8, and 8 or more gives 256. The
// clamp also keeps the shift valid for negative or very large counts.
std::int64_t _backoff_seconds(std::int64_t attempts) {
  const std::int64_t exponent = std::clamp<std::int64_t>(attempts, 0, 8);
  return std::min<std::int64_t>(std::int64_t{1} << exponent, 300);
}

// Leases the oldest due row to `worker_id`, or returns nothing when none is due. Expired leases
// are settled first, so a row abandoned by one worker can be handed out in the same call. Invalid
// arguments throw before the database is touched.
std::optional<OutboxMessage> claim_one(core::Connection& conn, std::string_view worker_id,
                                       const ClaimOptions& options) {
  if (common::strip(worker_id).empty()) throw ValueError("worker_id is required");
  if (options.lease_seconds < 1) throw ValueError("lease_seconds must be positive");
  if (options.max_attempts < 1) throw ValueError("max_attempts must be positive");
  // Read once, so the expiry test, the due test and the new lease all use the same moment.
  const common::UtcTime now = now_or_clock(options.now);
  const std::string now_text = _timestamp(now);
  const std::string lease_until = _timestamp(now + std::chrono::seconds(options.lease_seconds));
  const std::string worker(worker_id);

  conn.commit();
  // INDEXED BY makes the query below fail if its index is missing, so the index must exist before
  // the claim begins.
  ensure_claim_aids(conn);
  // Taking the write lock at the start keeps two workers from picking the same row between the
  // SELECT and the UPDATE that leases it.
  core::Transaction tx(conn, core::TransactionMode::immediate);
  // attempts is left unchanged, so an expired lease still uses one up. With max_attempts 3, an
  // expired row at 2 returns to retry and may be claimed once more; at 3 it goes to dead below.
  conn.execute(
      "UPDATE governance_outbox SET state = 'retry', lease_owner = NULL, lease_until = NULL, updated_at = ? "
      "WHERE state = 'leased' AND lease_until <= ? AND attempts < ?",
      {now_text, now_text, options.max_attempts});
  // The two kinds of row at the limit, each found through the index on
  // (state, attempts); one statement with an OR between them scans the
  // whole table.
  conn.execute(
      "UPDATE governance_outbox SET state = 'dead', lease_owner = NULL, lease_until = NULL, "
      "last_error = 'LEASE_EXPIRED_MAX_ATTEMPTS', updated_at = ? "
      "WHERE state = 'leased' AND attempts >= ? AND lease_until <= ?",
      {now_text, options.max_attempts, now_text});
  // A waiting row can be at the limit when this call uses a smaller max_attempts than earlier
  // ones: a row that failed twice under a limit of 5 dies here under a limit of 2.
  conn.execute(
      "UPDATE governance_outbox SET state = 'dead', lease_owner = NULL, lease_until = NULL, "
      "last_error = 'LEASE_EXPIRED_MAX_ATTEMPTS', updated_at = ? "
      "WHERE state IN ('pending', 'retry') AND attempts >= ?",
      {now_text, options.max_attempts});
  // Named, because without statistics the planner prefers the index on
  // (state, attempts) and sorts every due row to return the first.
  const auto picked = conn.scalar(
      "SELECT outbox_id FROM governance_outbox INDEXED BY idx_governance_outbox_due_order "
      "WHERE state IN ('pending', 'retry') AND attempts < ? "
      "AND available_at <= ? ORDER BY created_at ASC, outbox_id ASC LIMIT 1",
      {options.max_attempts, now_text});
  // Commits even though nothing was picked, because the retry and dead updates above must be kept.
  if (!picked) {
    tx.commit();
    return std::nullopt;
  }
  const std::string outbox_id = text_of(*picked);
  // The attempt is counted when the lease is taken, not when it ends, so a worker that stops
  // without reporting still moves the row towards its limit.
  conn.execute(
      "UPDATE governance_outbox SET state = 'leased', attempts = attempts + 1, lease_owner = ?, lease_until = ?, "
      "updated_at = ? WHERE outbox_id = ?",
      {worker, lease_until, now_text, outbox_id});
  // Read after the update, so message.attempts includes this claim; mark_failed relies on that
  // count.
  const auto rows = conn.query("SELECT * FROM governance_outbox WHERE outbox_id = ?", {outbox_id});
  if (rows.empty()) throw RuntimeError("outbox row vanished: " + outbox_id);
  OutboxMessage message = _row_message(rows.front());
  // The lease is committed before the message is returned, so other connections see the row as
  // taken before the worker acts on it.
  tx.commit();
  return message;
}

// Ends a lease after delivery and stores the receipt in canonical form. The WHERE clause requires
// the row to be leased to this very worker, so a late report cannot alter a row that has since
// been requeued or leased to another.
void mark_delivered(core::Connection& conn, const OutboxMessage& message, std::string_view worker_id,
                    const Json& receipt, std::optional<common::UtcTime> now) {
  const std::string delivered_at = _timestamp(now_or_clock(now));
  conn.execute(
      "UPDATE governance_outbox SET state = 'delivered', lease_owner = NULL, lease_until = NULL, receipt_json = ?, "
      "delivered_at = ?, updated_at = ?, last_error = '' "
      "WHERE outbox_id = ? AND state = 'leased' AND lease_owner = ?",
      {_canonical(receipt), delivered_at, delivered_at, message.outbox_id, std::string(worker_id)});
  // No changed row means the lease is no longer this worker's. The rollback ends the transaction
  // before the throw, along with anything else pending on `conn`.
  if (conn.changes() != 1) {
    conn.rollback();
    throw OutboxLeaseLost("OUTBOX_LEASE_LOST");
  }
  conn.commit();
}

// Ends a lease after a failed delivery and returns the new state, "retry" or "dead". The lease
// must still belong to `worker_id`, as in mark_delivered; otherwise OutboxLeaseLost is thrown.
std::string mark_failed(core::Connection& conn, const OutboxMessage& message, std::string_view worker_id,
                        std::string_view error, std::int64_t max_attempts, std::optional<common::UtcTime> now) {
  if (max_attempts < 1) throw ValueError("max_attempts must be positive");
  // The count already includes the attempt that just failed. With max_attempts 3, a message at 2
  // goes to retry and is due again after 4 seconds, while one at 3 is dead.
  const std::string state = message.attempts >= max_attempts ? "dead" : "retry";
  const common::UtcTime at = now_or_clock(now);
  const std::string available_at = _timestamp(at + std::chrono::seconds(_backoff_seconds(message.attempts)));
  const std::string updated_at = _timestamp(at);
  // available_at is written for a dead row too, but has no effect there, because claim_one picks
  // only pending and retry rows.
  conn.execute(
      "UPDATE governance_outbox SET state = ?, available_at = ?, lease_owner = NULL, lease_until = NULL, "
      "last_error = ?, updated_at = ? WHERE outbox_id = ? AND state = 'leased' AND lease_owner = ?",
      {state, available_at, std::string(common::cp_head(error, LAST_ERROR_MAX_CHARS)), updated_at, message.outbox_id,
       std::string(worker_id)});
  if (conn.changes() != 1) {
    conn.rollback();
    throw OutboxLeaseLost("OUTBOX_LEASE_LOST");
  }
  conn.commit();
  return state;
}

}  // namespace engine::governance_outbox
