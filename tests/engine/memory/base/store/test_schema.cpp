#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "core/storage/db.hpp"
#include "core/storage/schema.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/store/schema.hpp"

using namespace core;
using namespace engine::memory::store;

namespace {

// `type` is bound, but `extra` is pasted onto the WHERE clause, so it must be trusted SQL that
// begins with " AND". The sqlite_ filter drops objects SQLite names itself, such as the automatic
// indexes behind PRIMARY KEY and UNIQUE. Returning a set makes comparisons independent of creation
// order.
std::set<std::string> names(Connection& c, const std::string& type, const std::string& extra = "") {
  std::set<std::string> out;
  for (const auto& r : c.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'" + extra,
                               {type}))
    out.insert(r[0].as_text());
  return out;
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : c.query("PRAGMA table_info(" + table + ")")) out.push_back(r["name"].as_text());
  return out;
}

// Unlike names(), this filters nothing, so full-text shadow tables and automatic indexes count
// too. Automatic indexes have a NULL `sql`, which is why that column is read as optional and
// written as an empty string.
std::string schema_dump(Connection& c) {
  std::string out;
  for (const auto& r : c.query("SELECT type, name, tbl_name, sql FROM sqlite_master"))
    out += r[0].as_text() + "|" + r[1].as_text() + "|" + r[2].as_text() + "|" + r[3].opt_text().value_or("") + "\n";
  return out;
}

// The scalar is dereferenced unchecked, so the query must return at least one row. COUNT(*) does
// so even on an empty table; any other query needs a row known to be there.
std::int64_t count(Connection& c, const std::string& sql, const Params& p = {}) { return c.scalar(sql, p)->as_int(); }

// The name is fixed, so calling this twice with the same directory gives the same database. Tests
// that need a second connection to one file rely on that.
std::string file_in(const testsupport::TempDir& dir) { return (dir.path() / "core.db").string(); }

// Compared for equality with the ordinary tables of a fresh file, so a table added to or dropped
// from the schema must be changed here too. Virtual tables and their shadow tables are checked
// apart from this list.
const std::set<std::string> kTables = {
    "episodes",       "facts",           "abstractions",     "assertions",        "gist_sketch",
    "gate_events",    "canonical_entities", "entity_aliases", "code_chunks",      "consolidation_runs",
    "injection_events", "grounding_events", "review_queue",   "project_invariants", "file_watch_events",
    "memory_item_changes"};

// Holds just the indexes that are created by name; those SQLite makes for keys are filtered out by
// names().
const std::set<std::string> kIndexes = {
    "idx_episodes_project",        "idx_facts_project_status",     "idx_facts_text_hash",
    "idx_facts_dirty",             "idx_facts_hash_project_status", "idx_abstractions_project",     "idx_assertions_project_status",
    "idx_assertions_dirty",        "ux_assert_active",             "idx_gate_events_project",
    "idx_canonical_entities_project", "idx_injection_events_project", "idx_grounding_events_project",
    "idx_review_queue_open",       "idx_file_watch_project",       "idx_file_watch_project_lower_path",
    "idx_facts_project_recorded",  "idx_facts_session_chunks", "idx_facts_id_scope",
    "idx_assertions_project_recorded", "idx_abstractions_project_created"};

// Leaves `id` to SQLite, so the first rows of an empty table get 1, 2, 3, and tests address them
// by those numbers. Columns not listed, such as status and uses, take their defaults. Nothing is
// committed here; the caller decides when.
void insert_fact(Connection& c, const std::string& text, const std::string& project = "p") {
  c.execute(
      "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
      " source_episode_ids) VALUES (?, 'mutable_fact', ?, x'00000000', 5, 't', 't', 't', '[]')",
      {project, text});
}

// An FTS5 table has a hidden column of its own name, and MATCH on it searches all indexed columns,
// so `table` appears on both sides. The rowids equal item ids because the index is declared with
// content_rowid='id'. The search goes through the index itself, so a term left behind by a missed
// trigger would still show up.
std::vector<std::int64_t> match(Connection& c, const std::string& table, const std::string& q) {
  std::vector<std::int64_t> out;
  for (const auto& r : c.query("SELECT rowid FROM " + table + " WHERE " + table + " MATCH ? ORDER BY rowid", {q}))
    out.push_back(r[0].as_int());
  return out;
}

}  // namespace

