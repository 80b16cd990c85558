#include "core/storage/schema.hpp"

#include "common/logging.hpp"

#include <functional>
#include <string>


namespace core::storage {

std::string vec_table_sql(std::string_view table, std::string_view key) {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + std::string(table) + " USING vec0(" + std::string(key) +
         " INTEGER PRIMARY KEY, embedding float[768])";
}

const std::string_view _SCHEMA = R"SQL(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    started_at TEXT NOT NULL,
    closed_at TEXT,
    context_hash TEXT,
    client_id TEXT
);

CREATE TABLE IF NOT EXISTS chat_sessions (
    id TEXT PRIMARY KEY,
    provider_id TEXT NOT NULL,
    external_session_id TEXT NOT NULL,
    title TEXT,
    first_seen TEXT DEFAULT (datetime('now')),
    last_seen TEXT DEFAULT (datetime('now')),
    turn_count INTEGER DEFAULT 0,
    UNIQUE (provider_id, external_session_id)
);
CREATE INDEX IF NOT EXISTS idx_chat_sessions_provider ON chat_sessions (provider_id);
CREATE INDEX IF NOT EXISTS idx_chat_sessions_last_seen ON chat_sessions (last_seen DESC);

CREATE TABLE IF NOT EXISTS telemetry_session_timeline (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    message_id TEXT,
    client_source TEXT,
    turn_id INTEGER NOT NULL,
    user_turn_id TEXT,
    user_turn_number INTEGER,
    model_invocation_index INTEGER DEFAULT 1,
    is_user_turn_start INTEGER DEFAULT 1,
    project_id TEXT NOT NULL,
    user_id TEXT,
    provider TEXT,
    model TEXT,
    actual_input_tokens INTEGER DEFAULT 0,
    actual_output_tokens INTEGER DEFAULT 0,
    saved_input_cost_usd REAL DEFAULT 0.0,
    saved_cache_cost_usd REAL DEFAULT 0.0,
    saved_output_cost_usd REAL DEFAULT 0.0,
    measurement_basis TEXT DEFAULT 'input_measured',
    baseline_period INTEGER DEFAULT 0,
    recorded_at TEXT DEFAULT (datetime('now')),
    chat_session_id TEXT REFERENCES chat_sessions(id),
    role TEXT,
    text TEXT,
    char_count INTEGER,
    baseline_no_context INTEGER,
    baseline_full_repo INTEGER,
    baseline_naive_rag INTEGER,
    tokens_estimated INTEGER DEFAULT 0,
    block_hash TEXT,
    injected INTEGER DEFAULT 0,
    latency_ms_total INTEGER,
    latency_ms_ttft INTEGER,
    cache_eligible INTEGER DEFAULT 0,
    cache_hit_estimated INTEGER DEFAULT 0,
    cached_input_tokens INTEGER DEFAULT 0,
    cache_measurement_source TEXT,
    counterfactual_input_tokens INTEGER,
    injected_context_tokens INTEGER DEFAULT 0,
    primary_output_invocation INTEGER DEFAULT 1,
    incomplete INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_telemetry_chat ON telemetry_session_timeline (chat_session_id);

CREATE TABLE IF NOT EXISTS rationale_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT,
    project_id TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    content TEXT,
    chat_session_id TEXT REFERENCES chat_sessions(id)
);
CREATE INDEX IF NOT EXISTS idx_rationale_log_chat ON rationale_log (chat_session_id);

CREATE TABLE IF NOT EXISTS provider_pricing (
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    input_per_m REAL NOT NULL,
    output_per_m REAL NOT NULL,
    cache_write_per_m REAL,
    cache_read_per_m REAL,
    pricing_overrides_json TEXT,
    fetched_at TEXT NOT NULL,
    PRIMARY KEY (provider, model)
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS schema_repairs (
    name TEXT PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (datetime('now')),
    high_water INTEGER
);
)SQL";

