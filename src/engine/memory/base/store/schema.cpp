#include "engine/memory/base/store/schema.hpp"

#include <string>
#include <unordered_set>

#include "core/storage/schema.hpp"

namespace engine::memory::store {

using core::Connection;

// The full-text index of a table's `text` column (rowid = `id`), the three
// triggers that keep it in step and its vocabulary, as five statements.
// Stored databases hold this text: it must not change.
#define QS_FULL_TEXT(table)                                                                                  \
  "CREATE VIRTUAL TABLE IF NOT EXISTS " table "_fts USING fts5(text, content='" table "', content_rowid='id')", \
      "CREATE TRIGGER IF NOT EXISTS " table "_ai AFTER INSERT ON " table " BEGIN\n"                          \
      "    INSERT INTO " table "_fts(rowid, text) VALUES (new.id, new.text);\nEND",                          \
      "CREATE TRIGGER IF NOT EXISTS " table "_ad AFTER DELETE ON " table " BEGIN\n"                          \
      "    INSERT INTO " table "_fts(" table "_fts, rowid, text) VALUES('delete', old.id, old.text);\nEND",   \
      "CREATE TRIGGER IF NOT EXISTS " table "_au AFTER UPDATE ON " table " BEGIN\n"                          \
      "    INSERT INTO " table "_fts(" table "_fts, rowid, text) VALUES('delete', old.id, old.text);\n"      \
      "    INSERT INTO " table "_fts(rowid, text) VALUES (new.id, new.text);\nEND",                          \
      "CREATE VIRTUAL TABLE IF NOT EXISTS " table "_fts_vocab USING fts5vocab('" table "_fts', 'row')"

// The code index's scope table under the name `table` (an older table is
// rebuilt through a table of another name). One row per scope: its file
// (empty for rows stored before files were kept), its qualified name and
// its ordinal among the file's scopes of that name.
#define QS_CODE_CHUNKS(table)                          \
  "CREATE TABLE IF NOT EXISTS " table " (\n"           \
  "    project_id TEXT NOT NULL,\n"                     \
  "    name TEXT NOT NULL,\n"                           \
  "    scope_hash TEXT NOT NULL,\n"                     \
  "    body TEXT NOT NULL,\n"                           \
  "    embedding BLOB NOT NULL,\n"                      \
  "    symbols TEXT,\n"                                 \
  "    file_path TEXT NOT NULL DEFAULT '',\n"           \
  "    ordinal INTEGER NOT NULL DEFAULT 0,\n"           \
  "    line_start INTEGER NOT NULL DEFAULT 0,\n"        \
  "    line_end INTEGER NOT NULL DEFAULT 0,\n"          \
  "    PRIMARY KEY (project_id, file_path, name, ordinal)\n" \
  ")"

const std::array<std::string_view, 39> _V6_SCHEMA = {
    R"SQL(CREATE TABLE IF NOT EXISTS episodes (
    id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL,
    ts TEXT NOT NULL,
    role TEXT,
    content TEXT,
    token_count INTEGER,
    archived INTEGER NOT NULL DEFAULT 0,
    cold_path TEXT
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_episodes_project ON episodes(project_id)",

    R"SQL(CREATE TABLE IF NOT EXISTS facts (
    id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('mutable_fact','exact_record','preference','entity','relation','decision')),
    text TEXT NOT NULL,
    text_hash TEXT,
    embedding BLOB NOT NULL,
    importance INTEGER NOT NULL CHECK (importance BETWEEN 1 AND 10),
    uses INTEGER NOT NULL DEFAULT 0,
    last_accessed TEXT,
    created_at TEXT NOT NULL,
    valid_from TEXT NOT NULL,
    valid_to TEXT,
    recorded_at TEXT NOT NULL,
    superseded_by INTEGER REFERENCES facts(id),
    source_episode_ids TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active','superseded','demoted','quarantined'))
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_facts_project_status ON facts(project_id, status)",
    "CREATE INDEX IF NOT EXISTS idx_facts_text_hash ON facts(text_hash)",
    QS_FULL_TEXT("facts"),

    R"SQL(CREATE TABLE IF NOT EXISTS abstractions (
    id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL,
    level TEXT NOT NULL DEFAULT 'abstraction' CHECK (level IN ('abstraction','prior')),
    text TEXT NOT NULL,
    embedding BLOB NOT NULL,
    source_fact_ids TEXT NOT NULL,
    source_episode_ids TEXT,
    created_at TEXT,
    uses INTEGER NOT NULL DEFAULT 0,
    last_accessed TEXT,
    evidence_count INTEGER NOT NULL DEFAULT 0,
    confidence TEXT CHECK (confidence IN ('low','med','high')),
    status TEXT NOT NULL DEFAULT 'active'
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_abstractions_project ON abstractions(project_id, status)",