// Covers both halves of the contract: a fresh file gets these objects and no others, and applying
// again is a no-op down to the stored SQL text.
TEST(MemorySchema, EmptyFileGetsExactlyTheEngineObjectsAndASecondRunChangesNothing) {
  testsupport::TempDir dir;
  Connection c(file_in(dir));
  apply_v6_schema(c);
  EXPECT_FALSE(c.in_transaction());

  // sqlite_master lists virtual tables with type 'table' as well, so the stored SQL is what tells
  // them apart.
  const std::string virtual_tables = " AND sql LIKE 'CREATE VIRTUAL TABLE%'";
  // Each FTS5 table brings shadow tables of its own, which are excluded by suffix. No
  // `_fts_content` suffix is listed because an external-content index does not create one; if the
  // declaration lost its content option, that extra table would fail the comparison.
  const std::string plain_tables =
      " AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' AND name NOT LIKE '%_fts_data' AND name NOT LIKE '%_fts_idx'"
      " AND name NOT LIKE '%_fts_docsize' AND name NOT LIKE '%_fts_config'";
  EXPECT_EQ(names(c, "table", plain_tables), kTables);
  EXPECT_EQ(names(c, "table", virtual_tables),
            (std::set<std::string>{"facts_fts", "assertions_fts", "facts_fts_vocab", "assertions_fts_vocab"}));
  EXPECT_EQ(names(c, "trigger"),
            (std::set<std::string>{"facts_ai", "facts_ad", "facts_au", "assertions_ai", "assertions_ad",
                                   "assertions_au", "facts_changes_ai", "facts_changes_ad", "facts_changes_au",
                                   "facts_changes_au_text",
                                   "assertions_changes_ai", "assertions_changes_ad", "assertions_changes_au",
                                   "abstractions_changes_ai", "abstractions_changes_ad",
                                   "abstractions_changes_au", "assertions_changes_au_owner",
                                   "abstractions_changes_au_owner"}));
  EXPECT_EQ(names(c, "index"), kIndexes);
  auto facts = columns(c, "facts");
  // Guards the iterator arithmetic below: end() - 4 is only valid with at least four columns, and
  // columns() returns an empty vector for a missing table.
  ASSERT_GE(facts.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(facts.end() - 4, facts.end()),
            (std::vector<std::string>{"status", "referenced_symbols", "referenced_files", "dirty"}));

  const std::string before = schema_dump(c);
  apply_v6_schema(c);
  EXPECT_EQ(schema_dump(c), before);
}

// Stored databases hold these texts in sqlite_master: the full-text tables
// and their triggers must be written exactly so, whichever code writes them.
TEST(MemorySchema, FullTextObjectsAreStoredWithTheirExactText) {
  // Both indexes use external content, so they hold no copy of the text and must be handed the old
  // text to remove its terms. That is why the update triggers issue 'delete' with old.text before
  // inserting new.text: changing 'alpha beta' to 'gamma' on row 1 takes out alpha and beta, then
  // adds gamma. Even the line breaks and indentation count in this comparison.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"facts_fts", "CREATE VIRTUAL TABLE facts_fts USING fts5(text, content='facts', content_rowid='id')"},
      {"facts_ai", "CREATE TRIGGER facts_ai AFTER INSERT ON facts BEGIN\n"
                   "    INSERT INTO facts_fts(rowid, text) VALUES (new.id, new.text);\nEND"},
      {"facts_ad", "CREATE TRIGGER facts_ad AFTER DELETE ON facts BEGIN\n"
                   "    INSERT INTO facts_fts(facts_fts, rowid, text) VALUES('delete', old.id, old.text);\nEND"},
      {"facts_au", "CREATE TRIGGER facts_au AFTER UPDATE ON facts BEGIN\n"
                   "    INSERT INTO facts_fts(facts_fts, rowid, text) VALUES('delete', old.id, old.text);\n"
                   "    INSERT INTO facts_fts(rowid, text) VALUES (new.id, new.text);\nEND"},
      {"facts_fts_vocab", "CREATE VIRTUAL TABLE facts_fts_vocab USING fts5vocab('facts_fts', 'row')"},
      {"assertions_fts",
       "CREATE VIRTUAL TABLE assertions_fts USING fts5(text, content='assertions', content_rowid='id')"},
      {"assertions_ai", "CREATE TRIGGER assertions_ai AFTER INSERT ON assertions BEGIN\n"
                        "    INSERT INTO assertions_fts(rowid, text) VALUES (new.id, new.text);\nEND"},
      {"assertions_ad",
       "CREATE TRIGGER assertions_ad AFTER DELETE ON assertions BEGIN\n"
       "    INSERT INTO assertions_fts(assertions_fts, rowid, text) VALUES('delete', old.id, old.text);\nEND"},
      {"assertions_au",
       "CREATE TRIGGER assertions_au AFTER UPDATE ON assertions BEGIN\n"
       "    INSERT INTO assertions_fts(assertions_fts, rowid, text) VALUES('delete', old.id, old.text);\n"
       "    INSERT INTO assertions_fts(rowid, text) VALUES (new.id, new.text);\nEND"},
      {"assertions_fts_vocab", "CREATE VIRTUAL TABLE assertions_fts_vocab USING fts5vocab('assertions_fts', 'row')"},
  };
  testsupport::TempDir dir;
  Connection c(file_in(dir));
  apply_v6_schema(c);
  for (const auto& [name, sql] : expected) {
    const auto row = c.query_one("SELECT sql FROM sqlite_master WHERE name = ?", {name});
    // Stops the test before the dereference below when an object is missing, and names it.
    ASSERT_TRUE(row.has_value()) << name;
    EXPECT_EQ((*row)[0].as_text(), sql) << name;
  }
}