namespace {

auto log() { return common::named_logger("quillmere.layer3._db"); }

// Runs `body`; an OperationalError ends the guard (the caller continues after
// it) and is handed to `on_error` when given. Other errors propagate.
void guard(const std::function<void()>& body,
           const std::function<void(const OperationalError&)>& on_error = {}) {
  try {
    body();
  } catch (const OperationalError& e) {
    if (on_error) on_error(e);
  }
}

bool repair_done(Connection& conn, std::string_view name) {
  return conn.query_one("SELECT 1 FROM schema_repairs WHERE name = ?", {name}).has_value();
}

void record_repair(Connection& conn, std::string_view name) {
  conn.execute("INSERT OR IGNORE INTO schema_repairs (name) VALUES (?)", {name});
}

bool object_exists(Connection& conn, std::string_view type, std::string_view name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?", {type, name}).has_value();
}

bool table_has_column(Connection& conn, std::string_view table, std::string_view column) {
  // Identifiers here are constants of this file, never input.
  for (const auto& row : conn.query("PRAGMA table_info(" + std::string(table) + ")")) {
    if (row["name"].as_text() == column) return true;
  }
  return false;
}

constexpr std::string_view kNonBillableProviders =
    "('local', 'mcp', 'ollama', 'qwen', 'llamacpp', 'llama-cpp', 'lmstudio', 'lm-studio')";

constexpr std::string_view kAddedColumns[][2] = {
    {"telemetry_session_timeline", "baseline_no_context INTEGER"},
    {"telemetry_session_timeline", "injected INTEGER DEFAULT 0"},
    {"telemetry_session_timeline", "cache_hit_estimated INTEGER DEFAULT 0"},
    {"telemetry_session_timeline", "message_id TEXT"},
    {"telemetry_session_timeline", "client_source TEXT"},
    {"telemetry_session_timeline", "baseline_full_repo INTEGER"},
    {"telemetry_session_timeline", "baseline_naive_rag INTEGER"},
    {"telemetry_session_timeline", "tokens_estimated INTEGER DEFAULT 0"},
    {"telemetry_session_timeline", "block_hash TEXT"},
    {"telemetry_session_timeline", "latency_ms_total INTEGER"},
    {"telemetry_session_timeline", "latency_ms_ttft INTEGER"},
    {"telemetry_session_timeline", "cache_eligible INTEGER DEFAULT 0"},
    {"telemetry_session_timeline", "incomplete INTEGER DEFAULT 0"},
    {"telemetry_session_timeline", "user_turn_id TEXT"},
    {"telemetry_session_timeline", "user_turn_number INTEGER"},
    {"telemetry_session_timeline", "model_invocation_index INTEGER DEFAULT 1"},
    {"telemetry_session_timeline", "is_user_turn_start INTEGER DEFAULT 1"},
    {"telemetry_session_timeline", "cached_input_tokens INTEGER DEFAULT 0"},
    {"telemetry_session_timeline", "cache_measurement_source TEXT"},
    {"telemetry_session_timeline", "counterfactual_input_tokens INTEGER"},
    {"telemetry_session_timeline", "injected_context_tokens INTEGER DEFAULT 0"},
    {"telemetry_session_timeline", "primary_output_invocation INTEGER DEFAULT 1"},
    {"provider_pricing", "pricing_overrides_json TEXT"},
};

void add_columns(Connection& conn) {
  for (const auto& [table, column] : kAddedColumns) {
    guard([&] { conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column)); });
  }
}

void legacy_reset(Connection& conn) {
  constexpr std::string_view name = "legacy_unverifiable_reset";
  if (repair_done(conn, name)) return;
  guard([&] {
    conn.execute(
        "UPDATE telemetry_session_timeline"
        " SET saved_input_cost_usd = 0.0, saved_cache_cost_usd = 0.0, saved_output_cost_usd = 0.0,"
        "     measurement_basis = 'legacy_unverifiable_reset'"
        " WHERE (client_source IS NULL OR client_source IN ('coding', 'harness'))"
        "   AND user_turn_id IS NULL"
        "   AND (COALESCE(saved_input_cost_usd, 0) > 0 OR COALESCE(saved_cache_cost_usd, 0) > 0"
        "        OR COALESCE(saved_output_cost_usd, 0) > 0)");
    record_repair(conn, name);
  });
}

