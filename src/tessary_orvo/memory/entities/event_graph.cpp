/*
 * Brings a connection's database up to the full set of event graph tables and indexes. The
 * statements sit in one array in the order they run, and a separate catalogue query decides
 * whether any of them needs to run. apply_event_graph_schema first settles pending writes, then
 * asks complete(), and goes through the array and commits only when something is absent. The
 * array, the name lists in the query and the two counts describe the same objects, so a new table
 * or index has to be entered in all three places.
 */
#include "tessary_orvo/memory/entities/event_graph.hpp"

#include <string>

#include "tessary_orvo/memory/ledger/batch.hpp"

namespace tessary_orvo::memory::entities {

namespace {

using quillmere::Connection;

// Every statement is IF NOT EXISTS: a table that is already there keeps its
// columns exactly as they are, and a second application changes nothing.
constexpr const char* kEventGraphSchema[] = {
    R"SQL(CREATE TABLE IF NOT EXISTS eg_canonical_entities (
    entity_id INTEGER PRIMARY KEY,
    canonical TEXT NOT NULL UNIQUE,
    kind TEXT,
    embedding BLOB,
    t_created TEXT NOT NULL
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_entity_aliases (
    alias TEXT NOT NULL,
    entity_id INTEGER NOT NULL REFERENCES eg_canonical_entities(entity_id),
    source TEXT,
    PRIMARY KEY (alias, entity_id)
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_eg_alias ON eg_entity_aliases(alias)",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_event_mentions (
    mention_id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL,
    turn_id INTEGER,
    event_id_raw INTEGER,
    trigger_span TEXT NOT NULL,
    subject_span TEXT,
    object_span TEXT,
    date_span TEXT,
    value_span TEXT,
    disposition TEXT NOT NULL DEFAULT 'event'
        CHECK (disposition IN ('event', 'static', 'non_factual', 'uncertain')),
    quote TEXT NOT NULL,
    span_start INTEGER,
    span_end INTEGER,
    t_ingested TEXT NOT NULL
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_eg_mention_sess ON eg_event_mentions(session_id)",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_canonical_events (
    event_id INTEGER PRIMARY KEY,
    event_type TEXT,
    t_valid TEXT,
    t_valid_end TEXT,
    value_num REAL,
    unit TEXT,
    status TEXT DEFAULT 'realized',
    confidence REAL NOT NULL DEFAULT 1.0,
    t_created TEXT NOT NULL
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_event_members (
    event_id INTEGER NOT NULL REFERENCES eg_canonical_events(event_id),
    mention_id INTEGER NOT NULL REFERENCES eg_event_mentions(mention_id),
    role TEXT DEFAULT 'instance',
    PRIMARY KEY (event_id, mention_id)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_event_arguments (
    event_id INTEGER NOT NULL REFERENCES eg_canonical_events(event_id),
    entity_id INTEGER NOT NULL REFERENCES eg_canonical_entities(entity_id),
    role TEXT NOT NULL,
    PRIMARY KEY (event_id, entity_id, role)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_coref_candidates (
    cand_id INTEGER PRIMARY KEY,
    mention_a INTEGER NOT NULL REFERENCES eg_event_mentions(mention_id),
    mention_b INTEGER NOT NULL REFERENCES eg_event_mentions(mention_id),
    block_reason TEXT,
    score_hint REAL,
    UNIQUE (mention_a, mention_b)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_coref_decisions (
    cand_id INTEGER PRIMARY KEY REFERENCES eg_coref_candidates(cand_id),
    label TEXT NOT NULL CHECK (label IN ('same', 'different', 'insufficient')),
    confidence REAL NOT NULL DEFAULT 0.0,
    witnesses TEXT,
    decided_by TEXT,
    t_decided TEXT NOT NULL
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_coverage_certificates (
    cert_id INTEGER PRIMARY KEY,
    question TEXT NOT NULL,
    entity_id INTEGER,
    t0 TEXT,
    t1 TEXT,
    complete INTEGER NOT NULL DEFAULT 0,
    n_mentions INTEGER NOT NULL DEFAULT 0,
    n_unresolved INTEGER NOT NULL DEFAULT 0,
    detail_json TEXT,
    t_created TEXT NOT NULL
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS eg_proofs (
    proof_id INTEGER PRIMARY KEY,
    question TEXT NOT NULL,
    op TEXT,
    answer TEXT,
    event_ids TEXT,
    mention_ids TEXT,
    arithmetic TEXT,
    witnesses TEXT,
    t_created TEXT NOT NULL
))SQL",
};

// Must equal the number of table names listed in complete(). If it were higher or lower, the check
// could not succeed with every table present, and each start would run the whole array again.
constexpr int kTables = 10;
constexpr int kIndexes = 2;

// Every start applies the schema; when the graph is already complete a read
// of the catalogue suffices, so an up-to-date start takes no write lock.
bool complete(Connection& conn) {
  // Both subqueries match explicit names because sqlite_master also holds the ledger's own tables
  // and the automatic indexes SQLite makes for UNIQUE and composite PRIMARY KEY constraints, which
  // would upset a plain count. Only names are compared, so a table with different columns still
  // counts as present.
  const auto row = conn.scalar(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ("
      "'eg_canonical_entities','eg_entity_aliases','eg_event_mentions','eg_canonical_events',"
      "'eg_event_members','eg_event_arguments','eg_coref_candidates','eg_coref_decisions',"
      "'eg_coverage_certificates','eg_proofs')) * 100 + "
      "(SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_eg_alias','idx_eg_mention_sess'))");
  // With everything present the sum is 10 * 100 + 2 = 1002; one missing index gives 1001 and one
  // missing table 902. The factor 100 keeps the two counts apart as long as fewer than 100 indexes
  // are listed.
  return row && row->as_int() == kTables * 100 + kIndexes;
}

}  // namespace

void apply_event_graph_schema(Connection& conn) {
  // Runs before the check, so the caller's pending writes are committed, or left to an open
  // BatchScope, even when the schema turns out to be complete.
  ledger::commit_write(conn);
  if (complete(conn)) return;
  // Array order matters for the indexes: each CREATE INDEX follows the table it names and would
  // fail before it. An error leaves the loop and skips the commit below; a later call can simply
  // start again, since objects that already exist are passed over.
  for (const char* statement : kEventGraphSchema) conn.execute(statement);
  ledger::commit_write(conn);
}

}  // namespace tessary_orvo::memory::entities