    R"SQL(CREATE TABLE IF NOT EXISTS assertions (
    id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL,
    subject TEXT NOT NULL,
    relation TEXT NOT NULL,
    object TEXT NOT NULL,
    subject_norm TEXT NOT NULL,
    relation_norm TEXT NOT NULL,
    text TEXT NOT NULL,
    text_hash TEXT,
    embedding BLOB NOT NULL,
    importance INTEGER NOT NULL CHECK (importance BETWEEN 1 AND 10),
    uses INTEGER NOT NULL DEFAULT 0,
    last_accessed TEXT,
    created_at TEXT NOT NULL,
    valid_from TEXT NOT NULL,
    valid_to TEXT,
    recorded_at TEXT NOT NULL,
    superseded_by INTEGER REFERENCES assertions(id),
    source_episode_ids TEXT NOT NULL,
    referenced_symbols TEXT,
    referenced_files TEXT,
    dirty INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active','superseded','demoted','quarantined'))
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_assertions_project_status ON assertions(project_id, status)",
    "CREATE INDEX IF NOT EXISTS idx_assertions_dirty ON assertions(project_id) WHERE dirty = 1",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_assert_active ON assertions(project_id, subject_norm, relation_norm) "
    "WHERE status='active'",
    QS_FULL_TEXT("assertions"),

    R"SQL(CREATE TABLE IF NOT EXISTS gist_sketch (
    project_id TEXT PRIMARY KEY,
    dim INTEGER NOT NULL,
    counters BLOB NOT NULL,
    updated_at TEXT
))SQL",

    R"SQL(CREATE TABLE IF NOT EXISTS gate_events (
    id INTEGER PRIMARY KEY,
    ts TEXT,
    project_id TEXT,
    candidate_text TEXT,
    decision TEXT,
    matched_fact_id INTEGER,
    max_sim REAL,
    sketch_sim REAL,
    llm_used INTEGER
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_gate_events_project ON gate_events(project_id)",

    R"SQL(CREATE TABLE IF NOT EXISTS canonical_entities (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    canonical_form TEXT NOT NULL,
    embedding BLOB NOT NULL,
    created_at TEXT NOT NULL
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_canonical_entities_project ON canonical_entities(project_id)",
    R"SQL(CREATE TABLE IF NOT EXISTS entity_aliases (
    project_id TEXT NOT NULL,
    surface_norm TEXT NOT NULL,
    canonical_id INTEGER NOT NULL,
    uses INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (project_id, surface_norm)
))SQL",

    QS_CODE_CHUNKS("code_chunks"),

    R"SQL(CREATE TABLE IF NOT EXISTS consolidation_runs (
    id INTEGER PRIMARY KEY,
    ts TEXT,
    trigger TEXT,
    llm_calls INTEGER,
    wall_seconds REAL,
    manifest TEXT
))SQL",

    R"SQL(CREATE TABLE IF NOT EXISTS injection_events (
    id INTEGER PRIMARY KEY,
    ts TEXT,
    session_id TEXT,
    project_id TEXT,
    query_text TEXT,
    query_hash TEXT,
    candidate_id INTEGER,
    kind TEXT,
    propose_score REAL,
    verifier_verdict TEXT,
    verifier_latency_ms REAL,
    injected INTEGER,
    layer TEXT
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_injection_events_project ON injection_events(project_id)",

    R"SQL(CREATE TABLE IF NOT EXISTS grounding_events (
    id INTEGER PRIMARY KEY,
    ts TEXT,
    project_id TEXT,
    session_id TEXT,
    stale_value TEXT,
    current_value TEXT,
    checked INTEGER
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_grounding_events_project ON grounding_events(project_id)",

    R"SQL(CREATE TABLE IF NOT EXISTS review_queue (
    id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL,
    fact_id INTEGER,
    candidate_text TEXT NOT NULL,
    conflict_reason TEXT,
    detected_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open','resolved')),
    run_id INTEGER
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_review_queue_open ON review_queue(project_id, status)",

    R"SQL(CREATE TABLE IF NOT EXISTS project_invariants (
    project_id TEXT PRIMARY KEY,
    invariant_memory TEXT NOT NULL DEFAULT '',
    updated_at TEXT
))SQL",

    R"SQL(CREATE TABLE IF NOT EXISTS file_watch_events (
    id INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL,
    path TEXT NOT NULL,
    ts TEXT NOT NULL,
    change_type TEXT,
    git_sha TEXT,
    symbols_mutated TEXT,
    processed INTEGER NOT NULL DEFAULT 0
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_file_watch_project ON file_watch_events(project_id, path)",
    // The change recorder looks a save up by its path ignoring ASCII case.
    "CREATE INDEX IF NOT EXISTS idx_file_watch_project_lower_path ON file_watch_events(project_id, LOWER(path))",
};

