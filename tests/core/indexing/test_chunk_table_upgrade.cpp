// A database whose chunk table was made by the previous release (its
// statements written out below as that release ran them) is brought to the
// current indexes at its next start, and every reader of the chunk rows
// answers exactly as it did on the old file.
#include "core/storage/db.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "core/storage/schema.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace core;
using namespace core::storage;
using namespace core::indexing;

namespace {

// The chunk table, its indexes and its change stamp as the previous release
// created them.
constexpr const char* PREVIOUS_CHUNK_SCHEMA = R"SQL(
  CREATE TABLE core_code_chunks ( id INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL, entity_id TEXT,
    file_path TEXT NOT NULL, language TEXT NOT NULL, line_start INTEGER NOT NULL, line_end INTEGER NOT NULL,
    stable_hash TEXT NOT NULL, text TEXT NOT NULL, token_estimate INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, UNIQUE (project_id, file_path, line_start, line_end));
  CREATE INDEX IF NOT EXISTS idx_core_code_chunks_project ON core_code_chunks (project_id);
  CREATE INDEX IF NOT EXISTS idx_core_code_chunks_file ON core_code_chunks (project_id, file_path);
  CREATE INDEX IF NOT EXISTS idx_core_code_chunks_hash ON core_code_chunks (project_id, stable_hash);
  CREATE INDEX IF NOT EXISTS idx_core_code_chunks_tokens ON core_code_chunks (project_id, file_path, token_estimate);
  CREATE TABLE IF NOT EXISTS core_code_chunks_stamp (id INTEGER PRIMARY KEY CHECK (id = 1), token BLOB NOT NULL);
  INSERT OR IGNORE INTO core_code_chunks_stamp (id, token) VALUES (1, randomblob(16));
  CREATE TRIGGER trg_core_code_chunks_stamp_insert AFTER insert ON core_code_chunks
    BEGIN UPDATE core_code_chunks_stamp SET token = randomblob(16) WHERE id = 1; END;
  CREATE TRIGGER trg_core_code_chunks_stamp_update AFTER update ON core_code_chunks
    BEGIN UPDATE core_code_chunks_stamp SET token = randomblob(16) WHERE id = 1; END;
  CREATE TRIGGER trg_core_code_chunks_stamp_delete AFTER delete ON core_code_chunks
    BEGIN UPDATE core_code_chunks_stamp SET token = randomblob(16) WHERE id = 1; END;
  CREATE TABLE IF NOT EXISTS file_hashes ( project_id TEXT NOT NULL, file_path TEXT NOT NULL,
    content_hash TEXT NOT NULL, last_seen TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (project_id, file_path));
)SQL";

// Rows whose ids run against their line order, two ranges that start on one
// line, one text stored in two files and two projects.
constexpr const char* ROWS = R"SQL(
  INSERT INTO core_code_chunks (id, project_id, file_path, language, line_start, line_end, stable_hash, text,
                                token_estimate, created_at) VALUES
    (9, 'p1', '/r/src/b.py', 'python', 1, 20, 'hb1', 'def b1(): pass', 4, '2026-01-02 10:00:00'),
    (3, 'p1', '/r/src/b.py', 'python', 21, 40, 'hb2', 'def b2(): pass', 5, '2026-01-02 10:00:00'),
    (7, 'p1', '/r/src/a.py', 'python', 30, 60, 'ha3', 'def a3(): pass', 7, '2026-01-01 09:00:00'),
    (2, 'p1', '/r/src/a.py', 'python', 1, 5, 'ha1', 'class A: pass', 2, '2026-01-01 09:00:00'),
    (5, 'p1', '/r/src/a.py', 'python', 1, 29, 'ha2', 'class A:\n  x = 1', 6, '2026-01-01 09:00:00'),
    (4, 'p1', '/r/lib/c.ts', 'typescript', 1, 9, 'hb1', 'def b1(): pass', 4, '2026-01-03 11:00:00'),
    (8, 'p2', '/q/src/a.py', 'python', 1, 5, 'ha1', 'class A: pass', 2, '2026-01-04 12:00:00'),
    (6, 'p2', '/q/x.js', 'javascript', 3, 8, 'hx', 'let x = 1;', 3, '2026-01-04 12:00:00');
  INSERT INTO file_hashes (project_id, file_path, content_hash) VALUES
    ('p1', '/r/src/a.py', 'fa'), ('p1', '/r/src/b.py', 'fb'), ('p1', '/r/lib/c.ts', 'fc'),
    ('p1', '/r/src/gone.py', 'fg'), ('p2', '/q/src/a.py', 'fq');
)SQL";

