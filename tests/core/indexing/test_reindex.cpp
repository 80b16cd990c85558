// The incremental reindex of one file: the row diff by stable hash, the
// vanished and refused files, the embedding step and the opt-in gate.
#include "common/hashing.hpp"
#include "core/indexing/reindex.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "core/indexing/indexing_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;
using namespace core::indexing;
using indexing_test::py_module;

namespace {

// These tests write a file into a temporary project, run reindex_file on it, and compare the
// returned ReindexResult with what the chunk and file_hashes tables then hold. Most of them index
// a first version, change the file or the stored rows, and reindex, so the second result shows the
// diff. ReindexVectors repeats the setup with the vector table loaded and a fake embedder in the
// options. The opt-in tests at the end call the gate directly, since reindexing a file here needs
// no opt-in row.
class Reindex : public indexing_test::ProjectDb {
 protected:
  ReindexResult reindex(const fs::path& path, const ReindexOptions& options = {}) {
    return reindex_file(conn, project_id, root, path, options);
  }
};

// Each case indexes a first version of "pkg/mod.py" (twelve functions), then
// changes the file and reindexes it again.
struct DiffCase {
  const char* name;
  std::function<void(const fs::path&)> change;
  // Compared as a whole, so a count left at its default is checked too: an edit case that lists no
  // skipped_reason also proves there was none.
  ReindexResult expected;  // file_path is filled in by the test
  std::int64_t rows_after;
  // False where the file is gone or empty. A file that is refused for its content keeps both its
  // chunk rows and its hash row.
  bool hash_row_after;
};

TEST_F(Reindex, SecondReindexFollowsTheChangeTable) {
  const std::vector<DiffCase> cases = {
      {"unchanged", [](const fs::path&) {}, {.unchanged = 12}, 12, true},
      {"functions moved down by blank lines",
       [](const fs::path& p) { indexing_test::write_file(p, "\n\n\n" + py_module(12)); },
       {.unchanged = 12}, 12, true},
      {"one character edited in one function",
       [](const fs::path& p) { indexing_test::write_file(p, py_module(12, 4)); },
       {.added = 1, .removed = 1, .unchanged = 11}, 12, true},
      {"emptied to zero bytes", [](const fs::path& p) { indexing_test::write_file(p, ""); },
       {.removed = 12, .skipped_reason = "empty-file", .file_missing = true}, 0, false},
      {"deleted", [](const fs::path& p) { fs::remove(p); },
       {.removed = 12, .skipped_reason = "missing", .file_missing = true}, 0, false},
      {"became binary",
       [](const fs::path& p) { indexing_test::write_file(p, std::string("x\0y", 3) + py_module(12)); },
       {.skipped_reason = "binary-content"}, 12, true},
      {"became too large",
       [](const fs::path& p) {
         // The padding brings the file to exactly 1000001 bytes, which is the number the skip
         // reason must carry.
         auto text = py_module(12);
         indexing_test::write_file(p, text + std::string(1000001 - text.size(), '#'));
       },
       {.skipped_reason = "too-large:1000001"}, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused cases leave their 12 rows behind. Without this reset the next first index would find
    // those rows unchanged and first.added would not be 12.
    conn.execute("DELETE FROM " + chunks_table());
    conn.execute("DELETE FROM file_hashes");
    conn.commit();
    auto path = write("pkg/mod.py", py_module(12));
    auto first = reindex(path);
    ASSERT_EQ(first.added, 12);
    c.change(path);
    auto expected = c.expected;
    expected.file_path = path.string();
    // The expected results set no vector counts, so the vector step is switched off to make the
    // table independent of sqlite-vec being present.
    EXPECT_EQ(reindex(path, {.vec_loaded = false}), expected);
    EXPECT_EQ(row_count(path), c.rows_after);
    EXPECT_EQ(hash_row(path).has_value(), c.hash_row_after);
  }
}

TEST_F(Reindex, MovedTextKeepsItsStoredLinesAndFreshHashRefreshesLastSeen) {
  auto path = write("a.py", py_module(12));
  reindex(path);
  auto before = rows(path);
  // An old date makes the refresh visible even when both reindexes fall within the same second.
  // The text comparison below works because the format puts the year first.
  conn.execute("UPDATE file_hashes SET last_seen = '2000-01-01 00:00:00'");
  conn.commit();
  indexing_test::write_file(path, "\n\n\n" + py_module(12));
  reindex(path);
  // The functions now start three lines lower, but their hashes are the same, so the rows stay as
  // they were, old line numbers included.
  EXPECT_EQ(rows(path), before);
  EXPECT_GT(conn.scalar("SELECT last_seen FROM file_hashes")->as_text(), "2000-01-01 00:00:00");
  // The file hash covers the whole content, blank lines too, so it changes although no chunk did.
  EXPECT_EQ(hash_row(path), common::sha256_hex("\n\n\n" + py_module(12)));
}

TEST_F(Reindex, NewChunkOnAKeptRowsLinesIsCountedButNotStored) {
  // Version 1: func_0 at lines 1-3. Version 2: a new function takes lines
  // 1-3 and func_0 (text unchanged, so its row at 1-3 is kept) moves down.
  auto path = write("a.py", py_module(12));
  reindex(path);
  indexing_test::write_file(path, "def newcomer():\n    y = 1\n    return y\n\n\n" + py_module(12));
  auto result = reindex(path);
  // The count comes from the hash diff, not from the inserts: one new hash gives added = 1, while
  // the table stays at 12 rows instead of growing to 13.
  EXPECT_EQ(result.added, 1);
  EXPECT_EQ(result.unchanged, 12);
  EXPECT_EQ(row_count(path), 12);
}

TEST_F(Reindex, IdenticalChunksMakeOneRow) {
  std::string twin = "def twin():\n    return 1\n\n\n";
  // Thirteen functions, of which the first and the last have the same text and so the same stable
  // hash: 11 + 1 = 12 distinct chunks.
  auto path = write("a.py", twin + py_module(11) + twin);
  auto result = reindex(path);
  EXPECT_EQ(result.added, 12);
  EXPECT_EQ(row_count(path), 12);
}

TEST_F(Reindex, LeavingHashTakesEveryRowOfItAlong) {
  // Two writers racing on one file can store one text at two line ranges.
  auto path = write("a.py", py_module(12));
  reindex(path);
  const std::string hash = conn.scalar("SELECT stable_hash FROM " + chunks_table() + " WHERE line_start = 1")->as_text();
  // A second row with func_0's hash at other lines brings the table to 13 rows for this file.
  conn.execute("INSERT INTO " + chunks_table() +
                   " (project_id, file_path, language, line_start, line_end, stable_hash, text)"
                   " VALUES (?, ?, 'python', 900, 903, ?, 'stale twin')",
               {project_id, path.string(), hash});
  conn.commit();
  indexing_test::write_file(path, py_module(12, 0));  // func_0, the first chunk, changes
  auto result = reindex(path);
  // Removal goes by hash, so both rows of the old func_0 leave: 13 - 2 + 1 = 12 rows remain.
  EXPECT_EQ(result.removed, 2);
  EXPECT_EQ(result.added, 1);
  EXPECT_EQ(row_count(path), 12);
  for (const auto& row : rows(path)) EXPECT_NE(std::get<2>(row), hash);
}

TEST_F(Reindex, VanishedFileWithoutChunkRowsKeepsItsHashRow) {
  // The file is never written; only a hash row is planted. With no chunk rows to remove, the
  // reindex reports the file missing and leaves that row, unlike the deleted case in the change
  // table, where the hash row goes with the chunks.
  auto path = root / "gone.py";
  conn.execute("INSERT INTO file_hashes (project_id, file_path, content_hash) VALUES (?, ?, 'h')",
               {project_id, path.string()});
  conn.commit();
  EXPECT_EQ(reindex(path), (ReindexResult{.file_path = path.string(), .skipped_reason = "missing", .file_missing = true}));
  EXPECT_EQ(hash_row(path), "h");
}

TEST_F(Reindex, RefusedFilesWriteNothingAndKeepTheirRows) {
  write(".gitignore", "ignored.py\n");
  // The matcher is loaded after .gitignore is written, and reaches the reindex through its
  // options.
  auto matcher = core::ingestion::load_gitignore(root);
  struct Case {
    std::string rel;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "unsupported-language"},
      {"ignored.py", "gitignore"},
      {"node_modules/lib/index.js", "denylisted-dir:node_modules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // All three files hold the same indexable Python text, so the refusal can only come from the
    // path.
    auto path = write(c.rel, py_module(2));
    auto result = reindex(path, {.gitignore_matcher = matcher});
    EXPECT_EQ(result.skipped_reason, c.reason);
    EXPECT_FALSE(result.file_missing);
    EXPECT_EQ(row_count(path), 0);
    EXPECT_FALSE(hash_row(path));
  }
}

TEST_F(Reindex, UnreadableFileKeepsItsRows) {
  auto path = write("a.py", py_module(12));
  reindex(path);
  auto before = rows(path);
  auto hash = hash_row(path);
  // The file really changes before the failing read. Rows that stay equal therefore show that the
  // failure stopped the update, not that there was nothing to update.
  indexing_test::write_file(path, py_module(12, 3));
  // A reader reports failure by returning false with a message in its last argument; the result
  // carries only the fixed reason "read-failed".
  FileReader failing = [](const fs::path&, std::string&, std::string& error) {
    error = "[Errno 5] Input/output error";
    return false;
  };
  auto result = reindex(path, {.reader = failing});
  EXPECT_EQ(result, (ReindexResult{.file_path = path.string(), .skipped_reason = "read-failed"}));
  EXPECT_EQ(rows(path), before);
  EXPECT_EQ(hash_row(path), hash);
  // Readable again: the edit is picked up.
  EXPECT_EQ(reindex(path).added, 1);
}

TEST_F(Reindex, NameThatIsNotUtf8IsSkippedWithoutWrites) {
  // The byte 0xff cannot occur in UTF-8. The counts below cover the whole tables, so a row stored
  // under an altered name would show up as well.
  auto path = write("bad\xff.py", py_module(2));
  auto result = reindex(path);
  EXPECT_EQ(result.skipped_reason, "invalid-utf8-path");
  EXPECT_EQ(all_rows(), 0);
  EXPECT_EQ(hash_rows(), 0);
}

TEST_F(Reindex, DeletesAnyNumberOfChunkIds) {
  auto path = root / "huge.py";
  // Every row has its own hash and line, and none matches the one function written below, so a
  // single reindex has to delete all 1200.
  for (int i = 0; i < 1200; ++i)
    conn.execute("INSERT INTO " + chunks_table() +
                     " (project_id, file_path, language, line_start, line_end, stable_hash, text)"
                     " VALUES (?, ?, 'python', ?, ?, ?, 'x')",
                 {project_id, path.string(), i + 1, i + 1, "h" + std::to_string(i)});
  conn.commit();
  write("huge.py", "def f():\n    return 1\n");
  auto result = reindex(path);
  EXPECT_EQ(result.removed, 1200);
  EXPECT_EQ(result.added, 1);
  EXPECT_EQ(row_count(path), 1);
  fs::remove(path);
  EXPECT_EQ(reindex(path).removed, 1);
}

// An embedder that records its calls and answers with `dims` values per text,
// for at most `limit` texts.
struct FakeEmbedder : Embedder {
  std::size_t dims = EMBEDDING_DIMENSIONS;
  // The default never shortens an answer. With limit = 5 and 12 texts, embed returns 5 vectors.
  std::size_t limit = SIZE_MAX;
  int calls = 0;
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    ++calls;
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < texts.size() && i < limit; ++i) out.emplace_back(dims, 0.25f);
    return out;
  }
};

