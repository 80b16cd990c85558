// A project's most recent distinct turn texts, read newest first through two
// partial indexes, against grouping every text: along a seeded random walk
// over texts that share their length and first characters, tied and missing
// times, missing roles, empty and NULL texts, a blob text and a second
// project; the same for a project's own history (coding clients' rows); and
// the plans really use the indexes (a WHERE term on the text would make the
// planner drop the key columns).
#include <gtest/gtest.h>

#include <random>

#include "core/storage/db.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "support/test_env.hpp"

namespace {

using namespace core;
using namespace core::storage;

std::string show(const std::vector<HistoryEntry>& entries) {
  std::string out;
  for (const auto& e : entries)
    out += e.role.value_or("NULL") + " | " + e.text + " | " + e.recorded_at.value_or("NULL") + " | \n";
  return out;
}

std::string show(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    for (const Value& v : r.values()) {
      if (v.is_null())
        out += "NULL";
      else if (v.type() == Value::Type::blob)
        out += "blob:" + v.as_text();
      else
        out += v.as_text();
      out += " | ";
    }
    out += "\n";
  }
  return out;
}

struct Db {
  testsupport::TempDir dir;
  Connection conn = open_core_file(dir.path() / "core.db");
  Db() {
    init_db(conn);
    conn.commit();
  }
  void add(const std::string& project, const Value& role, const Value& text, const Value& at,
           const Value& client_source = nullptr) {
    static int turn = 0;
    conn.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, role, text, recorded_at,"
        " client_source) VALUES ('s', ?, ?, ?, ?, ?, ?)",
        {++turn, project, role, text, at, client_source});
  }
};

TEST(RecentTurns, TiesComeInDescendingByteOrderAndRolesAreTheSmallestOfEveryRow) {
  Db db;
  const std::string shared(40, 'x');  // same length and first 32 characters
  db.add("p1", "user", shared + "b", "2026-01-01T00:00:05Z");
  db.add("p1", "assistant", shared + "a", "2026-01-01T00:00:05Z");
  db.add("p1", "user", shared + "a", "2026-01-01T00:00:01Z");
  db.add("p1", "system", "older", "2026-01-01T00:00:02Z");
  db.add("p1", "assistant", "older", "2026-01-01T00:00:00Z");
  db.add("p1", "user", "B", "2026-01-01T00:00:03Z");
  db.add("p1", "user", "a", "2026-01-01T00:00:03Z");
  db.add("p2", "aaa", "older", "2026-01-01T00:00:09Z");
  db.add("p1", "user", "", "2026-01-01T00:00:09Z");
  db.add("p1", nullptr, "no time", nullptr);
  db.conn.commit();
  const std::string x = shared;
  EXPECT_EQ(show(timeline_recent_distinct_turns(db.conn, "p1", 100)),
            "user | " + x + "b | 2026-01-01T00:00:05Z | \n"
            "assistant | " + x + "a | 2026-01-01T00:00:05Z | \n"
            "user | a | 2026-01-01T00:00:03Z | \n"
            "user | B | 2026-01-01T00:00:03Z | \n"
            "assistant | older | 2026-01-01T00:00:02Z | \n"
            "NULL | no time | NULL | \n");
  // A limit inside a tie keeps the tie's first texts.
  EXPECT_EQ(show(timeline_recent_distinct_turns(db.conn, "p1", 3)),
            show(timeline_recent_distinct_turns_grouped(db.conn, "p1", 3)));
  EXPECT_EQ(timeline_recent_distinct_turns(db.conn, "p1", 0).size(), 0u);
  EXPECT_EQ(timeline_recent_distinct_turns(db.conn, "nobody", 20).size(), 0u);
}

TEST(RecentTurns, NewestFirstEqualsGroupingAlongARandomWalk) {
  Db db;
  std::mt19937 rng(4242);
  const std::string shared(35, 'q');
  const std::vector<Value> texts = {shared + "1", shared + "2", shared + "3", "alpha", "Alpha", "beta",
                                    "\xc3\xa9t\xc3\xa9",  // two-byte characters
                                    "", nullptr, Value(Blob{"alpha"})};
  const std::vector<Value> roles = {"user", "assistant", "system", nullptr};
  const std::vector<Value> times = {"2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z",
                                    "2026-01-02T00:00:00Z", nullptr};
  auto any = [&](const std::vector<Value>& from) { return from[rng() % from.size()]; };
  // A project's own history (GET /context) reads only coding clients' rows.
  const std::vector<Value> sources = {"coding", nullptr, "chat", "browser_ext"};
  for (int step = 0; step < 300; ++step) {
    db.add(rng() % 4 == 0 ? "p2" : "p1", any(roles), any(texts), any(times), any(sources));
    if (step % 10 == 9) {
      db.conn.commit();
      for (std::int64_t limit : {1, 2, 3, 5, 100})
        for (const char* project : {"p1", "p2"}) {
          ASSERT_EQ(show(timeline_recent_distinct_turns(db.conn, project, limit)),
                    show(timeline_recent_distinct_turns_grouped(db.conn, project, limit)))
              << "step " << step << " limit " << limit << " " << project;
          ASSERT_EQ(show(timeline_project_history(db.conn, project, static_cast<int>(limit))),
                    show(timeline_project_history_grouped(db.conn, project, static_cast<int>(limit))))
              << "history, step " << step << " limit " << limit << " " << project;
        }
    }
  }
}

TEST(RecentTurns, PlansReadThroughBothIndexes) {
  Db db;
  auto plan = [&](std::string_view sql, const Params& params) {
    std::string out;
    for (const Row& r : db.conn.query("EXPLAIN QUERY PLAN " + std::string(sql), params)) out += r[3].as_text() + "\n";
    return out;
  };
  EXPECT_NE(plan(kRecentTextsSql, {"p1"}).find(std::string("USING INDEX ") + kRecentTextIndex + " (project_id=?)"),
            std::string::npos);
  EXPECT_NE(plan(kTextRoleSql, {"p1", "t"})
                .find(std::string("USING INDEX ") + kTextKeyIndex + " (project_id=? AND <expr>=? AND <expr>=?)"),
            std::string::npos);
}

TEST(RecentTurns, ADatabaseWithoutTheIndexesIsGrouped) {
  Db db;
  db.add("p1", "user", "one", "2026-01-01T00:00:01Z");
  db.add("p1", "assistant", "one", "2026-01-01T00:00:00Z");
  db.conn.execute(std::string("DROP INDEX ") + kTextKeyIndex);
  db.conn.commit();
  EXPECT_EQ(show(timeline_recent_distinct_turns(db.conn, "p1", 20)), "assistant | one | 2026-01-01T00:00:01Z | \n");
}

}  // namespace
