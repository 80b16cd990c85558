// The grouped writer of a pass: files committed in groups with their
// results handed on only once committed, the chunk table's change token
// replaced as its triggers would, the connection given back as it was, a
// failing file in the middle of a group, and a process killed while a group
// is open.
#include "common/hashing.hpp"
#include "core/indexing/branch_switch.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "core/indexing/indexing_fixture.hpp"
#include "core/indexing/reindex.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace core::indexing;
using indexing_test::py_module;

namespace {

class GroupedWritesTest : public indexing_test::ProjectDb {
 protected:
  std::vector<fs::path> files;

  // `n` Python files of twelve chunks each.
  void make_files(int n) {
    for (int i = 0; i < n; ++i)
      files.push_back(write("m" + std::to_string(100 + i) + ".py", py_module(12, -1, "# module " + std::to_string(i) + "\n")));
  }

  PreparedFile prepared(const fs::path& path) {
    return prepare_file(root, path, core::ingestion::default_skip_policy(), nullptr);
  }

  GroupedWrites::Apply apply_to(core::Connection& c) {
    return [&c, this](PreparedFile& f, ChunkInsert& insert) { return apply_prepared(c, project_id, f, false, nullptr, &insert); };
  }

  std::optional<std::string> stamp() { return chunk_change_stamp(conn); }

  std::int64_t cache_size() { return conn.scalar("PRAGMA cache_size")->as_int(); }
  std::int64_t temp_store() { return conn.scalar("PRAGMA temp_store")->as_int(); }

  // What another connection sees committed.
  std::int64_t committed_hash_rows() {
    auto other = core::storage::open_core_file(db_path);
    return other.scalar("SELECT COUNT(*) FROM file_hashes WHERE project_id = ?", {project_id})->as_int();
  }

  // Per file: its (first line, last line, hash, text digest), ids left out.
  std::map<std::string, std::set<std::tuple<std::int64_t, std::int64_t, std::string, std::string>>> stored_by_file(
      core::Connection& c) {
    std::map<std::string, std::set<std::tuple<std::int64_t, std::int64_t, std::string, std::string>>> out;
    for (const auto& r : c.query("SELECT file_path, line_start, line_end, stable_hash, text FROM " + chunks_table() +
                                     " WHERE project_id = ?",
                                 {project_id}))
      out[r[0].as_text()].emplace(r[1].as_int(), r[2].as_int(), r[3].as_text(), common::sha256_hex(r[4].as_text()));
    return out;
  }
};

TEST_F(GroupedWritesTest, ResultsFollowTheCommitAndTheConnectionComesBackAsItWas) {
  make_files(3);
  const auto before = stamp();
  ASSERT_TRUE(before);
  const std::int64_t own_cache = cache_size();
  const std::int64_t own_temp_store = temp_store();
  ASSERT_NE(own_temp_store, 2) << "the writer's own setting would not show";
  std::vector<std::string> committed;
  {
    GroupedWrites writer(conn, false, apply_to(conn),
                         [&](ReindexResult&& r, PreparedFile&&) { committed.push_back(r.file_path); });
    for (const auto& f : files) writer.write(prepared(f));
    // Within the commit interval: written, not committed, nothing handed on.
    EXPECT_TRUE(committed.empty());
    EXPECT_EQ(committed_hash_rows(), 0);
    EXPECT_EQ(stamp(), before);
    writer.flush();
    EXPECT_EQ(committed, (std::vector<std::string>{files[0].string(), files[1].string(), files[2].string()}));
    EXPECT_EQ(committed_hash_rows(), 3);
    EXPECT_NE(stamp(), before);
  }
  EXPECT_EQ(cache_size(), own_cache);
  EXPECT_EQ(temp_store(), own_temp_store);
  EXPECT_FALSE(conn.in_transaction());

  // A group whose files leave every chunk as it was keeps the token, as the
  // triggers do (only hash rows are written).
  const auto after_index = stamp();
  {
    GroupedWrites writer(conn, false, apply_to(conn), [](ReindexResult&&, PreparedFile&&) {});
    writer.write(prepared(files[0]));
  }
  EXPECT_EQ(stamp(), after_index);

  // The triggers fire again on the connection once the writer is gone.
  conn.execute("DELETE FROM " + chunks_table() + " WHERE file_path = ?", {files[0].string()});
  conn.commit();
  EXPECT_NE(stamp(), after_index);
}

// The memory the connection's copy of the schema holds: near nothing once
// SQLite has dropped it, until the next statement parses every table, index
// and trigger of the core's schema again.
int schema_bytes(core::Connection& c) {
  int now = 0, highest = 0;
  sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_SCHEMA_USED, &now, &highest, 0);
  return now;
}

