// The branch-switch sweep: the hash diff against stored file hashes, its
// counts, the order of its results and what it leaves alone.
#include "core/indexing/branch_switch.hpp"
#include "core/indexing/indexing_fixture.hpp"
#include "core/ingestion/gitignore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace core::indexing;
using indexing_test::py_module;

namespace {

class Sweep : public indexing_test::ProjectDb {
 protected:
  SweepResult sweep(const SweepOptions& options = {}) { return sweep_branch_switch(conn, project_id, root, options); }

  // Three indexed Python files and one text file.
  void base_tree() {
    write("a.py", py_module(12));
    write("pkg/b.py", py_module(3));
    write("pkg/c.ts", "export const c = 1;\n");
    write("README.txt", "docs\n");
  }

  std::vector<std::string> result_paths(const SweepResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.file_results) out.push_back(fs::path(f.file_path).lexically_relative(root).string());
    return out;
  }
};

TEST_F(Sweep, FirstSweepIndexesEveryFileAndASecondWritesNothing) {
  base_tree();
  auto first = sweep();
  EXPECT_EQ(first.new_files, 3);
  EXPECT_EQ(first.skipped_files, 0);
  EXPECT_EQ(first.chunks_added, 12 + 1 + 1);
  // A first index writes each file as it is ready: in any order.
  std::vector<std::string> written = result_paths(first);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"a.py", "pkg/b.py", "pkg/c.ts"}));
  EXPECT_EQ(hash_rows(), 3);

  conn.execute("UPDATE file_hashes SET last_seen = '2000-01-01 00:00:00'");
  conn.commit();
  auto second = sweep();
  EXPECT_EQ(second.unchanged_files, 3);
  EXPECT_EQ(second.new_files + second.modified_files + second.deleted_files + second.skipped_files, 0);
  EXPECT_TRUE(second.file_results.empty());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM file_hashes WHERE last_seen = '2000-01-01 00:00:00'")->as_int(), 3);
  EXPECT_GE(second.elapsed_seconds, 0.0);
}

// The pass hands its log's copying to a thread of its own and gives the
// connection its own threshold back, also when the pass fails: a connection
// left without one lets the log grow without end.
TEST_F(Sweep, TheConnectionKeepsItsCheckpointThreshold) {
  base_tree();
  conn.execute("PRAGMA wal_autocheckpoint = 321").fetchall();
  sweep();
  EXPECT_EQ(conn.scalar("PRAGMA wal_autocheckpoint")->as_int(), 321);
  write("a.py", py_module(12, 5));
  conn.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON " + chunks_table() + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(sweep(), core::Error);
  EXPECT_EQ(conn.scalar("PRAGMA wal_autocheckpoint")->as_int(), 321);
}