void savings_resets(Connection& conn) {
  constexpr std::string_view nonbillable = "nonbillable_invocation_reset";
  constexpr std::string_view duplicate = "duplicate_counterfactual_reset";
  guard([&] {
    if (!repair_done(conn, nonbillable)) {
      conn.execute(
          "UPDATE telemetry_session_timeline"
          " SET saved_input_cost_usd = 0.0, saved_cache_cost_usd = 0.0, saved_output_cost_usd = 0.0,"
          "     counterfactual_input_tokens = NULL, measurement_basis = 'nonbillable_invocation_reset'"
          " WHERE COALESCE(incomplete, 0) = 1 OR LOWER(COALESCE(provider, '')) IN " +
          std::string(kNonBillableProviders));
      record_repair(conn, nonbillable);
    }
    if (!repair_done(conn, duplicate)) {
      conn.execute(
          "UPDATE telemetry_session_timeline"
          " SET saved_input_cost_usd = 0.0, counterfactual_input_tokens = NULL,"
          "     measurement_basis = 'duplicate_counterfactual_reset'"
          " WHERE counterfactual_input_tokens IS NOT NULL"
          "   AND id NOT IN (SELECT MIN(id) FROM telemetry_session_timeline"
          "                  WHERE counterfactual_input_tokens IS NOT NULL AND COALESCE(incomplete, 0) = 0"
          "                    AND LOWER(COALESCE(provider, '')) NOT IN " +
          std::string(kNonBillableProviders) + "                  GROUP BY session_id)");
      record_repair(conn, duplicate);
    }
  });
}

void unique_message_index(Connection& conn) {
  guard([&] {
    if (object_exists(conn, "index", "idx_telemetry_message_id")) return;
    // Re-posts of one message must rewrite its row; an old file may hold
    // several rows of one pair. Keep the earliest so the index can exist.
    auto removed = conn.execute(
                           "DELETE FROM telemetry_session_timeline"
                           " WHERE message_id IS NOT NULL"
                           "   AND id NOT IN (SELECT MIN(id) FROM telemetry_session_timeline"
                           "                  WHERE message_id IS NOT NULL GROUP BY session_id, message_id)")
                       .rowcount();
    if (removed > 0) {
      log()->warn(
          "Removed {} duplicate telemetry rows (same session_id and message_id; the earliest of each was kept) "
          "before creating idx_telemetry_message_id",
          removed);
    }
    conn.execute(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_telemetry_message_id"
        " ON telemetry_session_timeline (session_id, message_id)");
  });
  // The telemetry intake's user-turn probe and primary-output hand-over
  // read one session's rows of one user turn (the column may only just
  // have been added, hence here and not in the base script).
  guard([&] {
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_telemetry_user_turn ON telemetry_session_timeline (session_id, user_turn_id)");
  });
  // An MCP delivery numbers its turn after the highest of its session: read
  // from the end of this index instead of across the session's rows, which
  // grow with every delivery.
  guard([&] {
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_telemetry_session_turn_id ON telemetry_session_timeline (session_id, turn_id)");
  });
  // The dashboard's per-session token savings group by the first three
  // columns and read only these: the index gives the grouping order and
  // covers the sums. It is partial on a condition that always holds
  // (`session_id` is NOT NULL) and that only that query states, so it stays
  // out of the plans of other queries, which it would slow down. It
  // replaces a full index of the same columns.
  guard([&] {
    conn.execute("DROP INDEX IF EXISTS idx_telemetry_session_tokens");
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_telemetry_session_savings ON telemetry_session_timeline"
        " (chat_session_id, session_id, provider, incomplete, injected, counterfactual_input_tokens,"
        " actual_input_tokens, cached_input_tokens) WHERE session_id IS NOT NULL");
  });
  // Closing a project's baseline window averages its marked rows of the
  // window; only the rows stored inside a window are in this index.
  guard([&] {
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_telemetry_baseline_rows ON telemetry_session_timeline"
        " (project_id, recorded_at) WHERE baseline_period = 1");
  });
  // A project's most recent distinct turn texts: read newest first and stop
  // early, then each text's rows through its length and first characters.
  // Both are partial on the condition only that reader states.
  guard([&] {
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_telemetry_recent_texts ON telemetry_session_timeline"
        " (project_id, recorded_at) WHERE text IS NOT NULL AND text != ''");
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_telemetry_text_key ON telemetry_session_timeline"
        " (project_id, length(text), substr(text, 1, 32)) WHERE text IS NOT NULL AND text != ''");
  });
  // The context counts over a recent window read the rows that carried
  // context by their normalised time; partial on the condition only that
  // reader states.
  guard([&] {
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_telemetry_context_time ON telemetry_session_timeline"
        " (datetime(recorded_at), project_id) WHERE COALESCE(injected, 0) = 1 AND COALESCE(incomplete, 0) = 0");
  });
}

