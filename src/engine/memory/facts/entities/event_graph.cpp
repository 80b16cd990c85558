#include "engine/memory/facts/entities/event_graph.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/timefmt.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"

namespace engine::memory::entities {

namespace {

using core::Connection;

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

constexpr int kTables = 10;
constexpr int kIndexes = 2;

// The coreference pass's work list, beside the graph and not part of its
// format: the mentions whose pairs have not all been tested under their
// current blocking keys (`egw_unscanned`), and the admitting features of
// every other mention (`egw_features`, by a fixed 64-bit hash of project and
// feature). A tested mention has its best few partners stored, so a pass
// only looks for partners of the unscanned mentions, through the features. Triggers keep the list true: a new or
// changed mention, a change of a column its key or project is read from
// (its ledger row, its session), and a removed candidate pair put the
// mentions concerned back on it. `egw_progress` and `egw_pass_progress` held
// how far a pass cut short had come in pair order; passes no longer keep
// positions (a mention cut short stays listed), and clear what an earlier
// release left there.
constexpr const char* kWorkSchema[] = {
    "CREATE TABLE IF NOT EXISTS egw_unscanned (mention_id INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS egw_progress (mention_id INTEGER PRIMARY KEY, upto_a INTEGER NOT NULL, "
    "upto_b INTEGER NOT NULL)",
    // The work list's format. From 2 on, a listed mention with progress has
    // its current features in egw_features, as a tested one has.
    "CREATE TABLE IF NOT EXISTS egw_format (version INTEGER NOT NULL)",
    // The position of the last pass cut short, shared by every listed
    // mention with progress from it on: one with a smaller progress of its
    // own is as far in as that position. It spares rewriting the whole
    // backlog's progress after each pass; a pass that ends before it writes
    // it into the rows first.
    "CREATE TABLE IF NOT EXISTS egw_pass_progress (upto_a INTEGER NOT NULL, upto_b INTEGER NOT NULL)",
    R"SQL(CREATE TABLE IF NOT EXISTS egw_features (
    feature INTEGER NOT NULL,
    mention_id INTEGER NOT NULL,
    PRIMARY KEY (feature, mention_id)
) WITHOUT ROWID)SQL",
    "CREATE INDEX IF NOT EXISTS egw_features_mention ON egw_features(mention_id)",
    "CREATE INDEX IF NOT EXISTS egw_mention_fact ON eg_event_mentions(event_id_raw)",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_mention_ai AFTER INSERT ON eg_event_mentions BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id) VALUES (new.mention_id);
    DELETE FROM egw_progress WHERE mention_id = new.mention_id;
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_mention_au AFTER UPDATE ON eg_event_mentions BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id) VALUES (old.mention_id), (new.mention_id);
    DELETE FROM egw_progress WHERE mention_id IN (old.mention_id, new.mention_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_mention_ad AFTER DELETE ON eg_event_mentions BEGIN
    DELETE FROM egw_unscanned WHERE mention_id = old.mention_id;
    DELETE FROM egw_progress WHERE mention_id = old.mention_id;
    DELETE FROM egw_features WHERE mention_id = old.mention_id;
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_candidate_ad AFTER DELETE ON eg_coref_candidates BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id) VALUES (old.mention_a), (old.mention_b);
    DELETE FROM egw_progress WHERE mention_id IN (old.mention_a, old.mention_b);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_candidate_au AFTER UPDATE OF mention_a, mention_b ON eg_coref_candidates BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id) VALUES (old.mention_a), (old.mention_b);
    DELETE FROM egw_progress WHERE mention_id IN (old.mention_a, old.mention_b);
END)SQL",
    // The candidates that may lack a decision, and the mentions that may
    // belong to no canonical event: the decision and grouping passes start
    // from these instead of every candidate and every mention.
    "CREATE TABLE IF NOT EXISTS egw_undecided (cand_id INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS egw_unclaimed (mention_id INTEGER PRIMARY KEY)",
    "CREATE INDEX IF NOT EXISTS egw_candidate_b ON eg_coref_candidates(mention_b)",
    "CREATE INDEX IF NOT EXISTS egw_member_mention ON eg_event_members(mention_id)",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_candidate_ai AFTER INSERT ON eg_coref_candidates BEGIN
    INSERT OR IGNORE INTO egw_undecided(cand_id) VALUES (new.cand_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_candidate_id_au AFTER UPDATE OF cand_id ON eg_coref_candidates BEGIN
    INSERT OR IGNORE INTO egw_undecided(cand_id) VALUES (new.cand_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_decision_ad AFTER DELETE ON eg_coref_decisions BEGIN
    INSERT OR IGNORE INTO egw_undecided(cand_id) VALUES (old.cand_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_decision_au AFTER UPDATE OF cand_id ON eg_coref_decisions BEGIN
    INSERT OR IGNORE INTO egw_undecided(cand_id) VALUES (old.cand_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_unclaimed_mention_ai AFTER INSERT ON eg_event_mentions BEGIN
    INSERT OR IGNORE INTO egw_unclaimed(mention_id) VALUES (new.mention_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_unclaimed_mention_au AFTER UPDATE OF mention_id ON eg_event_mentions BEGIN
    INSERT OR IGNORE INTO egw_unclaimed(mention_id) VALUES (new.mention_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_member_ad AFTER DELETE ON eg_event_members BEGIN
    INSERT OR IGNORE INTO egw_unclaimed(mention_id) VALUES (old.mention_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_member_au AFTER UPDATE OF mention_id ON eg_event_members BEGIN
    INSERT OR IGNORE INTO egw_unclaimed(mention_id) VALUES (old.mention_id);
END)SQL",
    // The candidates with a "same" decision, by each of their mentions, so
    // that grouping walks a mention's "same" links without reading all of
    // its candidates. Kept by inserts only: a row whose link has since gone
    // is passed over, as every read checks the link in its own tables.
    R"SQL(CREATE TABLE IF NOT EXISTS egw_same (
    mention_id INTEGER NOT NULL,
    cand_id INTEGER NOT NULL,
    PRIMARY KEY (mention_id, cand_id)
) WITHOUT ROWID)SQL",
    // The connected parts of the "same" links as grouping left them: each
    // linked mention's part (`egw_parts`), and per part the root the union
    // of its links gives, its last link that joined two sets (in
    // (mention_a, mention_b) order) and its size. They hold every link while
    // `egw_parts_whole` has its row; the links added since are journalled
    // in `egw_link_changes`, and a link removed or moved empties
    // `egw_parts_whole`, so that the next pass reads every link again.
    "CREATE TABLE IF NOT EXISTS egw_parts (node INTEGER PRIMARY KEY, part INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS egw_parts_part ON egw_parts(part)",
    "CREATE TABLE IF NOT EXISTS egw_part_roots (part INTEGER PRIMARY KEY, root INTEGER NOT NULL, "
    "join_a INTEGER, join_b INTEGER, size INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS egw_parts_whole (held INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS egw_link_changes (cand_id INTEGER PRIMARY KEY)",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_link_decision_ai AFTER INSERT ON eg_coref_decisions
    WHEN new.label = 'same' BEGIN
    INSERT OR IGNORE INTO egw_link_changes(cand_id) VALUES (new.cand_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_link_decision_au AFTER UPDATE ON eg_coref_decisions
    WHEN old.label = 'same' OR new.label = 'same' BEGIN
    DELETE FROM egw_parts_whole WHERE old.label = 'same';
    INSERT OR IGNORE INTO egw_link_changes(cand_id) SELECT new.cand_id WHERE new.label = 'same';
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_link_decision_ad AFTER DELETE ON eg_coref_decisions
    WHEN old.label = 'same' BEGIN
    DELETE FROM egw_parts_whole;
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_link_candidate_ai AFTER INSERT ON eg_coref_candidates
    WHEN EXISTS (SELECT 1 FROM eg_coref_decisions WHERE cand_id = new.cand_id AND label = 'same') BEGIN
    INSERT OR IGNORE INTO egw_link_changes(cand_id) VALUES (new.cand_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_link_candidate_au AFTER UPDATE OF cand_id, mention_a, mention_b
    ON eg_coref_candidates
    WHEN EXISTS (SELECT 1 FROM eg_coref_decisions WHERE cand_id IN (old.cand_id, new.cand_id) AND label = 'same')
    BEGIN
    DELETE FROM egw_parts_whole;
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_link_candidate_ad AFTER DELETE ON eg_coref_candidates
    WHEN EXISTS (SELECT 1 FROM eg_coref_decisions WHERE cand_id = old.cand_id AND label = 'same') BEGIN
    DELETE FROM egw_parts_whole;
END)SQL",
};

// The triggers that keep `egw_same`: one text per event of each table,
// built from the one condition and body that the insert and the update of
// a row share (a trigger takes one event).
std::vector<std::string> same_link_triggers() {
  const std::string decision =
      "\n    WHEN new.label = 'same' BEGIN\n"
      "    INSERT OR IGNORE INTO egw_same(mention_id, cand_id)\n"
      "        SELECT mention_a, cand_id FROM eg_coref_candidates WHERE cand_id = new.cand_id\n"
      "        UNION ALL SELECT mention_b, cand_id FROM eg_coref_candidates WHERE cand_id = new.cand_id;\nEND";
  const std::string candidate =
      "\n    WHEN EXISTS (SELECT 1 FROM eg_coref_decisions WHERE cand_id = new.cand_id AND label = 'same') BEGIN\n"
      "    INSERT OR IGNORE INTO egw_same(mention_id, cand_id) VALUES (new.mention_a, new.cand_id), "
      "(new.mention_b, new.cand_id);\nEND";
  const std::string create = "CREATE TRIGGER IF NOT EXISTS ";
  return {create + "egw_same_decision_ai AFTER INSERT ON eg_coref_decisions" + decision,
          create + "egw_same_decision_au AFTER UPDATE ON eg_coref_decisions" + decision,
          create + "egw_same_candidate_ai AFTER INSERT ON eg_coref_candidates" + candidate,
          create + "egw_same_candidate_au AFTER UPDATE OF cand_id, mention_a, mention_b\n    ON eg_coref_candidates" +
              candidate};
}

// The same for the ledger's tables that keys are read from; created only
// once the ledger's tables exist (its schema application applies this one
// again at its end).
constexpr const char* kLedgerWorkSchema[] = {
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_fact_ai AFTER INSERT ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id)
        SELECT mention_id FROM eg_event_mentions WHERE event_id_raw = new.event_id;
    DELETE FROM egw_progress WHERE mention_id IN (
        SELECT mention_id FROM eg_event_mentions WHERE event_id_raw = new.event_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_fact_au AFTER UPDATE OF
    event_id, event_type, entity, predicate, value_num, unit, t_valid, project_id ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id)
        SELECT mention_id FROM eg_event_mentions WHERE event_id_raw IN (old.event_id, new.event_id);
    DELETE FROM egw_progress WHERE mention_id IN (
        SELECT mention_id FROM eg_event_mentions WHERE event_id_raw IN (old.event_id, new.event_id));
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_fact_ad AFTER DELETE ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id)
        SELECT mention_id FROM eg_event_mentions WHERE event_id_raw = old.event_id;
    DELETE FROM egw_progress WHERE mention_id IN (
        SELECT mention_id FROM eg_event_mentions WHERE event_id_raw = old.event_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_session_ai AFTER INSERT ON fl_sessions BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id)
        SELECT mention_id FROM eg_event_mentions WHERE session_id = new.session_id;
    DELETE FROM egw_progress WHERE mention_id IN (
        SELECT mention_id FROM eg_event_mentions WHERE session_id = new.session_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_session_au AFTER UPDATE OF session_id, project_id ON fl_sessions BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id)
        SELECT mention_id FROM eg_event_mentions WHERE session_id IN (old.session_id, new.session_id);
    DELETE FROM egw_progress WHERE mention_id IN (
        SELECT mention_id FROM eg_event_mentions WHERE session_id IN (old.session_id, new.session_id));
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS egw_session_ad AFTER DELETE ON fl_sessions BEGIN
    INSERT OR IGNORE INTO egw_unscanned(mention_id)
        SELECT mention_id FROM eg_event_mentions WHERE session_id = old.session_id;
    DELETE FROM egw_progress WHERE mention_id IN (
        SELECT mention_id FROM eg_event_mentions WHERE session_id = old.session_id);
END)SQL",
};

// One statement text whatever the number of names: each session's write
// checks the catalogue, and its statements share the connection's kept ones.
std::int64_t catalogue_count(Connection& conn, std::string_view type, std::initializer_list<std::string_view> names) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto name : names) list.push_back(std::string(name));
  return conn
      .scalar("SELECT count(*) FROM sqlite_master WHERE type = ? AND name IN (SELECT value FROM json_each(?))",
              {std::string(type), common::dumps(list)})
      ->as_int();
}