#undef QS_FULL_TEXT

namespace {

// One bump of a project's change count; `ref` is new or old.
#define QS_BUMP_CHANGES(ref)                                                                     \
  "    INSERT INTO memory_item_changes(project_id, changes) VALUES (" ref ".project_id, 1)\n" \
  "    ON CONFLICT(project_id) DO UPDATE SET changes = changes + 1;\n"
// The new project's bump when a row changed its project.
#define QS_BUMP_NEW_OWNER                                                        \
  "    INSERT INTO memory_item_changes(project_id, changes) SELECT new.project_id, 1\n" \
  "    WHERE new.project_id IS NOT old.project_id\n"                            \
  "    ON CONFLICT(project_id) DO UPDATE SET changes = changes + 1;\n"
#define QS_CHANGE_TRIGGERS(table)                                                                      \
  "CREATE TRIGGER IF NOT EXISTS " table "_changes_ai AFTER INSERT ON " table " BEGIN\n" QS_BUMP_CHANGES( \
      "new") "END",                                                                                    \
      "CREATE TRIGGER IF NOT EXISTS " table "_changes_ad AFTER DELETE ON " table " BEGIN\n" QS_BUMP_CHANGES( \
          "old") "END",                                                                                \
      "CREATE TRIGGER IF NOT EXISTS " table "_changes_au AFTER UPDATE OF status, embedding ON " table     \
      " BEGIN\n" QS_BUMP_CHANGES("new") "END"

}  // namespace

const std::array<std::string_view, 16> _CHANGE_TRACKING_SCHEMA = {
    R"SQL(CREATE TABLE IF NOT EXISTS memory_item_changes (
    project_id TEXT PRIMARY KEY,
    changes INTEGER NOT NULL DEFAULT 0
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_facts_project_recorded ON facts(project_id, recorded_at)",
    "CREATE INDEX IF NOT EXISTS idx_assertions_project_recorded ON assertions(project_id, recorded_at)",
    "CREATE INDEX IF NOT EXISTS idx_abstractions_project_created ON abstractions(project_id, created_at)",
    QS_CHANGE_TRIGGERS("facts"),
    QS_CHANGE_TRIGGERS("assertions"),
    QS_CHANGE_TRIGGERS("abstractions"),
    // A fact's text (and so whether it is a session chunk, and what recall
    // returns for it) or its owner changes: both projects' counts move, the
    // new one only when it differs.
    "CREATE TRIGGER IF NOT EXISTS facts_changes_au_text AFTER UPDATE OF id, project_id, text ON facts BEGIN\n"
    QS_BUMP_CHANGES("old") QS_BUMP_NEW_OWNER "END",
    // An assertion or abstraction that changes its id or owner, likewise.
    "CREATE TRIGGER IF NOT EXISTS assertions_changes_au_owner AFTER UPDATE OF id, project_id ON assertions BEGIN\n"
    QS_BUMP_CHANGES("old") QS_BUMP_NEW_OWNER "END",
    "CREATE TRIGGER IF NOT EXISTS abstractions_changes_au_owner AFTER UPDATE OF id, project_id ON abstractions BEGIN\n"
    QS_BUMP_CHANGES("old") QS_BUMP_NEW_OWNER "END",
};

#undef QS_CHANGE_TRIGGERS
#undef QS_BUMP_CHANGES
#undef QS_BUMP_NEW_OWNER

namespace {

// Full-text tables and the tables whose rows they index.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kFullText = {{
    {"facts_fts", "facts"},
    {"assertions_fts", "assertions"},
}};

bool object_exists(Connection& conn, std::string_view name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE name = ?", {name}).has_value();
}

bool table_has_column(Connection& conn, std::string_view table, std::string_view column) {
  for (const auto& row : conn.query("SELECT name FROM pragma_table_info(?)", {table}))
    if (row[0].as_text() == column) return true;
  return false;
}

