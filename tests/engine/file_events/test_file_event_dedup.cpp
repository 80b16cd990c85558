// The de-duplicating change recorder on a real core database file: which
// reports of a save fold into one row, what a merge keeps, and one row for
// a save reported at once from many connections.
#include <gtest/gtest.h>

#include <thread>

#include "../memory/code/change_awareness/change_fixture.hpp"
#include "engine/file_events/file_event_dedup.hpp"

namespace ca = engine::memory::change_awareness;

namespace {

// The defaults form one baseline save, so a case names only the fields in which its report
// differs.
struct Report {
  std::string path = "/r/src/a.py";
  std::string ts = "2026-03-01T12:00:00Z";
  std::string type = "modified";
  std::optional<std::string> git_sha;
  std::vector<std::string> symbols;
  std::string project = "p1";
};

struct MergeCase {
  const char* name;
  std::vector<Report> reports;
  /// For each report, the index of the first report whose row it landed in.
  std::vector<int> row_of;
};

// Records through conn but reads rows back through other, so what row returns does not come from
// the recording handle.
class FileEventDedup : public changetest::ChangeDb {
 protected:
  std::int64_t record(const Report& r) {
    return engine::file_events::record_file_change(
        conn, r.project,
        ca::FileChangeEvent{
            .path = r.path, .timestamp = r.ts, .change_type = r.type, .git_sha = r.git_sha, .symbols_mutated = r.symbols});
  }
  // Joins the columns into one text for comparison; coalesce turns a NULL sha into the word NULL.
  // The id has to name a stored row.
  std::string row(std::int64_t id) {
    const auto r = other.query_one(
        "SELECT path, ts, change_type, coalesce(git_sha, 'NULL'), symbols_mutated, processed FROM file_watch_events "
        "WHERE id = ?",
        {id});
    return r->values()[0].as_text() + "|" + r->values()[1].as_text() + "|" + r->values()[2].as_text() + "|" +
           r->values()[3].as_text() + "|" + r->values()[4].as_text() + "|" + std::to_string(r->values()[5].as_int());
  }
};

// Created and modified fold into each other, while deleted and renamed fold only with their own
// type. The time distance counts in both directions from the stored first report: with saves at 0,
// 1.5 and 3 s the second folds, but the third is 3 s from the anchor and opens a new row, although
// it is only 1.5 s after the second.
const std::vector<MergeCase> kMerges = {
    {"same path one second apart", {{}, {.ts = "2026-03-01T12:00:01Z"}}, {0, 0}},
    {"created then modified", {{.type = "created"}, {.ts = "2026-03-01T12:00:01Z"}}, {0, 0}},
    {"modified then created", {{}, {.type = "created"}}, {0, 0}},
    {"modified then deleted", {{}, {.ts = "2026-03-01T12:00:01Z", .type = "deleted"}}, {0, 1}},
    {"deleted twice", {{.type = "deleted"}, {.type = "deleted"}}, {0, 0}},
    {"other types only with their own", {{.type = "renamed"}, {.type = "modified"}, {.type = "renamed"}}, {0, 1, 0}},
    {"1.9 s before merges", {{}, {.ts = "2026-03-01T11:59:58.100Z"}}, {0, 0}},
    {"2.1 s after does not", {{}, {.ts = "2026-03-01T12:00:02.100Z"}}, {0, 1}},
    {"window anchored at the first report",
     {{}, {.ts = "2026-03-01T12:00:01.500Z"}, {.ts = "2026-03-01T12:00:03Z"}},
     {0, 0, 2}},
    {"ASCII case folds", {{}, {.path = "/R/SRC/A.PY"}}, {0, 0}},
    {"separators differ", {{.path = "C:\\r\\a.py"}, {.path = "C:/r/a.py"}}, {0, 1}},
    {"non-ASCII case differs", {{.path = "/r/\u00e9.py"}, {.path = "/r/\u00c9.py"}}, {0, 1}},
    {"other project", {{}, {.project = "p2"}}, {0, 1}},
    {"unreadable time never merges", {{.ts = "yesterday"}, {.ts = "yesterday"}}, {0, 1}},
    {"the newest candidate wins", {{}, {.type = "deleted"}, {.ts = "2026-03-01T12:00:00.500Z"}}, {0, 1, 0}},
};

}  // namespace

