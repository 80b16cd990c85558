/*
 * Checks that applying the ledger schema brings a database to one fixed set of tables, indexes,
 * view and triggers, whatever state it starts in: empty, legacy, damaged, rolled back or shared
 * with another process. The helpers at the top read SQLite's own catalogue, and the tests compare
 * names, counts or a hash of the definitions before and after an application. Most scenarios open
 * a second connection to the same file, because that sees committed work alone and can change the
 * schema behind the first one's back. The last tests do the same through real processes, handing
 * the database file from one start to the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sqlite3.h>
#include <set>
#include <string>

#include "common/hashing.hpp"
#include "ledger_fixture.hpp"
#include "support/api_process.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace {

using core::Connection;
namespace fl = engine::memory::fact_ledger;

// In LIKE an underscore matches any one character, so callers write it as \_ to mean the
// underscore itself, and the ESCAPE clause makes the backslash work that way. With a pattern of
// "fl\_%" a table called "flags" does not count, which plain "fl_%" would let in.
std::set<std::string> names(Connection& conn, const std::string& type, const std::string& like) {
  std::set<std::string> out;
  for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE type = ? AND name LIKE ? ESCAPE '\\'",
                                    {type, like}))
    out.insert(row[0].as_text());
  return out;
}

// What `.schema` shows, hashed: every stored definition in name order.
std::string schema_hash(Connection& conn) {
  std::string all;
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have a NULL sql and are left out.
  // Ordering by name keeps the hash independent of the order in which the objects were created.
  for (const auto& row : conn.query("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"))
    all += row[0].as_text() + "|" + row[1].as_text() + "|" + row[2].as_text() + "\n";
  return common::sha256_hex(all);
}

std::set<std::string> columns(Connection& conn, const std::string& table) {
  std::set<std::string> out;
  for (const auto& row : conn.query("SELECT name FROM pragma_table_info(?)", {table})) out.insert(row[0].as_text());
  return out;
}

// The counts are exact, so adding or removing a ledger table or index means changing the numbers
// here. Triggers are not covered, so a test that cares about them must ask for them itself.
void expect_complete(Connection& conn) {
  EXPECT_EQ(names(conn, "table", "fl\\_%").size(), 17u);
  EXPECT_EQ(names(conn, "index", "idx\\_fl\\_%").size(), 22u);
  EXPECT_EQ(names(conn, "view", "fl_active_facts"), std::set<std::string>{"fl_active_facts"});
  // The event graph is applied with the ledger, at its end.
  EXPECT_EQ(names(conn, "table", "eg\\_%").size(), 10u);
  // Naming the two indexes makes a failure show which one is missing or extra, where a count would
  // not.
  EXPECT_EQ(names(conn, "index", "idx\\_eg\\_%"), (std::set<std::string>{"idx_eg_alias", "idx_eg_mention_sess"}));
}

TEST(FactLedgerSchema, EmptyDatabaseGetsEveryTableIndexAndTheViewAndASecondApplyChangesNothing) {
  testsupport::TempDir dir;
  Connection conn((dir.path() / "core.db").string());
  engine::memory::entities::apply_ledger_schema(conn);
  expect_complete(conn);
  EXPECT_EQ(columns(conn, "fl_binding_certificates").size(), 28u);
  // The hash is taken after the first application, so the comparison also catches an object that
  // is dropped and recreated with different text, which the counts would miss.
  const std::string first = schema_hash(conn);
  engine::memory::entities::apply_ledger_schema(conn);
  EXPECT_EQ(schema_hash(conn), first);
  EXPECT_FALSE(conn.in_transaction());
}

// Statements of `call` on `conn` that read the catalogue.
int catalogue_reads(Connection& conn, const std::function<void()>& call) {
  int reads = 0;
  // The callback is a lambda without captures, as the C interface needs a plain function pointer,
  // so the counter travels through the context argument. For SQLITE_TRACE_STMT the last argument
  // is the SQL text of the statement about to run.
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* text) {
        const std::string_view sql(static_cast<const char*>(text));
        if (sql.find("sqlite_master") != std::string_view::npos || sql.find("table_info") != std::string_view::npos)
          ++*static_cast<int*>(ctx);
        return 0;
      },
      &reads);
  call();
  // The trace holds a pointer to the local counter, so it is taken off before the function
  // returns. Otherwise the next statement on this connection would write to a dead stack slot.
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  return reads;
}

TEST(FactLedgerSchema, AConnectionChecksTheSchemaAgainOnlyAfterItsVersionMoved) {
  namespace ent = engine::memory::entities;
  // The change gets the database path and the temporary directory, and opens connections of its
  // own, so the connection under test learns of it through the file alone. The flag says whether
  // the next application has to look at the catalogue again.
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::filesystem::path& dir)> change;
    bool checked_again;
  } cases[] = {
      {"nothing changed", [](const std::string&, const std::filesystem::path&) {}, false},
      {"an index dropped by another connection",
       [](const std::string& path, const std::filesystem::path&) { Connection(path).execute("DROP INDEX idx_fl_cov"); },
       true},
      {"a trigger dropped by another connection",
       [](const std::string& path, const std::filesystem::path&) {
         Connection(path).execute("DROP TRIGGER egw_fact_ai");
       },
       true},
      {"the file restored from a copy without the ledger",
       [](const std::string& path, const std::filesystem::path& dir) {
         Connection copy((dir / "copy.db").string());
         copy.execute("CREATE TABLE notes (body TEXT)");
         Connection into(path);
         // The destination comes first in this call, so the small copy replaces the whole content
         // of the ledger file while the tested connection stays open. A step of -1 copies all
         // pages at once and reports SQLITE_DONE when nothing is left.
         sqlite3_backup* b = sqlite3_backup_init(into.handle(), "main", copy.handle(), "main");
         ASSERT_NE(b, nullptr);
         EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
         EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
       },
       true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "core.db").string();
    Connection conn(path);
    ent::apply_ledger_schema(conn);  // makes the ledger
    // Two applications come before the change, so that the connection has both built the schema
    // and once found it in place. The reads counted afterwards then belong to the change and not
    // to the first setup.
    ent::apply_ledger_schema(conn);  // finds it complete
    cs.change(path, dir.path());
    const int reads = catalogue_reads(conn, [&] { ent::apply_ledger_schema(conn); });
    // What matters is whether the catalogue was read at all, not how often. The count is printed
    // on failure to help tell a skipped check from an unneeded one.
    EXPECT_EQ(reads > 0, cs.checked_again) << reads;
    expect_complete(conn);
    // Checked apart because expect_complete does not look at triggers; without this line the
    // dropped-trigger case would pass even if nothing had been repaired.
    EXPECT_EQ(names(conn, "trigger", "egw_fact_ai").size(), 1u);
    EXPECT_FALSE(conn.in_transaction());
  }
}

TEST(FactLedgerSchema, ASchemaMadeInARolledBackBatchIsMadeAgain) {
  namespace ent = engine::memory::entities;
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "core.db").string();
  Connection conn(path);
  {
    engine::memory::ledger::BatchScope batch(conn);
    ent::apply_ledger_schema(conn);
    // Inside the batch the connection sees its own uncommitted tables, which proves that the
    // schema really was made before the rollback took it away.
    expect_complete(conn);
    batch.rollback();
  }
  EXPECT_EQ(names(conn, "table", "fl\\_%").size(), 0u);
  // SQLite keeps the schema version in the file, so the rollback takes it back as well, and this
  // table moves it on again from there. Whatever the connection noted inside the batch must not
  // make it believe that the ledger exists.
  Connection(path).execute("CREATE TABLE notes (body TEXT)");
  ent::apply_ledger_schema(conn);
  expect_complete(conn);
}

// An up-to-date ledger is recognised by reads alone: applying while another
// connection holds the write lock succeeds at once, and still commits the
// caller's pending writes only when it can (here: it has none).
TEST(FactLedgerSchema, UpToDateApplyTakesNoWriteLock) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "core.db").string();
  Connection setup(path);
  // In WAL mode a reader can go on while another connection holds the write lock, which is the
  // situation the first application below has to cope with.
  setup.execute("PRAGMA journal_mode = WAL");
  engine::memory::entities::apply_ledger_schema(setup);
  Connection holder(path);
  core::Transaction lock(holder, core::TransactionMode::immediate);
  Connection conn(path, 0.05);
  EXPECT_NO_THROW(engine::memory::entities::apply_ledger_schema(conn));
  // A database that lacks something must wait for the lock.
  holder.execute("DROP INDEX idx_fl_cov");
  // The dropped index has to be committed before the other connection can see that it is gone. The
  // write lock is then taken again at once, so the application finds work to do but cannot start
  // it.
  lock.commit();
  core::Transaction again(holder, core::TransactionMode::immediate);
  EXPECT_THROW(engine::memory::entities::apply_ledger_schema(conn), core::OperationalError);
}

// What the first application makes of kLegacyLedger (plus `extra_aliases`
// written before it).
void expect_legacy_upgraded(Connection& other, int extra_aliases) {
  // Ordering by event id ties the results to the two legacy rows: event 1 carries the provenance
  // 'p33a_micro', which comes back as its writer kind, and event 2 carries 'abc', which comes back
  // as 'unknown'.
  const auto facts = other.query("SELECT event_id, writer_kind, project_id, aspect, precision FROM fl_fact_events ORDER BY event_id");
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0][1].as_text(), "p33a_micro");
  EXPECT_EQ(facts[1][1].as_text(), "unknown");
  for (const auto& f : facts) {
    // The legacy fact table has none of these three columns, so the values show what existing rows
    // are given when the columns are added.
    EXPECT_EQ(f[2].as_text(), "default");
    EXPECT_EQ(f[3].as_text(), "episodic");
    EXPECT_EQ(f[4].as_text(), "exact");
  }
  // The script holds two aliases, kitty and pup. A test that adds one more before the upgrade
  // passes 1 and expects 3 rows, which shows that rebuilding the table loses none.
  EXPECT_EQ(other.scalar("SELECT count(*) FROM fl_entity_aliases WHERE project_id = 'default'")->as_int(), 2 + extra_aliases);
  EXPECT_EQ(names(other, "index", "idx_fl_alias_project").size(), 0u);
  // The old status decides the new disposition, in anchor order: bound stays bound, ignored
  // becomes excluded-by-policy, and both unbound and ambiguous become unresolved.
  const auto dispositions = other.query("SELECT disposition FROM fl_anchor_coverage ORDER BY anchor_id");
  ASSERT_EQ(dispositions.size(), 4u);
  EXPECT_EQ(dispositions[0][0].as_text(), "bound");
  EXPECT_EQ(dispositions[1][0].as_text(), "excluded-by-policy");
  EXPECT_EQ(dispositions[2][0].as_text(), "unresolved");
  EXPECT_EQ(dispositions[3][0].as_text(), "unresolved");
  const auto view = columns(other, "fl_active_facts");
  for (const char* c : {"writer_kind", "project_id", "aspect", "precision", "bearer_entity", "measure_entity"})
    EXPECT_TRUE(view.count(c)) << c;
  // Both legacy facts are active, so the view must still show two rows after the upgrade.
  EXPECT_EQ(other.scalar("SELECT count(*) FROM fl_active_facts")->as_int(), 2);
}

// A ledger of an older release, as sqlite3 would have left it.
constexpr const char* kLegacyLedger = R"SQL(
CREATE TABLE fl_sessions (session_id TEXT PRIMARY KEY, t_occurred TEXT NOT NULL, t_ingested TEXT NOT NULL,
  n_turns INTEGER NOT NULL DEFAULT 0, degraded INTEGER NOT NULL DEFAULT 0, raw_ref TEXT);
CREATE TABLE fl_fact_events (event_id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, turn_id INTEGER,
  event_type TEXT NOT NULL, event_status TEXT NOT NULL, row_state TEXT NOT NULL DEFAULT 'candidate',
  entity TEXT NOT NULL, entity_raw TEXT, predicate TEXT, value_num REAL, unit TEXT, value_text TEXT, t_valid TEXT,
  t_valid_end TEXT, quote TEXT NOT NULL, span_start INTEGER, span_end INTEGER, confidence REAL NOT NULL DEFAULT 1.0,
  provenance_hash TEXT, t_ingested TEXT NOT NULL, superseded_by INTEGER, dedup_of INTEGER);
CREATE TABLE fl_entity_aliases (alias TEXT NOT NULL, canonical TEXT NOT NULL, kind TEXT, PRIMARY KEY (alias, canonical));
CREATE TABLE fl_anchor_coverage (anchor_id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, turn_id INTEGER NOT NULL,
  role TEXT NOT NULL, anchor_text TEXT NOT NULL, anchor_start INTEGER NOT NULL, anchor_end INTEGER NOT NULL,
  value_num REAL, unit TEXT, precision TEXT NOT NULL DEFAULT 'exact', status TEXT NOT NULL, event_id INTEGER,
  binding_certified INTEGER NOT NULL DEFAULT 0, reason TEXT);
CREATE VIEW fl_active_facts AS SELECT * FROM fl_fact_events WHERE row_state = 'active';
INSERT INTO fl_sessions VALUES ('s1', '2024-01-01', '2024-01-01', 0, 0, NULL);
INSERT INTO fl_fact_events(event_id, session_id, event_type, event_status, row_state, entity, quote, provenance_hash, t_ingested)
  VALUES (1, 's1', 'possession', 'realized', 'active', 'cats', 'q', 'p33a_micro', 't'),
         (2, 's1', 'possession', 'realized', 'active', 'dogs', 'q', 'abc', 't');
INSERT INTO fl_entity_aliases VALUES ('kitty', 'cat', 'registry'), ('pup', 'dog', NULL);
INSERT INTO fl_anchor_coverage(anchor_id, session_id, turn_id, role, anchor_text, anchor_start, anchor_end, status)
  VALUES (1,'s1',1,'user','3',0,1,'bound'), (2,'s1',1,'user','4',2,3,'ignored'),
         (3,'s1',1,'user','5',4,5,'unbound'), (4,'s1',1,'user','6',6,7,'ambiguous');
)SQL";

TEST(FactLedgerSchema, LegacyLedgerUpgradesInPlace) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "core.db").string();
  Connection conn(path);
  conn.executescript(kLegacyLedger);
  // The caller's pending write is committed by the application.
  conn.execute("INSERT INTO fl_entity_aliases VALUES ('moggy', 'cat', NULL)");
  engine::memory::entities::apply_ledger_schema(conn);
  EXPECT_FALSE(conn.in_transaction());

  // A separate connection sees committed data alone, so the count of three aliases proves that the
  // pending moggy row was committed and is not merely visible to its writer.
  Connection other(path);
  expect_legacy_upgraded(other, 1);

  // Once the column exists its values are never touched again.
  other.execute("UPDATE fl_fact_events SET writer_kind = 'span_copy' WHERE event_id = 1");
  // The commit makes the new value visible to the other connection and frees the write lock, which
  // the next application may need to finish the alias index.
  other.commit();
  engine::memory::entities::apply_ledger_schema(conn);
  EXPECT_EQ(other.scalar("SELECT writer_kind FROM fl_fact_events WHERE event_id = 1")->as_text(), "span_copy");
  // The ledger is complete only now: after the first application the alias index was still absent,
  // and the second one adds it.
  expect_complete(other);
}

TEST(FactLedgerSchema, ProjectColumnRoutineOnAMissingTableDoesNothing) {
  Connection conn(":memory:");
  EXPECT_NO_THROW(fl::_migrate_project_column(conn, "no_such_table"));
  EXPECT_NO_THROW(fl::_migrate_entity_aliases_project_scope(conn));
  // The pattern "%" matches any table, so this also shows that neither routine creates the table
  // it was asked to change.
  EXPECT_TRUE(names(conn, "table", "%").empty());
}

// Two processes starting on one fresh file at once both finish: the second
// waits for the first's write lock instead of adding a column twice. Both
// are started by one shell, so that neither holds the other's pipes open.
TEST(FactLedgerSchema, TwoProcessesApplyingToOneFreshFileBothSucceed) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "core.db").string();
  const std::string input = (dir.path() / "calls.jsonl").string();
  {
    std::ofstream out(input);
    for (int i = 0; i < 3; ++i) out << "{\"fn\":\"apply_fact_ledger_schema\"}\n";
  }
  // With sh -c the arguments after the script become $0, $1 and $2: here the probe, the database
  // and the input file. The first probe runs in the background beside the second, and wait keeps
  // the shell alive until both are done.
  const auto run = testsupport::run_program(
      "/bin/sh",
      {"-c", "\"$0\" --db \"$1\" < \"$2\" & \"$0\" --db \"$1\" < \"$2\"; wait",
       testsupport::engine_probe_path().string(), path, input});
  ASSERT_EQ(run.status, 0) << run.err;
  // Two processes answer three calls each, so six lines are due. As the lines are all alike, it
  // does not matter how the two outputs interleave, and a process that died early would show as
  // missing lines.
  EXPECT_EQ(run.out, "null\nnull\nnull\nnull\nnull\nnull\n");
  Connection conn(path);
  expect_complete(conn);
}

// Every start of the core gives the database the ledger, and later starts
// leave its schema exactly as it was.
TEST(FactLedgerSchema, EveryStartOfTheCoreAppliesTheLedgerAndKeepsTheSchemaStable) {
  std::string hashes[3];
  testsupport::TempDir keep;
  const auto copy = keep.path() / "core.db";
  for (int start = 0; start < 3; ++start) {
    testsupport::ApiProcess::Options options;
    // The first start gets no prepared file and so builds the ledger from nothing; the later two
    // begin with the database that the start before them left behind.
    if (start > 0)
      options.prepare = [&](const std::filesystem::path& db) {
        std::filesystem::create_directories(db.parent_path());
        std::filesystem::copy_file(copy, db, std::filesystem::copy_options::overwrite_existing);
      };
    testsupport::ApiProcess api(options);
    api.stop(SIGTERM);
    Connection conn(api.db_path().string());
    expect_complete(conn);
    hashes[start] = schema_hash(conn);
    // Closing comes before the copy because the copy takes the main file alone. If the database is
    // in WAL mode, closing the last connection moves the remaining pages into that file.
    conn.close();
    std::filesystem::copy_file(api.db_path(), copy, std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(hashes[1], hashes[0]);
  EXPECT_EQ(hashes[2], hashes[0]);
}

// A legacy ledger made before the first start is upgraded by the start.
TEST(FactLedgerSchema, FirstStartOfTheCoreUpgradesALegacyLedger) {
  testsupport::ApiProcess::Options options;
  options.prepare = [](const std::filesystem::path& db) {
    Connection conn(db.string());
    conn.executescript(kLegacyLedger);
  };
  testsupport::ApiProcess api(options);
  api.stop(SIGTERM);
  {
    Connection conn(api.db_path().string());
    // No alias is added besides the two in the script, so the extra count is 0 here. The scope
    // closes the connection before the file is copied below.
    expect_legacy_upgraded(conn, 0);
  }
  // The rebuilt alias table gets its unique index at the next start.
  testsupport::TempDir keep;
  const auto copy = keep.path() / "core.db";
  std::filesystem::copy_file(api.db_path(), copy);
  testsupport::ApiProcess::Options again;
  again.prepare = [&](const std::filesystem::path& db) { std::filesystem::copy_file(copy, db); };
  testsupport::ApiProcess second(again);
  second.stop(SIGTERM);
  Connection conn(second.db_path().string());
  expect_complete(conn);
}

}  // namespace