void create_vec_table(Connection& conn, std::string_view table, std::string_view key) {
  guard(
      [&] {
        conn.execute(vec_table_sql(table, key));
      },
      [&](const OperationalError& e) {
        log()->warn("{} creation skipped (sqlite-vec unavailable?): {}", table, e.what());
      });
}

void backfill_embedding_queue(Connection& conn) {
  constexpr std::string_view name = "embedding_queue_backfill";
  guard(
      [&] {
        auto hw = conn.scalar("SELECT high_water FROM schema_repairs WHERE name = ?", {name});
        std::int64_t high_water = hw && !hw->is_null() ? hw->as_int() : 0;
        conn.execute(
            "INSERT INTO embedding_queue (timeline_id)"
            " SELECT t.id FROM telemetry_session_timeline t"
            " WHERE t.id > ? AND NOT EXISTS (SELECT 1 FROM embedding_queue q WHERE q.timeline_id = t.id)"
            " ORDER BY t.id",
            {high_water});
        auto top = conn.scalar("SELECT MAX(id) FROM telemetry_session_timeline");
        std::int64_t new_high = top && !top->is_null() ? top->as_int() : high_water;
        if (new_high != high_water || !hw) {
          conn.execute(
              "INSERT INTO schema_repairs (name, high_water) VALUES (?, ?)"
              " ON CONFLICT(name) DO UPDATE SET high_water = excluded.high_water, applied_at = datetime('now')",
              {name, new_high});
        }
      },
      [](const OperationalError& e) { log()->warn("Phase 34 backfill enqueue failed: {}", e.what()); });
}

}  // namespace

void rename_legacy_code_chunks(Connection& conn) {
  auto needed = [&] {
    // The core's shape carries stable_hash; the engine's scope table does not.
    return object_exists(conn, "table", "code_chunks") && !object_exists(conn, "table", CODE_CHUNKS_TABLE) &&
           table_has_column(conn, "code_chunks", "stable_hash");
  };
  if (!needed()) return;
  conn.commit();
  // Decided again under the write lock: another process may be renaming it.
  Transaction tx(conn, TransactionMode::immediate);
  if (needed()) conn.execute("ALTER TABLE code_chunks RENAME TO " + std::string(CODE_CHUNKS_TABLE));
  tx.commit();
}