// What every reader of the chunk rows answers on `conn`, as text.
std::vector<std::string> readers_answers(Connection& conn) {
  std::vector<std::string> out;
  auto line = [&](std::string s) { out.push_back(std::move(s)); };
  for (const char* project : {"p1", "p2", "none"}) {
    const std::string p = project;
    line("project " + p);
    for (const char* file : {"/r/src/a.py", "/r/src/b.py", "/r/lib/c.ts", "/q/src/a.py", "/q/x.js"}) {
      for (const auto& c : stored_chunks(conn, p, file)) line("stored " + std::string(file) + " " + std::to_string(c.id) + " " + c.stable_hash);
      for (const auto& c : chunks_in_line_order(conn, p, file))
        line("block " + std::string(file) + " " + c.text + " " + std::to_string(c.token_estimate) + " " + c.stable_hash);
    }
    for (const auto& s : file_token_sums(conn, p)) line("tokens " + s.file_path + " " + std::to_string(s.tokens));
    for (const char* dir : {"/r/src", "/r", "/q/", "/r/s"})
      for (const auto& path : stored_paths_under(conn, p, dir)) line("under " + std::string(dir) + " " + path);
    for (const auto& k : project_chunk_keys(conn, p))
      line("key " + std::to_string(k.id) + " " + k.file_path + " " + std::to_string(k.line_start) + "-" +
           std::to_string(k.line_end) + " " + k.stable_hash + " " + std::to_string(k.token_estimate));
    for (const char* hash : {"hb1", "ha1", "hx", "missing"}) {
      const auto id = chunk_id_with_hash(conn, p, hash);
      line("hash " + std::string(hash) + " " + (id ? std::to_string(*id) : "none"));
    }
    scan_project_chunk_texts(conn, p, [&](std::int64_t id, std::string_view text) {
      line("text " + std::to_string(id) + " " + std::string(text));
    });
    for (const auto& [path, hash] : stored_file_hashes(conn, p)) line("file " + path + " " + hash);
  }
  for (const auto& [project, n] : chunk_counts_by_project(conn)) line("count " + project.as_text() + " " + std::to_string(n));
  for (const auto& [project, s] : index_summaries(conn))
    line("summary " + project + " " + std::to_string(s.files) + " " + s.last_indexed.value_or("none"));
  for (const auto& [id, text] : chunk_texts(conn, {2, 3, 4, 5, 6, 7, 8, 9, 42})) line("by id " + std::to_string(id) + " " + text);
  return out;
}

std::vector<std::string> chunk_indexes(Connection& conn) {
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'core_code_chunks'"
                                  " AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"))
    out.push_back(r[0].as_text());
  return out;
}

}  // namespace

TEST(ChunkTableUpgrade, PreviousReleaseFileLosesTheRedundantIndexAndReadsTheSameRows) {
  testsupport::TempDir tmp;
  const fs::path path = tmp.path() / "core.db";
  std::vector<std::string> before;
  std::string stamp_before;
  {
    Connection old(path.string());
    old.executescript(PREVIOUS_CHUNK_SCHEMA);
    old.executescript(ROWS);
    old.commit();
    before = readers_answers(old);
    stamp_before = chunk_change_stamp(old).value_or("");
  }
  ASSERT_FALSE(stamp_before.empty());
  ASSERT_GT(before.size(), 40u);

  Connection conn = storage::open_core_file(path);
  ASSERT_NO_THROW(storage::init_db(conn));
  EXPECT_EQ(chunk_indexes(conn), (std::vector<std::string>{"idx_core_code_chunks_hash", "idx_core_code_chunks_project",
                                                           "idx_core_code_chunks_tokens"}));
  EXPECT_EQ(readers_answers(conn), before);
  // Nothing about the rows changed: readers that keep worked-out data stay
  // current, and the key still refuses a stored range.
  EXPECT_EQ(chunk_change_stamp(conn).value_or(""), stamp_before);
  EXPECT_THROW(conn.execute("INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end,"
                            " stable_hash, text) VALUES ('p1', '/r/src/a.py', 'python', 1, 5, 'other', 'x')"),
               IntegrityError);
  conn.rollback();

  // A later start changes nothing more.
  ASSERT_NO_THROW(storage::init_db(conn));
  EXPECT_EQ(chunk_indexes(conn), (std::vector<std::string>{"idx_core_code_chunks_hash", "idx_core_code_chunks_project",
                                                           "idx_core_code_chunks_tokens"}));
  EXPECT_EQ(readers_answers(conn), before);
}