// A pass's writer switches the connection's temporary storage to memory and
// back. Were it to open the connection's temporary database first (to see
// whether it holds anything), each switch would make SQLite drop the whole
// schema, to be parsed again before the next statement: twice per pass, and
// twice per drain of a watcher on its long-lived connection.
TEST_F(GroupedWritesTest, AWriterLeavesTheConnectionsSchemaAsItWasRead) {
  make_files(2);
  struct Case {
    const char* name;
    bool temporary_table;  // the connection holds temporary storage of its own
  };
  for (const Case& c : {Case{"no temporary storage", false}, Case{"a temporary table", true}}) {
    SCOPED_TRACE(c.name);
    core::Connection own = core::storage::open_core_file(db_path);
    if (c.temporary_table) own.execute("CREATE TEMP TABLE kept(x)");
    own.scalar("SELECT COUNT(*) FROM file_hashes");
    own.commit();
    const int held = schema_bytes(own);
    ASSERT_GT(held, 100000) << "the parsed schema would not show";
    for (int pass = 0; pass < 2; ++pass) {
      {
        GroupedWrites writer(own, false, apply_to(own), [](ReindexResult&&, PreparedFile&&) {});
        for (const auto& f : files) writer.write(prepared(f));
      }
      EXPECT_GE(schema_bytes(own), held) << "pass " << pass;
    }
    if (c.temporary_table) {
      EXPECT_EQ(own.scalar("SELECT COUNT(*) FROM kept")->as_int(), 0);
    }
  }
}

TEST_F(GroupedWritesTest, AFailingFileLeavesTheFilesBeforeItCommittedAndItselfUnwritten) {
  make_files(4);
  for (std::size_t failing = 0; failing < files.size(); ++failing) {
    SCOPED_TRACE("failing file " + std::to_string(failing));
    conn.execute("DELETE FROM " + chunks_table());
    conn.execute("DELETE FROM file_hashes");
    conn.commit();
    const auto before = stamp();
    std::vector<std::string> committed;
    // The failing file writes its rows, then throws: its writes must go.
    GroupedWrites writer(
        conn, false,
        [&](PreparedFile& f, ChunkInsert& insert) {
          ReindexResult r = apply_prepared(conn, project_id, f, false, nullptr, &insert);
          if (f.path_text == files[failing].string()) throw std::runtime_error("refused");
          return r;
        },
        [&](ReindexResult&& r, PreparedFile&&) { committed.push_back(r.file_path); });
    std::vector<std::string> want;
    for (std::size_t i = 0; i < failing; ++i) {
      writer.write(prepared(files[i]));
      want.push_back(files[i].string());
    }
    EXPECT_THROW(writer.write(prepared(files[failing])), std::runtime_error);
    EXPECT_EQ(committed, want);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(committed_hash_rows(), static_cast<std::int64_t>(failing));
    EXPECT_EQ(row_count(files[failing]), 0);
    EXPECT_FALSE(hash_row(files[failing]));
    for (std::size_t i = 0; i < failing; ++i) EXPECT_EQ(row_count(files[i]), 12) << files[i];
    EXPECT_EQ(stamp() != before, failing > 0);
    // The writer goes on with the next files.
    if (failing + 1 < files.size()) {
      writer.write(prepared(files[failing + 1]));
      writer.flush();
      EXPECT_EQ(committed.back(), files[failing + 1].string());
    }
  }
}