class ReindexVectors : public Reindex {
 protected:
  void SetUp() override {
    // The extension is loaded on the fixture's own connection, the one vectors() queries; where it
    // cannot be loaded, the tests are skipped rather than failed.
    if (!_try_load_vec(conn)) GTEST_SKIP() << "sqlite-vec is not available here";
  }
  std::int64_t vectors() { return conn.scalar("SELECT COUNT(*) FROM code_chunks_vec")->as_int(); }
};

TEST_F(ReindexVectors, EmbeddingTable) {
  struct Case {
    const char* name;
    std::size_t dims;
    std::size_t limit;
    // Counts the texts handed to the embedder, not the vectors kept: it is 12 in all three cases,
    // while stored is 12, 0 and 5.
    std::int64_t embedded;
    std::int64_t stored;
  };
  const std::vector<Case> cases = {
      {"768 values each", 768, SIZE_MAX, 12, 12},
      {"767 values: none stored, batch still counted", 767, SIZE_MAX, 12, 0},
      {"fewer vectors than texts", 768, 5, 12, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn.execute("DELETE FROM " + chunks_table());
    conn.execute("DELETE FROM code_chunks_vec");
    conn.execute("DELETE FROM file_hashes");
    conn.commit();
    FakeEmbedder embedder;
    embedder.dims = c.dims;
    embedder.limit = c.limit;
    auto path = write("a.py", py_module(12));
    auto result = reindex(path, {.embedder = &embedder});
    // All twelve texts travel in one call.
    EXPECT_EQ(embedder.calls, 1);
    EXPECT_EQ(result.embedded, c.embedded);
    EXPECT_EQ(vectors(), c.stored);
  }
}

TEST_F(ReindexVectors, DeletedChunksLoseTheirVectors) {
  FakeEmbedder embedder;
  auto path = write("a.py", py_module(12));
  reindex(path, {.embedder = &embedder});
  indexing_test::write_file(path, py_module(12, 2));
  auto edited = reindex(path, {.embedder = &embedder, .vec_loaded = true});
  // One edited function drops its old vector and gains a new one: 12 - 1 + 1 = 12.
  EXPECT_EQ(edited.deleted_from_vec, 1);
  EXPECT_EQ(edited.embedded, 1);
  EXPECT_EQ(vectors(), 12);
  fs::remove(path);
  // No embedder is passed here: removing vectors does not depend on having one.
  auto gone = reindex(path);
  EXPECT_EQ(gone.deleted_from_vec, 12);
  EXPECT_EQ(vectors(), 0);
}

TEST_F(Reindex, EmbedderIsNotCalledWithoutTheVectorExtension) {
  FakeEmbedder embedder;
  auto path = write("a.py", py_module(12));
  auto result = reindex(path, {.embedder = &embedder, .vec_loaded = false});
  EXPECT_EQ(embedder.calls, 0);
  EXPECT_EQ(result.embedded, 0);
  // The chunk rows are stored all the same; only the embedding step is left out.
  EXPECT_EQ(result.added, 12);
}

TEST_F(Reindex, OptInGate) {
  const std::string path = root.string();
  EXPECT_THROW(
      {
        try {
          // The inner try checks the message and the outer EXPECT_THROW the type, so the handler
          // must rethrow or the outer check would see no exception.
          _require_opt_in(conn, path);
        } catch (const NotOptedIn& e) {
          EXPECT_EQ(std::string(e.what()),
                    "watcher refused \u2014 project_opt_in row missing for '" + path + "'");
          throw;
        }
      },
      NotOptedIn);
  struct Case {
    std::string state;
    bool passes;
  };
  // The order matters: opted_in comes last because the checks after the loop need a project that
  // is opted in.
  for (const auto& c : std::vector<Case>{{"pending", false}, {"opted_out", false}, {"opted_in", true}}) {
    SCOPED_TRACE(c.state);
    core::ingestion::record_opt_in(conn, root, {.state = c.state});
    if (c.passes) {
      EXPECT_NO_THROW(_require_opt_in(conn, path));
    } else {
      try {
        _require_opt_in(conn, path);
        // Reached only when the gate lets the state through; without it a missing refusal would
        // pass unnoticed.
        ADD_FAILURE() << "no refusal";
      } catch (const NotOptedIn& e) {
        EXPECT_EQ(std::string(e.what()), "watcher refused \u2014 project_opt_in.state='" + c.state +
                                             "' for '" + path + "'");
      }
    }
  }
  // Opted in, yet a path differing in letter case or by a trailing separator
  // is another project.
  EXPECT_THROW(_require_opt_in(conn, path + "/"), NotOptedIn);
  auto upper = path;
  upper.back() = static_cast<char>(std::toupper(upper.back()));
  EXPECT_THROW(_require_opt_in(conn, upper), NotOptedIn);
}

TEST_F(Reindex, FileContentHash) {
  auto empty = write("empty.py", "");
  EXPECT_EQ(_file_content_hash(empty), common::sha256_hex(""));
  auto big = write("big.py", std::string(200000, 'a'));
  EXPECT_EQ(_file_content_hash(big), common::sha256_hex(std::string(200000, 'a')));
  // An absent file gives no hash at all, while an empty one gives the digest of zero bytes, so the
  // two stay distinguishable.
  EXPECT_EQ(_file_content_hash(root / "absent.py"), std::nullopt);
}

}  // namespace