bool has_ledger(Connection& conn) { return catalogue_count(conn, "table", {"fl_fact_events", "fl_sessions"}) == 2; }

// Every start applies the schema; when the graph is already complete a read
// of the catalogue suffices, so an up-to-date start takes no write lock.
bool complete(Connection& conn) {
  if (catalogue_count(conn, "table",
                      {"eg_canonical_entities", "eg_entity_aliases", "eg_event_mentions", "eg_canonical_events",
                       "eg_event_members", "eg_event_arguments", "eg_coref_candidates", "eg_coref_decisions",
                       "eg_coverage_certificates", "eg_proofs", "egw_unscanned", "egw_features", "egw_undecided",
                       "egw_unclaimed", "egw_progress", "egw_format", "egw_same", "egw_pass_progress", "egw_parts",
                       "egw_part_roots", "egw_parts_whole", "egw_link_changes"}) != kTables + 12)
    return false;
  if (catalogue_count(conn, "index", {"idx_eg_alias", "idx_eg_mention_sess", "egw_features_mention",
                                      "egw_mention_fact", "egw_candidate_b", "egw_member_mention",
                                      "egw_parts_part"}) != kIndexes + 5)
    return false;
  if (catalogue_count(conn, "trigger",
                      {"egw_mention_ai", "egw_mention_au", "egw_mention_ad", "egw_candidate_ad", "egw_candidate_au",
                       "egw_candidate_ai", "egw_candidate_id_au", "egw_decision_ad", "egw_decision_au",
                       "egw_unclaimed_mention_ai", "egw_unclaimed_mention_au", "egw_member_ad", "egw_member_au",
                       "egw_same_decision_ai", "egw_same_decision_au", "egw_same_candidate_ai",
                       "egw_same_candidate_au", "egw_link_decision_ai", "egw_link_decision_au",
                       "egw_link_decision_ad", "egw_link_candidate_ai", "egw_link_candidate_au",
                       "egw_link_candidate_ad"}) != 23)
    return false;
  return !has_ledger(conn) || catalogue_count(conn, "trigger", {"egw_fact_ai", "egw_fact_au", "egw_fact_ad",
                                                               "egw_session_ai", "egw_session_au", "egw_session_ad"}) == 6;
}

}  // namespace

void apply_event_graph_schema(Connection& conn) {
  ledger::commit_write(conn);
  if (complete(conn)) return;
  for (const char* statement : kEventGraphSchema) conn.execute(statement);
  // A graph written before the work list existed: none of its pairs counts
  // as tested.
  const bool new_unscanned = catalogue_count(conn, "table", {"egw_unscanned"}) == 0;
  const bool new_undecided = catalogue_count(conn, "table", {"egw_undecided"}) == 0;
  const bool new_unclaimed = catalogue_count(conn, "table", {"egw_unclaimed"}) == 0;
  // Progress kept before its mention's features went on record with it is
  // dropped: those mentions' pairs are tested again from the start, which
  // stores nothing twice.
  const bool new_format = catalogue_count(conn, "table", {"egw_format"}) == 0;
  const bool new_same = catalogue_count(conn, "table", {"egw_same"}) == 0;
  // Work lists written before pass progress was kept have triggers that do
  // not drop it: they are made again.
  if (catalogue_count(conn, "table", {"egw_progress"}) == 0)
    for (const char* name : {"egw_mention_ai", "egw_mention_au", "egw_mention_ad", "egw_candidate_ad", "egw_candidate_au",
                             "egw_fact_ai", "egw_fact_au", "egw_fact_ad", "egw_session_ai", "egw_session_au",
                             "egw_session_ad"})
      conn.execute(std::string("DROP TRIGGER IF EXISTS ") + name);
  for (const char* statement : kWorkSchema) conn.execute(statement);
  for (const auto& statement : same_link_triggers()) conn.execute(statement);
  if (new_unscanned)
    conn.execute("INSERT OR IGNORE INTO egw_unscanned(mention_id) SELECT mention_id FROM eg_event_mentions");
  if (new_same)
    conn.execute(
        "INSERT OR IGNORE INTO egw_same(mention_id, cand_id) SELECT c.mention_a, c.cand_id FROM eg_coref_candidates c "
        "JOIN eg_coref_decisions d ON d.cand_id = c.cand_id AND d.label = 'same' "
        "UNION ALL SELECT c.mention_b, c.cand_id FROM eg_coref_candidates c "
        "JOIN eg_coref_decisions d ON d.cand_id = c.cand_id AND d.label = 'same'");
  if (new_format) {
    conn.execute("DELETE FROM egw_progress");
    conn.execute("INSERT INTO egw_format(version) VALUES (2)");
  }
  if (new_undecided)
    conn.execute(
        "INSERT OR IGNORE INTO egw_undecided(cand_id) SELECT c.cand_id FROM eg_coref_candidates c "
        "WHERE NOT EXISTS (SELECT 1 FROM eg_coref_decisions d WHERE d.cand_id = c.cand_id)");
  if (new_unclaimed)
    conn.execute(
        "INSERT OR IGNORE INTO egw_unclaimed(mention_id) SELECT m.mention_id FROM eg_event_mentions m "
        "WHERE NOT EXISTS (SELECT 1 FROM eg_event_members e WHERE e.mention_id = m.mention_id)");
  if (has_ledger(conn))
    for (const char* statement : kLedgerWorkSchema) conn.execute(statement);
  ledger::commit_write(conn);
}