TEST_F(Sweep, ChangesMadeWhileNotWatchedFollowTheTable) {
  struct Case {
    const char* name;
    std::function<void(Sweep&)> change;
    SweepResult expected;  // file_results compared by path below
    std::vector<std::string> results;
  };
  const std::vector<Case> cases = {
      {"edited", [](Sweep& t) { t.write("a.py", py_module(12, 5)); },
       {.modified_files = 1, .unchanged_files = 2, .chunks_added = 1, .chunks_removed = 1, .chunks_unchanged = 11},
       {"a.py"}},
      {"deleted", [](Sweep& t) { fs::remove(t.root / "a.py"); },
       {.deleted_files = 1, .unchanged_files = 2, .chunks_removed = 12},
       {"a.py"}},
      {"emptied", [](Sweep& t) { t.write("a.py", ""); },
       {.deleted_files = 1, .unchanged_files = 2, .chunks_removed = 12},
       {"a.py"}},
      {"became binary", [](Sweep& t) { t.write("a.py", std::string("\0", 1) + py_module(12)); },
       {.unchanged_files = 2}, {"a.py"}},
      {"became ignored", [](Sweep& t) { t.write(".gitignore", "a.py\n"); }, {.unchanged_files = 2}, {"a.py"}},
      {"moved below a deny-listed folder",
       [](Sweep& t) {
         fs::create_directories(t.root / "dist");
         fs::rename(t.root / "a.py", t.root / "dist/a.py");
       },
       {.deleted_files = 1, .unchanged_files = 2, .chunks_removed = 12},
       {"a.py"}},
      {"new, edited and deleted at once",
       [](Sweep& t) {
         t.write("pkg/b.py", py_module(4));
         t.write("z.py", py_module(1));
         t.write("a-c.py", py_module(1));
         t.write("a/b.py", py_module(1));
         fs::remove(t.root / "pkg/c.ts");
       },
       {.new_files = 3, .modified_files = 1, .deleted_files = 1, .unchanged_files = 1, .chunks_added = 4,
        .chunks_removed = 2, .chunks_unchanged = 0},
       // Path text order ("a-c.py" before "a/b.py"), not walk order.
       {"a-c.py", "a/b.py", "z.py", "pkg/b.py", "pkg/c.ts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    conn.execute("DELETE FROM " + chunks_table());
    conn.execute("DELETE FROM file_hashes");
    conn.commit();
    base_tree();
    sweep();
    const auto before = snapshot();
    c.change(*this);
    auto r = sweep();
    EXPECT_EQ(r.new_files, c.expected.new_files);
    EXPECT_EQ(r.modified_files, c.expected.modified_files);
    EXPECT_EQ(r.deleted_files, c.expected.deleted_files);
    EXPECT_EQ(r.unchanged_files, c.expected.unchanged_files);
    EXPECT_EQ(r.skipped_files, c.expected.skipped_files);
    EXPECT_EQ(r.chunks_added, c.expected.chunks_added);
    EXPECT_EQ(r.chunks_removed, c.expected.chunks_removed);
    EXPECT_EQ(r.chunks_unchanged, c.expected.chunks_unchanged);
    EXPECT_EQ(result_paths(r), c.results);
    if (r.new_files + r.modified_files + r.deleted_files == 0) {
      EXPECT_EQ(snapshot(), before);
    }
  }
}

TEST_F(Sweep, FilesThatBecameRefusedKeepTheirRowsAtEverySweep) {
  base_tree();
  sweep();
  auto rows_before = rows(root / "a.py");
  write("a.py", std::string("\0", 1) + py_module(12));
  for (int round = 0; round < 2; ++round) {
    auto r = sweep();
    ASSERT_EQ(r.file_results.size(), 1u);
    EXPECT_EQ(r.file_results[0].skipped_reason, "binary-content");
    EXPECT_FALSE(r.file_results[0].file_missing);
    EXPECT_EQ(rows(root / "a.py"), rows_before);
    EXPECT_TRUE(hash_row(root / "a.py"));
  }
}

TEST_F(Sweep, IgnoreRulesCanBeSwitchedOff) {
  write(".gitignore", "gen/\n");
  write("gen/out.py", py_module(1));
  write("src.py", py_module(1));
  EXPECT_EQ(sweep().new_files, 1);
  EXPECT_EQ(sweep({.respect_gitignore = false}).new_files, 1);
  EXPECT_TRUE(hash_row(root / "gen/out.py"));
}

TEST_F(Sweep, SymbolicLinksAndBadNamesAreLeftOut) {
  testsupport::TempDir outside;
  indexing_test::write_file(outside.path() / "lib/x.py", py_module(1));
  write("real.py", py_module(1));
  fs::create_directory_symlink(outside.path() / "lib", root / "linked_dir");
  fs::create_symlink(root / "real.py", root / "alias.py");
  write("bad\xfe.py", py_module(1));
  auto r = sweep();
  EXPECT_EQ(result_paths(r), (std::vector<std::string>{"real.py"}));
  EXPECT_EQ(hash_rows(), 1);
}

TEST_F(Sweep, RootThatCannotBeListedDropsVanishedFilesAndFindsThemAgain) {
  base_tree();
  sweep();
  const auto parked = tmp.path() / "parked";
  fs::rename(root, parked);
  auto away = sweep();
  EXPECT_EQ(away.deleted_files, 3);
  EXPECT_EQ(all_rows(), 0);
  EXPECT_EQ(hash_rows(), 0);
  fs::rename(parked, root);
  EXPECT_EQ(sweep().new_files, 3);
}

TEST_F(Sweep, DatabaseErrorEndsTheSweepAndKeepsEarlierFiles) {
  // A project that stores a file already: its pass writes in path order.
  write("0.py", py_module(1));
  sweep();
  for (const char* name : {"a.py", "b.py", "c.py", "d.py"}) write(name, py_module(1, -1, std::string("# ") + name + "\n"));
  conn.execute("CREATE TEMP TRIGGER refuse_c BEFORE INSERT ON " + chunks_table() +
               " WHEN NEW.file_path LIKE '%/c.py' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(sweep(), core::Error);
  EXPECT_TRUE(hash_row(root / "a.py"));
  EXPECT_TRUE(hash_row(root / "b.py"));
  EXPECT_FALSE(hash_row(root / "c.py"));
  EXPECT_FALSE(hash_row(root / "d.py"));
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace

namespace {

// A sweep is on the board of running sweeps (what the indexing page shows)
// with the files it listed and those it has gone through, from its start to
// its end, also when it fails. Another connection holds the write lock, so
// the sweep cannot get past its first write until the test lets it.
TEST_F(Sweep, ARunningSweepIsOnTheBoardUntilItEnds) {
  namespace ingestion = core::ingestion;
  for (int i = 0; i < 30; ++i) write("f" + std::to_string(i) + ".py", py_module(2, i));
  ASSERT_TRUE(ingestion::RUNNING_SWEEPS.running().empty());
  auto holder = core::storage::open_core_file(db_path);
  holder.execute("BEGIN IMMEDIATE");
  std::thread sweeping([&] { sweep(); });
  std::vector<ingestion::SweepProgress> seen;
  for (int i = 0; i < 2000 && seen.empty(); ++i) {
    seen = ingestion::RUNNING_SWEEPS.running();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  holder.execute("ROLLBACK");
  sweeping.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].project_id, project_id);
  EXPECT_EQ(seen[0].project_path, root.string());
  EXPECT_EQ(seen[0].files_total, 30);
  EXPECT_LT(seen[0].files_processed, 30) << "not past its first write";
  const auto shown = seen[0].to_dict(seen[0].started_at + std::chrono::seconds(3));
  EXPECT_EQ(shown["files_pct"], static_cast<double>(seen[0].files_processed) / 30.0);
  EXPECT_EQ(shown["elapsed_seconds"], 3.0);
  EXPECT_EQ(hash_rows(), 30) << "the sweep went on once the lock was free";
  EXPECT_TRUE(ingestion::RUNNING_SWEEPS.running().empty()) << "off the board at its end";

  write("f0.py", py_module(2, 99));
  conn.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON " + chunks_table() + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(sweep(), core::Error);
  EXPECT_TRUE(ingestion::RUNNING_SWEEPS.running().empty()) << "off the board when it fails";
}

}  // namespace

namespace {

// A first index by the sweep (files prepared on the pool, written in
// grouped transactions, many rows to a statement, the hash index built at
// the end, each file written as soon as it is ready) against the plain
// road on a twin database: the reindex of one file after another in path
// order, one row per statement. Every chunk row (its id as its place among
// its file's rows) and every hash row must be the same, over a tree with
// the skip rules' edge cases.
class SweepTwin : public indexing_test::ProjectDb {
 protected:
  std::vector<std::string> dump(core::Connection& c) {
    std::vector<std::string> out = placed_chunk_rows(c);
    for (const auto& r : c.query("SELECT project_id, file_path, content_hash FROM file_hashes ORDER BY 1, 2"))
      out.push_back("hash " + r[0].as_text() + " " + r[1].as_text() + " " + r[2].as_text());
    return out;
  }
};

TEST_F(SweepTwin, AFirstIndexStoresWhatOneFileAfterAnotherStores) {
  std::uint64_t state = 99;
  auto below = [&](std::uint64_t m) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % m;
  };
  // Enough files for the hash index to be left out while the sweep writes.
  for (int i = 0; i < 300; ++i) {
    const std::string dir = "pkg" + std::to_string(i % 7) + (i % 3 ? "" : "/deep/er");
    std::string body;
    const int functions = 1 + static_cast<int>(below(45));  // up to past three statements of rows
    for (int k = 0; k < functions; ++k) {
      // Repeated bodies: hashes shared within and across files.
      const bool shared = below(5) == 0;
      body += "def f" + std::to_string(shared ? 0 : k) + "():\n    return " + std::to_string(shared ? 0 : i * 100 + k) +
              "\n\n\n";
      // A class and its method on one line: two chunks of one line range.
      if (below(9) == 0) body += "class C" + std::to_string(k) + ":  def m(self): return " + std::to_string(k) + "\n\n";
    }
    if (i % 11 == 0) body += "x = 1\r\n";  // a line ending to normalise
    if (i % 4 == 1) {
      // TypeScript: exported functions, some alike in every file.
      body.clear();
      for (int k = 0; k < functions; ++k)
        body += "export function g" + std::to_string(k % 3 == 0 ? 0 : k) + "(a: number): number {\n  return a + " +
                std::to_string(k % 3 == 0 ? 0 : i) + ";\n}\n\n";
    }
    write(dir + "/m" + std::to_string(i) + (i % 4 == 1 ? ".ts" : ".py"), body);
  }
  // The skip rules' edge cases: none of these may get a row.
  write("pkg0/empty.py", "");
  write("pkg0/binary.py", std::string("def a():\n    return 1\n\0\0", 24));
  write("pkg0/huge.py", std::string(core::ingestion::MAX_FILE_SIZE_BYTES + 1, '#'));
  write("pkg0/ignored.py", py_module(12));
  write(".gitignore", "ignored.py\n");
  write("node_modules/dep/index.js", "export const x = 1;\n");
  write("pkg1/__pycache__/m.py", py_module(12));
  write("pkg1/notes.txt", "text\n");
  write("pkg1/data.pyc", "compiled\n");
  write("pkg1/mocks/m.py", py_module(12));  // skipped unless re-admitted
  // Names that sort differently as text and as paths.
  write("pkg2/a.b/x.py", py_module(13));
  write("pkg2/a/x.py", py_module(14));
  write("pkg2/a-b.py", py_module(15));

  const SweepResult swept = sweep_branch_switch(conn, project_id, root);
  EXPECT_GT(swept.new_files, 300);

  const fs::path twin_path = tmp.path() / "twin.db";
  auto twin = core::storage::open_core_file(twin_path);
  core::storage::init_db(twin);
  const auto matcher = core::ingestion::load_gitignore(root);
  std::vector<std::string> order;
  for (const auto& f : _enumerate_files(root, core::ingestion::default_skip_policy(), matcher))
    order.push_back(f.string());
  std::sort(order.begin(), order.end());
  for (const auto& f : order)
    reindex_file(twin, project_id, root, f, {.gitignore_matcher = matcher, .vec_loaded = false});
  EXPECT_EQ(dump(conn), dump(twin));
  EXPECT_FALSE(dump(conn).empty());
}

}  // namespace

namespace {

// The queue of a first index: path order, but no file so large for its
// place that it would end long after the others, and small files between
// the large ones, so that the writer has something to write from the start.
TEST(FirstIndexOrder, PathOrderSaveTheFilesThatWouldEndLast) {
  struct Case {
    const char* name;
    std::vector<std::uintmax_t> sizes;  // in path order
    std::size_t workers;
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"alike files keep path order", {10, 10, 10, 10, 10, 10}, 4, {0, 1, 2, 3, 4, 5}},
      {"a large file last goes first", {10, 10, 10, 10, 10, 10, 10, 90}, 4, {7, 0, 1, 2, 3, 4, 5, 6}},
      {"a large file first stays first", {90, 10, 10, 10, 10, 10, 10, 10}, 4, {0, 1, 2, 3, 4, 5, 6, 7}},
      // Of two equal files, only the one near the end starts too late.
      {"the same size is late only near the end",
       {8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 8, 1, 1, 1},
       4,
       {21, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24}},
      {"late files largest first, each beside a small one",
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 40, 60},
       8,
       {17, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"one worker never pulls a file forward", {1, 1, 1, 500}, 1, {0, 1, 2, 3}},
      {"empty files and no bytes at all", {0, 0, 0}, 16, {0, 1, 2}},
      {"no files", {}, 16, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_first_index_order(c.sizes, c.workers), c.want);
  }
}

}  // namespace

namespace {

// The ignore patterns a caller read moments ago decide in place of a second
// reading: given patterns, given "none", or unset (read here); never when
// the caller asked to pass over them.
TEST_F(Sweep, PatternsTheCallerReadDecideInPlaceOfASecondReading) {
  write("a.py", py_module(1));
  write("b.py", py_module(1));
  write(".gitignore", "b.py\n");
  const auto only_a = std::make_shared<const core::ingestion::GitWildMatcher>(std::vector<std::string>{"a.py"});
  enum class Given { unset, none, only_a };
  struct Case {
    const char* name;
    Given given;
    bool respect;
    std::vector<std::string> indexed;
  };
  const std::vector<Case> cases = {
      {"read here", Given::unset, true, {"a.py"}},
      {"given", Given::only_a, true, {"b.py"}},
      {"given as none", Given::none, true, {"a.py", "b.py"}},
      {"passed over", Given::only_a, false, {"a.py", "b.py"}},
  };
  for (const auto& c : cases) {
    conn.execute("DELETE FROM file_hashes");
    conn.execute("DELETE FROM " + chunks_table());
    conn.commit();
    SweepOptions options;
    options.respect_gitignore = c.respect;
    if (c.given != Given::unset) options.gitignore = c.given == Given::only_a ? only_a : nullptr;
    std::vector<std::string> written = result_paths(sweep(options));
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.indexed) << c.name;
  }
}

}  // namespace
