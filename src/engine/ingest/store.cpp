/*
 * Persists each ingest batch as a resumable sequence of SQLite writes and links finished batches
 * of a project into a hash chain. The tables must exist before a row is written: the pending row
 * is committed first, item results are then upserted one by one, and the final update turns the
 * row into a chain link. After an interruption, the pending journals and the committed item rows
 * together tell a caller what is left to do. Finding the chain's tip and verifying the chain both
 * follow stored hashes, with commit time only ordering candidates. Insertion of the pending row
 * and schema creation commit by themselves; the item and final updates leave that to the caller.
 */
#include "engine/ingest/store.hpp"

#include <unordered_map>

#include "engine/memory/base/ledger/clock.hpp"

namespace engine::ingest {

using core::Value;

namespace {

// Tables come before the indexes that name them. IF NOT EXISTS leaves an existing table as it is,
// so a column added here reaches older databases only through a separate ALTER. The unique index
// covers just rows with a key, and the same key may occur in two projects.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS ingest_envelopes ("
    " envelope_id TEXT PRIMARY KEY,"
    " project_id TEXT NOT NULL,"
    " producer TEXT,"
    " schema_version TEXT NOT NULL,"
    " idempotency_key TEXT,"
    " received_at TEXT NOT NULL,"
    " committed_at TEXT,"
    " status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'committed')),"
    " item_count INTEGER NOT NULL,"
    " embed_mode TEXT,"
    " envelope_json TEXT,"
    " ack_json TEXT,"
    " ack_hash TEXT,"
    " prev_hash TEXT)",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_ingest_idem ON ingest_envelopes(project_id, idempotency_key) "
    "WHERE idempotency_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_ingest_project ON ingest_envelopes(project_id, received_at)",
    "CREATE INDEX IF NOT EXISTS idx_ingest_prev ON ingest_envelopes(project_id, prev_hash)",
    "CREATE INDEX IF NOT EXISTS idx_ingest_tip ON ingest_envelopes(project_id, status, committed_at)",
    "CREATE TABLE IF NOT EXISTS ingest_items ("
    " envelope_id TEXT NOT NULL,"
    " item_idx INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " status TEXT NOT NULL CHECK (status IN ('committed', 'error')),"
    " decision TEXT,"
    " ledger_kind TEXT,"
    " ledger_id INTEGER,"
    " superseded_id INTEGER,"
    " episode_id INTEGER,"
    " latency_us INTEGER,"
    " error TEXT,"
    " PRIMARY KEY (envelope_id, item_idx))",
};

// Two tables and four indexes make the 6. An object added to kSchema must be added to this list
// and count as well, or a database holding the old six passes as complete and never gets it.
bool schema_complete(core::Connection& conn) {
  const auto n = conn.scalar(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('ingest_envelopes', 'ingest_items', 'ux_ingest_idem', "
      "'idx_ingest_project', 'idx_ingest_prev', 'idx_ingest_tip')");
  if (!n || n->as_int() != 6) return false;
  return conn.scalar("SELECT count(*) FROM pragma_table_info('ingest_envelopes') WHERE name = 'envelope_json'")
             ->as_int() == 1;
}


// Reads by position, so the indexes must follow the order of kItemColumns; the first three columns
// are NOT NULL, the rest may be NULL.
ItemAck item_from_row(const core::Row& r) {
  ItemAck a;
  a.item_idx = r[0].as_int();
  a.kind = r[1].as_text();
  a.status = r[2].as_text();
  a.decision = r[3].opt_text();
  a.ledger_kind = r[4].opt_text();
  a.ledger_id = r[5].opt_int();
  a.superseded_id = r[6].opt_int();
  a.episode_id = r[7].opt_int();
  a.latency_us = r[8].opt_int();
  a.error = r[9].opt_text();
  return a;
}

constexpr std::string_view kItemColumns =
    "item_idx, kind, status, decision, ledger_kind, ledger_id, superseded_id, episode_id, latency_us, error";

}  // namespace

// Both paths commit, so a transaction the caller has open on this connection ends here.
void ensure_ingest_schema(core::Connection& conn) {
  if (schema_complete(conn)) {
    conn.commit();
    return;
  }
  for (auto sql : kSchema) conn.execute(sql);
  // A table just created already has the column; the count is 0 only for one that existed before.
  // The test is needed because SQLite refuses to add a column twice.
  if (conn.scalar("SELECT count(*) FROM pragma_table_info('ingest_envelopes') WHERE name = 'envelope_json'")
          ->as_int() == 0)
    conn.execute("ALTER TABLE ingest_envelopes ADD COLUMN envelope_json TEXT");
  conn.commit();
}

std::string _now() { return memory::ledger::_now(); }

// With A (hash h1) and B (prev_hash h1, hash h2) the result is h2. Should B carry an earlier
// committed_at than A, A is tried first, rejected because B names h1, and B is still found. If the
// chain has forked, the newest of the loose ends wins.
std::string _chain_head(core::Connection& conn, std::string_view project_id) {
  const auto tip = conn.scalar(
      "SELECT e.ack_hash FROM ingest_envelopes e WHERE e.project_id = ? AND e.status = 'committed' "
      // Without the hint the planner probes the tip index here, a pass over
      // the whole chain for every candidate.
      "AND NOT EXISTS (SELECT 1 FROM ingest_envelopes c INDEXED BY idx_ingest_prev WHERE c.project_id = e.project_id "
      "AND c.prev_hash = e.ack_hash AND c.status = 'committed') "
      "ORDER BY e.committed_at DESC, e.rowid DESC LIMIT 1",
      {project_id});
  if (!tip || tip->is_null()) return _GENESIS;
  std::string hash = tip->as_text();
  return hash.empty() ? _GENESIS : hash;
}

nlohmann::ordered_json ChainReport::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = ok;
  out["count"] = count;
  out["head"] = head;
  out["broken_at"] = broken_at ? nlohmann::ordered_json(*broken_at) : nlohmann::ordered_json(nullptr);
  return out;
}