// The engine's tables land beside the core's: the core's chunk table keeps
// its own name and rows, and `code_chunks` is the scope-level table.
TEST(MemorySchema, CoreDatabaseKeepsItsChunkTableAndTheScopeTableTakesUpserts) {
  testsupport::TempDir dir;
  Connection c(file_in(dir));
  storage::init_db(c);
  c.execute(
      "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text)"
      " VALUES ('p', 'a.py', 'python', 1, 2, 'h', 'x = 1')");
  c.commit();
  // Taken before the apply, so the later comparison shows that the core table was neither altered
  // nor replaced.
  const auto core_cols = columns(c, "core_code_chunks");
  apply_v6_schema(c);
  EXPECT_EQ(columns(c, "core_code_chunks"), core_cols);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM core_code_chunks"), 1);
  EXPECT_EQ(columns(c, "code_chunks"),
            (std::vector<std::string>{"project_id", "name", "scope_hash", "body", "embedding", "symbols", "file_path",
                                      "ordinal", "line_start", "line_end"}));
  // file_path and ordinal are left to their defaults, so both inserts carry the same four-part key
  // and the second becomes an update: one row remains, with h2 in place of h1. NULLs do not
  // conflict with each other in a unique key, so this also depends on the default file path being
  // non-NULL.
  const char* upsert =
      "INSERT INTO code_chunks (project_id, name, scope_hash, body, embedding) VALUES ('p', 'f', ?, ?, x'00')"
      " ON CONFLICT(project_id, file_path, name, ordinal) DO UPDATE SET scope_hash = excluded.scope_hash,"
      " body = excluded.body";
  c.execute(upsert, {"h1", "def f(): pass"});
  c.execute(upsert, {"h2", "def f(): return 1"});
  c.commit();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM code_chunks"), 1);
  EXPECT_EQ(c.scalar("SELECT scope_hash FROM code_chunks")->as_text(), "h2");
}