// While a pass leaves the hash index out, every reader answers as it does
// with the index, on the pass's connection and on another; a connection
// that starts meanwhile (storage::init_db) or a pass that ends first makes the index
// again, and the other pass's restore then leaves it as it is.
TEST(ChunkTableUpgrade, ReadersAnswerTheSameWhileTheHashIndexIsLeftOut) {
  testsupport::TempDir tmp;
  const fs::path path = tmp.path() / "core.db";
  Connection conn = storage::open_core_file(path);
  storage::init_db(conn);
  conn.executescript(ROWS);
  conn.commit();
  const std::vector<std::string> with_index = readers_answers(conn);
  const std::vector<std::string> all = {"idx_core_code_chunks_hash", "idx_core_code_chunks_project",
                                        "idx_core_code_chunks_tokens"};
  ASSERT_EQ(chunk_indexes(conn), all);
  Connection other = storage::open_core_file(path);
  {
    DeferredHashIndex deferred(conn);
    EXPECT_EQ(chunk_indexes(conn), (std::vector<std::string>{"idx_core_code_chunks_project", "idx_core_code_chunks_tokens"}));
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(readers_answers(conn), with_index);
    EXPECT_EQ(readers_answers(other), with_index);
    storage::init_db(other);
    EXPECT_EQ(chunk_indexes(conn), all);
    deferred.restore();
  }
  EXPECT_EQ(chunk_indexes(conn), all);
  EXPECT_EQ(readers_answers(conn), with_index);
  EXPECT_EQ(conn.scalar("PRAGMA integrity_check")->as_text(), "ok");

  // Two passes at once, on two connections: the one that ends first builds
  // the index, the other goes on writing into it.
  {
    DeferredHashIndex first(conn);
    DeferredHashIndex second(other);
    EXPECT_EQ(readers_answers(other), with_index);
    first.restore();
    EXPECT_EQ(chunk_indexes(other), all);
    second.restore();
  }
  EXPECT_EQ(chunk_indexes(conn), all);
  EXPECT_EQ(readers_answers(conn), with_index);

  // Given up without a restore (a pass that failed): the index is made as
  // the guard goes, and an open transaction is not kept.
  {
    DeferredHashIndex deferred(conn);
    conn.execute("DELETE FROM file_hashes WHERE project_id = 'p2'");
    ASSERT_TRUE(conn.in_transaction());
  }
  EXPECT_EQ(chunk_indexes(conn), all);
  EXPECT_EQ(readers_answers(conn), with_index);
}

// When a first index leaves the hash index out: a large pass over a project
// that stores nothing yet, in a table that holds few rows beside the ones it
// adds.
TEST(ChunkTableUpgrade, OnlyALargeFirstIndexBesideFewRowsLeavesTheHashIndexOut) {
  testsupport::TempDir tmp;
  Connection conn = storage::open_core_file(tmp.path() / "core.db");
  storage::init_db(conn);
  auto other_rows = [&](std::size_t n) {
    conn.execute("DELETE FROM core_code_chunks WHERE project_id = 'other'");
    conn.execute(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
        "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text) "
        "SELECT 'other', '/o/f' || i || '.py', 'python', 1, 2, 'h' || i, 'x' FROM k",
        {static_cast<std::int64_t>(n)});
    conn.commit();
  };
  const std::size_t at_least = DEFER_HASH_INDEX_MIN_FILES;
  const std::size_t most_rows = at_least * DEFER_HASH_INDEX_ROWS_PER_FILE;
  struct Case {
    const char* name;
    std::string project;
    std::size_t files;
    std::size_t other_rows;
    bool deferred;
  };
  const Case cases[] = {
      {"too few files", "new", at_least - 1, 0, false},
      {"enough files, empty table", "new", at_least, 0, true},
      {"other rows at the bound", "new", at_least, most_rows, true},
      {"other rows past the bound", "new", at_least, most_rows + 1, false},
      {"the project has rows", "other", at_least * 1000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_rows) other_rows(c.other_rows);
    EXPECT_EQ(defer_hash_index_for(conn, c.project, c.files), c.deferred);
  }
}