bool ingest_tables_exist(core::Connection& conn) {
  return conn.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'ingest_envelopes'")
             ->as_int() > 0;
}

// Loads the committed rows, follows the links from genesis while recomputing hashes, and stops at
// the first fork or mismatch. In a failing report, `head` is the last hash that verified, and
// `count` is the number of committed rows, not of verified ones.
ChainReport verify_ack_chain(core::Connection& conn, std::string_view project_id) {
  struct Link {
    std::string envelope_id;
    std::optional<std::string> ack_json;
    std::string ack_hash;
    std::string prev_hash;
  };
  ChainReport report;
  report.head = _GENESIS;
  std::vector<Link> rows;
  auto cur = conn.execute(
      "SELECT envelope_id, ack_json, ack_hash, prev_hash FROM ingest_envelopes "
      "WHERE project_id = ? AND status = 'committed' ORDER BY committed_at ASC, rowid ASC",
      {project_id});
  // A NULL hash is read as empty text, so a damaged row still counts and can be reported.
  while (auto r = cur.fetchone()) {
    rows.push_back({(*r)[0].as_text(), (*r)[1].opt_text(), (*r)[2].is_null() ? std::string() : (*r)[2].as_text(),
                    (*r)[3].is_null() ? std::string() : (*r)[3].as_text()});
  }
  report.count = static_cast<std::int64_t>(rows.size());
  std::unordered_map<std::string, std::vector<std::size_t>> children;
  // Groups rows by the hash they link to. Indexes are pushed in commit order, so the second entry
  // of a group is the later committed one.
  for (std::size_t i = 0; i < rows.size(); ++i) children[rows[i].prev_hash].push_back(i);

  std::string head = _GENESIS;
  std::int64_t visited = 0;
  // A cycle cannot reach genesis, but bound the walk all the same.
  while (visited <= report.count) {
    const auto it = children.find(head);
    if (it == children.end()) break;
    // Two rows claim the same predecessor. The later committed one is named, before either one's
    // hash is checked.
    if (it->second.size() >= 2) {
      report.ok = false;
      report.head = head;
      report.broken_at = rows[it->second[1]].envelope_id;
      return report;
    }
    const Link& child = rows[it->second[0]];
    const auto payload = child.ack_json ? _payload_of_stored(*child.ack_json) : std::nullopt;
    // The hash covers the predecessor's hash as well as the payload, so a row verifies only in its
    // own place in the chain. A missing acknowledgement fails just like an unreadable one.
    if (!payload || _hash_ack(head, *payload) != child.ack_hash) {
      report.ok = false;
      report.head = head;
      report.broken_at = child.envelope_id;
      return report;
    }
    head = child.ack_hash;
    ++visited;
  }
  report.head = head;
  // With five rows where the third links to an unknown hash, the walk visits two, and 2 differs
  // from 5. The report then names the third row, and `head` stays the second row's hash.
  if (visited == report.count) return report;

  // Some committed rows are not reachable from genesis: name the first of
  // them in commit order.
  std::unordered_map<std::string, bool> on_path;
  std::string at = _GENESIS;
  // Repeats the walk to collect the ids it reached, without hashing, since those links were
  // verified above.
  for (std::int64_t steps = 0; steps <= report.count; ++steps) {
    const auto it = children.find(at);
    if (it == children.end() || it->second.size() != 1) break;
    const Link& child = rows[it->second[0]];
    on_path[child.envelope_id] = true;
    at = child.ack_hash;
  }
  report.ok = false;
  for (const auto& row : rows) {
    if (!on_path.count(row.envelope_id)) {
      report.broken_at = row.envelope_id;
      break;
    }
  }
  return report;
}