// The first scope table kept one row per project and bare name. Opened
// again, it is rebuilt keyed by file, qualified name and ordinal, every row
// kept as it was (no file, ordinal 0, lines unknown), and a second apply
// leaves it alone.
TEST(MemorySchema, TheScopeTableKeyedByBareNamesIsRekeyedWithEveryRow) {
  testsupport::TempDir dir;
  Connection c(file_in(dir));
  // The rows cover the values a copy could lose: a NULL and a '[]' symbols value, an empty and a
  // filled embedding, and the name 'save' in two projects.
  c.executescript(
      "CREATE TABLE code_chunks (project_id TEXT NOT NULL, name TEXT NOT NULL, scope_hash TEXT NOT NULL,"
      " body TEXT NOT NULL, embedding BLOB NOT NULL, symbols TEXT, PRIMARY KEY (project_id, name));"
      "INSERT INTO code_chunks VALUES ('p', '__init__', 'h1', 'def __init__(self): pass', x'0000803f', '[\"self\"]');"
      "INSERT INTO code_chunks VALUES ('p', 'save', 'h2', 'def save(x): return x', x'', NULL);"
      "INSERT INTO code_chunks VALUES ('q', 'save', 'h3', 'def save(): pass', x'00000040', '[]');");
  // The first six columns of each row as dump() prints them, in its sort order. hex() gives upper
  // case, so x'0000803f' appears as 0000803F.
  const std::string before =
      "p|__init__|h1|def __init__(self): pass|0000803F|[\"self\"]\np|save|h2|def save(x): return x||NULL\n"
      "q|save|h3|def save(): pass|00000040|[]\n";
  // Prints NULL symbols as the word NULL so they differ from an empty string, and sorts by project
  // and name so the result does not depend on physical row order.
  const auto dump = [&] {
    std::string out;
    for (const auto& r : c.query("SELECT project_id, name, scope_hash, body, hex(embedding), symbols, file_path, "
                                 "ordinal, line_start, line_end FROM code_chunks ORDER BY project_id, name"))
      out += r[0].as_text() + "|" + r[1].as_text() + "|" + r[2].as_text() + "|" + r[3].as_text() + "|" +
             r[4].as_text() + "|" + r[5].opt_text().value_or("NULL") + "|" + r[6].as_text() + "|" +
             std::to_string(r[7].as_int()) + "|" + std::to_string(r[8].as_int()) + "-" +
             std::to_string(r[9].as_int()) + "\n";
    return out;
  };
  apply_v6_schema(c);
  std::string expected;
  for (std::size_t at = 0, nl; (nl = before.find('\n', at)) != std::string::npos; at = nl + 1)
    expected += before.substr(at, nl - at) + "||0|0-0\n";
  EXPECT_EQ(dump(), expected);
  EXPECT_EQ(columns(c, "code_chunks").size(), 10u);
  // No table under this name may remain once the rebuild is done.
  EXPECT_FALSE(c.query_one("SELECT 1 FROM sqlite_master WHERE name = 'code_chunks_rekeyed'"));
  // Rows of the same bare name in two files now have a place each.
  c.execute("INSERT INTO code_chunks (project_id, name, scope_hash, body, embedding, file_path) "
            "VALUES ('p', 'save', 'h4', 'def save(): pass', x'', 'b.py')");
  c.commit();
  // Taken with the extra 'b.py' row in place, so the second apply has to preserve a row that the
  // old key would have refused.
  const std::string rekeyed = dump();
  apply_v6_schema(c);
  EXPECT_EQ(dump(), rekeyed);
}

// A `code_chunks` table with `stable_hash` and no `scope_hash` has the core's layout. Its rows
// must end up under core_code_chunks, leaving the shared name free for a new scope table.
TEST(MemorySchema, OldCoreChunkTableUnderTheSharedNameIsMovedAsideNeverAdopted) {
  testsupport::TempDir dir;
  Connection c(file_in(dir));
  c.executescript(
      "CREATE TABLE code_chunks (id INTEGER PRIMARY KEY, project_id TEXT, file_path TEXT, stable_hash TEXT);"
      "INSERT INTO code_chunks (project_id, file_path, stable_hash) VALUES ('p', 'a.py', 'h');");
  apply_v6_schema(c);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM core_code_chunks"), 1);
  // Third column of the scope layout; the old core table had file_path in that position.
  EXPECT_EQ(columns(c, "code_chunks").at(2), "scope_hash");

  // When the core's name is taken too, the old table cannot be moved: the
  // apply refuses and creates nothing.
  testsupport::TempDir dir2;
  Connection d(file_in(dir2));
  d.executescript(
      "CREATE TABLE code_chunks (id INTEGER PRIMARY KEY, stable_hash TEXT);"
      "CREATE TABLE core_code_chunks (id INTEGER PRIMARY KEY, stable_hash TEXT);");
  EXPECT_THROW(apply_v6_schema(d), OperationalError);
  // The exception must not leave a transaction open on the connection; the missing `episodes`
  // table then shows that the refusal came without creating the schema's tables.
  EXPECT_FALSE(d.in_transaction());
  EXPECT_TRUE(names(d, "table").count("episodes") == 0);
}