// A row in the middle of one of the writer's statements fails after the
// rows before it in that statement were stored. The statement is not undone
// on its own (SQLite keeps no journal for it): a refused row leaves its
// earlier rows in the transaction, a full disk takes the whole transaction
// back. Either way nothing of the failing file may stay, and the files
// written before it in the same transaction are stored whole, once.
TEST_F(GroupedWritesTest, ARowFailingMidStatementLeavesNothingOfItsFile) {
  make_files(3);
  // Twelve chunks of about 3 KB each: more than the free room that the
  // full-disk case leaves, and all of them in one statement.
  std::string big;
  for (int k = 0; k < 12; ++k)
    big += "def big_" + std::to_string(k) + "():\n    \"\"\"" + std::string(3000, 'a' + k) + "\"\"\"\n    return " +
           std::to_string(k) + "\n\n\n";
  const fs::path failing = write("z_failing.py", big);
  ASSERT_LE(prepared(failing).chunks.size(), INSERT_ROWS_PER_STATEMENT);
  ASSERT_GE(prepared(failing).chunks.size(), 8u);
  struct Case {
    const char* name;
    // Run on the writer's connection before the writer is made, and just
    // before the failing file is written.
    std::function<void()> set_up;
    std::function<void()> arm;
    std::function<void()> disarm;
    bool refused_rows_stay;  // the rows before the failing one are still in the transaction
  };
  const std::string path = failing.string();
  auto nothing = [] {};
  const std::vector<Case> cases = {
      // The writer keeps the triggers on, as it does for any trigger but
      // the change token's.
      {"a trigger refuses the seventh row",
       [&] {
         conn.execute("CREATE TEMP TRIGGER refuse_row BEFORE INSERT ON main." + chunks_table() +
                      " WHEN NEW.file_path = '" + path + "' AND NEW.text LIKE '%def big_6(%'"
                      " BEGIN SELECT RAISE(FAIL, 'refused row'); END");
       },
       nothing, [&] { conn.execute("DROP TRIGGER temp.refuse_row"); }, true},
      {"the database is full", nothing,
       [&] {
         const std::int64_t pages = conn.scalar("PRAGMA page_count")->as_int();
         conn.execute("PRAGMA max_page_count = " + std::to_string(pages + 1)).fetchall();
       },
       [&] { conn.execute("PRAGMA max_page_count = 1073741823").fetchall(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn.execute("DELETE FROM " + chunks_table());
    conn.execute("DELETE FROM file_hashes");
    conn.commit();
    conn.execute("VACUUM");  // no free pages for a full disk to fall back on
    c.set_up();
    std::vector<std::string> committed;
    bool armed = false;
    std::int64_t rows_at_failure = -1;  // the failing file's, as its writer saw them
    GroupedWrites writer(
        conn, false,
        [&](PreparedFile& f, ChunkInsert& insert) {
          if (f.path_text == path && !armed) {
            c.arm();
            armed = true;
          }
          try {
            return apply_prepared(conn, project_id, f, false, nullptr, &insert);
          } catch (const core::Error&) {
            rows_at_failure = row_count(failing);
            throw;
          }
        },
        [&](ReindexResult&& r, PreparedFile&&) { committed.push_back(r.file_path); });
    writer.write(prepared(files[0]));
    writer.write(prepared(files[1]));
    EXPECT_THROW(writer.write(prepared(failing)), core::Error);
    c.disarm();
    if (c.refused_rows_stay) {
      EXPECT_GT(rows_at_failure, 0) << "the refused statement stored no row first";
    }
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(committed, (std::vector<std::string>{files[0].string(), files[1].string()}));
    auto other = core::storage::open_core_file(db_path);
    const auto stored = stored_by_file(other);
    EXPECT_FALSE(stored.contains(path));
    EXPECT_FALSE(other.scalar("SELECT 1 FROM file_hashes WHERE file_path = ?", {path}));
    EXPECT_EQ(stored.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(row_count(files[i]), 12) << files[i];
    EXPECT_EQ(other.scalar("PRAGMA integrity_check")->as_text(), "ok");
    // The same file goes in whole once nothing refuses it.
    writer.write(prepared(failing));
    writer.write(prepared(files[2]));
    writer.flush();
    EXPECT_EQ(row_count(failing), static_cast<std::int64_t>(prepared(failing).chunks.size()));
    EXPECT_EQ(committed.back(), files[2].string());
  }
}

// A writer process killed while a group of files is written and not yet
// committed: the database holds the committed groups whole and nothing of
// the open one, and the next sweep brings it to what a clean first index
// stores.
TEST_F(GroupedWritesTest, AKilledWriterLeavesWholeFilesAndTheNextSweepCompletesThem) {
  make_files(40);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    try {
      auto own = core::storage::open_core_file(db_path);
      std::size_t committed = 0, written_after = 0;
      GroupedWrites writer(
          own, false,
          [&](PreparedFile& f, ChunkInsert& insert) {
            ReindexResult r = apply_prepared(own, project_id, f, false, nullptr, &insert);
            if (committed == 0) {
              // Slow until the commit interval has passed once.
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else if (++written_after == 3) {
              (void)!::write(fds[1], "m", 1);  // three files into the open group
              ::pause();
            }
            return r;
          },
          [&](ReindexResult&&, PreparedFile&&) {
            ++committed;
            (void)!::write(fds[1], "c", 1);
          });
      for (const auto& f : files) writer.write(prepared(f));
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::int64_t committed = 0;
  bool mid_group = false;
  char c = 0;
  while (!mid_group && ::read(fds[0], &c, 1) == 1) {
    if (c == 'c') ++committed;
    if (c == 'm') mid_group = true;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(mid_group) << "the writer ended before it was killed";
  ASSERT_GT(committed, 0);

  // A clean first index of the same tree, in a database of its own.
  auto clean = core::storage::open_core_file(tmp.path() / "clean.db");
  core::storage::init_db(clean);
  sweep_branch_switch(clean, project_id, root);
  const auto want = stored_by_file(clean);

  auto reopened = core::storage::open_core_file(db_path);
  EXPECT_EQ(reopened.scalar("PRAGMA integrity_check")->as_text(), "ok");
  auto crashed = stored_by_file(reopened);
  EXPECT_EQ(reopened.scalar("SELECT COUNT(*) FROM file_hashes WHERE project_id = ?", {project_id})->as_int(),
            committed);
  EXPECT_EQ(static_cast<std::int64_t>(crashed.size()), committed);
  for (const auto& [path, chunks] : crashed) {
    EXPECT_EQ(chunks, want.at(path)) << path;
    EXPECT_TRUE(reopened.scalar("SELECT 1 FROM file_hashes WHERE project_id = ? AND file_path = ?",
                                {project_id, path}))
        << path;
  }

  const SweepResult resumed = sweep_branch_switch(reopened, project_id, root);
  EXPECT_EQ(resumed.new_files, static_cast<std::int64_t>(files.size()) - committed);
  EXPECT_EQ(resumed.unchanged_files, committed);
  EXPECT_EQ(stored_by_file(reopened), want);
}

// A first index large enough to write without the hash index: it is back
// when the pass ends, when it fails mid-way, and at the next start after a
// process killed mid-way; every reader answers as on a clean first index.
class DeferredHashIndexTest : public GroupedWritesTest {
 protected:
  void SetUp() override { make_files(static_cast<int>(DEFER_HASH_INDEX_MIN_FILES) + 20); }

  bool has_hash_index(core::Connection& c) {
    return c.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                    {std::string(core::storage::CODE_CHUNKS_HASH_INDEX)})
        .has_value();
  }

  // What the readers of the chunk rows answer for the project, each id as
  // its place among its file's rows (a first index writes files in the
  // order they are ready, so only the ids may differ).
  std::vector<std::string> readers(core::Connection& c) {
    const auto places = indexing_test::chunk_places(c);
    auto place = [&](std::int64_t id) { return places.contains(id) ? places.at(id) : "none"; };
    std::vector<std::string> out;
    std::map<std::string, std::set<std::string>> hashes;  // hash -> places of its rows
    for (const auto& k : project_chunk_keys(c, project_id)) {
      out.push_back("key " + place(k.id) + " " + k.file_path + " " + std::to_string(k.line_start) + "-" +
                    std::to_string(k.line_end) + " " + k.stable_hash + " " + std::to_string(k.token_estimate));
      hashes[k.stable_hash].insert(place(k.id));
    }
    // Any row of the hash will do.
    for (const auto& [h, rows] : hashes) {
      const auto found = chunk_id_with_hash(c, project_id, h);
      out.push_back("hash " + h + (found && rows.contains(place(*found)) ? " found" : " missing"));
    }
    for (const auto& f : files)
      for (const auto& row : stored_chunks(c, project_id, f.string())) out.push_back("stored " + place(row.id));
    for (const auto& t : file_token_sums(c, project_id)) out.push_back("tokens " + t.file_path + " " + std::to_string(t.tokens));
    for (const auto& [path, hash] : stored_file_hashes(c, project_id)) out.push_back("file " + path + " " + hash);
    std::sort(out.begin(), out.end());
    return out;
  }

  // A first index of the tree into a database of its own, written one file
  // at a time in the sweep's order (the hash index kept all along).
  std::vector<std::string> one_file_at_a_time() {
    auto clean = core::storage::open_core_file(tmp.path() / "clean.db");
    core::storage::init_db(clean);
    std::vector<fs::path> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& f : sorted) reindex_file(clean, project_id, root, f, {.vec_loaded = false});
    EXPECT_TRUE(has_hash_index(clean));
    return readers(clean);
  }
};

// Called by a temporary trigger on every hash row a pass writes: slow
// enough that the writer commits on its way, and at call STOP_AT it stops
// (0) or fails (1) as `stop_mode` says.
int stop_fd = -1;
int stop_mode = 0;
std::atomic<int> stop_calls{0};
constexpr int STOP_AT = 150;

void pace_function(sqlite3_context* ctx, int, sqlite3_value**) {
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  if (++stop_calls == STOP_AT) {
    if (stop_mode == 1) {
      sqlite3_result_error(ctx, "refused", -1);
      return;
    }
    (void)!::write(stop_fd, "m", 1);
    ::pause();
  }
  sqlite3_result_null(ctx);
}

void install_pace(core::Connection& c) {
  // Thrown, not asserted: a forked writer calls it too.
  if (sqlite3_create_function_v2(c.handle(), "pace", 0, SQLITE_UTF8, nullptr, pace_function, nullptr, nullptr,
                                 nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot register pace()");
  c.execute("CREATE TEMP TRIGGER pace_hash_rows AFTER INSERT ON main.file_hashes BEGIN SELECT pace(); END");
}

TEST_F(DeferredHashIndexTest, AFirstIndexEndsWithTheIndexAndTheRowsOfOneFileAtATime) {
  const auto want = one_file_at_a_time();
  const SweepResult r = sweep_branch_switch(conn, project_id, root);
  EXPECT_EQ(r.new_files, static_cast<std::int64_t>(files.size()));
  EXPECT_TRUE(has_hash_index(conn));
  EXPECT_EQ(readers(conn), want);
  EXPECT_EQ(conn.scalar("PRAGMA integrity_check")->as_text(), "ok");
}

// The frames in the log of `db` and how many of them have been copied into
// the database file, as the log's shared index says.
std::pair<std::uint32_t, std::uint32_t> log_frames_and_copied(const fs::path& db) {
  std::ifstream in(db.string() + "-shm", std::ios::binary);
  char header[100] = {};
  in.read(header, sizeof header);
  std::uint32_t frames = 0, copied = 0;
  std::memcpy(&frames, header + 16, 4);   // the log header's last valid frame
  std::memcpy(&copied, header + 96, 4);   // the checkpoint's frames copied back
  return {frames, copied};
}

// What the pass wrote last (here the rebuilt hash index) is copied into the
// database file by the pass itself: left in the log, it would be copied by
// the next commit of any connection (the one that reports the pass done, a
// request), which then waits for the copy and the disk.
TEST_F(DeferredHashIndexTest, APassLeavesNothingInTheLogForTheNextCommitToCopy) {
  sweep_branch_switch(conn, project_id, root);
  ASSERT_GT(log_frames_and_copied(db_path).first, 0u) << "the pass wrote nothing through the log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto frames = log_frames_and_copied(db_path);
  while (frames.second < frames.first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    frames = log_frames_and_copied(db_path);
  }
  EXPECT_EQ(frames.second, frames.first);
}

TEST_F(DeferredHashIndexTest, APassFailingMidWayPutsTheIndexBackAndTheNextSweepCompletesIt) {
  const auto want = one_file_at_a_time();
  stop_mode = 1;
  stop_calls = 0;
  install_pace(conn);
  EXPECT_THROW(sweep_branch_switch(conn, project_id, root), core::Error);
  EXPECT_TRUE(has_hash_index(conn));
  const std::int64_t committed = hash_rows();
  EXPECT_GT(committed, 0);
  EXPECT_LT(committed, STOP_AT);
  conn.execute("DROP TRIGGER temp.pace_hash_rows");
  const SweepResult resumed = sweep_branch_switch(conn, project_id, root);
  EXPECT_EQ(resumed.unchanged_files, committed);
  EXPECT_TRUE(has_hash_index(conn));
  EXPECT_EQ(readers(conn), want);
}

TEST_F(DeferredHashIndexTest, AWriterKilledMidWayLeavesTheIndexToTheNextStartAndTheSameRows) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    try {
      // The pass's own steps without its pool (a forked child has none of
      // the parent's threads): the index left out, the files written in
      // groups in the pass's order.
      auto own = core::storage::open_core_file(db_path);
      stop_fd = fds[1];
      stop_mode = 0;
      stop_calls = 0;
      install_pace(own);
      if (!defer_hash_index_for(own, project_id, files.size())) ::_exit(1);
      DeferredHashIndex deferred(own);
      GroupedWrites writer(own, false, apply_to(own), [](ReindexResult&&, PreparedFile&&) {});
      std::vector<fs::path> sorted = files;
      std::sort(sorted.begin(), sorted.end());
      for (const auto& f : sorted) writer.write(prepared(f));
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  const bool stopped = ::read(fds[0], &c, 1) == 1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(stopped) << "the pass ended before it was killed";

  // As the killed pass left the file: committed files, no hash index.
  auto left = core::storage::open_core_file(db_path);
  EXPECT_FALSE(has_hash_index(left));
  const std::int64_t committed =
      left.scalar("SELECT COUNT(*) FROM file_hashes WHERE project_id = ?", {project_id})->as_int();
  EXPECT_GT(committed, 0);
  const auto before_start = readers(left);

  // The next start makes the index; the readers answer as before it.
  auto reopened = open_conn();
  EXPECT_TRUE(has_hash_index(reopened));
  EXPECT_EQ(reopened.scalar("PRAGMA integrity_check")->as_text(), "ok");
  EXPECT_EQ(readers(reopened), before_start);

  const auto want = one_file_at_a_time();
  const SweepResult resumed = sweep_branch_switch(reopened, project_id, root);
  EXPECT_EQ(resumed.new_files, static_cast<std::int64_t>(files.size()) - committed);
  EXPECT_EQ(resumed.unchanged_files, committed);
  EXPECT_EQ(readers(reopened), want);
}

}  // namespace

namespace {

// The statements of many rows that a pass's writer uses against the plain
// insert of one row per statement, on twin databases: every id handed back
// and every row stored must be the same, also where line ranges repeat
// (within one statement, across two, against rows stored before) and after
// ids were given to rows that are gone.
class ChunkInsertTwins : public indexing_test::ProjectDb {
 protected:
  fs::path twin_path = tmp.path() / "twin.db";
  core::Connection twin = [this] {
    auto c = core::storage::open_core_file(twin_path);
    core::storage::init_db(c);
    return c;
  }();

  static core::ingestion::Chunk chunk(const std::string& file, std::int64_t first, std::int64_t last, int text) {
    core::ingestion::Chunk c;
    c.language = "python";
    c.file_path = file;
    c.line_start = first;
    c.line_end = last;
    c.text = "def f" + std::to_string(text) + "():\n    return " + std::to_string(text) + "\n";
    c.stable_hash = common::sha256_hex(c.text);
    c.token_estimate = text;
    return c;
  }

  using Ids = std::vector<std::optional<std::int64_t>>;
  // Inserts `list` into `conn` through the writer and into the twin one row
  // per statement, each in a transaction of its own that `first` opens on
  // both; the ids the writer gave and those the twin gave.
  std::pair<Ids, Ids> insert_into_both(const std::vector<const core::ingestion::Chunk*>& list,
                                       const std::function<void(core::Connection&)>& first = {}) {
    Ids got, want;
    for (core::Connection* db : {&conn, &twin}) {
      db->execute("BEGIN IMMEDIATE");
      if (first) first(*db);
      if (db == &conn) {
        ChunkInsert insert(*db);
        got = insert(project_id, list);
      } else {
        want = insert_chunks(*db, project_id, list);
      }
      db->commit();
    }
    return {got, want};
  }
};

struct InsertCase {
  std::string name;
  std::vector<std::pair<std::int64_t, std::int64_t>> before;  // ranges of f.py stored first
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // the list inserted into f.py
};

TEST_F(ChunkInsertTwins, RowsAndIdsAreThoseOfOneRowPerStatement) {
  const std::int64_t n = static_cast<std::int64_t>(INSERT_ROWS_PER_STATEMENT);
  auto distinct = [](std::int64_t count) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::int64_t k = 0; k < count; ++k) out.emplace_back(3 * k + 1, 3 * k + 3);
    return out;
  };
  std::vector<InsertCase> cases = {
      {"nothing", {}, {}},
      {"one row", {}, distinct(1)},
      {"one statement less one", {}, distinct(n - 1)},
      {"one full statement", {}, distinct(n)},
      {"one row past a statement", {}, distinct(n + 1)},
      {"several statements", {}, distinct(3 * n + 5)},
      {"a range twice in one statement", {}, {{1, 3}, {4, 6}, {1, 3}, {7, 9}}},
      {"a range in two statements", {}, [&] {
         auto r = distinct(n + 3);
         r[n + 1] = r[2];
         return r;
       }()},
      {"ranges stored before", {{4, 6}, {40, 41}}, distinct(n + 2)},
      {"every range stored before", distinct(n + 1), distinct(n + 1)},
      {"the first row ignored, the last stored", {{1, 3}}, {{1, 3}, {4, 6}}},
      {"one range over and over", {}, std::vector<std::pair<std::int64_t, std::int64_t>>(2 * n + 1, {5, 8})},
  };
  // Random lists with many repeated ranges, over stored rows.
  std::uint64_t state = 12345;
  auto below = [&](std::uint64_t m) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>((state >> 33) % m);
  };
  for (int r = 0; r < 6; ++r) {
    InsertCase c{"random " + std::to_string(r), {}, {}};
    for (std::int64_t k = below(6); k > 0; --k) c.before.emplace_back(below(12) + 1, below(12) + 20);
    for (std::int64_t k = below(3 * n) + 1; k > 0; --k) c.ranges.emplace_back(below(12) + 1, below(12) + 20);
    cases.push_back(c);
  }
  int text = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds to what the cases before it stored (under its own
    // file): the ids then also follow deleted rows and other files.
    const std::string file = root.string() + "/" + std::to_string(text) + "/f.py";
    std::vector<core::ingestion::Chunk> before, list;
    for (const auto& [a, b] : c.before) before.push_back(chunk(file, a, b, text++));
    for (const auto& [a, b] : c.ranges) list.push_back(chunk(file, a, b, text++));
    std::vector<const core::ingestion::Chunk*> before_ptrs, list_ptrs;
    for (const auto& ch : before) before_ptrs.push_back(&ch);
    for (const auto& ch : list) list_ptrs.push_back(&ch);
    const auto [got, want] = insert_into_both(list_ptrs, [&](core::Connection& db) {
      auto ids = insert_chunks(db, project_id, before_ptrs);
      // A deleted row's id is never given again.
      if (!ids.empty() && ids.back()) delete_chunk_rows(db, {*ids.back()});
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(chunk_rows(conn), chunk_rows(twin));
  }
}

// The writer stamps each row's created_at itself: in the form and at the
// time the column's default (CURRENT_TIMESTAMP, in UTC) gives the twin's
// rows, whatever the process's time zone.
TEST_F(ChunkInsertTwins, RowsAreStampedAsTheColumnDefaultStampsThem) {
  const char* own_tz = std::getenv("TZ");
  const std::optional<std::string> kept = own_tz ? std::optional<std::string>(own_tz) : std::nullopt;
  ::setenv("TZ", "QST-5:45", 1);  // UTC+05:45, with no time zone files needed
  ::tzset();
  std::vector<core::ingestion::Chunk> list;
  for (int k = 0; k < static_cast<int>(INSERT_ROWS_PER_STATEMENT) + 3; ++k)
    list.push_back(chunk(root.string() + "/f.py", 3 * k + 1, 3 * k + 3, k));
  std::vector<const core::ingestion::Chunk*> ptrs;
  for (const auto& ch : list) ptrs.push_back(&ch);
  const double before = conn.scalar("SELECT julianday('now')")->as_double();
  insert_into_both(ptrs);
  const double after = conn.scalar("SELECT julianday('now')")->as_double();
  if (kept) {
    ::setenv("TZ", kept->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  const double second = 1.0 / 86400;
  for (core::Connection* db : {&conn, &twin}) {
    SCOPED_TRACE(db == &conn ? "stamped by the writer" : "the column's default");
    const auto rows = db->query("SELECT created_at, typeof(created_at), datetime(created_at), julianday(created_at) FROM " +
                                chunks_table());
    ASSERT_EQ(rows.size(), list.size());
    for (const auto& r : rows) {
      EXPECT_EQ(r[1].as_text(), "text");
      EXPECT_EQ(r[0].as_text(), r[2].as_text());  // "YYYY-MM-DD HH:MM:SS"
      EXPECT_GE(r[3].as_double(), before - second) << r[0].as_text();
      EXPECT_LE(r[3].as_double(), after + second) << r[0].as_text();
    }
  }
}

// A statement binds the path and language that its rows share: chunks of
// one file that name different languages still keep each its own.
TEST_F(ChunkInsertTwins, ChunksOfOneFileInSeveralLanguagesKeepEachOwn) {
  const std::string file = root.string() + "/page.html";
  const std::vector<std::vector<std::string>> cases = {
      {"javascript", "typescript"},
      {"tsx", "tsx", "tsx", "python", "python", "tsx"},
      {"python", "javascript", "python", "javascript", "python"},
  };
  int text = 0;
  for (const auto& languages : cases) {
    SCOPED_TRACE(::testing::PrintToString(languages));
    std::vector<core::ingestion::Chunk> list;
    for (const auto& language : languages) {
      list.push_back(chunk(file, 3 * text + 1, 3 * text + 2, text));
      list.back().language = language;
      ++text;
    }
    std::vector<const core::ingestion::Chunk*> ptrs;
    for (const auto& ch : list) ptrs.push_back(&ch);
    const auto [got, want] = insert_into_both(ptrs);
    EXPECT_EQ(got, want);
    EXPECT_EQ(chunk_rows(conn), chunk_rows(twin));
  }
}

TEST_F(ChunkInsertTwins, ChunksOfSeveralFilesInOneListKeepTheirIds) {
  std::vector<core::ingestion::Chunk> list;
  const std::string a = root.string() + "/a.py", b = root.string() + "/b.py";
  // The same ranges in both files, repeated within each.
  for (int k = 0; k < 10; ++k) list.push_back(chunk(k < 5 ? a : b, 1 + k % 3, 4 + k % 3, k));
  std::vector<const core::ingestion::Chunk*> ptrs;
  for (const auto& ch : list) ptrs.push_back(&ch);
  const auto [got, want] = insert_into_both(ptrs);
  EXPECT_EQ(got, want);
  EXPECT_EQ(chunk_rows(conn), chunk_rows(twin));
}

}  // namespace