TEST_F(FileEventDedup, WhichReportsFoldIntoOneRow) {
  for (const auto& c : kMerges) {
    SCOPED_TRACE(c.name);
    // Emptying and committing first means that a transaction still open after the loop can only
    // come from the recorder.
    conn.execute("DELETE FROM file_watch_events");
    conn.commit();
    std::vector<std::int64_t> ids;
    for (const auto& r : c.reports) ids.push_back(record(r));
    EXPECT_FALSE(conn.in_transaction());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[static_cast<std::size_t>(c.row_of[i])]) << i;
    // For an index that points at itself the id check above compares an id with itself, so this
    // count is what proves that such rows are separate: {0, 1} needs two rows, {0, 1, 0} also two.
    std::set<int> rows(c.row_of.begin(), c.row_of.end());
    EXPECT_EQ(committed("file_watch_events"), static_cast<std::int64_t>(rows.size()));
  }
}

TEST_F(FileEventDedup, AMergeKeepsTheFirstReportAndRefreshesTheRest) {
  const auto id = record({.type = "created", .git_sha = "aaa", .symbols = {"load"}});
  // Set to 1 by hand so that the merge's reset to 0 can be seen.
  conn.execute("UPDATE file_watch_events SET processed = 1");
  conn.commit();
  EXPECT_EQ(record({.path = "/R/src/a.py", .ts = "2026-03-01T12:00:01Z"}), id);
  EXPECT_EQ(row(id), R"(/r/src/a.py|2026-03-01T12:00:00Z|created|aaa|["load"]|0)")
      << "null sha and empty symbols keep the stored ones; processed goes back to 0";
  // Exactly 2 s after the first report still folds. The expected text is a raw string, so the
  // backslash escape in it is literally what the symbols column holds.
  EXPECT_EQ(record({.ts = "2026-03-01T12:00:02Z", .git_sha = "bbb", .symbols = {"save", "caf\u00e9"}}), id);
  EXPECT_EQ(row(id), R"(/r/src/a.py|2026-03-01T12:00:00Z|created|bbb|["save", "caf\u00e9"]|0)");
}

TEST_F(FileEventDedup, ConcurrentReportsOfOneSaveGiveOneRow) {
  constexpr int kReports = 20;
  std::vector<std::int64_t> ids(kReports);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReports; ++i) {
    // Each thread has its own connection and writes its own element of a vector sized beforehand,
    // so ids needs no lock. The two spellings of the path alternate, which makes the case folding
    // part of the race.
    threads.emplace_back([&, i] {
      core::Connection own = open();
      // Lets a connection wait up to 10 s for SQLite's write lock instead of failing at once as
      // busy.
      own.execute("PRAGMA busy_timeout = 10000");
      ids[static_cast<std::size_t>(i)] = engine::file_events::record_file_change(
          own, "p1", ca::FileChangeEvent{.path = i % 2 ? "/r/a.py" : "/R/a.py", .timestamp = "2026-03-01T12:00:00Z"});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(committed("file_watch_events"), 1);
  for (const auto id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_F(FileEventDedup, TheLookupUsesTheCaseFoldedPathIndex) {
  std::string plan;
  // SQLite uses an index on an expression only when the query contains the same expression, so
  // LOWER(path) has to match the index. The last column of each plan row is its readable text.
  for (const auto& r : conn.query(
           "EXPLAIN QUERY PLAN SELECT id FROM file_watch_events WHERE project_id = ? AND LOWER(path) = LOWER(?) "
           "ORDER BY id DESC LIMIT 1",
           {"p1", "/r/a.py"}))
    plan += r.values().back().as_text() + "\n";
  EXPECT_NE(plan.find("idx_file_watch_project_lower_path"), std::string::npos) << plan;
  // A temporary B-tree would mean that SQLite sorts the matches instead of reading them in id
  // order from the index.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(FileEventDedup, ADatabaseErrorLeavesTheLockFree) {
  conn.execute("DROP TABLE file_watch_events");
  conn.commit();
  EXPECT_THROW(record({}), core::OperationalError);
  EXPECT_TRUE(engine::file_events::_FILE_EVENT_LOCK.try_lock());
  // The successful try_lock took the lock, so it is given back for later recordings in this
  // process.
  engine::file_events::_FILE_EVENT_LOCK.unlock();
}