// An older `facts` with rows, without the added columns and without its
// full-text table: the rows get the column defaults and are indexed, so they
// can be found, updated and deleted without corrupting the index.
TEST(MemorySchema, LegacyFactsAreUpgradedAndTheirRowsIndexed) {
  testsupport::TempDir dir;
  Connection c(file_in(dir));
  // `facts` already has referenced_files but lacks referenced_symbols and dirty, while
  // `assertions` has all its columns and lacks only the index. That separates adding columns from
  // filling the full-text tables.
  c.executescript(R"SQL(
    CREATE TABLE facts (
      id INTEGER PRIMARY KEY, project_id TEXT NOT NULL, type TEXT NOT NULL, text TEXT NOT NULL, text_hash TEXT,
      embedding BLOB NOT NULL, importance INTEGER NOT NULL, uses INTEGER NOT NULL DEFAULT 0, last_accessed TEXT,
      created_at TEXT NOT NULL, valid_from TEXT NOT NULL, valid_to TEXT, recorded_at TEXT NOT NULL,
      superseded_by INTEGER, source_episode_ids TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active',
      referenced_files TEXT);
    CREATE TABLE assertions (
      id INTEGER PRIMARY KEY, project_id TEXT NOT NULL, subject TEXT NOT NULL, relation TEXT NOT NULL,
      object TEXT NOT NULL, subject_norm TEXT NOT NULL, relation_norm TEXT NOT NULL, text TEXT NOT NULL,
      text_hash TEXT, embedding BLOB NOT NULL, importance INTEGER NOT NULL, uses INTEGER NOT NULL DEFAULT 0,
      last_accessed TEXT, created_at TEXT NOT NULL, valid_from TEXT NOT NULL, valid_to TEXT,
      recorded_at TEXT NOT NULL, superseded_by INTEGER, source_episode_ids TEXT NOT NULL,
      referenced_symbols TEXT, referenced_files TEXT, dirty INTEGER NOT NULL DEFAULT 0,
      status TEXT NOT NULL DEFAULT 'active');
  )SQL");
  // These rows go in before any trigger exists, so only a backfill during the apply can make them
  // searchable.
  insert_fact(c, "the cache lives in redis");
  insert_fact(c, "deploys run on friday");
  c.execute(
      "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, embedding,"
      " importance, created_at, valid_from, recorded_at, source_episode_ids)"
      " VALUES ('p', 'Database', 'port', '9090', 'database', 'port', 'Database port 9090', x'00', 5, 't', 't', 't',"
      " '[]')");
  c.commit();

  apply_v6_schema(c);
  auto facts = columns(c, "facts");
  // ALTER TABLE appends new columns at the end, so an upgraded file orders them differently from a
  // fresh one, where referenced_symbols comes before referenced_files. Code reading `facts` must
  // not depend on column positions being the same in both.
  EXPECT_EQ(std::vector<std::string>(facts.end() - 3, facts.end()),
            (std::vector<std::string>{"referenced_files", "referenced_symbols", "dirty"}));  // only the missing ones
  for (const auto& r : c.query("SELECT referenced_symbols, referenced_files, dirty FROM facts")) {
    EXPECT_TRUE(r[0].is_null());
    EXPECT_TRUE(r[1].is_null());
    EXPECT_EQ(r[2].as_int(), 0);
  }
  EXPECT_EQ(match(c, "facts_fts", "redis"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(match(c, "assertions_fts", "port"), (std::vector<std::int64_t>{1}));

  // The update and delete triggers remove old terms by passing the old text to the index. Doing
  // that for a row that was never indexed would damage it, so these statements test the backfill
  // as well as the triggers.
  c.execute("UPDATE facts SET text = 'the cache lives in memcached' WHERE id = 1");
  c.execute("DELETE FROM facts WHERE id = 2");
  // Touches no text, yet the trigger fires on any update and removes and re-adds the same terms.
  c.execute("UPDATE assertions SET uses = uses + 1");
  c.commit();
  EXPECT_TRUE(match(c, "facts_fts", "redis").empty());
  EXPECT_EQ(match(c, "facts_fts", "memcached"), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(match(c, "facts_fts", "friday").empty());
  // FTS5 commands are written as inserts into the column named after the table. With rank 1 the
  // check also compares the index with the content table, which a plain integrity-check skips for
  // external content; a mismatch is raised as an error.
  EXPECT_NO_THROW(c.execute("INSERT INTO facts_fts(facts_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_NO_THROW(c.execute("INSERT INTO assertions_fts(assertions_fts, rank) VALUES ('integrity-check', 1)"));
  c.commit();
}

// Follows one row through all three triggers on a fresh schema, checking after each change that
// old terms are gone as well as that new ones are found.
TEST(MemorySchema, FullTextFollowsInsertUpdateDelete) {
  Connection c(":memory:");
  apply_v6_schema(c);
  insert_fact(c, "alpha beta");
  EXPECT_EQ(match(c, "facts_fts", "alpha"), (std::vector<std::int64_t>{1}));
  c.execute("UPDATE facts SET text = 'gamma' WHERE id = 1");
  EXPECT_TRUE(match(c, "facts_fts", "alpha").empty());
  EXPECT_EQ(match(c, "facts_fts", "gamma"), (std::vector<std::int64_t>{1}));
  // In a 'row' vocabulary table, `doc` is the number of rows containing the term, so 1 means the
  // new text was indexed once.
  EXPECT_EQ(count(c, "SELECT doc FROM facts_fts_vocab WHERE term = 'gamma'"), 1);
  c.execute("DELETE FROM facts");
  EXPECT_TRUE(match(c, "facts_fts", "gamma").empty());
}

// Goes straight to SQL, so it shows that the database itself refuses bad values whichever code
// writes them.
TEST(MemorySchema, ConstraintsRefuseOutOfRangeValues) {
  Connection c(":memory:");
  apply_v6_schema(c);
  const std::string fact =
      "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
      " source_episode_ids, status) VALUES ('p', ?, 'x', x'00', ?, 't', 't', 't', '[]', ?)";
  const std::string abstraction =
      "INSERT INTO abstractions (project_id, level, text, embedding, source_fact_ids, confidence)"
      " VALUES ('p', ?, 'x', x'00', '[]', ?)";
  const std::string review =
      "INSERT INTO review_queue (project_id, candidate_text, detected_at, status) VALUES ('p', 'x', 't', ?)";
  // One statement with its bound values and whether it should be accepted; `name` labels the
  // failure message. Importance is probed at its edges: 10 passes while 0 and 11 fail. The valid
  // abstraction binds NULL, which shows that confidence may be absent although 'medium' is
  // refused.
  struct Case {
    const char* name;
    std::string sql;
    Params params;
    bool ok;
  } cases[] = {
      {"valid fact", fact, {"decision", 10, "quarantined"}, true},
      {"fact type", fact, {"opinion", 5, "active"}, false},
      {"fact importance 0", fact, {"entity", 0, "active"}, false},
      {"fact importance 11", fact, {"entity", 11, "active"}, false},
      {"fact status", fact, {"entity", 5, "deleted"}, false},
      {"valid abstraction", abstraction, {"prior", nullptr}, true},
      {"abstraction level", abstraction, {"summary", "low"}, false},
      {"abstraction confidence", abstraction, {"abstraction", "medium"}, false},
      {"valid review", review, {"resolved"}, true},
      {"review status", review, {"closed"}, false},
  };
  for (const auto& k : cases) {
    if (k.ok)
      EXPECT_NO_THROW(c.execute(k.sql, k.params)) << k.name;
    else
      EXPECT_THROW(c.execute(k.sql, k.params), IntegrityError) << k.name;
  }

  // Subject and relation are fixed, so the rows differ only in object and status. With 9090
  // active, an active 9091 is refused, but the same row as 'superseded' goes in: uniqueness covers
  // active assertions only, which lets history pile up beside the current value.
  const std::string assertion =
      "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, embedding,"
      " importance, created_at, valid_from, recorded_at, source_episode_ids, status)"
      " VALUES ('p', 'db', 'port', ?, 'db', 'port', 'db port', x'00', 5, 't', 't', 't', '[]', ?)";
  c.execute(assertion, {"9090", "active"});
  EXPECT_THROW(c.execute(assertion, {"9091", "active"}), IntegrityError);
  EXPECT_NO_THROW(c.execute(assertion, {"9091", "superseded"}));
}

// Applying the schema ends the caller's pending transaction by committing it, so callers cannot
// count on rolling back earlier work afterwards.
TEST(MemorySchema, OpenTransactionIsCommittedFirst) {
  testsupport::TempDir dir;
  Connection c(file_in(dir));
  c.executescript("CREATE TABLE t (x)");
  c.execute("INSERT INTO t VALUES (1)");
  // Confirms the premise: the plain INSERT opened a transaction that is still pending when the
  // apply starts.
  ASSERT_TRUE(c.in_transaction());
  apply_v6_schema(c);
  // A separate connection sees committed data only, so finding the row proves it was committed and
  // not merely visible to its writer.
  Connection other(file_in(dir));
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM t"), 1);
}

// Eight threads and two processes apply to one file at once, released
// together; every one of them succeeds and the file ends with one copy of
// each added column.
TEST(MemorySchema, ConcurrentAppliersAllSucceed) {
  for (int round = 0; round < 1; ++round) {
    testsupport::TempDir dir;
    const std::string path = file_in(dir);
    {
      // An older `facts` without the added columns: the race is on adding them.
      Connection c(path);
      // The enclosing block closes this connection before the forks below, since an open SQLite
      // connection must not be carried into a child process.
      c.executescript(
          "CREATE TABLE facts (id INTEGER PRIMARY KEY, project_id TEXT NOT NULL, type TEXT NOT NULL,"
          " text TEXT NOT NULL, text_hash TEXT, embedding BLOB NOT NULL, importance INTEGER NOT NULL,"
          " uses INTEGER NOT NULL DEFAULT 0, last_accessed TEXT, created_at TEXT NOT NULL,"
          " valid_from TEXT NOT NULL, valid_to TEXT, recorded_at TEXT NOT NULL, superseded_by INTEGER,"
          " source_episode_ids TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active')");
    }
    // Start signal for the child processes, which cannot share the latch: each blocks reading one
    // byte until the parent writes.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    // Forking comes before any thread is started. A child gets only the thread that called fork,
    // so a lock held by another thread at that moment would stay locked in it.
    for (int i = 0; i < 2; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Without this the child would hold a write end itself and could never see end of file.
        // With it, a parent that goes away without writing makes read() return 0, and the child
        // leaves with status 2.
        close(gate[1]);
        int rc = 0;
        try {
          Connection c(path, 10.0);
          char go;
          if (read(gate[0], &go, 1) != 1) _exit(2);
          apply_v6_schema(c);
        } catch (...) {
          rc = 1;
        }
        // _exit skips destructors and exit handlers, so the child does not run cleanup for the
        // parent's TempDir or continue into the remaining tests.
        _exit(rc);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    std::atomic<int> failures{0};
    // Nine arrivals: eight threads plus the main thread. Each thread opens its connection first,
    // so opening is not part of the race.
    std::latch ready(9);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        try {
          Connection c(path, 10.0);
          ready.arrive_and_wait();
          apply_v6_schema(c);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      });
    }
    ready.arrive_and_wait();
    // One byte for each child, sent once all the threads have been released.
    ASSERT_EQ(write(gate[1], "gg", 2), 2);
    close(gate[1]);
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Status 1 means the child's open or apply threw, 2 that no start byte came; a child killed
      // by a signal fails WIFEXITED.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0);
    Connection c(path);
    auto facts = columns(c, "facts");
    EXPECT_EQ(std::count(facts.begin(), facts.end(), "dirty"), 1);
    // This index depends on the `dirty` column, so its presence shows that the upgrade went on
    // past adding columns.
    EXPECT_EQ(names(c, "index").count("idx_facts_dirty"), 1u);
  }
}

// The race made certain: another applier has added a `facts` column but not
// yet committed when this one starts. This one must wait for it and then
// find the column, not read the old table and add it a second time.
TEST(MemorySchema, ApplierWaitsForAnotherApplierHoldingTheWriteLock) {
  testsupport::TempDir dir;
  const std::string path = file_in(dir);
  Connection other(path);
  // Everything in place but two of the added `facts` columns.
  apply_v6_schema(other);
  // The index goes first because SQLite refuses to drop a column that an index still uses.
  other.executescript(
      "DROP INDEX idx_facts_dirty; ALTER TABLE facts DROP COLUMN dirty;"
      " ALTER TABLE facts DROP COLUMN referenced_symbols;");
  // IMMEDIATE takes the write lock at once instead of at the first write. The new column stays
  // invisible to other connections until the commit.
  other.execute("BEGIN IMMEDIATE");
  other.execute("ALTER TABLE facts ADD COLUMN referenced_symbols TEXT");

  Connection c(path);
  std::atomic<bool> waiting{false};
  // Tells the test when this applier has hit the other's lock, then keeps
  // retrying as the ordinary busy timeout would.
  sqlite3_busy_handler(
      c.handle(),
      [](void* flag, int) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
      },
      &waiting);
  // Written by the applier thread and read only after join(), so it needs no lock of its own.
  std::string error;
  std::thread applier([&] {
    try {
      apply_v6_schema(c);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  while (!waiting.load()) std::this_thread::yield();
  // Runs only once the applier has met the lock, so the order is fixed: it began while the column
  // was uncommitted and can proceed only after this commit.
  other.commit();
  applier.join();
  EXPECT_EQ(error, "");
  auto facts = columns(c, "facts");
  EXPECT_EQ(std::count(facts.begin(), facts.end(), "referenced_symbols"), 1);
  // `dirty` was still missing when the lock was released, so the applier had to add it itself,
  // after the column the other connection had added.
  EXPECT_EQ(facts.back(), "dirty");
}

// The change count of a project moves with every insert, delete and every
// update that sets status or embedding of its items or a fact's text or
// project (both projects), and with nothing else.
TEST(MemorySchema, ChangeCountFollowsItemsOfEachProject) {
  testsupport::TempDir dir;
  Connection c(file_in(dir));
  apply_v6_schema(c);
  // A project without a row in the counter table counts as 0, so a project nobody has touched
  // needs no special case.
  auto changes = [&](const std::string& project) {
    auto v = c.scalar("SELECT changes FROM memory_item_changes WHERE project_id = ?", {project});
    return v ? v->as_int() : 0;
  };
  insert_fact(c, "one");
  insert_fact(c, "two");
  insert_fact(c, "elsewhere", "q");
  c.execute(
      "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, embedding,"
      " importance, created_at, valid_from, recorded_at, source_episode_ids)"
      " VALUES ('p', 's', 'r', 'o', 's', 'r', 's r o', x'00000000', 5, 't', 't', 't', '[]')");
  c.execute("INSERT INTO abstractions (project_id, text, embedding, source_fact_ids) VALUES ('p', 'a', x'00', '[]')");
  // Two facts, one assertion and one abstraction, each adding one; the fact in 'q' must not count
  // here.
  EXPECT_EQ(changes("p"), 4);
  EXPECT_EQ(changes("q"), 1);

  // `bump` is how far the count of project 'p' should move when `sql` runs.
  struct Case {
    std::string sql;
    std::int64_t bump;
  };
  // The cases run in order on the same rows, so later ones see earlier changes. Statements without
  // a WHERE still expect 1 because their table holds a single row at that point. The `uses` case
  // expects 0: recording an access must not look like a change of content.
  const std::vector<Case> cases = {
      {"UPDATE facts SET status = 'superseded' WHERE id = 1", 1},
      {"UPDATE facts SET status = status WHERE id = 2", 1},  // set, even to the same value
      {"UPDATE facts SET embedding = x'01000000', recorded_at = 't' WHERE id = 2", 1},
      {"UPDATE assertions SET status = 'quarantined'", 1},
      {"UPDATE abstractions SET embedding = x'01'", 1},
      {"UPDATE facts SET uses = uses + 1, recorded_at = 'u' WHERE id = 2", 0},
      {"UPDATE facts SET text = 'renamed' WHERE id = 2", 1},
      {"UPDATE facts SET text = text WHERE id = 2", 1},
      {"DELETE FROM facts WHERE id = 1", 1},
      {"DELETE FROM abstractions", 1},
  };
  for (const auto& k : cases) {
    const std::int64_t before = changes("p");
    c.execute(k.sql);
    EXPECT_EQ(changes("p") - before, k.bump) << k.sql;
  }
  EXPECT_EQ(changes("q"), 1);
  // An item moved to another project changes both projects' rows, of
  // every kind; a new id is a change of its project.
  for (const std::string table : {"facts", "assertions"}) {
    const std::int64_t p_before = changes("p");
    const std::int64_t q_before = changes("q");
    // The two tables start differently. `facts` has row 3 in 'q', which moves to 'p' and back, so
    // both counts rise more than once. `assertions` has nothing in 'q', so this first update does
    // nothing and only the second moves its row. That is why the checks below ask for at least one
    // more.
    c.execute("UPDATE " + table + " SET project_id = 'p' WHERE project_id = 'q'");
    c.execute("UPDATE " + table + " SET project_id = 'q' WHERE id = (SELECT MAX(id) FROM " + table + ")");
    EXPECT_GE(changes("q"), q_before + 1) << table;
    EXPECT_GE(changes("p"), p_before + 1) << table;
    const std::int64_t before = changes("q");
    // Exactly one row of the table is in 'q' by now, so the count must rise by exactly 1.
    c.execute("UPDATE " + table + " SET id = id + 100 WHERE project_id = 'q'");
    EXPECT_EQ(changes("q"), before + 1) << table;
  }
  c.execute("INSERT INTO abstractions (project_id, text, embedding, source_fact_ids) VALUES ('p', 'b', x'00', '[]')");
  const std::int64_t p_before = changes("p");
  // The earlier cases emptied `abstractions`, so this moves only the row just inserted. 'r' had no
  // counter row before, and the move must create one starting at 1.
  c.execute("UPDATE abstractions SET project_id = 'r'");
  EXPECT_EQ(changes("p"), p_before + 1);
  EXPECT_EQ(changes("r"), 1);
  c.commit();
}