namespace {

// Index names are shared by the whole file. The renamed table keeps the
// indexes it had under the engine's names (`idx_code_chunks_*`), which would
// make the engine's own CREATE INDEX IF NOT EXISTS a silent no-op: drop them
// from the core's table so that the core's indexes live under its own names.
void release_legacy_chunk_index_names(Connection& conn) {
  for (const char* name : {"idx_code_chunks_project", "idx_code_chunks_file", "idx_code_chunks_hash"}) {
    auto owner = conn.scalar("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
    if (owner && !owner->is_null() && owner->as_text() == CODE_CHUNKS_TABLE)
      conn.execute("DROP INDEX IF EXISTS " + std::string(name));
  }
}

}  // namespace

void _migrate(Connection& conn) {
  add_columns(conn);
  // Two processes starting together must not both run a pending repair:
  // take the write lock first, so the check below and the repair are one
  // transaction. Without the lock (busy past the timeout) the repairs are
  // checked and run as usual.
  if (!conn.in_transaction() && !(repair_done(conn, "legacy_unverifiable_reset") &&
                                  repair_done(conn, "nonbillable_invocation_reset") &&
                                  repair_done(conn, "duplicate_counterfactual_reset"))) {
    guard([&] { conn.execute("BEGIN IMMEDIATE"); });
  }
  legacy_reset(conn);
  savings_resets(conn);
  unique_message_index(conn);
  conn.commit();
  _migrate_phase_34(conn);
}

void _migrate_phase_34(Connection& conn) {
  conn.execute(
      "CREATE TABLE IF NOT EXISTS embedding_queue ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " timeline_id INTEGER NOT NULL UNIQUE,"
      " enqueued_at TEXT DEFAULT (datetime('now')),"
      " attempts INTEGER DEFAULT 0,"
      " last_error TEXT,"
      " completed_at TEXT)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_embedding_queue_pending"
      " ON embedding_queue (completed_at, attempts) WHERE completed_at IS NULL");
  create_vec_table(conn, TIMELINE_VEC_TABLE, "timeline_id");
  backfill_embedding_queue(conn);
  conn.commit();
  _migrate_phase_35(conn);
}

void _migrate_phase_35(Connection& conn) {
  conn.execute(
      "CREATE TABLE IF NOT EXISTS rewrite_telemetry ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " rewrite_id TEXT NOT NULL UNIQUE,"
      " chat_session_id TEXT,"
      " external_session_id TEXT,"
      " provider_id TEXT NOT NULL,"
      " draft_prompt_chars INTEGER NOT NULL,"
      " retrieved_turn_count INTEGER NOT NULL DEFAULT 0,"
      " retrieved_turn_avg_similarity REAL,"
      " retrieved_turn_age_dist_hours TEXT,"
      " user_confirmed INTEGER NOT NULL,"
      " delimiter_format TEXT NOT NULL DEFAULT 'xml_tags',"
      " token_budget_used INTEGER,"
      " token_budget_total INTEGER,"
      " degraded INTEGER NOT NULL DEFAULT 0,"
      " degraded_reason TEXT,"
      " recorded_at TEXT NOT NULL DEFAULT (datetime('now')))");
  conn.commit();
  _migrate_phase_36_codebase(conn);
}

void _migrate_phase_36_codebase(Connection& conn) {
  conn.execute(
      "CREATE TABLE IF NOT EXISTS codebase_files ("
      " project_id TEXT NOT NULL,"
      " path TEXT NOT NULL,"
      " sha1 TEXT NOT NULL,"
      " size_bytes INTEGER NOT NULL,"
      " token_count INTEGER NOT NULL DEFAULT 0,"
      " last_indexed TEXT NOT NULL DEFAULT (datetime('now')),"
      " PRIMARY KEY (project_id, path))");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_codebase_files_project ON codebase_files (project_id)");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS codebase_chunks ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " project_id TEXT NOT NULL,"
      " path TEXT NOT NULL,"
      " chunk_idx INTEGER NOT NULL,"
      " text TEXT NOT NULL,"
      " token_count INTEGER NOT NULL,"
      " UNIQUE (project_id, path, chunk_idx))");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_codebase_chunks_project ON codebase_chunks (project_id)");
  create_vec_table(conn, "codebase_chunks_vec", "chunk_id");
  conn.commit();
  _migrate_v5_2_a_code_chunks(conn);
}

void create_chunk_hash_index(Connection& conn) {
  conn.execute("CREATE INDEX IF NOT EXISTS " + std::string(CODE_CHUNKS_HASH_INDEX) + " ON " +
               std::string(CODE_CHUNKS_TABLE) + " (project_id, stable_hash)");
}