// A scope table of the first shape (one row per project and bare name) is
// rebuilt in the current shape: its rows keep their values, with no file,
// ordinal 0 and unknown lines, until their files are indexed again.
void rekey_code_chunks(Connection& conn) {
  if (!object_exists(conn, "code_chunks") || table_has_column(conn, "code_chunks", "file_path")) return;
  conn.execute("DROP TABLE IF EXISTS code_chunks_rekeyed");
  conn.execute(QS_CODE_CHUNKS("code_chunks_rekeyed"));
  conn.execute(
      "INSERT INTO code_chunks_rekeyed (project_id, name, scope_hash, body, embedding, symbols) "
      "SELECT project_id, name, scope_hash, body, embedding, symbols FROM code_chunks");
  conn.execute("DROP TABLE code_chunks");
  conn.execute("ALTER TABLE code_chunks_rekeyed RENAME TO code_chunks");
}

}  // namespace

void _ensure_columns(Connection& conn, std::string_view table,
                     std::span<const std::pair<std::string_view, std::string_view>> columns) {
  std::unordered_set<std::string> existing;
  for (const auto& row : conn.query("PRAGMA table_info(" + std::string(table) + ")"))
    existing.insert(row[1].as_text());
  for (const auto& [name, decl] : columns) {
    if (existing.count(std::string(name))) continue;
    conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(name) + " " + std::string(decl));
  }
}

void apply_v6_schema(Connection& conn) {
  conn.commit();
  // The core's file chunks once lived under the name the scope table uses;
  // the core moves them aside first (it takes its own write lock).
  core::storage::rename_legacy_code_chunks(conn);

  // One write lock over every creation: a second applier waits here and
  // then finds everything present, instead of adding a `facts` column that
  // the first one has just added.
  core::Transaction tx(conn, core::TransactionMode::immediate);
  if (object_exists(conn, "code_chunks") && table_has_column(conn, "code_chunks", "stable_hash"))
    throw core::OperationalError(
        "code_chunks holds the core's file chunks (core_code_chunks exists too); the scope-level code index "
        "cannot use it");

  rekey_code_chunks(conn);

  std::array<bool, kFullText.size()> fts_missing{};
  for (std::size_t i = 0; i < kFullText.size(); ++i) fts_missing[i] = !object_exists(conn, kFullText[i].first);

  for (std::string_view statement : _V6_SCHEMA) conn.execute(statement);

  // An external-content index created over existing rows starts empty; the
  // first UPDATE or DELETE of such a row would then ask it to remove an
  // entry it never had and corrupt it. Index them now.
  for (std::size_t i = 0; i < kFullText.size(); ++i) {
    const auto [fts, content] = kFullText[i];
    if (!fts_missing[i] || !conn.query_one("SELECT 1 FROM " + std::string(content) + " LIMIT 1")) continue;
    conn.execute("INSERT INTO " + std::string(fts) + "(" + std::string(fts) + ") VALUES ('rebuild')");
  }

  _ensure_columns(conn, "facts", _FACTS_ADDED_COLUMNS);
  conn.execute("CREATE INDEX IF NOT EXISTS idx_facts_dirty ON facts(project_id) WHERE dirty = 1");
  // The write gate's exact-duplicate probe of every candidate (project,
  // active, text hash); without it the probe walks every active fact of the
  // project. The hash leads, so that reads of a project's active facts keep
  // using (project_id, status) and their id order.
  conn.execute("CREATE INDEX IF NOT EXISTS idx_facts_hash_project_status ON facts(text_hash, project_id, status)");
  // Session recall reads a project's session chunk facts (text opening with
  // "[session ") at every recall; without this index it reads every fact of
  // the project, embeddings included. The reader's condition must be written
  // the same way for the index to serve it.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_facts_session_chunks ON facts(project_id, status) "
      "WHERE substr(text, 1, 9) = '[session '");
  // A full-text search joined back to its facts checks each match's project
  // and status; in the table row the status sits behind the text and the
  // embedding, on overflow pages. This index answers the check by id alone.
  conn.execute("CREATE INDEX IF NOT EXISTS idx_facts_id_scope ON facts(id, project_id, status)");
  for (std::string_view statement : _CHANGE_TRACKING_SCHEMA) conn.execute(statement);
  tx.commit();
}

#undef QS_CODE_CHUNKS

}  // namespace engine::memory::store
