#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/storage/db.hpp"
#include "core/storage/schema.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

using namespace core;
using namespace core::storage;
namespace fs = std::filesystem;

namespace {

// An underscore in LIKE stands for any one character, so '%_vec_%' needs something after "vec". It
// hides the helper tables that sqlite-vec creates beside a vector table, such as a name ending in
// "_vec_chunks", but keeps the vector table itself, whose name ends in "_vec". The 'sqlite_%'
// filter hides SQLite's internal tables and automatic indexes.
std::vector<std::string> names_of(Connection& c, const char* type) {
  std::vector<std::string> out;
  for (const auto& r : c.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                               "AND name NOT LIKE '%_vec_%' ORDER BY name",
                               {type})) {
    out.push_back(r[0].as_text());
  }
  return out;
}

std::vector<std::string> columns_of(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : c.query("PRAGMA table_info(" + table + ")")) out.push_back(r["name"].as_text());
  return out;
}

// Two equal dumps mean that no definition was added, dropped or rewritten in between. Automatic
// indexes have a NULL sql value, which is written as an empty text.
std::string schema_dump(Connection& c) {
  std::string out;
  for (const auto& r : c.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out += r[0].as_text() + " " + r[1].as_text() + " " + r[2].opt_text().value_or("") + "\n";
  }
  return out;
}

// The order of a newly created table. An upgraded file has the same 41 columns in another order,
// because ALTER TABLE can only append, so this list does not fit a migrated file.
const std::vector<std::string> kTimelineColumns = {
    "id", "session_id", "message_id", "client_source", "turn_id", "user_turn_id", "user_turn_number",
    "model_invocation_index", "is_user_turn_start", "project_id", "user_id", "provider", "model",
    "actual_input_tokens", "actual_output_tokens", "saved_input_cost_usd", "saved_cache_cost_usd",
    "saved_output_cost_usd", "measurement_basis", "baseline_period", "recorded_at", "chat_session_id", "role",
    "text", "char_count", "baseline_no_context", "baseline_full_repo", "baseline_naive_rag", "tokens_estimated",
    "block_hash", "injected", "latency_ms_total", "latency_ms_ttft", "cache_eligible", "cache_hit_estimated",
    "cached_input_tokens", "cache_measurement_source", "counterfactual_input_tokens", "injected_context_tokens",
    "primary_output_invocation", "incomplete"};

// A core database as an older release left it: the telemetry table without
// the later columns (message_id already there, but no unique index, and a
// pair stored twice), the core's chunk table under the old shared name.
void write_legacy_file(const fs::path& path) {
  // Opened directly and not through open_core_file, so that the file holds just what the script
  // below puts there.
  Connection c(path.string());
  // Rows 1 and 2 share session and message id, and rows 4 and 5 have none: the upgrade has to
  // remove one of the first pair and leave the other two alone. The chunk gets id 7 so that a copy
  // that numbered rows anew would show.
  c.executescript(R"SQL(
    CREATE TABLE sessions (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, started_at TEXT NOT NULL,
                           closed_at TEXT, context_hash TEXT, client_id TEXT);
    CREATE TABLE chat_sessions (id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, external_session_id TEXT NOT NULL,
                                title TEXT, first_seen TEXT DEFAULT (datetime('now')),
                                last_seen TEXT DEFAULT (datetime('now')), turn_count INTEGER DEFAULT 0,
                                UNIQUE (provider_id, external_session_id));
    CREATE TABLE telemetry_session_timeline (
        id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, turn_id INTEGER NOT NULL,
        project_id TEXT NOT NULL, user_id TEXT, provider TEXT, model TEXT,
        actual_input_tokens INTEGER DEFAULT 0, actual_output_tokens INTEGER DEFAULT 0,
        saved_input_cost_usd REAL DEFAULT 0.0, saved_cache_cost_usd REAL DEFAULT 0.0,
        saved_output_cost_usd REAL DEFAULT 0.0, measurement_basis TEXT DEFAULT 'input_measured',
        baseline_period INTEGER DEFAULT 0, recorded_at TEXT DEFAULT (datetime('now')),
        chat_session_id TEXT REFERENCES chat_sessions(id), role TEXT, text TEXT, char_count INTEGER,
        message_id TEXT);
    INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, provider, message_id, text)
      VALUES ('s1', 1, 'p', 'openai', 'm1', 'first'),
             ('s1', 2, 'p', 'openai', 'm1', 'again'),
             ('s1', 3, 'p', 'openai', 'm2', 'other'),
             ('s1', 4, 'p', 'openai', NULL, 'no id'),
             ('s1', 5, 'p', 'openai', NULL, 'no id either');
    CREATE TABLE code_chunks (
        id INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL, entity_id TEXT, file_path TEXT NOT NULL,
        language TEXT NOT NULL, line_start INTEGER NOT NULL, line_end INTEGER NOT NULL,
        stable_hash TEXT NOT NULL, text TEXT NOT NULL, token_estimate INTEGER NOT NULL DEFAULT 0,
        created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
        UNIQUE (project_id, file_path, line_start, line_end));
    CREATE INDEX idx_code_chunks_project ON code_chunks (project_id);
    INSERT INTO code_chunks (id, project_id, file_path, language, line_start, line_end, stable_hash, text)
      VALUES (7, 'p', '/src/a.py', 'python', 1, 3, 'h', 'def a(): pass');
  )SQL");
}

}  // namespace