void _migrate_v5_2_a_code_chunks(Connection& conn) {
  create_vec_table(conn, CODE_CHUNKS_VEC_TABLE, "chunk_id");
  rename_legacy_code_chunks(conn);
  const std::string chunks(CODE_CHUNKS_TABLE);
  conn.execute(
      "CREATE TABLE IF NOT EXISTS " + chunks +
      " ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " project_id TEXT NOT NULL,"
      " entity_id TEXT,"
      " file_path TEXT NOT NULL,"
      " language TEXT NOT NULL,"
      " line_start INTEGER NOT NULL,"
      " line_end INTEGER NOT NULL,"
      " stable_hash TEXT NOT NULL,"
      " text TEXT NOT NULL,"
      " token_estimate INTEGER NOT NULL DEFAULT 0,"
      " created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
      " UNIQUE (project_id, file_path, line_start, line_end))");
  release_legacy_chunk_index_names(conn);
  conn.execute("CREATE INDEX IF NOT EXISTS idx_core_code_chunks_project ON " + chunks + " (project_id)");
  // The key's own index and the token index both begin with (project_id,
  // file_path): an index of those two columns alone answered nothing that
  // they do not, and every chunk row written paid for it. Files made before
  // lose it at their next start.
  if (object_exists(conn, "index", "idx_core_code_chunks_file"))
    conn.execute("DROP INDEX IF EXISTS idx_core_code_chunks_file");
  create_chunk_hash_index(conn);
  // Covers the code-context block's per-file token sums (no row reads).
  conn.execute("CREATE INDEX IF NOT EXISTS idx_core_code_chunks_tokens ON " + chunks +
               " (project_id, file_path, token_estimate)");
  // A random token that every change of a chunk row replaces: readers that
  // keep data worked out from the rows compare it to know they are current.
  conn.execute("CREATE TABLE IF NOT EXISTS " + chunks +
               "_stamp (id INTEGER PRIMARY KEY CHECK (id = 1), token BLOB NOT NULL)");
  conn.execute("INSERT OR IGNORE INTO " + chunks + "_stamp (id, token) VALUES (1, randomblob(16))");
  // Rows may have changed while the triggers were missing (a table made
  // again): the token changes whenever they are made.
  for (const char* op : {"insert", "update", "delete"}) {
    const std::string trigger = "trg_" + chunks + "_stamp_" + op;
    if (object_exists(conn, "trigger", trigger)) continue;
    conn.execute("CREATE TRIGGER " + trigger + " AFTER " + op + " ON " + chunks + " BEGIN UPDATE " + chunks +
                 "_stamp SET token = randomblob(16) WHERE id = 1; END");
    conn.execute("UPDATE " + chunks + "_stamp SET token = randomblob(16) WHERE id = 1");
  }
  conn.execute(
      "CREATE TABLE IF NOT EXISTS indexing_jobs ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " project_id TEXT NOT NULL,"
      " project_path TEXT NOT NULL,"
      " phase TEXT NOT NULL CHECK (phase IN ('scan', 'parse', 'embed', 'verify', 'complete', 'paused', 'failed')),"
      " files_total INTEGER NOT NULL DEFAULT 0,"
      " files_processed INTEGER NOT NULL DEFAULT 0,"
      " entities_total INTEGER NOT NULL DEFAULT 0,"
      " entities_embedded INTEGER NOT NULL DEFAULT 0,"
      " last_processed_file TEXT,"
      " started_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
      " completed_at TIMESTAMP,"
      " error TEXT,"
      " UNIQUE (project_id))");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_indexing_jobs_phase ON indexing_jobs (phase)");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS project_opt_in ("
      " project_path TEXT PRIMARY KEY,"
      " state TEXT NOT NULL CHECK (state IN ('opted_in', 'opted_out', 'pending')),"
      " decided_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
      " user_added_dirs TEXT,"
      " user_excluded_dirs TEXT)");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS file_hashes ("
      " project_id TEXT NOT NULL,"
      " file_path TEXT NOT NULL,"
      " content_hash TEXT NOT NULL,"
      " last_seen TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
      " PRIMARY KEY (project_id, file_path))");
  conn.commit();
}

}  // namespace core::storage