// The journal is normally present while the row is pending and the acknowledgement once it is
// committed, so a caller must check both optionals.
std::optional<EnvelopeRow> read_envelope_row(core::Connection& conn, std::string_view envelope_id) {
  const auto r = conn.query_one(
      "SELECT envelope_id, project_id, status, embed_mode, envelope_json, ack_json FROM ingest_envelopes "
      "WHERE envelope_id = ?",
      {envelope_id});
  if (!r) return std::nullopt;
  return EnvelopeRow{(*r)[0].as_text(), (*r)[1].as_text(), (*r)[2].as_text(),
                     (*r)[3].opt_text(), (*r)[4].opt_text(), (*r)[5].opt_text()};
}

// The unique index allows at most one match. An empty key finds nothing, because it is stored as
// NULL.
std::optional<std::string> envelope_of_idempotency_key(core::Connection& conn, std::string_view project_id,
                                                       std::string_view key) {
  const auto v = conn.scalar("SELECT envelope_id FROM ingest_envelopes WHERE project_id = ? AND idempotency_key = ?",
                             {project_id, key});
  if (!v || v->is_null()) return std::nullopt;
  return v->as_text();
}

// The commit makes the journal durable before any item is recorded. This is a plain INSERT, so an
// id already stored, or a key already bound in the project, raises a database error.
void insert_pending_envelope(core::Connection& conn, const IngestEnvelope& envelope,
                             std::string_view envelope_id, std::string_view embed_mode) {
  // An empty key binds nothing: stored as NULL, so the uniqueness rule of
  // keys leaves such envelopes alone (the canonical JSON keeps "").
  Value key;
  if (envelope.idempotency_key && !envelope.idempotency_key->empty()) key = Value(*envelope.idempotency_key);
  conn.execute(
      "INSERT INTO ingest_envelopes (envelope_id, project_id, producer, schema_version, idempotency_key, "
      "received_at, status, item_count, embed_mode, envelope_json) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?)",
      {envelope_id, envelope.project_id, envelope.producer, envelope.schema_version, key, _now(),
       static_cast<std::int64_t>(envelope.items.size()), embed_mode, envelope.canonical_json()});
  conn.commit();
}

// If items 0 and 2 are committed and item 1 failed, the map holds keys 0 and 2, which leaves item
// 1 open for another attempt.
std::map<std::int64_t, ItemAck> committed_progress(core::Connection& conn, std::string_view envelope_id) {
  std::map<std::int64_t, ItemAck> out;
  for (const auto& r : conn.query("SELECT " + std::string(kItemColumns) +
                                      " FROM ingest_items WHERE envelope_id = ? AND status = 'committed'",
                                  {envelope_id})) {
    ItemAck a = item_from_row(r);
    a.error.reset();
    out.emplace(a.item_idx, std::move(a));
  }
  return out;
}

ItemAck record_progress(core::Connection& conn, std::string_view envelope_id, const ItemAck& a) {
  auto cur = conn.execute(
      "INSERT INTO ingest_items (envelope_id, item_idx, kind, status, decision, ledger_kind, ledger_id, "
      "superseded_id, episode_id, latency_us, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (envelope_id, item_idx) DO UPDATE SET kind = excluded.kind, status = excluded.status, "
      "decision = excluded.decision, ledger_kind = excluded.ledger_kind, ledger_id = excluded.ledger_id, "
      "superseded_id = excluded.superseded_id, episode_id = excluded.episode_id, "
      "latency_us = excluded.latency_us, error = excluded.error WHERE ingest_items.status <> 'committed'",
      {envelope_id, a.item_idx, a.kind, a.status, a.decision, a.ledger_kind, a.ledger_id, a.superseded_id,
       a.episode_id, a.latency_us, a.error});
  // A new row or a replaced 'error' row counts as one change. Zero means the WHERE clause held
  // back the update because the item was already committed, so the stored result is read back.
  if (cur.rowcount() > 0) return a;
  const auto r = conn.query_one("SELECT " + std::string(kItemColumns) +
                                    " FROM ingest_items WHERE envelope_id = ? AND item_idx = ?",
                                {envelope_id, a.item_idx});
  return r ? item_from_row(*r) : a;
}

// Status, hashes and journal change in one statement, so no reader sees a committed row without
// its link. Clearing the journal also keeps the row out of recovery.
void mark_committed(core::Connection& conn, const IngestAck& ack) {
  conn.execute(
      "UPDATE ingest_envelopes SET status = 'committed', committed_at = ?, ack_json = ?, ack_hash = ?, "
      "prev_hash = ?, envelope_json = NULL WHERE envelope_id = ?",
      {ack.committed_at, ack.ack_json(), ack.ack_hash, ack.prev_hash, ack.envelope_id});
}

// Times are whole seconds, so several rows can share one; the id breaks the tie and keeps the
// order repeatable.
std::vector<std::pair<std::string, std::string>> pending_journals(core::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : conn.query("SELECT envelope_id, envelope_json FROM ingest_envelopes WHERE status = 'pending' "
                                  "AND envelope_json IS NOT NULL ORDER BY received_at, envelope_id"))
    out.emplace_back(r[0].as_text(), r[1].as_text());
  return out;
}

}  // namespace engine::ingest