void apply_ledger_schema(core::Connection& conn) {
  // Checking every table, index and trigger reads the catalogue many times
  // over; a connection that found them complete at a schema version skips
  // that until the version moves (any schema change to the file, by any
  // connection, moves it). Only outside a transaction: one's own schema
  // changes could still be rolled back. The version is remembered only when
  // a whole check saw one version from start to end (a check that made
  // something is confirmed by the next one, which finds nothing to make).
  constexpr std::string_view kChecked = "ledger_schema_complete_at";
  ledger::commit_write(conn);
  const auto version = [&] { return conn.scalar("PRAGMA schema_version")->as_int(); };
  const bool outside = !conn.in_transaction();
  const std::int64_t before = version();
  if (outside && conn.note(kChecked) == before) return;
  conn.set_note(kChecked, std::nullopt);
  fact_ledger::apply_fact_ledger_schema(conn);
  apply_event_graph_schema(conn);
  entity_resolution::apply_cluster_work_list(conn);
  apply_ledger_type_work_list(conn);
  if (outside && !conn.in_transaction() && version() == before) conn.set_note(kChecked, before);
}

// ---------------------------------------------------------------------------
// Mentions and blocking keys
// ---------------------------------------------------------------------------

namespace {

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }


}  // namespace

std::string _norm(std::optional<std::string_view> s) {
  if (!s || s->empty()) return {};
  std::string out;
  for (const auto& piece : common::split_whitespace(common::lower(*s))) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

const std::set<std::string>& _STOP() {
  static const std::set<std::string> stop = {
      "a",  "an",   "and",  "at",    "be",    "been", "by",   "did", "do",   "does", "for",  "from", "had",
      "has", "have", "i",   "in",    "is",    "it",   "its",  "me",  "my",   "of",   "on",   "or",   "our",
      "that", "the", "these", "this", "those", "to",  "was",  "we",  "were", "with", "you",  "your"};
  return stop;
}

std::set<std::string> _tokens(std::optional<std::string_view> text) {
  std::string n = _norm(text);
  n = common::replace_all(n, "$", " $ ");
  n = common::replace_all(n, "/", " ");
  std::set<std::string> out;
  for (const auto& piece : common::split_whitespace(n)) {
    std::string kept;
    std::size_t cps = 0;
    for (std::size_t pos = 0; pos < piece.size();) {
      std::size_t len = 0;
      const char32_t cp = common::decode_at(piece, pos, len);
      // Letters and digits only: the underscore is a word character but
      // neither a letter nor a digit.
      if (cp != U'_' && common::is_word_cp(cp)) {
        kept.append(piece, pos, len);
        ++cps;
      }
      pos += len ? len : 1;
    }
    if (cps >= 2 && !_STOP().count(kept)) out.insert(std::move(kept));
  }
  return out;
}

std::string _now_iso(const common::Clock& clock) { return common::iso_utc_z(clock.now(), common::TimeSpec::Seconds); }

namespace {

// The columns a block key is built from, in the order `key_from_row` reads
// them; shared by the single-mention reader and the whole-graph load.
constexpr const char* kKeyColumns =
    "m.session_id, m.event_id_raw, m.trigger_span, m.subject_span, m.date_span, m.quote, "
    "e.event_type, e.entity, e.predicate, e.value_num, e.unit, e.t_valid";

BlockKey key_from_row(const core::Row& r, std::size_t o = 0) {
  const auto trigger = r[o + 2].opt_text(), subject = r[o + 3].opt_text();
  const auto date = r[o + 4].opt_text(), quote = r[o + 5].opt_text();
  const auto f_entity = r[o + 7].opt_text(), f_predicate = r[o + 8].opt_text(), f_t_valid = r[o + 11].opt_text();
  const auto ent = non_empty(f_entity) ? f_entity : subject;
  std::string source;
  for (const auto* part : {&ent, &trigger, &f_predicate, &quote}) {
    if (!non_empty(*part)) continue;
    if (!source.empty()) source += ' ';
    source += **part;
  }
  BlockKey key;
  key.tokens = _tokens(source);
  key.event_type = r[o + 6].opt_text();
  key.value_num = r[o + 9].opt_double();
  key.unit = r[o + 10].opt_text();
  key.t_valid = non_empty(f_t_valid) ? f_t_valid : date;
  key.entity = ent;
  key.quote = quote;
  key.predicate = non_empty(f_predicate) ? f_predicate : trigger;
  key.session_id = r[o + 0].opt_text();
  key.fl_event_id = r[o + 1].opt_int();
  return key;
}

}  // namespace

std::optional<BlockKey> _mention_block_key(core::Connection& conn, std::int64_t mention_id) {
  const auto row = conn.query_one(std::string("SELECT ") + kKeyColumns +
                                      " FROM eg_event_mentions m LEFT JOIN fl_fact_events e ON e.event_id = m.event_id_raw "
                                      "WHERE m.mention_id = ?",
                                  {mention_id});
  if (!row) return std::nullopt;
  return key_from_row(*row);
}

std::int64_t project_mentions_from_ledger(core::Connection& conn, const common::Clock& clock) {
  std::set<std::int64_t> linked;
  for (const auto& row : conn.query("SELECT event_id_raw FROM eg_event_mentions WHERE event_id_raw IS NOT NULL"))
    linked.insert(row[0].as_int());
  const auto facts = conn.query(
      "SELECT event_id, session_id, turn_id, event_type, entity, predicate, value_num, value_text, t_valid, "
      "quote, span_start, span_end, t_ingested FROM fl_fact_events "
      "WHERE row_state IN ('candidate', 'verified', 'active') AND dedup_of IS NULL ORDER BY event_id");
  const std::string t_now = _now_iso(clock);
  std::int64_t count = 0;
  for (const auto& f : facts) {
    const std::int64_t event_id = f[0].as_int();
    if (linked.count(event_id)) continue;
    const auto event_type = f[3].opt_text(), entity = f[4].opt_text(), predicate = f[5].opt_text();
    std::string trigger = "event";
    for (const auto* c : {&predicate, &entity, &event_type})
      if (non_empty(*c)) {
        trigger = **c;
        break;
      }
    std::optional<std::string> value_span = f[7].opt_text();
    if (!value_span && !f[6].is_null()) value_span = common::float_repr(f[6].as_double());
    const auto quote = f[9].opt_text();
    const auto ingested = f[12].opt_text();
    conn.execute(
        "INSERT INTO eg_event_mentions(session_id, turn_id, event_id_raw, trigger_span, subject_span, object_span, "
        "date_span, value_span, disposition, quote, span_start, span_end, t_ingested) "
        "VALUES (?, ?, ?, ?, ?, NULL, ?, ?, 'event', ?, ?, ?, ?)",
        {f[1], f[2], event_id, trigger, entity, f[8], value_span, quote.value_or(""), f[10], f[11],
         non_empty(ingested) ? *ingested : t_now});
    ++count;
  }
  ledger::commit_write(conn);
  return count;
}

// ---------------------------------------------------------------------------
// Pair rules
// ---------------------------------------------------------------------------

namespace {

constexpr std::int64_t kUnreadableGap = 1000000;

std::optional<std::int64_t> date_piece(std::string_view text, std::size_t start, std::size_t n) {
  const std::string_view piece = common::strip(common::cp_slice(text, start, n));
  if (piece.empty()) return std::nullopt;
  for (std::size_t pos = 0; pos < piece.size();) {
    std::size_t len = 0;
    if (!common::is_decimal_cp(common::decode_at(piece, pos, len))) return std::nullopt;
    pos += len ? len : 1;
  }
  return common::parse_int(piece);
}

// Days since 1970-01-01 of a date text; nullopt for a date that does not
// exist.
std::optional<std::int64_t> day_number(std::string_view text) {
  const auto y = date_piece(text, 0, 4), m = date_piece(text, 5, 2), d = date_piece(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  return common::civil_day_number(*y, *m, *d);
}

std::vector<std::string> shared_tokens(const BlockKey& a, const BlockKey& b) {
  std::vector<std::string> out;  // std::set orders UTF-8 by code point
  for (const auto& t : a.tokens)
    if (b.tokens.count(t)) out.push_back(t);
  return out;
}

std::string join_first(const std::vector<std::string>& items, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < n; ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

bool both_differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return non_empty(a) && non_empty(b) && *a != *b;
}

bool unit_conflict(const BlockKey& a, const BlockKey& b) {
  return both_differ(a.unit, b.unit) && *a.unit != "count" && *b.unit != "count";
}

bool same_quote(const std::string& qa, const std::string& qb) { return !qa.empty() && qa == qb; }

std::optional<std::string> day_of(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  std::string day(common::cp_head(*t, 10));
  if (day.empty()) return std::nullopt;
  return day;
}

}  // namespace

std::int64_t _days_apart(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  const auto da = day_number(a.value_or("")), db = day_number(b.value_or(""));
  if (!da || !db) return kUnreadableGap;
  return *da > *db ? *da - *db : *db - *da;
}

std::pair<bool, std::string> block_compatible(const BlockKey& a, const BlockKey& b) {
  if (both_differ(a.event_type, b.event_type) && !same_quote(_norm(a.quote), _norm(b.quote)))
    return {false, "type_mismatch"};
  if (unit_conflict(a, b)) return {false, "unit_mismatch"};
  const auto shared = shared_tokens(a, b);
  if (!shared.empty()) return {true, "shared_token:" + join_first(shared, 4)};
  if (a.value_num && b.value_num && *a.value_num == *b.value_num && non_empty(a.unit) && a.unit == b.unit)
    return {true, "value_match"};
  if (non_empty(a.t_valid) && non_empty(b.t_valid) && common::cp_head(*a.t_valid, 10) == common::cp_head(*b.t_valid, 10))
    return {true, "same_day"};
  if (non_empty(a.entity) && non_empty(b.entity)) {
    const std::string ea = _norm(a.entity);
    if (!ea.empty() && ea == _norm(b.entity)) return {true, "entity_exact"};
  }
  return {false, "no_block"};
}

std::tuple<std::string, double, std::string> rule_label_pair(const BlockKey& a, const BlockKey& b) {
  const std::string qa = _norm(a.quote), qb = _norm(b.quote);
  const std::string ea = _norm(a.entity), eb = _norm(b.entity);
  const auto day_a = day_of(a.t_valid), day_b = day_of(b.t_valid);
  const std::int64_t gap = _days_apart(day_a, day_b);
  const auto shared = shared_tokens(a, b);
  const bool both_units_equal = non_empty(a.unit) && non_empty(b.unit) && *a.unit == *b.unit;

  if (both_differ(a.event_type, b.event_type) && !same_quote(qa, qb)) return {"different", 0.95, "type_mismatch"};
  if (unit_conflict(a, b)) return {"different", 0.9, "unit_mismatch"};
  if (a.value_num && b.value_num && *a.value_num != *b.value_num && both_units_equal)
    return {"different", 0.9, "value_diff"};
  if (!ea.empty() && !eb.empty() && ea != eb && shared.empty()) return {"different", 0.85, "entity_mismatch"};
  if (same_quote(qa, qb)) return {"same", 0.99, "identical_quote"};

  const bool same_entity = !ea.empty() && ea == eb;
  const bool same_value = a.value_num && b.value_num && *a.value_num == *b.value_num && both_units_equal;
  const bool same_day = day_a && day_b && *day_a == *day_b;
  const bool both_days = day_a && day_b;

  if (same_entity && same_value && same_day) return {"same", 0.95, "entity_value_day"};
  if (same_entity && same_value && !day_a && !day_b) return {"same", 0.9, "entity_value_undated"};
  if (same_entity && same_day && !a.value_num && !b.value_num) return {"same", 0.85, "entity_day_novalue"};
  if (same_entity && same_value && both_days && gap > 1) return {"different", 0.95, "repeatable_purchase"};
  if (same_entity && both_days && gap > 7 && !same_value) return {"different", 0.8, "distant_days"};
  if (!shared.empty() && !same_entity) return {"insufficient", 0.4, "token_only:" + join_first(shared, 3)};
  if (same_entity && gap == kUnreadableGap) return {"insufficient", 0.45, "entity_undated_ambiguous"};
  return {"insufficient", 0.3, "no_high_precision_link"};
}

// ---------------------------------------------------------------------------
// Candidates and decisions
// ---------------------------------------------------------------------------

namespace {

// A mention belongs to the project of its linked ledger row, else to that of
// its session, else to "default"; pairs never cross projects, so that one
// quote told in two projects stays an occurrence in each.
struct LoadedMention {
  std::int64_t id;
  std::string project;
  BlockKey key;
};

const std::string& mention_select() {
  static const std::string sql = std::string("SELECT m.mention_id, COALESCE(e.project_id, s.project_id, 'default'), ") +
                                 kKeyColumns +
                                 " FROM eg_event_mentions m"
                                 " LEFT JOIN fl_fact_events e ON e.event_id = m.event_id_raw"
                                 " LEFT JOIN fl_sessions s ON s.session_id = m.session_id";
  return sql;
}

// The mentions of `ids` that exist, in ascending id order; one statement
// text whatever the number of ids.
std::vector<LoadedMention> load_mentions(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<LoadedMention> out;
  if (ids.empty()) return out;
  for (const auto& row : conn.query(mention_select() + " WHERE m.mention_id IN (SELECT value FROM json_each(?))",
                                    {common::dumps(nlohmann::json(ids))}))
    out.push_back({row[0].as_int(), row[1].as_text(), key_from_row(row, 2)});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// The features through which `block_compatible` can admit a pair: a shared
// token, the same value under the same unit, the same day, the same
// normalised entity (and the same normalised quote). Two keys that share
// none of them are never compatible, so only pairs that share one are tested.
std::vector<std::string> admitting_features(const BlockKey& k) {
  std::vector<std::string> out;
  for (const auto& t : k.tokens) out.push_back("t\x1f" + t);
  if (k.value_num && non_empty(k.unit)) {
    const double v = *k.value_num == 0.0 ? 0.0 : *k.value_num;
    out.push_back("v\x1f" + common::float_repr(v) + "\x1f" + *k.unit);
  }
  if (non_empty(k.t_valid)) out.push_back("d\x1f" + std::string(common::cp_head(*k.t_valid, 10)));
  if (const std::string e = _norm(k.entity); !e.empty()) out.push_back("e\x1f" + e);
  if (const std::string q = _norm(k.quote); !q.empty()) out.push_back("q\x1f" + q);
  return out;
}

// A feature of one project as stored in the work list: FNV-1a over project
// and feature, fixed across builds. Two features that collide only add
// partners that `block_compatible` then tests and turns away, so the pairs
// found stay exactly those of the literal all-pairs loop.
std::int64_t feature_hash(std::string_view project, std::string_view feature) {
  std::uint64_t h = 1469598103934665603ULL;
  const auto eat = [&h](std::string_view text) {
    for (const unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  eat(project);
  eat("\x1f");
  eat(feature);
  return static_cast<std::int64_t>(h);
}

std::vector<std::int64_t> feature_hashes(const LoadedMention& m) {
  std::vector<std::int64_t> out;
  for (const auto& f : admitting_features(m.key)) out.push_back(feature_hash(m.project, f));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Rows of one table written many to a statement. Inside a transaction a
// statement that may fail halfway keeps a copy of every page it changes, so
// one statement per row copies the same few pages once per row. The rows
// go as one JSON array, so that the statement has one text whatever their
// number (the session write's statements share the connection's kept
// ones); they keep their order, and so the ids they get.
class RowBatch {
 public:
  // `insert` ends with the column list; `fixed` (", NULL" and the like)
  // gives the columns past the `columns` added.
  RowBatch(core::Connection& conn, const std::string& insert, std::size_t columns, const std::string& fixed = "")
      : conn_(conn) {
    sql_ = insert + " SELECT ";
    for (std::size_t i = 0; i < columns; ++i)
      sql_ += (i ? ", " : "") + std::string("json_extract(value, '$[") + std::to_string(i) + "]')";
    sql_ += fixed + " FROM json_each(?)";
  }

  void add(std::initializer_list<core::Value> values) {
    nlohmann::json row = nlohmann::json::array();
    for (const auto& v : values) {
      if (v.is_null())
        row.push_back(nullptr);
      else if (v.type() == core::Value::Type::integer)
        row.push_back(v.as_int());
      else if (v.type() == core::Value::Type::real)
        row.push_back(v.as_double());
      else
        row.push_back(v.as_text());
    }
    rows_.push_back(std::move(row));
    if (rows_.size() >= kRows) flush();
  }

  // Writes the rows added since the last flush; database errors propagate.
  void flush() {
    if (rows_.empty()) return;
    conn_.execute(sql_, {common::dumps(rows_)});
    rows_ = nlohmann::json::array();
  }

 private:
  static constexpr std::size_t kRows = 500;
  core::Connection& conn_;
  std::string sql_;
  nlohmann::json rows_ = nlohmann::json::array();
};

// All of the mention's pairs are tested, or it keeps a progress: either way
// its current features go on record.
void record_features(core::Connection& conn, const LoadedMention& m) {
  conn.execute("DELETE FROM egw_features WHERE mention_id = ?", {m.id});
  RowBatch rows(conn, "INSERT OR IGNORE INTO egw_features(feature, mention_id)", 2);
  for (const auto h : feature_hashes(m)) rows.add({h, m.id});
  rows.flush();
}

bool pair_stored(core::Connection& conn, std::int64_t a, std::int64_t b) {
  return conn
      .query_one("SELECT 1 FROM eg_coref_candidates WHERE (mention_a = ? AND mention_b = ?) OR "
                 "(mention_a = ? AND mention_b = ?)",
                 {a, b, b, a})
      .has_value();
}

// A position in (smaller, larger) pair order.
using PairAt = std::pair<std::int64_t, std::int64_t>;

// How many partners one pass gives a listed mention (its best few), and how
// many mentions it looks at on each side along each of its features (the
// nearest in id, so the latest on the earlier side). A mention meets a name
// told in every session, or a word many names share, through a window, not
// through the whole history: the pairs and the pass grow with the mentions,
// not with their square. Every "same" rule needs the same quote or the same
// entity, whose features rank first, and a mention told again links to the
// latest tellings, which link to theirs: a chain keeps them one event.
constexpr std::size_t kPartnersPerMention = 4;
constexpr std::int64_t kFeatureWindow = 8;

// How strongly a compatible pair may be one event: the same quote, the same
// entity, the same amount, the same day, then shared words.
int partner_score(const BlockKey& a, const BlockKey& b) {
  int score = 0;
  if (same_quote(_norm(a.quote), _norm(b.quote))) score += 64;
  if (const std::string e = _norm(a.entity); !e.empty() && e == _norm(b.entity)) score += 32;
  if (a.value_num && b.value_num && *a.value_num == *b.value_num && non_empty(a.unit) && a.unit == b.unit) score += 16;
  if (non_empty(a.t_valid) && non_empty(b.t_valid) &&
      common::cp_head(*a.t_valid, 10) == common::cp_head(*b.t_valid, 10))
    score += 8;
  return score + static_cast<int>(std::min<std::size_t>(shared_tokens(a, b).size(), 7));
}

// The mentions of a pass, each read once: the listed ones in one go, their
// partners as the walk reaches them.
class MentionCache {
 public:
  explicit MentionCache(core::Connection& conn) : conn_(conn) {}

  void load(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> missing;
    for (const auto id : ids)
      if (!mentions_.count(id)) missing.push_back(id);
    if (missing.empty()) return;
    for (const auto id : missing) mentions_[id] = std::nullopt;
    for (auto& m : load_mentions(conn_, missing)) {
      const auto id = m.id;
      mentions_[id] = std::move(m);
    }
  }

  // nullopt for a mention that does not exist (or was not loaded).
  const std::optional<LoadedMention>& get(std::int64_t id) const {
    static const std::optional<LoadedMention> none;
    const auto it = mentions_.find(id);
    return it == mentions_.end() ? none : it->second;
  }

 private:
  core::Connection& conn_;
  std::unordered_map<std::int64_t, std::optional<LoadedMention>> mentions_;
};

// The mentions within the window of `m` along its features, but itself.
std::vector<std::int64_t> window_of(core::Connection& conn, const LoadedMention& m) {
  std::vector<std::int64_t> out;
  for (const auto h : feature_hashes(m)) {
    for (const auto& row : conn.query("SELECT mention_id FROM egw_features WHERE feature = ? AND mention_id < ? "
                                      "ORDER BY mention_id DESC LIMIT ?",
                                      {h, m.id, kFeatureWindow}))
      out.push_back(row[0].as_int());
    for (const auto& row : conn.query("SELECT mention_id FROM egw_features WHERE feature = ? AND mention_id > ? "
                                      "ORDER BY mention_id LIMIT ?",
                                      {h, m.id, kFeatureWindow}))
      out.push_back(row[0].as_int());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct Partner {
  std::int64_t id;
  int score;
  std::string reason;
};

// The best few compatible partners of `m` in its window, in id order.
std::vector<Partner> best_partners(core::Connection& conn, MentionCache& cache, const LoadedMention& m) {
  const auto window = window_of(conn, m);
  cache.load(window);
  std::vector<Partner> found;
  for (const auto id : window) {
    const auto& other = cache.get(id);
    if (!other || other->project != m.project) continue;  // since removed, or a colliding hash
    auto [ok, reason] = block_compatible(m.key, other->key);
    if (ok) found.push_back({id, partner_score(m.key, other->key), std::move(reason)});
  }
  const auto distance = [&](std::int64_t id) { return id > m.id ? id - m.id : m.id - id; };
  std::sort(found.begin(), found.end(), [&](const Partner& x, const Partner& y) {
    if (x.score != y.score) return x.score > y.score;
    if (distance(x.id) != distance(y.id)) return distance(x.id) < distance(y.id);
    return x.id < y.id;
  });
  if (found.size() > kPartnersPerMention) found.resize(kPartnersPerMention);
  std::sort(found.begin(), found.end(), [](const Partner& x, const Partner& y) { return x.id < y.id; });
  return found;
}

// The listed mentions (new, or changed since their pairs were found) are
// walked in id order; each gets its best few partners and leaves the list.
// A pass that reaches its cap stops inside a mention, which stays listed:
// the next pass finds its pairs again and inserts the ones still missing.
std::int64_t scan_unscanned(core::Connection& conn, std::int64_t max_pairs) {
  // Positions kept by the pair-order passes of earlier releases mean nothing
  // to this one.
  conn.execute("DELETE FROM egw_progress");
  conn.execute("DELETE FROM egw_pass_progress");
  RowBatch inserts(conn, "INSERT INTO eg_coref_candidates(mention_a, mention_b, block_reason, score_hint)", 3, ", NULL");
  std::set<PairAt> inserted;
  std::int64_t count = 0;
  std::optional<std::int64_t> done_upto;
  // The list is read a stretch at a time, so that a long backlog (a file
  // from an earlier release) costs each pass what it gets through, not the
  // whole list.
  constexpr std::int64_t kStretch = 512;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  bool cut = false;
  while (!cut) {
    std::vector<std::int64_t> listed;
    for (const auto& row : conn.query("SELECT mention_id FROM egw_unscanned WHERE mention_id > ? "
                                      "ORDER BY mention_id LIMIT ?",
                                      {after, kStretch}))
      listed.push_back(row[0].as_int());
    if (listed.empty()) break;
    after = listed.back();
    MentionCache cache(conn);
    cache.load(listed);
    // The stretch's features go on record first, so that the mentions of
    // one session find each other.
    for (const auto id : listed) {
      if (const auto& m = cache.get(id)) {
        record_features(conn, *m);
      } else {  // since removed
        conn.execute("DELETE FROM egw_unscanned WHERE mention_id = ?", {id});
        conn.execute("DELETE FROM egw_features WHERE mention_id = ?", {id});
      }
    }
    for (const auto id : listed) {
      const auto& m = cache.get(id);
      if (!m) continue;
      for (const auto& p : best_partners(conn, cache, *m)) {
        const PairAt pair{std::min(id, p.id), std::max(id, p.id)};
        if (inserted.count(pair) || pair_stored(conn, pair.first, pair.second)) continue;
        if (count >= max_pairs) {
          cut = true;
          break;
        }
        inserts.add({pair.first, pair.second, p.reason});
        inserted.insert(pair);
        ++count;
      }
      if (cut) break;
      done_upto = id;
    }
    if (static_cast<std::int64_t>(listed.size()) < kStretch) break;
  }
  inserts.flush();
  if (done_upto) conn.execute("DELETE FROM egw_unscanned WHERE mention_id <= ?", {*done_upto});
  return count;
}

}  // namespace

std::int64_t generate_coref_candidates(core::Connection& conn, std::int64_t max_pairs, const common::Clock&) {
  const std::int64_t count = max_pairs > 0 ? scan_unscanned(conn, max_pairs) : 0;
  ledger::commit_write(conn);
  return count;
}

DecisionCounts rule_decide_coref(core::Connection& conn, double min_same_conf, const common::Clock& clock) {
  // Every candidate without a decision is on the work list (a new one, or
  // one whose decision was removed); so are some that have one since.
  // The work list drives the read (CROSS JOIN keeps it outermost): ordered
  // by the candidates' id, the planner would rather walk every candidate.
  const auto pending = conn.query(
      "SELECT c.cand_id, c.mention_a, c.mention_b FROM egw_undecided u "
      "CROSS JOIN eg_coref_candidates c ON c.cand_id = u.cand_id "
      "LEFT JOIN eg_coref_decisions d ON d.cand_id = c.cand_id WHERE d.cand_id IS NULL ORDER BY u.cand_id");
  DecisionCounts counts;
  const std::string t_now = _now_iso(clock);
  // A new mention meets many stored ones: each key is read once per pass
  // (the pass writes decisions only, never a mention or its ledger row).
  std::unordered_map<std::int64_t, std::optional<BlockKey>> keys;
  const auto key_of = [&](std::int64_t mention_id) -> const std::optional<BlockKey>& {
    auto it = keys.find(mention_id);
    if (it == keys.end()) it = keys.emplace(mention_id, _mention_block_key(conn, mention_id)).first;
    return it->second;
  };
  RowBatch decisions(conn, "INSERT INTO eg_coref_decisions(cand_id, label, confidence, witnesses, decided_by, t_decided)",
                     6);
  for (const auto& row : pending) {
    const auto& ka = key_of(row[1].as_int());
    const auto& kb = key_of(row[2].as_int());
    std::string label = "insufficient", reason = "missing_mention";
    double confidence = 0.0;
    if (ka && kb) std::tie(label, confidence, reason) = rule_label_pair(*ka, *kb);
    if (label == "same" && confidence < min_same_conf) {
      label = "insufficient";
      reason = "low_conf_same:" + reason;
    }
    decisions.add({row[0], label, confidence, reason, "rule", t_now});
    (label == "same" ? counts.same : label == "different" ? counts.different : counts.insufficient) += 1;
  }
  decisions.flush();
  conn.execute("DELETE FROM egw_undecided");
  ledger::commit_write(conn);
  return counts;
}

// ---------------------------------------------------------------------------
// Canonical events
// ---------------------------------------------------------------------------

namespace {

// The "same" links at either end of each of `ids`, as (mention_a, mention_b),
// read many mentions to a statement (one text whatever their number): a
// walk over a large group reads each of its mentions once, not with a
// statement of its own.
std::vector<std::pair<std::int64_t, std::int64_t>> same_links_of(core::Connection& conn,
                                                                 const std::vector<std::int64_t>& ids) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (ids.empty()) return out;
  for (const auto& row : conn.query(
           "SELECT c.mention_a, c.mention_b FROM json_each(?) i CROSS JOIN egw_same s ON s.mention_id = i.value "
           "JOIN eg_coref_candidates c ON c.cand_id = s.cand_id AND (c.mention_a = s.mention_id OR c.mention_b = "
           "s.mention_id) JOIN eg_coref_decisions d ON d.cand_id = c.cand_id AND d.label = 'same'",
           {common::dumps(nlohmann::json(ids))}))
    out.emplace_back(row[0].as_int(), row[1].as_int());
  return out;
}

}  // namespace

namespace {

using Link = std::pair<std::int64_t, std::int64_t>;

// No link yet: every link sorts after it.
constexpr Link kNoJoin{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};

// Replays links in (mention_a, mention_b) order, the first argument's root
// winning: what decides a part's root.
class Union {
 public:
  std::int64_t find(std::int64_t x) {
    auto it = parent_.try_emplace(x, x).first;
    while (it->second != x) {
      const auto up = parent_.find(it->second);
      it->second = up->second;
      x = it->second;
      it = parent_.find(x);
    }
    return x;
  }
  // Whether the link joined two sets.
  bool join(const Link& link) {
    const auto ra = find(link.first), rb = find(link.second);
    if (ra == rb) return false;
    parent_[rb] = ra;
    return true;
  }

 private:
  std::unordered_map<std::int64_t, std::int64_t> parent_;
};

struct Part {
  std::int64_t root = 0;
  Link last_join = kNoJoin;
  std::int64_t size = 0;
  bool changed = false;
};

// A part as its sorted links give it: its root and last join.
Part part_of_links(std::int64_t any_node, std::vector<Link> links, std::int64_t size) {
  std::sort(links.begin(), links.end());
  Union u;
  Part part{any_node, kNoJoin, size, true};
  for (const auto& link : links)
    if (u.join(link)) part.last_join = link;
  part.root = u.find(any_node);
  return part;
}

// The stored parts of the "same"-link graph, read as a pass needs them and
// written back once. A part is keyed by one of its nodes.
class Parts {
 public:
  explicit Parts(core::Connection& conn) : conn_(conn) {}

  // Whether the stored parts hold every link but the journalled ones.
  bool whole() { return conn_.scalar("SELECT count(*) FROM egw_parts_whole")->as_int() > 0; }

  // Every link read and replayed: the parts made anew.
  void rebuild() {
    conn_.execute("DELETE FROM egw_parts");
    conn_.execute("DELETE FROM egw_part_roots");
    std::vector<Link> links;
    for (const auto& row : conn_.query("SELECT c.mention_a, c.mention_b FROM eg_coref_candidates c "
                                       "JOIN eg_coref_decisions d ON d.cand_id = c.cand_id AND d.label = 'same'"))
      links.emplace_back(row[0].as_int(), row[1].as_int());
    std::sort(links.begin(), links.end());
    Union u;
    std::unordered_map<std::int64_t, Link> joins;  // by root, while replaying
    for (const auto& link : links) {
      const auto ra = u.find(link.first), rb = u.find(link.second);
      if (ra == rb) continue;
      u.join(link);
      joins.erase(rb);
      joins[ra] = link;
    }
    for (const auto& link : links)
      for (const auto node : {link.first, link.second}) {
        const auto root = u.find(node);
        if (!node_.emplace(node, root).second) continue;
        auto& part = parts_[root];
        part.root = root;
        part.changed = true;
        ++part.size;
        if (const auto it = joins.find(root); it != joins.end()) part.last_join = it->second;
      }
    for (const auto& [node, part] : node_) written_.insert(node);
    conn_.execute("DELETE FROM egw_link_changes");
    conn_.execute("DELETE FROM egw_parts_whole");
    conn_.execute("INSERT INTO egw_parts_whole(held) VALUES (1)");
  }

  // Adds the journalled links. A link that sorts after the last join of
  // every part it touches finds each of them one set already, so its effect
  // follows from their roots alone; one before it may change how the part
  // was joined, and that part is walked whole.
  void add_journalled() {
    std::vector<Link> links;
    // The journal drives the read (CROSS JOIN keeps it outermost).
    for (const auto& row : conn_.query("SELECT c.mention_a, c.mention_b FROM egw_link_changes j "
                                       "CROSS JOIN eg_coref_candidates c ON c.cand_id = j.cand_id "
                                       "CROSS JOIN eg_coref_decisions d ON d.cand_id = c.cand_id AND d.label = 'same'"))
      links.emplace_back(row[0].as_int(), row[1].as_int());
    conn_.execute("DELETE FROM egw_link_changes");
    std::sort(links.begin(), links.end());
    std::vector<std::int64_t> walk_from;
    for (const auto& link : links) {
      const auto pa = part_key(link.first), pb = part_key(link.second);
      const bool after = (!pa || parts_.at(*pa).last_join < link) && (!pb || parts_.at(*pb).last_join < link);
      if (!after || (pa && dirty_.count(*pa)) || (pb && dirty_.count(*pb))) {
        for (const auto p : {pa, pb})
          if (p) dirty_.insert(*p);
        walk_from.push_back(link.first);
        continue;
      }
      if (pa && pb && *pa == *pb) continue;
      if (!pa && !pb) {
        adopt(link.first, link.first);
        auto& part = parts_[link.first];
        part = Part{link.first, link.first == link.second ? kNoJoin : link, 1, true};
        if (link.second != link.first) {
          adopt(link.second, link.first);
          part.size = 2;
        }
        continue;
      }
      if (pa && !pb) {
        adopt(link.second, *pa);
        auto& part = parts_.at(*pa);
        ++part.size;
        part.last_join = link;
        part.changed = true;
        continue;
      }
      if (!pa) {
        // The link's first argument, linked to nothing before, becomes the root.
        adopt(link.first, *pb);
        auto& part = parts_.at(*pb);
        ++part.size;
        part.root = link.first;
        part.last_join = link;
        part.changed = true;
        continue;
      }
      merge(*pa, *pb, link);
    }
    for (const auto node : walk_from) walk(node);
  }

  // The root of the part of `node`; the node itself when it has no link.
  std::int64_t root_of(std::int64_t node) {
    const auto key = part_key(node);
    return key ? parts_.at(*key).root : node;
  }

  void write_back() {
    for (const auto node : written_)
      conn_.execute("INSERT OR REPLACE INTO egw_parts(node, part) VALUES (?,?)", {node, node_.at(node)});
    for (const auto key : gone_) conn_.execute("DELETE FROM egw_part_roots WHERE part = ?", {key});
    for (const auto& [key, part] : parts_) {
      if (!part.changed) continue;
      const bool joined = part.last_join != kNoJoin;
      conn_.execute("INSERT OR REPLACE INTO egw_part_roots(part, root, join_a, join_b, size) VALUES (?,?,?,?,?)",
                    {key, part.root, joined ? core::Value(part.last_join.first) : core::Value(),
                     joined ? core::Value(part.last_join.second) : core::Value(), part.size});
    }
  }

 private:
  // The part of `node`, read from the stored parts once; nullopt for a
  // node without a link.
  std::optional<std::int64_t> part_key(std::int64_t node) {
    if (const auto it = node_.find(node); it != node_.end()) return it->second;
    if (none_.count(node)) return std::nullopt;
    const auto row = conn_.query_one(
        "SELECT p.part, r.root, r.join_a, r.join_b, r.size FROM egw_parts p "
        "JOIN egw_part_roots r ON r.part = p.part WHERE p.node = ?",
        {node});
    if (!row) {
      none_.insert(node);
      return std::nullopt;
    }
    const std::int64_t key = (*row)[0].as_int();
    node_.emplace(node, key);
    if (!parts_.count(key))
      parts_[key] = Part{(*row)[1].as_int(),
                         (*row)[2].is_null() ? kNoJoin : Link{(*row)[2].as_int(), (*row)[3].as_int()},
                         (*row)[4].as_int(), false};
    return key;
  }

  void adopt(std::int64_t node, std::int64_t key) {
    node_[node] = key;
    none_.erase(node);
    written_.insert(node);
  }

  // Two parts joined by a link after both their last joins: the first
  // argument's root wins. The smaller part's nodes move.
  void merge(std::int64_t pa, std::int64_t pb, const Link& link) {
    const Part a = parts_.at(pa), b = parts_.at(pb);
    const auto [keep, move] = a.size >= b.size ? std::pair(pa, pb) : std::pair(pb, pa);
    for (const auto node : nodes_of(move)) adopt(node, keep);
    parts_.erase(move);
    gone_.insert(move);
    parts_[keep] = Part{a.root, link, a.size + b.size, true};
  }

  // Every node of a stored part, with those this pass gave it.
  std::vector<std::int64_t> nodes_of(std::int64_t key) {
    std::vector<std::int64_t> out;
    for (const auto& row : conn_.query("SELECT node FROM egw_parts WHERE part = ?", {key}))
      if (const auto node = row[0].as_int(); !node_.count(node) || node_.at(node) == key) out.push_back(node);
    for (const auto& [node, part] : node_)
      if (part == key && std::find(out.begin(), out.end(), node) == out.end()) out.push_back(node);
    return out;
  }

  // The whole connected part of `start`, walked through every link, made
  // one part anew. Walked a whole frontier at a time: the part is the same
  // whatever the order its nodes are reached in.
  void walk(std::int64_t start) {
    if (walked_.count(start)) return;
    std::vector<std::int64_t> nodes{start};
    std::unordered_set<std::int64_t> seen{start};
    std::set<Link> links;
    for (std::size_t at = 0; at < nodes.size();) {
      const std::vector<std::int64_t> frontier(nodes.begin() + static_cast<std::ptrdiff_t>(at), nodes.end());
      at = nodes.size();
      for (const auto& link : same_links_of(conn_, frontier)) {
        links.insert(link);
        for (const auto y : {link.first, link.second})
          if (seen.insert(y).second) nodes.push_back(y);
      }
    }
    walked_.insert(nodes.begin(), nodes.end());
    std::set<std::int64_t> old_keys;
    for (const auto node : nodes)
      if (const auto key = part_key(node)) old_keys.insert(*key);
    for (const auto key : old_keys) {
      parts_.erase(key);
      gone_.insert(key);
      dirty_.erase(key);
    }
    if (links.empty()) {  // a link since removed: the node stands alone
      node_.erase(start);
      none_.insert(start);
      conn_.execute("DELETE FROM egw_parts WHERE node = ?", {start});
      return;
    }
    for (const auto node : nodes) adopt(node, start);
    parts_[start] = part_of_links(start, {links.begin(), links.end()}, static_cast<std::int64_t>(nodes.size()));
    gone_.erase(start);
  }

  core::Connection& conn_;
  std::unordered_map<std::int64_t, std::int64_t> node_;  // node -> part key
  std::unordered_set<std::int64_t> none_;                // nodes known to have no link
  std::map<std::int64_t, Part> parts_;
  std::set<std::int64_t> dirty_, gone_, written_;
  std::unordered_set<std::int64_t> walked_;
};

}  // namespace

// Which mentions group together is decided by all "same" links, which may
// run through mentions already grouped (or through ids no mention has): the
// cluster of an unclaimed mention is its whole connected part of the link
// graph. Its root is the one the union of all links in (mention_a,
// mention_b) order gives, the first argument's root winning; links of other
// parts never touch it, so replaying the part's own links in that order
// gives the same root. Clusters are created in order of root. The parts
// are kept from pass to pass (`Parts`), so that a mention told again joins
// its part without a walk of the whole part.
std::int64_t materialize_canonical_events(core::Connection& conn, const common::Clock& clock) {
  std::vector<std::int64_t> unclaimed;
  for (const auto& row : conn.query(
           "SELECT u.mention_id FROM egw_unclaimed u JOIN eg_event_mentions m ON m.mention_id = u.mention_id "
           "WHERE NOT EXISTS (SELECT 1 FROM eg_event_members e WHERE e.mention_id = u.mention_id) "
           "ORDER BY u.mention_id"))
    unclaimed.push_back(row[0].as_int());

  Parts parts(conn);
  if (parts.whole())
    parts.add_journalled();
  else
    parts.rebuild();
  std::map<std::int64_t, std::vector<std::int64_t>> clusters;
  for (const auto m : unclaimed) clusters[parts.root_of(m)].push_back(m);
  parts.write_back();

  const std::string t_now = _now_iso(clock);
  std::int64_t count = 0;
  for (auto& [root, members] : clusters) {
    const auto key = _mention_block_key(conn, members.front());
    conn.execute(
        "INSERT INTO eg_canonical_events(event_type, t_valid, value_num, unit, status, confidence, t_created) "
        "VALUES (?,?,?,?,?,?,?)",
        {key ? key->event_type : std::nullopt, key ? key->t_valid : std::nullopt,
         key ? key->value_num : std::nullopt, key ? key->unit : std::nullopt, "realized", 1.0, t_now});
    const std::int64_t event_id = conn.last_insert_rowid();
    for (const auto member : members)
      conn.execute("INSERT OR IGNORE INTO eg_event_members(event_id, mention_id, role) VALUES (?,?,?)",
                   {event_id, member, member == members.front() ? "instance" : "duplicate"});
    ++count;
  }
  conn.execute("DELETE FROM egw_unclaimed");
  ledger::commit_write(conn);
  return count;
}

PipelineResult run_p40_pipeline(core::Connection& conn, bool project_from_ledger, const common::Clock& clock) {
  PipelineResult out;
  if (project_from_ledger) out.mentions_new = project_mentions_from_ledger(conn, clock);
  out.candidates_new = generate_coref_candidates(conn, 5000, clock);
  out.decisions = rule_decide_coref(conn, 0.85, clock);
  out.canonical_new = materialize_canonical_events(conn, clock);
  out.feed = project_from_ledger ? "ledger_project" : "native_mentions";
  return out;
}

bool graph_has_members(core::Connection& conn) {
  try {
    const auto n = conn.scalar("SELECT COUNT(*) FROM eg_event_members");
    return n && n->as_int() != 0;
  } catch (const core::OperationalError&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Distinct counting
// ---------------------------------------------------------------------------

namespace {

const std::set<std::string>& pronouns() {
  static const std::set<std::string> words = {
      "he",   "her",  "hers", "him",  "his",  "i",      "it",    "its",   "me",   "mine",
      "my",   "myself", "our", "ours", "ourselves", "she", "that", "their", "theirs", "them",
      "these", "they", "this", "those", "us",  "we",     "you",   "your",  "yours", "yourself"};
  return words;
}

const std::set<std::string>& category_stop() {
  static const std::set<std::string> words = {
      "a",     "an",      "and",    "at",   "did",   "different", "distinct", "do",    "for",   "how",
      "in",    "item",    "items",  "many", "much",  "number",    "of",       "on",    "or",    "related",
      "spent", "the",     "thing",  "things", "time", "times",    "to",       "total", "with"};
  return words;
}

std::vector<std::string> blank_tokens(const std::string& normed) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= normed.size() && !normed.empty()) {
    const auto end = normed.find(' ', start);
    out.push_back(normed.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Every s at the end goes, not only one: "kits" -> "kit", "glass" -> "gla".
std::string without_trailing_s(std::string word) {
  while (!word.empty() && word.back() == 's') word.pop_back();
  return word;
}

std::vector<std::string> split_unit_sep(const std::optional<std::string>& joined) {
  std::vector<std::string> out;
  if (!joined) return out;
  std::size_t start = 0;
  while (true) {
    const auto end = joined->find('\x1f', start);
    out.push_back(joined->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

bool is_content_entity(std::optional<std::string_view> s) {
  const std::string n = _norm(s);
  if (common::cp_len(n) < 2) return false;
  if (pronouns().count(n) || category_stop().count(n)) return false;
  for (const auto& t : blank_tokens(n))
    if (!pronouns().count(t) && !category_stop().count(t) && common::cp_len(t) >= 2) return true;
  return false;
}

std::set<std::string> _category_hints(std::optional<std::string_view> entity_like,
                                      const std::optional<std::vector<std::string>>& entity_set) {
  std::set<std::string> hints;
  for (const auto& t : blank_tokens(_norm(entity_like))) {
    if (category_stop().count(t) || pronouns().count(t) || common::cp_len(t) < 3) continue;
    hints.insert(t);
    hints.insert(without_trailing_s(t));
  }
  if (entity_set)
    for (const auto& member : *entity_set) {
      const std::string en = _norm(member);
      if (!is_content_entity(en)) continue;
      hints.insert(en);
      for (const auto& t : blank_tokens(en)) {
        if (pronouns().count(t) || common::cp_len(t) < 3) continue;
        hints.insert(t);
        hints.insert(without_trailing_s(t));
      }
    }
  std::set<std::string> out;
  for (const auto& h : hints)
    if (common::cp_len(h) >= 3) out.insert(h);
  return out;
}

namespace {

// The hints of one call with their whole-word patterns compiled once, not
// once per surface.
class CategoryMatcher {
 public:
  explicit CategoryMatcher(const std::set<std::string>& hints) : hints_(hints) {
    for (const auto& h : hints_)
      if (h.find(' ') == std::string::npos)
        // Whole word only, so that "kit's" is a kit and "kitten" is not.
        words_.emplace_back(h, common::Regex("\\b" + common::regex_escape(h) + "\\b"));
  }

  bool matches(std::optional<std::string_view> surface) const {
    const std::string s = _norm(surface);
    return is_content_entity(s) && matches_content(s);
  }

  // `s` is already normalised and a content entity.
  bool matches_content(const std::string& s) const {
    if (hints_.empty()) return false;
    if (hints_.count(s)) return true;
    for (const auto& h : hints_)
      if (h.find(' ') != std::string::npos && (s.find(h) != std::string::npos || h.find(s) != std::string::npos))
        return true;
    const auto tokens = blank_tokens(s);
    for (const auto& [h, pattern] : words_) {
      const std::string bare = without_trailing_s(h);
      for (const auto& t : tokens)
        if (t == h || without_trailing_s(t) == bare) return true;
      if (pattern.contains(s)) return true;
    }
    return false;
  }

 private:
  const std::set<std::string>& hints_;
  std::vector<std::pair<std::string, common::Regex>> words_;
};

}  // namespace

bool _surface_in_category(std::optional<std::string_view> surface, const std::set<std::string>& hints) {
  return CategoryMatcher(hints).matches(surface);
}

std::optional<GraphCount> graph_count_distinct(core::Connection& conn, std::optional<std::string> entity_like,
                                               std::optional<std::vector<std::string>> entity_set,
                                               std::optional<std::string> t0, std::optional<std::string> t1,
                                               std::optional<std::string> project_id) {
  if (project_id) project_id = fact_ledger::require_project_id(*project_id);
  if (!graph_has_members(conn)) return std::nullopt;
  // Beside the five columns of an event (id, day, subject, entity and
  // trigger surfaces): how many of its mentions lie outside the asked
  // project, and its smallest active, realized ledger row.
  //
  // For one project only the events that hold a mention of one of its
  // active rows can count (an event counts through an active row of its
  // own, and a linked mention's project is its row's, a column that is never
  // empty): they are found from the project's rows, not from every event of
  // the file.
  const std::string events =
      project_id ? "FROM (SELECT DISTINCT em.event_id AS event_id FROM fl_fact_events pf "
                   "JOIN eg_event_mentions pm ON pm.event_id_raw = pf.event_id "
                   "JOIN eg_event_members em ON em.mention_id = pm.mention_id "
                   "WHERE pf.project_id = ? AND pf.row_state = 'active') p "
                   "JOIN eg_canonical_events c ON c.event_id = p.event_id "
                 : "FROM eg_canonical_events c ";
  std::vector<core::Value> params{project_id, project_id};
  if (project_id) params.emplace_back(*project_id);
  const auto rows = conn.query(
      "SELECT c.event_id, "
      "COALESCE(NULLIF(c.t_valid, ''), MIN(COALESCE(e.t_valid, substr(s.t_occurred, 1, 10)))), "
      "GROUP_CONCAT(COALESCE(m.subject_span, ''), char(31)), "
      "GROUP_CONCAT(COALESCE(e.entity, ''), char(31)), "
      "GROUP_CONCAT(COALESCE(m.trigger_span, ''), char(31)), "
      "SUM(CASE WHEN ? IS NULL OR COALESCE(e.project_id, ms.project_id, 'default') = ? THEN 0 ELSE 1 END), "
      // The row is active as fl_active_facts defines it, tested on the row
      // and its session (s) at hand rather than through a scan of the view.
      "MIN(CASE WHEN e.event_status = 'realized' AND e.row_state = 'active' AND e.superseded_by IS NULL "
      "AND e.dedup_of IS NULL AND COALESCE(s.degraded, 0) = 0 THEN e.event_id END) " +
          events +
          "JOIN eg_event_members em ON em.event_id = c.event_id "
      "JOIN eg_event_mentions m ON m.mention_id = em.mention_id "
      "LEFT JOIN fl_fact_events e ON e.event_id = m.event_id_raw "
      "LEFT JOIN fl_sessions s ON s.session_id = e.session_id "
      "LEFT JOIN fl_sessions ms ON ms.session_id = m.session_id "
      // Grouped by the members' key (equal to c.event_id through the join):
      // the scan already runs in that order, so no temporary tree is built.
      // Only MIN, SUM and any-match over the surfaces are read, which the
      // order of the concatenated pieces does not change.
      "GROUP BY em.event_id ORDER BY em.event_id",
      core::Params(std::move(params)));
  if (rows.empty()) return std::nullopt;

  const auto hints = _category_hints(entity_like, entity_set);
  const CategoryMatcher category(hints);
  std::set<std::string> allow;
  if (entity_set)
    for (const auto& x : *entity_set)
      if (is_content_entity(x)) allow.insert(_norm(x));
  const auto match_entity = [&](const std::vector<std::string>& surfaces) {
    std::vector<std::string> kept;
    for (const auto& raw : surfaces) {
      if (raw.empty()) continue;
      std::string n = _norm(raw);
      if (!is_content_entity(n)) continue;
      if (allow.count(n)) return true;
      kept.push_back(std::move(n));
    }
    for (const auto& n : kept)
      if (category.matches_content(n)) return true;
    return false;
  };
  const std::string lo = t0 ? std::string(common::cp_head(*t0, 10)) : "";
  const std::string hi = t1 ? std::string(common::cp_head(*t1, 10)) : "";

  std::vector<std::pair<std::int64_t, std::int64_t>> support;
  for (const auto& r : rows) {
    if (r[5].as_int() != 0 || r[6].is_null()) continue;
    std::vector<std::string> surfaces;
    for (int col : {2, 3, 4})
      for (auto& piece : split_unit_sep(r[col].opt_text())) surfaces.push_back(std::move(piece));
    if (!match_entity(surfaces)) continue;
    const std::string day = r[1].is_null() ? "" : std::string(common::cp_head(r[1].as_text(), 10));
    if (!lo.empty() && !day.empty() && day < lo) continue;
    if (!hi.empty() && !day.empty() && day > hi) continue;
    support.emplace_back(r[0].as_int(), r[6].as_int());
  }
  if (support.empty()) return std::nullopt;
  std::sort(support.begin(), support.end());
  GraphCount out;
  out.count = static_cast<std::int64_t>(support.size());
  for (const auto& [id, row] : support) {
    out.ids.push_back(id);
    out.ledger_ids.push_back(row);
  }
  return out;
}

}  // namespace engine::memory::entities