TEST(CoreDbPath, SourcesInOrder) {
  testsupport::TempDir tmp;
  auto home = tmp.path() / "home";
  fs::create_directories(home);
  // The names say which source wins. The two optional paths at the end list a directory that the
  // call must create and one that it must leave missing.
  struct Case {
    const char* name;
    std::optional<std::string> db_path, data_dir;
    fs::path expected;
    std::optional<fs::path> created;  // directory that must exist afterwards
    std::optional<fs::path> not_created;
  } cases[] = {
      {"neither set: ~/.quillmere", std::nullopt, std::nullopt, home / ".quillmere" / "core.db",
       home / ".quillmere", std::nullopt},
      {"empty TY_DB_PATH counts as unset", std::string(""), std::nullopt, home / ".quillmere" / "core.db",
       home / ".quillmere", std::nullopt},
      {"TY_DB_PATH used as is, nothing created", (tmp.path() / "missing" / "x.db").string(), std::nullopt,
       tmp.path() / "missing" / "x.db", std::nullopt, tmp.path() / "missing"},
      {"a leading ~ stays literal", std::string("~/x.db"), std::nullopt, fs::path("~/x.db"), std::nullopt,
       std::nullopt},
      {"TY_DATA_DIR gets core.db, parents created", std::nullopt, (tmp.path() / "d1" / "d2").string(),
       tmp.path() / "d1" / "d2" / "core.db", tmp.path() / "d1" / "d2", std::nullopt},
      {"both set: TY_DB_PATH wins", (tmp.path() / "w.db").string(), (tmp.path() / "d3").string(),
       tmp.path() / "w.db", std::nullopt, tmp.path() / "d3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    // Points the default location into the temporary directory, so that the test never touches the
    // real home.
    env.set("HOME", home.string());
    // Both variables are set or cleared in every case, so neither the surroundings nor the
    // previous case can decide the result.
    c.db_path ? env.set("TY_DB_PATH", *c.db_path) : env.unset("TY_DB_PATH");
    c.data_dir ? env.set("TY_DATA_DIR", *c.data_dir) : env.unset("TY_DATA_DIR");
    EXPECT_EQ(get_db_path(), c.expected);
    EXPECT_EQ(get_db_path(), c.expected);  // an existing directory is no error
    if (c.created) {
      EXPECT_TRUE(fs::is_directory(*c.created));
      struct stat st {};
      ASSERT_EQ(::stat(c.created->c_str(), &st), 0);
      // The mask drops the file type bits. 0700 is what keeps other users of the machine out of
      // the directory.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    if (c.not_created) {
      EXPECT_FALSE(fs::exists(*c.not_created));
    }
  }
}

// Covers what a connection from get_conn guarantees: its settings, the file's access rights and
// the loss of uncommitted work when it closes.
TEST(CoreDbConnections, ConfiguredPrivateAndClosedWithoutCommit) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.unset("TY_DB_PATH").set("TY_DATA_DIR", tmp.path().string());
  {
    Connection c = get_conn();
    // SQLite keeps this setting per connection and leaves it off by default, so get_conn has to
    // switch it on each time.
    EXPECT_EQ(c.scalar("PRAGMA foreign_keys")->as_int(), 1);
    // In milliseconds: a writer waits up to 10 s for a lock before it gets an error.
    EXPECT_EQ(c.scalar("PRAGMA busy_timeout")->as_int(), 10000);
    init_db(c);
    EXPECT_EQ(c.scalar("PRAGMA journal_mode")->as_text(), "wal");
    // vec0 is usable on a get_conn connection.
    EXPECT_NO_THROW(c.execute("SELECT COUNT(*) FROM telemetry_timeline_vec").fetchall());
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "core.db").c_str(), &st), 0);
  // Read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A handler that fails: its uncommitted write is gone with its connection.
  try {
    Connection c = get_conn();
    // The write opens a transaction. The exception then destroys the connection without a commit,
    // and SQLite discards the row.
    c.execute("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  Connection c = get_conn();
  EXPECT_FALSE(c.query_one("SELECT 1 FROM settings WHERE key = 'k'"));
  // TY_DB_PATH into a missing directory: the driver's error.
  env.set("TY_DB_PATH", (tmp.path() / "nope" / "x.db").string());
  // Unlike TY_DATA_DIR, an explicit file path gets no parent directories created, so opening it
  // fails.
  EXPECT_THROW(get_conn(), OperationalError);
}

TEST(CoreSchema, FreshFileHasEveryTableIndexAndColumn) {
  testsupport::TempDir tmp;
  Connection c = open_core_file(tmp.path() / "core.db");
  init_db(c);
  EXPECT_EQ(c.scalar("PRAGMA journal_mode")->as_text(), "wal");
  // Names sort by byte, and '_' comes before the lowercase letters: code_chunks_vec stands before
  // codebase_chunks. A new table has to be entered at its sorted place, and the count in the test
  // without sqlite-vec rises with it unless it is a vector table.
  EXPECT_EQ(names_of(c, "table"),
            (std::vector<std::string>{"chat_sessions", "code_chunks_vec", "codebase_chunks", "codebase_chunks_vec",
                                      "codebase_files", "core_code_chunks",
                                      "core_code_chunks_stamp", "embedding_queue", "file_hashes",
                                      "indexing_jobs", "project_opt_in", "provider_pricing", "rationale_log",
                                      "rewrite_telemetry", "schema_repairs", "sessions", "settings",
                                      "telemetry_session_timeline", "telemetry_timeline_vec",
                                      "timeline_context_summary", "timeline_context_turns",
                                      "timeline_overlay_sessions", "timeline_overlay_summary",
                                      "timeline_session_summary", "timeline_session_turns",
                                      "timeline_session_usage", "timeline_summary", "timeline_summary_hold",
                                      "timeline_summary_raw", "timeline_summary_rows", "timeline_turn_summary"}));
  EXPECT_EQ(names_of(c, "index"),
            (std::vector<std::string>{"idx_chat_sessions_last_seen", "idx_chat_sessions_provider",
                                      "idx_codebase_chunks_project", "idx_codebase_files_project",
                                      "idx_core_code_chunks_hash",
                                      "idx_core_code_chunks_project", "idx_core_code_chunks_tokens",
                                      "idx_embedding_queue_pending",
                                      "idx_indexing_jobs_phase",
                                      "idx_rationale_log_chat", "idx_telemetry_baseline_rows", "idx_telemetry_chat",
                                      "idx_telemetry_context_time",
                                      "idx_telemetry_message_id", "idx_telemetry_recent_texts",
                                      "idx_telemetry_session_savings", "idx_telemetry_session_turn_id",
                                      "idx_telemetry_text_key",
                                      "idx_telemetry_user_turn", "idx_timeline_session_usage_recent"}));
  EXPECT_EQ(columns_of(c, "telemetry_session_timeline"), kTimelineColumns);
  EXPECT_EQ(columns_of(c, "provider_pricing"),
            (std::vector<std::string>{"provider", "model", "input_per_m", "output_per_m", "cache_write_per_m",
                                      "cache_read_per_m", "pricing_overrides_json", "fetched_at"}));
  auto partial = c.scalar("SELECT sql FROM sqlite_master WHERE name = 'idx_embedding_queue_pending'")->as_text();
  // The index covers unfinished entries only, so it stays small while completed ones pile up.
  EXPECT_NE(partial.find("WHERE completed_at IS NULL"), std::string::npos);

  // Defaults written by the database are UTC text to the second.
  c.execute("INSERT INTO chat_sessions (id, provider_id, external_session_id) VALUES ('cs_1', 'p', 'e')");
  auto first_seen = c.scalar("SELECT first_seen FROM chat_sessions")->as_text();
  // 19 characters are "YYYY-MM-DD HH:MM:SS", with a blank and not a T at index 10.
  EXPECT_EQ(first_seen.size(), 19u);
  EXPECT_EQ(first_seen[10], ' ');
  // Foreign keys are enforced on the init connection.
  c.execute("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, chat_session_id) "
            "VALUES ('s', 1, 'p', 'cs_1')");
  c.commit();
  // The timeline row just committed refers to cs_1, so deleting that session breaks its foreign
  // key.
  EXPECT_THROW(c.execute("DELETE FROM chat_sessions WHERE id = 'cs_1'"), IntegrityError);
  // Ends the transaction that the refused delete opened, before init_db runs on the same
  // connection.
  c.rollback();

  // A second start changes no definition; it queues the row written without
  // a queue entry, once.
  std::string before = schema_dump(c);
  // A row inserted by plain SQL bypasses the queue. The first init_db below adds the missing
  // entry, and the second has to find it there and add none, hence 1 and not 2.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM embedding_queue")->as_int(), 0);
  init_db(c);
  init_db(c);
  EXPECT_EQ(schema_dump(c), before);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM embedding_queue")->as_int(), 1);
}

// A new file gets the core's page size; a file that has pages keeps its
// own (and its log), whatever page size it was made with.
TEST(CoreSchema, ANewFileTakesTheCorePageSizeAndAnOldOneKeepsItsOwn) {
  // The made_with value -1 stands for a file that exists with zero bytes, which SQLite treats like
  // a new database.
  struct Case {
    std::string name;
    int made_with;  // 0: no file before init_db
    std::string journal;
    int want;
  };
  const std::vector<Case> cases = {
      {"no file", 0, "", NEW_DATABASE_PAGE_SIZE},
      {"an empty file", -1, "", NEW_DATABASE_PAGE_SIZE},
      {"4 KiB pages, rollback journal", 4096, "DELETE", 4096},
      {"4 KiB pages, log", 4096, "WAL", 4096},
      {"8 KiB pages, log", 8192, "WAL", 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const auto path = tmp.path() / "core.db";
    if (c.made_with == -1) {
      // Creates the file without writing anything to it.
      std::ofstream(path).flush();
    } else if (c.made_with > 0) {
      Connection old(path.string());
      // Has to come before the first table is written, because the page size is fixed once the
      // file has pages. Switching to WAL first would block the change as well.
      old.execute("PRAGMA page_size = " + std::to_string(c.made_with)).fetchall();
      old.execute("PRAGMA journal_mode = " + c.journal).fetchall();
      old.execute("CREATE TABLE kept (v TEXT)");
      old.execute("INSERT INTO kept VALUES ('row')");
      old.commit();
    }
    {
      // The scope closes this connection, so the check after it reads the page size from the file
      // and not from a setting still held in memory.
      Connection conn = open_core_file(path);
      init_db(conn);
      EXPECT_EQ(conn.scalar("PRAGMA page_size")->as_int(), c.want);
      // The rollback journal file is moved to the log as well; its page size is what stays.
      EXPECT_EQ(conn.scalar("PRAGMA journal_mode")->as_text(), "wal");
      if (c.made_with > 0) {
        EXPECT_EQ(conn.scalar("SELECT v FROM kept")->as_text(), "row");
      }
    }
    Connection again = open_core_file(path);
    init_db(again);
    // The second start must not rebuild the file with another page size either.
    EXPECT_EQ(again.scalar("PRAGMA page_size")->as_int(), c.want);
    EXPECT_EQ(again.scalar("PRAGMA integrity_check")->as_text(), "ok");
  }
}

TEST(CoreSchema, LegacyFileMigratesAndStarts) {
  testsupport::TempDir tmp;
  auto path = tmp.path() / "core.db";
  write_legacy_file(path);
  // Installed before the file is opened, so that the messages of the upgrade are caught.
  testsupport::LogCapture log("quillmere.layer3._db");
  Connection c = open_core_file(path);
  ASSERT_NO_THROW(init_db(c));

  // Added columns follow the old ones; old rows get their defaults.
  auto cols = columns_of(c, "telemetry_session_timeline");
  // 20 old columns and 21 added ones.
  EXPECT_EQ(cols.size(), 41u);
  EXPECT_EQ(cols[19], "message_id");
  // A fresh table ends in "incomplete" instead, so code that reads this table by position would
  // work on one kind of file and not on the other; read it by name.
  EXPECT_EQ(cols.back(), "primary_output_invocation");
  auto row = c.query_one("SELECT incomplete, injected, model_invocation_index, client_source FROM "
                         "telemetry_session_timeline WHERE id = 1");
  EXPECT_EQ((*row)["incomplete"].as_int(), 0);
  EXPECT_EQ((*row)["model_invocation_index"].as_int(), 1);
  EXPECT_TRUE((*row)["client_source"].is_null());

  // The duplicate pair lost its later row; rows without message_id stay.
  std::vector<std::int64_t> ids;
  for (const auto& r : c.query("SELECT id FROM telemetry_session_timeline ORDER BY id")) ids.push_back(r[0].as_int());
  // Of ids 1 and 2 with the same message id the lower one stays. NULL message ids do not count as
  // equal, so 4 and 5 both remain.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 4, 5}));
  EXPECT_EQ(log.count("Removed 1 duplicate telemetry rows"), 1);
  // The turn id 9 is new and just the message id repeats, so the refusal comes from the unique
  // index. That index can only be built once the duplicates are gone, which is why the clean-up
  // precedes it.
  EXPECT_THROW(c.execute("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, message_id) "
                         "VALUES ('s1', 9, 'p', 'm2')"),
               IntegrityError);
  c.rollback();

  // Every remaining row is queued once.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM embedding_queue")->as_int(), 4);

  // The core's chunk table moved to its own name with its rows and ids; the
  // engine may now create its own code_chunks.
  EXPECT_FALSE(c.query_one("SELECT 1 FROM sqlite_master WHERE name = 'code_chunks'"));
  // Found under its old id 7, so the rows were carried over and not numbered anew.
  EXPECT_EQ(c.scalar("SELECT text FROM core_code_chunks WHERE id = 7")->as_text(), "def a(): pass");
  // The legacy index came along with the rename; its name is released so
  // that an index the engine creates under it really exists on its table.
  EXPECT_FALSE(c.query_one("SELECT 1 FROM sqlite_master WHERE name = 'idx_code_chunks_project'"));
  EXPECT_EQ(c.scalar("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_core_code_chunks_project'")->as_text(),
            "core_code_chunks");
  // This table has the old shared name but other columns. The next init_db therefore has to
  // recognise the core's own table by more than its name, or it would take the engine's data away.
  c.execute("CREATE TABLE IF NOT EXISTS code_chunks (project_id TEXT NOT NULL, name TEXT NOT NULL, "
            "scope_hash TEXT NOT NULL, body TEXT NOT NULL, embedding BLOB NOT NULL, symbols TEXT, "
            "PRIMARY KEY (project_id, name))");
  c.execute("CREATE INDEX IF NOT EXISTS idx_code_chunks_project ON code_chunks (project_id)");
  c.execute("INSERT INTO code_chunks VALUES ('p', 'f', 'h', 'b', x'00', '[]')");
  c.commit();
  ASSERT_NO_THROW(init_db(c));  // the engine's table is not renamed
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM code_chunks")->as_int(), 1);
  // Still the one migrated chunk: the engine's row was not moved in here.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM core_code_chunks")->as_int(), 1);
  EXPECT_EQ(c.scalar("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_code_chunks_project'")->as_text(),
            "code_chunks");
}

// The savings resets run once per file, on the rows present at that start.
TEST(CoreSchema, OneTimeSavingsRepairs) {
  testsupport::TempDir tmp;
  auto path = tmp.path() / "core.db";
  {
    Connection c(path.string());
    c.executescript(_SCHEMA);  // the base tables without the upgrade chain
  }
  struct Row {
    const char* session;
    const char* provider;
    const char* client_source;
    const char* user_turn_id;
    int incomplete;
    std::optional<int> counterfactual;
    double in, cache, out;
  };
  // The numbers in the comments are the row ids, since the rows go into an empty table in this
  // order. The expected values below refer to them.
  const Row rows[] = {
      /*1*/ {"a", "Ollama", "harness", "u1", 0, 900, 0.5, 0.1, 0.2},      // non-billable (case ignored)
      /*2*/ {"b", "openai", "harness", "u1", 0, 800, 0.4, 0.0, 0.0},      // qualifying counterfactual
      /*3*/ {"b", "openai", "harness", "u2", 0, 700, 0.3, 0.1, 0.1},      // duplicate counterfactual
      /*4*/ {"c", "openai", "coding", nullptr, 0, std::nullopt, 0, 0, 0.7},  // legacy
      /*5*/ {"c", "openai", "browser_ext", nullptr, 0, std::nullopt, 0, 0, 0.7},  // left alone
      /*6*/ {"d", "openai", "harness", "u1", 1, 100, 0.2, 0, 0},          // incomplete
  };
  {
    Connection c(path.string());
    // Adds the later columns that the inserts below need. It also records the repairs as done,
    // which is why those records are deleted next.
    _migrate(c);  // columns etc.; no rows yet, so nothing to repair
  }
  {
    // Pretend the repairs never ran (an older release's file).
    Connection c(path.string());
    // These records are what keeps a repair from running again; without them init_db treats the
    // file as not yet repaired.
    c.execute("DELETE FROM schema_repairs");
    for (const auto& r : rows) {
      c.execute("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, provider, client_source, "
                "user_turn_id, incomplete, counterfactual_input_tokens, saved_input_cost_usd, "
                "saved_cache_cost_usd, saved_output_cost_usd) VALUES (?, 1, 'p', ?, ?, ?, ?, ?, ?, ?, ?)",
                {r.session, r.provider, r.client_source, r.user_turn_id ? Value(r.user_turn_id) : Value(),
                 r.incomplete, r.counterfactual, r.in, r.cache, r.out});
    }
    c.commit();
  }
  Connection c = open_core_file(path);
  init_db(c);
  struct Expect {
    std::int64_t id;
    const char* basis;
    std::optional<std::int64_t> counterfactual;
    double in, cache, out;
  } expected[] = {
      {1, "nonbillable_invocation_reset", std::nullopt, 0, 0, 0},
      {2, "input_measured", 800, 0.4, 0, 0},
      {3, "duplicate_counterfactual_reset", std::nullopt, 0, 0.1, 0.1},
      {4, "legacy_unverifiable_reset", std::nullopt, 0, 0, 0},
      {5, "input_measured", std::nullopt, 0, 0, 0.7},
      {6, "nonbillable_invocation_reset", std::nullopt, 0, 0, 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    auto r = c.query_one("SELECT * FROM telemetry_session_timeline WHERE id = ?", {e.id});
    EXPECT_EQ((*r)["measurement_basis"].as_text(), e.basis);
    // Compared as an optional, so a counterfactual that was cleared to NULL differs from one set
    // to 0.
    EXPECT_EQ((*r)["counterfactual_input_tokens"].opt_int(), e.counterfactual);
    EXPECT_DOUBLE_EQ((*r)["saved_input_cost_usd"].as_double(), e.in);
    EXPECT_DOUBLE_EQ((*r)["saved_cache_cost_usd"].as_double(), e.cache);
    EXPECT_DOUBLE_EQ((*r)["saved_output_cost_usd"].as_double(), e.out);
  }
  // Figures recorded on purpose after the repair (a counterfactual recorded
  // again after an eviction, a local model's row) survive later starts.
  c.execute("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, provider, user_turn_id, "
            "counterfactual_input_tokens, saved_input_cost_usd) VALUES ('b', 2, 'p', 'openai', 'u3', 650, 0.25), "
            "('e', 1, 'p', 'ollama', 'u1', 10, 0.01)");
  c.commit();
  init_db(c);
  for (const auto& r : c.query("SELECT * FROM telemetry_session_timeline WHERE id > 6")) {
    EXPECT_EQ(r["measurement_basis"].as_text(), "input_measured");
    EXPECT_FALSE(r["counterfactual_input_tokens"].is_null());
  }
}

// A missing vector extension must not stop the core: opening and init_db both succeed, and the log
// says what was left out.
TEST(CoreSchema, WithoutSqliteVecEverythingElseIsCreated) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "res" / "sqlite-vec");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the connection tries to load it.
  std::ofstream(tmp.path() / "res" / "sqlite-vec" / "vec0.so") << "not a library";
  testsupport::ScopedEnv env;
  env.set("QUILLMERE_RESOURCE_DIR", (tmp.path() / "res").string()).set("TY_DB_PATH", (tmp.path() / "core.db").string());
  // Has to exist before get_conn, because the load failure is reported while the connection is
  // being opened.
  testsupport::LogCapture log("quillmere.layer3._db");
  Connection c = get_conn();
  EXPECT_EQ(log.count("sqlite-vec not loadable: "), 1);
  ASSERT_NO_THROW(init_db(c));
  for (const char* t : {"telemetry_timeline_vec", "codebase_chunks_vec", "code_chunks_vec"}) {
    EXPECT_EQ(log.count(std::string(t) + " creation skipped (sqlite-vec unavailable?): "), 1) << t;
  }
  // The 31 tables of a fresh file less the three vector tables.
  EXPECT_EQ(names_of(c, "table").size(), 28u);  // 14 core tables + schema_repairs + 12 of the dashboard summary
                                                 // + the chunk table's change token
  // Extension loading is left switched off after the failure.
  EXPECT_THROW(c.load_extension("/nonexistent.so"), OperationalError);
}

// The core, a command line and the ingest command may start at once.
TEST(CoreSchema, ConcurrentStartsOnALegacyFile) {
  testsupport::TempDir tmp;
  auto path = tmp.path() / "core.db";
  write_legacy_file(path);
  std::vector<std::thread> threads;
  // Atomic because several threads may count a failure at the same time.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // An exception that left a thread function would terminate the whole test program, so it is
      // turned into a test failure here.
      try {
        // A connection of its own for each thread, as separate processes would have.
        Connection c = open_core_file(path);
        init_db(c);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Connection c = open_core_file(path);
  // The same figures that a single start leaves: 5 rows less 1 duplicate, and one queue entry for
  // each of the remaining 4. Higher queue numbers would mean that two starts had both added the
  // missing entries.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int(), 4);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM embedding_queue")->as_int(), 4);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM schema_repairs")->as_int(), 4);
}
