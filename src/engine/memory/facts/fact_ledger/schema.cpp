#include "engine/memory/facts/fact_ledger/schema.hpp"

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/memory/facts/fact_ledger/fact_groups.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::fact_ledger {

using core::Connection;

const std::array<std::string_view, 22> _FACT_LEDGER_SCHEMA = {
    R"SQL(CREATE TABLE IF NOT EXISTS fl_sessions (
    session_id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL DEFAULT 'default',
    t_occurred TEXT NOT NULL,
    t_ingested TEXT NOT NULL,
    n_turns INTEGER NOT NULL DEFAULT 0,
    degraded INTEGER NOT NULL DEFAULT 0,
    density_exceptional INTEGER NOT NULL DEFAULT 0,
    raw_ref TEXT
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_turns (
    turn_id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES fl_sessions(session_id),
    turn_idx INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    UNIQUE(session_id, turn_idx)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_fact_events (
    event_id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES fl_sessions(session_id),
    project_id TEXT NOT NULL DEFAULT 'default',
    turn_id INTEGER REFERENCES fl_turns(turn_id),
    event_type TEXT NOT NULL CHECK(event_type IN ('purchase','payment','appointment','activity','travel','task','consumption','measurement','possession','preference_statement','plan','recommendation','statement','other')),
    event_status TEXT NOT NULL CHECK(event_status IN ('realized','planned','recommended','hypothetical','negated','cancelled')),
    aspect TEXT NOT NULL DEFAULT 'episodic' CHECK(aspect IN ('episodic','habitual','static')),
    row_state TEXT NOT NULL DEFAULT 'candidate' CHECK(row_state IN ('candidate','verified','active','superseded','quarantined')),
    entity TEXT NOT NULL,
    entity_raw TEXT,
    bearer_entity TEXT,
    measure_entity TEXT,
    predicate TEXT,
    value_num REAL,
    unit TEXT,
    value_text TEXT,
    t_valid TEXT,
    t_valid_end TEXT,
    quote TEXT NOT NULL,
    span_start INTEGER,
    span_end INTEGER,
    confidence REAL NOT NULL DEFAULT 1.0,
    precision TEXT NOT NULL DEFAULT 'exact' CHECK(precision IN ('exact','approximate','lower_bound','upper_bound','range')),
    provenance_hash TEXT,
    writer_kind TEXT NOT NULL DEFAULT 'unknown',
    t_ingested TEXT NOT NULL,
    superseded_by INTEGER REFERENCES fl_fact_events(event_id),
    dedup_of INTEGER REFERENCES fl_fact_events(event_id),
    event_cluster_id TEXT,
    doubt TEXT,
    payer TEXT,
    times INTEGER
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_entity_aliases (
    project_id TEXT NOT NULL DEFAULT 'default',
    alias TEXT NOT NULL,
    canonical TEXT NOT NULL,
    kind TEXT,
    PRIMARY KEY (project_id, alias, canonical)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_topic_coverage (
    session_id TEXT NOT NULL REFERENCES fl_sessions(session_id),
    entity TEXT NOT NULL,
    topic TEXT,
    t_first TEXT,
    t_last TEXT
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_current_state (
    project_id TEXT NOT NULL DEFAULT 'default',
    entity TEXT NOT NULL,
    predicate TEXT NOT NULL DEFAULT '',
    event_id INTEGER NOT NULL REFERENCES fl_fact_events(event_id),
    value_num REAL,
    unit TEXT,
    value_text TEXT,
    precision TEXT NOT NULL DEFAULT 'exact',
    valid_from TEXT,
    source_session_id TEXT NOT NULL,
    policy_version TEXT NOT NULL DEFAULT 'state-v1',
    PRIMARY KEY (project_id, entity, predicate)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_state_snapshots (
    snapshot_id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL DEFAULT 'default',
    entity TEXT NOT NULL,
    predicate TEXT NOT NULL DEFAULT '',
    event_id INTEGER NOT NULL UNIQUE REFERENCES fl_fact_events(event_id),
    value_num REAL,
    unit TEXT,
    value_text TEXT,
    precision TEXT NOT NULL DEFAULT 'exact',
    valid_from TEXT,
    valid_to TEXT,
    source_session_id TEXT NOT NULL,
    policy_version TEXT NOT NULL DEFAULT 'state-v1'
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_entity_semantic_types (
    project_id TEXT NOT NULL DEFAULT 'default',
    entity TEXT NOT NULL,
    semantic_type TEXT NOT NULL CHECK(semantic_type IN ('person','event','state','object','place','organization','unknown')),
    source TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY (project_id, entity, semantic_type, source)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_external_memberships (
    lexicon_id TEXT NOT NULL,
    version TEXT NOT NULL,
    source_ref TEXT NOT NULL,
    category TEXT NOT NULL,
    member TEXT NOT NULL,
    semantic_type TEXT,
    PRIMARY KEY (lexicon_id, version, category, member)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_state_deltas (
    delta_id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL DEFAULT 'default',
    state_key TEXT NOT NULL,
    session_id TEXT NOT NULL REFERENCES fl_sessions(session_id),
    event_id INTEGER NOT NULL UNIQUE REFERENCES fl_fact_events(event_id),
    delta_kind TEXT NOT NULL CHECK(delta_kind IN ('set','delta')),
    amount REAL NOT NULL,
    unit TEXT NOT NULL,
    t_valid TEXT,
    quote TEXT NOT NULL,
    precision TEXT NOT NULL DEFAULT 'exact',
    provenance_hash TEXT NOT NULL
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_binding_certificates (
    event_id INTEGER PRIMARY KEY REFERENCES fl_fact_events(event_id),
    bearer_text TEXT,
    bearer_start INTEGER,
    bearer_end INTEGER,
    measure_text TEXT,
    measure_start INTEGER,
    measure_end INTEGER,
    measure_role TEXT,
    governor_text TEXT,
    governor_start INTEGER,
    governor_end INTEGER,
    governor_role TEXT,
    relation_text TEXT,
    relation_start INTEGER,
    relation_end INTEGER,
    subject_text TEXT,
    subject_start INTEGER,
    subject_end INTEGER,
    trigger_text TEXT,
    trigger_start INTEGER,
    trigger_end INTEGER,
    anchor_text TEXT,
    anchor_start INTEGER,
    anchor_end INTEGER,
    valid INTEGER NOT NULL DEFAULT 0,
    method TEXT NOT NULL,
    reasons_json TEXT NOT NULL,
    t_created TEXT NOT NULL DEFAULT (datetime('now'))
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_anchor_coverage (
    anchor_id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES fl_sessions(session_id),
    turn_id INTEGER NOT NULL REFERENCES fl_turns(turn_id),
    role TEXT NOT NULL,
    anchor_text TEXT NOT NULL,
    anchor_start INTEGER NOT NULL,
    anchor_end INTEGER NOT NULL,
    value_num REAL,
    unit TEXT,
    precision TEXT NOT NULL DEFAULT 'exact',
    status TEXT NOT NULL CHECK(status IN ('bound','unbound','ambiguous','ignored')),
    disposition TEXT NOT NULL DEFAULT 'unresolved' CHECK(disposition IN ('bound','excluded-by-policy','unresolved')),
    event_id INTEGER REFERENCES fl_fact_events(event_id),
    binding_certified INTEGER NOT NULL DEFAULT 0,
    reason TEXT,
    UNIQUE(turn_id, anchor_start, anchor_end)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_assistant_claims (
    claim_id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES fl_sessions(session_id),
    turn_id INTEGER NOT NULL REFERENCES fl_turns(turn_id),
    quote TEXT NOT NULL,
    anchor_text TEXT NOT NULL,
    anchor_start INTEGER NOT NULL,
    anchor_end INTEGER NOT NULL,
    value_num REAL,
    unit TEXT,
    status TEXT NOT NULL DEFAULT 'unverified' CHECK(status IN ('unverified','corroborated','retracted')),
    UNIQUE(turn_id, anchor_start, anchor_end)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_mass_audits (
    audit_id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES fl_sessions(session_id),
    ceiling REAL NOT NULL,
    before_per100 REAL NOT NULL,
    after_per100 REAL NOT NULL,
    compacted INTEGER NOT NULL DEFAULT 0,
    exceptional INTEGER NOT NULL DEFAULT 0,
    policy_version TEXT NOT NULL DEFAULT 'mass-v1',
    t_created TEXT NOT NULL DEFAULT (datetime('now'))
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_event_edges (
    edge_id INTEGER PRIMARY KEY,
    source_event_id INTEGER NOT NULL REFERENCES fl_fact_events(event_id),
    target_event_id INTEGER NOT NULL REFERENCES fl_fact_events(event_id),
    relation TEXT NOT NULL CHECK(relation IN ('state_transition','derived_from','precedes','same_event')),
    state_key TEXT,
    method TEXT NOT NULL,
    UNIQUE(source_event_id, target_event_id, relation, state_key)
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_surgical_replacements (
    batch_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES fl_sessions(session_id),
    turn_id INTEGER NOT NULL REFERENCES fl_turns(turn_id),
    source_span_start INTEGER NOT NULL,
    source_span_end INTEGER NOT NULL,
    source_sha256 TEXT NOT NULL,
    parent_manifest_json TEXT NOT NULL,
    replacement_event_ids_json TEXT NOT NULL,
    anchor_manifest_json TEXT NOT NULL,
    protocol TEXT NOT NULL DEFAULT 'p33a-surgical-v1',
    status TEXT NOT NULL CHECK(status IN ('committed')),
    t_created TEXT NOT NULL DEFAULT (datetime('now'))
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS fl_answers (
    answer_id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL DEFAULT 'default',
    question TEXT NOT NULL,
    plan_json TEXT,
    final_answer TEXT,
    abstained INTEGER NOT NULL DEFAULT 0,
    abstain_reason TEXT,
    support_fact_ids TEXT,
    support_score REAL,
    answered_by TEXT,
    route TEXT,
    recovered INTEGER,
    zone TEXT,
    coverage REAL,
    safety_reasons TEXT,
    proof_policy_json TEXT,
    claim_tier TEXT,
    answer_surface TEXT,
    t_created TEXT NOT NULL
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_fl_fact_q ON fl_fact_events(entity, event_type, event_status, t_valid) "
    "WHERE row_state = 'active'",
    "CREATE INDEX IF NOT EXISTS idx_fl_cov ON fl_topic_coverage(entity)",
    "CREATE INDEX IF NOT EXISTS idx_fl_external_category ON fl_external_memberships(category, member)",
    "CREATE INDEX IF NOT EXISTS idx_fl_anchor_status ON fl_anchor_coverage(session_id, role, status)",
    // The script creates the view only when missing; the upgrade re-creates it.
    R"SQL(CREATE VIEW IF NOT EXISTS fl_active_facts AS
SELECT f.* FROM fl_fact_events f
LEFT JOIN fl_sessions s ON s.session_id = f.session_id
WHERE f.row_state = 'active' AND f.superseded_by IS NULL AND f.dedup_of IS NULL
  AND COALESCE(s.degraded, 0) = 0)SQL",
};

const std::string_view _ACTIVE_FACTS_VIEW = R"SQL(CREATE VIEW fl_active_facts AS
SELECT f.* FROM fl_fact_events f
LEFT JOIN fl_sessions s ON s.session_id = f.session_id
WHERE f.row_state = 'active' AND f.superseded_by IS NULL AND f.dedup_of IS NULL
  AND COALESCE(s.degraded, 0) = 0)SQL";

namespace {

using Column = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kProjectColumn = "TEXT NOT NULL DEFAULT 'default'";

// Columns that older ledgers lack, per table, in the order they are added.
constexpr std::array<Column, 2> kSessionColumns = {{
    {"density_exceptional", "INTEGER NOT NULL DEFAULT 0"},
    {"project_id", kProjectColumn},
}};
constexpr std::array<Column, 10> kFactColumns = {{
    {"project_id", kProjectColumn},
    {"aspect", "TEXT NOT NULL DEFAULT 'episodic' CHECK(aspect IN ('episodic','habitual','static'))"},
    {"precision",
     "TEXT NOT NULL DEFAULT 'exact' CHECK(precision IN ('exact','approximate','lower_bound','upper_bound','range'))"},
    {"event_cluster_id", "TEXT"},
    {"writer_kind", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"bearer_entity", "TEXT"},
    {"measure_entity", "TEXT"},
    {"doubt", "TEXT"},
    {"payer", "TEXT"},
    {"times", "INTEGER"},
}};
constexpr std::array<Column, 14> kCertificateColumns = {{
    {"bearer_text", "TEXT"},
    {"bearer_start", "INTEGER"},
    {"bearer_end", "INTEGER"},
    {"measure_text", "TEXT"},
    {"measure_start", "INTEGER"},
    {"measure_end", "INTEGER"},
    {"measure_role", "TEXT"},
    {"governor_text", "TEXT"},
    {"governor_start", "INTEGER"},
    {"governor_end", "INTEGER"},
    {"governor_role", "TEXT"},
    {"relation_text", "TEXT"},
    {"relation_start", "INTEGER"},
    {"relation_end", "INTEGER"},
}};
constexpr std::array<Column, 8> kAnswerColumns = {{
    {"route", "TEXT"},
    {"recovered", "INTEGER"},
    {"zone", "TEXT"},
    {"coverage", "REAL"},
    {"safety_reasons", "TEXT"},
    {"proof_policy_json", "TEXT"},
    {"claim_tier", "TEXT"},
    {"answer_surface", "TEXT"},
}};

constexpr std::array<std::string_view, 3> kProjectColumnTables = {"fl_current_state", "fl_state_snapshots",
                                                                  "fl_state_deltas"};

constexpr std::string_view kIdxEventCluster =
    "CREATE INDEX IF NOT EXISTS idx_fl_event_cluster ON fl_fact_events(event_cluster_id) "
    "WHERE event_cluster_id IS NOT NULL";
constexpr std::string_view kIdxFrameBearer =
    "CREATE INDEX IF NOT EXISTS idx_fl_frame_bearer ON fl_fact_events(bearer_entity) WHERE bearer_entity IS NOT NULL";
constexpr std::string_view kIdxFrameMeasure =
    "CREATE INDEX IF NOT EXISTS idx_fl_frame_measure ON fl_fact_events(measure_entity) "
    "WHERE measure_entity IS NOT NULL";
constexpr std::string_view kIdxFactProject =
    "CREATE INDEX IF NOT EXISTS idx_fl_fact_project ON fl_fact_events(project_id) WHERE row_state = 'active'";
// The row selector compares entities as lower(entity); without this index
// every selection scans all active rows.
constexpr std::string_view kIdxFactEntity =
    "CREATE INDEX IF NOT EXISTS idx_fl_fact_entity ON fl_fact_events(lower(entity)) WHERE row_state = 'active'";
// A session's active rows by value and unit: the witness deficit reads one
// session's rows through it, and a writer asking whether a session already
// holds a value finds it here.
constexpr std::string_view kIdxFactSessionValue =
    "CREATE INDEX IF NOT EXISTS idx_fl_fact_session_value ON fl_fact_events(session_id, value_num, unit) "
    "WHERE row_state = 'active'";
// The distinct entities of one project's active facts, in entity order and
// without reading a fact row: every question lists them (10,000 facts over
// 2,000 entities: 14 ms through the view's join, 2.5 ms from this index).
constexpr std::string_view kIdxFactProjectEntity =
    "CREATE INDEX IF NOT EXISTS idx_fl_fact_project_entity ON fl_fact_events(COALESCE(project_id,'default'), entity, "
    "session_id, event_type) WHERE row_state = 'active' AND superseded_by IS NULL AND dedup_of IS NULL";
// Active rows by event type and day: the merge trial reads the rows that
// share a cited row's type and day (100 cited rows among 10,000 facts:
// 14 ms scanning every row, 1 ms through this index).
constexpr std::string_view kIdxFactTypeDay =
    "CREATE INDEX IF NOT EXISTS idx_fl_fact_type_day ON fl_fact_events(COALESCE(event_type,''), substr(t_valid, 1, "
    "10)) WHERE row_state = 'active'";
// A session's rows in any state: the entity registry lists a new session's
// entities and renames each folded one in that session alone (one session
// of 50 entities against 10,000 facts: each rename 2 ms scanning every row,
// 0.05 ms through this index).
constexpr std::string_view kIdxFactSession =
    "CREATE INDEX IF NOT EXISTS idx_fl_fact_session ON fl_fact_events(session_id)";
// The entities a project already knows (verified or active rows), in entity
// order and without reading a fact row: the entity registry lists them for
// every new session (10,000 facts: 7 ms scanning every row, 2 ms here).
constexpr std::string_view kIdxFactProjectKnown =
    "CREATE INDEX IF NOT EXISTS idx_fl_fact_project_known ON fl_fact_events(COALESCE(project_id,'default'), entity, "
    "session_id) WHERE row_state IN ('verified','active')";
constexpr std::string_view kIdxSessionProject =
    "CREATE INDEX IF NOT EXISTS idx_fl_session_project ON fl_sessions(project_id)";
// A session's topic coverage: the coverage check reads one project's
// entities from its sessions, not from every project's coverage.
constexpr std::string_view kIdxCoverageSession =
    "CREATE INDEX IF NOT EXISTS idx_fl_cov_session ON fl_topic_coverage(session_id)";
constexpr std::string_view kIdxStateAsof =
    "CREATE INDEX IF NOT EXISTS idx_fl_state_asof ON fl_state_snapshots(project_id, entity, predicate, valid_from, "
    "valid_to)";
constexpr std::string_view kIdxDeltaState =
    "CREATE INDEX IF NOT EXISTS idx_fl_delta_state ON fl_state_deltas(project_id, state_key, t_valid, delta_id)";
constexpr std::string_view kIdxAliasProject =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_fl_alias_project ON fl_entity_aliases(project_id, alias, canonical)";
constexpr std::string_view kIdxSemTypesProject =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_fl_sem_types_project ON fl_entity_semantic_types(project_id, entity, "
    "semantic_type, source)";
constexpr std::string_view kIdxAnswersProject =
    "CREATE INDEX IF NOT EXISTS idx_fl_answers_project ON fl_answers(project_id)";
constexpr std::string_view kIdxAnchorDisposition =
    "CREATE INDEX IF NOT EXISTS idx_fl_anchor_disposition ON fl_anchor_coverage(session_id, disposition)";

constexpr std::array<std::string_view, 17> kTables = {
    "fl_sessions",          "fl_turns",          "fl_fact_events",         "fl_entity_aliases",
    "fl_topic_coverage",    "fl_current_state",  "fl_state_snapshots",     "fl_entity_semantic_types",
    "fl_external_memberships", "fl_state_deltas", "fl_binding_certificates", "fl_anchor_coverage",
    "fl_assistant_claims",  "fl_mass_audits",    "fl_event_edges",         "fl_surgical_replacements",
    "fl_answers",
};
constexpr std::array<std::string_view, 21> kIndexes = {
    "idx_fl_fact_q",         "idx_fl_cov",          "idx_fl_external_category", "idx_fl_anchor_status",
    "idx_fl_event_cluster",  "idx_fl_frame_bearer", "idx_fl_frame_measure",     "idx_fl_fact_project",
    "idx_fl_fact_entity",    "idx_fl_fact_project_entity", "idx_fl_fact_type_day", "idx_fl_fact_session",
    "idx_fl_fact_project_known",
    "idx_fl_session_project", "idx_fl_state_asof",  "idx_fl_delta_state",       "idx_fl_alias_project",
    "idx_fl_sem_types_project", "idx_fl_answers_project", "idx_fl_anchor_disposition", "idx_fl_cov_session",
};

using ColumnSet = std::unordered_set<std::string>;

ColumnSet columns_of(Connection& conn, std::string_view table) {
  ColumnSet out;
  for (const auto& row : conn.query("SELECT name FROM pragma_table_info(?)", {table})) out.insert(row[0].as_text());
  return out;
}

// The column read that the upgrade tolerates failing: an unreadable table
// counts as having no columns.
ColumnSet columns_or_empty(Connection& conn, std::string_view table) {
  try {
    return columns_of(conn, table);
  } catch (const core::Error&) {
    return {};
  }
}

template <std::size_t N>
void add_missing(Connection& conn, std::string_view table, const ColumnSet& existing,
                 const std::array<Column, N>& columns) {
  for (const auto& [name, decl] : columns) {
    if (existing.count(std::string(name))) continue;
    conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(name) + " " + std::string(decl));
  }
}

template <std::size_t N>
bool has_all(const ColumnSet& existing, const std::array<Column, N>& columns) {
  for (const auto& [name, decl] : columns)
    if (!existing.count(std::string(name))) return false;
  return true;
}

// True when applying would change nothing but re-create the view with the
// same text: every table, index and upgraded column is there and the stored
// view is ours. Reads only, so an up-to-date start takes no write lock.
// The state-delta pass's work list, beside the ledger and not part of its
// format: the fact rows it may have to read (new ones, and ones since
// changed in a column it reads or whose turn or delta row changed). A row
// it has read adds nothing when read again unchanged, so the pass reads only
// these. Filled with every row when it is created.
//
// Beside it, the state keys whose stream lost or moved a row, or lost one
// of its edges, since the pass last linked it (`flw_delta_relink`): a key
// not on it holds an edge between every two neighbours of its stream, so a
// pass links only the rows it adds; a key on it is linked whole once more.
// Filled with every key when it is created. A row added off the list is
// linked to its two neighbours, read through idx_fl_delta_state.
constexpr std::array<std::string_view, 11> kDeltaWorkList = {
    "CREATE TABLE IF NOT EXISTS flw_delta_unread (event_id INTEGER PRIMARY KEY)",
    "CREATE INDEX IF NOT EXISTS flw_fact_turn ON fl_fact_events(turn_id)",
    R"SQL(CREATE TRIGGER IF NOT EXISTS flw_delta_fact_ai AFTER INSERT ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO flw_delta_unread(event_id) VALUES (new.event_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS flw_delta_fact_au AFTER UPDATE OF
    event_id, session_id, project_id, turn_id, event_type, event_status, aspect, row_state, entity, predicate,
    value_num, unit, t_valid, quote, precision, provenance_hash, dedup_of ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO flw_delta_unread(event_id) VALUES (new.event_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS flw_delta_turn_ai AFTER INSERT ON fl_turns BEGIN
    INSERT OR IGNORE INTO flw_delta_unread(event_id) SELECT event_id FROM fl_fact_events WHERE turn_id = new.turn_id;
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS flw_delta_turn_au AFTER UPDATE OF turn_id, role ON fl_turns BEGIN
    INSERT OR IGNORE INTO flw_delta_unread(event_id) SELECT event_id FROM fl_fact_events WHERE turn_id = new.turn_id;
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS flw_delta_ad AFTER DELETE ON fl_state_deltas BEGIN
    INSERT OR IGNORE INTO flw_delta_unread(event_id) VALUES (old.event_id);
END)SQL",
    "CREATE TABLE IF NOT EXISTS flw_delta_relink (project TEXT NOT NULL, state_key TEXT NOT NULL, "
    "PRIMARY KEY (project, state_key)) WITHOUT ROWID",
    R"SQL(CREATE TRIGGER IF NOT EXISTS flw_delta_relink_ad AFTER DELETE ON fl_state_deltas BEGIN
    INSERT OR IGNORE INTO flw_delta_relink VALUES (old.project_id, old.state_key);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS flw_delta_relink_au AFTER UPDATE OF
    delta_id, project_id, state_key, event_id, t_valid ON fl_state_deltas BEGIN
    INSERT OR IGNORE INTO flw_delta_relink VALUES (old.project_id, old.state_key), (new.project_id, new.state_key);
END)SQL",
    // The edge's stream: the one its rows' delta rows stand in.
    R"SQL(CREATE TRIGGER IF NOT EXISTS flw_delta_relink_edge_ad AFTER DELETE ON fl_event_edges
    WHEN old.relation = 'state_transition' BEGIN
    INSERT OR IGNORE INTO flw_delta_relink SELECT DISTINCT project_id, state_key FROM fl_state_deltas
    WHERE event_id IN (old.source_event_id, old.target_event_id) AND state_key = old.state_key;
END)SQL",
};

// The name of an object of the work list and the text SQLite keeps for it.
std::pair<std::string, std::string> stored_form(std::string_view statement) {
  constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
  std::string text(statement);
  const auto at = text.find(kIfNotExists);
  text.erase(at, kIfNotExists.size());
  return {text.substr(at, text.find_first_of(" (", at) - at), text};
}

// Every object of the work list is there, each trigger with today's text.
bool has_delta_work_list(Connection& conn) {
  std::unordered_map<std::string, std::string> stored;
  for (const auto& row : conn.query("SELECT name, sql FROM sqlite_master WHERE name GLOB 'flw_delta_*' OR name = "
                                    "'flw_fact_turn'"))
    stored.emplace(row[0].as_text(), row[1].is_null() ? std::string() : row[1].as_text());
  for (auto statement : kDeltaWorkList) {
    const auto [name, text] = stored_form(statement);
    const auto it = stored.find(name);
    if (it == stored.end()) return false;
    if (statement.find("CREATE TRIGGER") == 0 && it->second != text) return false;
  }
  return true;
}

void apply_delta_work_list(Connection& conn) {
  const bool fresh = !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'flw_delta_unread'");
  const bool fresh_relink =
      !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'flw_delta_relink'");
  // A trigger kept with an earlier text is made again.
  for (auto statement : kDeltaWorkList) {
    if (statement.find("CREATE TRIGGER") != 0) continue;
    const auto [name, text] = stored_form(statement);
    const auto stored = conn.scalar("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {name});
    if (stored && (stored->is_null() || stored->as_text() != text)) conn.execute("DROP TRIGGER " + name);
  }
  for (auto statement : kDeltaWorkList) conn.execute(statement);
  if (fresh) conn.execute("INSERT OR IGNORE INTO flw_delta_unread(event_id) SELECT event_id FROM fl_fact_events");
  if (fresh_relink)
    conn.execute("INSERT OR IGNORE INTO flw_delta_relink SELECT DISTINCT project_id, state_key FROM fl_state_deltas");
}

bool up_to_date(Connection& conn) {
  std::unordered_map<std::string, std::string> objects;
  for (const auto& row : conn.query(
           "SELECT name, sql FROM sqlite_master WHERE type IN ('table', 'index', 'view') "
           "AND (name LIKE 'fl\\_%' ESCAPE '\\' OR name LIKE 'idx\\_fl\\_%' ESCAPE '\\')"))
    objects.emplace(row[0].as_text(), row[1].is_null() ? std::string() : row[1].as_text());
  for (auto name : kTables)
    if (!objects.count(std::string(name))) return false;
  for (auto name : kIndexes)
    if (!objects.count(std::string(name))) return false;
  const auto view = objects.find("fl_active_facts");
  if (view == objects.end() || view->second != _ACTIVE_FACTS_VIEW) return false;
  if (objects.count("fl_entity_aliases__p") || objects.count("fl_entity_semantic_types__p")) return false;

  if (!has_all(columns_of(conn, "fl_sessions"), kSessionColumns)) return false;
  if (!has_all(columns_of(conn, "fl_fact_events"), kFactColumns)) return false;
  for (auto table : kProjectColumnTables)
    if (!columns_of(conn, table).count("project_id")) return false;
  if (!columns_of(conn, "fl_entity_aliases").count("project_id")) return false;
  if (!columns_of(conn, "fl_entity_semantic_types").count("project_id")) return false;
  const ColumnSet answers = columns_of(conn, "fl_answers");
  if (!answers.count("project_id") || !has_all(answers, kAnswerColumns)) return false;
  if (!columns_of(conn, "fl_anchor_coverage").count("disposition")) return false;
  return has_all(columns_of(conn, "fl_binding_certificates"), kCertificateColumns) && has_delta_work_list(conn) &&
         has_fact_group_lists(conn);
}

// Steps 1 to 12, in the caller's transaction.
void apply_steps(Connection& conn) {
  for (std::string_view statement : _FACT_LEDGER_SCHEMA) conn.execute(statement);

  add_missing(conn, "fl_sessions", columns_of(conn, "fl_sessions"), kSessionColumns);

  const ColumnSet facts = columns_of(conn, "fl_fact_events");
  add_missing(conn, "fl_fact_events", facts, kFactColumns);
  // Rows of the micro extractor once carried their writer in the hash column.
  if (!facts.count("writer_kind"))
    conn.execute("UPDATE fl_fact_events SET writer_kind = 'p33a_micro' WHERE provenance_hash = 'p33a_micro'");

  conn.execute("DROP VIEW IF EXISTS fl_active_facts");
  conn.execute(_ACTIVE_FACTS_VIEW);

  for (auto statement :
       {kIdxEventCluster, kIdxFrameBearer, kIdxFrameMeasure, kIdxFactProject, kIdxFactEntity, kIdxFactSessionValue,
        kIdxFactProjectEntity, kIdxFactTypeDay, kIdxFactSession, kIdxFactProjectKnown, kIdxSessionProject,
        kIdxCoverageSession})
    conn.execute(statement);

  for (auto table : kProjectColumnTables) _migrate_project_column(conn, table);
  conn.execute(kIdxStateAsof);
  conn.execute(kIdxDeltaState);
  apply_delta_work_list(conn);
  apply_fact_group_lists(conn);

  _migrate_entity_aliases_project_scope(conn);
  _migrate_semantic_types_project_scope(conn);

  _migrate_project_column(conn, "fl_answers");
  conn.execute(kIdxAnswersProject);

  const ColumnSet anchors = columns_or_empty(conn, "fl_anchor_coverage");
  if (!anchors.empty()) {
    if (!anchors.count("disposition")) {
      conn.execute("ALTER TABLE fl_anchor_coverage ADD COLUMN disposition TEXT NOT NULL DEFAULT 'unresolved'");
      conn.execute("UPDATE fl_anchor_coverage SET disposition = 'bound' WHERE status = 'bound'");
      conn.execute("UPDATE fl_anchor_coverage SET disposition = 'excluded-by-policy' WHERE status = 'ignored'");
      conn.execute("UPDATE fl_anchor_coverage SET disposition = 'unresolved' WHERE status IN ('unbound', 'ambiguous')");
    }
    conn.execute(kIdxAnchorDisposition);
  }

  add_missing(conn, "fl_binding_certificates", columns_of(conn, "fl_binding_certificates"), kCertificateColumns);
  add_missing(conn, "fl_answers", columns_of(conn, "fl_answers"), kAnswerColumns);
}

// The shared shape of the two rebuilds: a legacy table keyed without the
// project is copied under "default" into `<table>__p`, dropped, and replaced
// by the copy.
void rebuild_with_project(Connection& conn, std::string_view table, std::string_view unique_index,
                          std::string_view create_copy, std::string_view copied_columns) {
  const ColumnSet existing = columns_or_empty(conn, table);
  if (existing.empty()) return;
  if (existing.count("project_id")) {
    conn.execute(unique_index);
    return;
  }
  const std::string name(table);
  conn.execute(create_copy);
  conn.execute("INSERT OR IGNORE INTO " + name + "__p(project_id, " + std::string(copied_columns) +
               ") SELECT 'default', " + std::string(copied_columns) + " FROM " + name);
  conn.execute("DROP TABLE " + name);
  conn.execute("ALTER TABLE " + name + "__p RENAME TO " + name);
}

}  // namespace

void _migrate_project_column(Connection& conn, std::string_view table) {
  const ColumnSet existing = columns_or_empty(conn, table);
  if (existing.empty() || existing.count("project_id")) return;
  conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN project_id " + std::string(kProjectColumn));
}

void _migrate_entity_aliases_project_scope(Connection& conn) {
  rebuild_with_project(conn, "fl_entity_aliases", kIdxAliasProject,
                       R"SQL(CREATE TABLE IF NOT EXISTS fl_entity_aliases__p (
    project_id TEXT NOT NULL DEFAULT 'default',
    alias TEXT NOT NULL,
    canonical TEXT NOT NULL,
    kind TEXT,
    PRIMARY KEY (project_id, alias, canonical)
))SQL",
                       "alias, canonical, kind");
}

void _migrate_semantic_types_project_scope(Connection& conn) {
  rebuild_with_project(conn, "fl_entity_semantic_types", kIdxSemTypesProject,
                       R"SQL(CREATE TABLE IF NOT EXISTS fl_entity_semantic_types__p (
    project_id TEXT NOT NULL DEFAULT 'default',
    entity TEXT NOT NULL,
    semantic_type TEXT NOT NULL,
    source TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY (project_id, entity, semantic_type, source)
))SQL",
                       "entity, semantic_type, source, confidence");
}

void apply_fact_ledger_schema(Connection& conn) {
  ledger::commit_write(conn);
  if (!up_to_date(conn)) {
    // One write lock over every step: a second applier waits here and then
    // finds the columns added, and a rebuild never stops between its DROP
    // and its RENAME.
    ledger::OwnTransaction tx(conn);
    apply_steps(conn);
    tx.commit();
  }
}

}  // namespace engine::memory::fact_ledger
