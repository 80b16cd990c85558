// The baseline cohort over a real core database with a fixed clock: first
// sight, the bypass, run-out and closed windows with their averages, the
// re-baseline 90 days on, restarted version-1 rows, and concurrent first
// callers on a table from before the version column.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/storage/db.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "engine/baseline/cohort.hpp"

namespace {

namespace cohort = engine::baseline;
using namespace std::chrono_literals;

// 2026-06-01T10:00:00Z
const common::UtcTime T0{std::chrono::microseconds(1780308000000000)};

// Each test gets its own database file and a clock that stands still until moved. The short
// helpers pass both along, so a test reads as a sequence of clock steps and questions.
class Cohort : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::filesystem::path db = dir.path() / "core.db";
  // Members are initialised in the order declared: open() reads db, so db has to stand before
  // conn.
  core::Connection conn = open();
  common::FixedClock clock{T0};

  void SetUp() override { cohort::ensure_table(conn, clock); }  // as the core's start-up does

  core::Connection open() {
    auto c = core::storage::open_core_file(db);
    core::storage::init_db(c);
    return c;
  }
  std::optional<core::Row> row(const std::string& project) {
    return conn.query_one("SELECT * FROM cohort_baseline WHERE project_id = ?", {project});
  }
  // More than a question: the first call for a project creates its row and starts the window at
  // the clock's time. Tests call it for that effect before closing anything.
  bool in(const std::string& p) { return cohort::is_in_baseline_window(p, conn, clock); }
  std::optional<long long> days(const std::string& p) { return cohort::days_remaining(p, conn, clock); }
  void close(const std::string& p) { cohort::compute_and_close_baseline(p, conn, clock); }
  std::optional<std::pair<double, double>> stats(const std::string& p) {
    return cohort::get_baseline_stats(p, conn, clock);
  }

  // The defaults describe a row that counts: a turn start with primary output, marked as baseline,
  // complete, in project p, two days into the window. A case overrides only what it is about, in
  // the order of the fields, as designated initialisers require.
  struct Telemetry {
    std::string session;
    std::optional<std::string> user_turn_id;
    std::optional<int> turn_start = 1;
    std::optional<int> primary = 1;
    std::optional<int> output;
    int baseline = 1;
    int incomplete = 0;
    std::string project = "p";
    std::string recorded_at = "2026-06-03 12:00:00";
  };
  void add(const Telemetry& t) {
    conn.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, user_turn_id, is_user_turn_start,"
        " primary_output_invocation, actual_output_tokens, baseline_period, incomplete, project_id, recorded_at)"
        " VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t.session, t.user_turn_id, t.turn_start, t.primary, t.output, t.baseline, t.incomplete, t.project,
         t.recorded_at});
    conn.commit();
  }
};

TEST_F(Cohort, FirstSightOpensASevenDayWindow) {
  EXPECT_EQ(days("never"), std::nullopt);
  EXPECT_FALSE(row("never")) << "the days-left query creates no row";
  EXPECT_TRUE(in("p"));
  auto r = row("p");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["baseline_started"].as_text(), "2026-06-01T10:00:00+00:00");
  EXPECT_TRUE((*r)["baseline_ended"].is_null());
  EXPECT_EQ((*r)["accounting_version"].as_int(), 2);
  clock.advance(1s);
  // Whole days, rounded down: 7 days less 1 s gives 6.
  EXPECT_EQ(days("p"), 6);
  clock.advance(std::chrono::hours(6 * 24));
  EXPECT_EQ(days("p"), 0) << "the last day";
  EXPECT_TRUE(in("p"));
  // The steps add up to 1 s + 6 days + 24 h - 1 s, exactly 7 days. The end of the window is
  // therefore outside it.
  clock.advance(std::chrono::hours(24) - 1s);
  EXPECT_FALSE(in("p")) << "exactly seven days: run out";
  EXPECT_EQ(days("p"), 0);
  // Averages exist only after the close; a window that has merely run out has none.
  EXPECT_EQ(stats("p"), std::nullopt);
  EXPECT_TRUE(row("p").value()["baseline_ended"].is_null()) << "run out is not closed by the window test";
}

TEST_F(Cohort, BypassOnlyForTheWordTrue) {
  const struct {
    const char* value;
    bool bypass;
  } cases[] = {{"TRUE", true}, {"true", true}, {"TrUe", true}, {" true", false}, {"1", false}, {"yes", false}};
  int k = 0;
  for (const auto& c : cases) {
    testsupport::ScopedEnv env;
    env.set("TY_DEV_BYPASS_BASELINE", c.value);
    // A new project for each value, so no row from an earlier case can decide the answer.
    const std::string p = "c" + std::to_string(k++);
    EXPECT_EQ(in(p), !c.bypass) << c.value;
    // The bypass writes nothing, which is why days() below has no value in those cases.
    EXPECT_EQ(row(p).has_value(), !c.bypass) << c.value;
    clock.advance(1s);
    EXPECT_EQ(days(p), c.bypass ? std::nullopt : std::optional<long long>(6)) << c.value;
  }
}

TEST_F(Cohort, CloseStoresTheAveragesOfTheMarkedRows) {
  struct Case {
    const char* name;
    std::vector<Telemetry> rows;
    // Expected averages: turns for each session, and primary output tokens for each turn.
    double turns, output;
  };
  // Second case: 3 and 1 turns in two sessions give 2.0; 300 tokens over 4 turns give 75.0, as the
  // 999 are not a primary output. Third: 2 turns over three sessions give 0.6667, and C, having no
  // turn, adds no tokens: 30 / 2 = 15.0. Fourth: u1 counts once, and the blank id with an unset
  // turn start counts as a turn: 3 turns in two sessions give 1.5, and 10 + 40 + 40 over 3 give
  // 30.0.
  const std::vector<Case> cases = {
      {"no marked rows", {}, 1.0, 200.0},
      {"A: 3 turns of 100, B: 1 turn without a primary output",
       {{.session = "A", .user_turn_id = "u1", .output = 100},
        {.session = "A", .user_turn_id = "u2", .output = 100},
        {.session = "A", .user_turn_id = "u3", .output = 100},
        {.session = "B", .user_turn_id = "v1", .primary = 0, .output = 999}},
       2.0, 75.0},
      {"1, 1 and 0 turns",
       {{.session = "A", .user_turn_id = "u1", .output = 10},
        {.session = "B", .output = 20},
        {.session = "C", .user_turn_id = "  ", .turn_start = 0, .output = 30}},
       0.6667, 15.0},
      {"1 and 2 turns; one id twice; a blank id counts as none",
       {{.session = "A", .user_turn_id = "u1", .output = 10},
        {.session = "A", .user_turn_id = "u1", .primary = 0, .output = 99},
        {.session = "B", .user_turn_id = "w", .output = 40},
        {.session = "B", .user_turn_id = " ", .turn_start = std::nullopt, .output = 40}},
       1.5, 30.0},
      {"rows that do not count",
       {{.session = "A", .user_turn_id = "u1", .output = 100},
        {.session = "X", .output = 5, .incomplete = 1},
        {.session = "X", .output = 5, .baseline = 0},
        {.session = "X", .output = 5, .project = "other"},
        {.session = "X", .output = 5, .recorded_at = "2026-06-01 09:59:59"},
        {.session = "X", .output = 5, .recorded_at = "2026-06-09 10:00:01"},
        {.session = "Y", .user_turn_id = "y", .output = 300, .recorded_at = "2026-06-01 10:00:00"}},
       1.0, 200.0},
  };
  for (const auto& c : cases) {
    // The cases share one database, so rows and clock go back to the start. A row left in
    // cohort_baseline would keep in() from opening a new window.
    conn.execute("DELETE FROM telemetry_session_timeline");
    conn.execute("DELETE FROM cohort_baseline");
    conn.commit();
    clock.set(T0);
    ASSERT_TRUE(in("p"));
    for (const auto& t : c.rows) add(t);
    // One day past the end of the window. The last case has a row one second after this moment,
    // which must not count.
    clock.set(T0 + std::chrono::hours(8 * 24));
    close("p");
    auto got = stats("p");
    ASSERT_TRUE(got) << c.name;
    // Exact comparison works because the averages are stored rounded, as 0.6667 for two thirds
    // shows.
    EXPECT_EQ(got->first, c.turns) << c.name;
    EXPECT_EQ(got->second, c.output) << c.name;
    auto r = row("p").value();
    EXPECT_EQ(r["baseline_ended"].as_text(), "2026-06-09T10:00:00+00:00");
    EXPECT_EQ(r["last_recomputed"].as_text(), r["baseline_ended"].as_text());
    EXPECT_EQ(r["active_started"].as_text(), r["baseline_ended"].as_text());
    EXPECT_FALSE(in("p"));
    // No value for a closed window, unlike the 0 of one that has run out but is still open.
    EXPECT_EQ(days("p"), std::nullopt);
  }
}

TEST_F(Cohort, ClosingAClosedOrUnknownProjectChangesNothing) {
  close("unknown");
  EXPECT_FALSE(row("unknown"));
  ASSERT_TRUE(in("p"));
  // The close is accepted at once, without waiting for the seven days to pass.
  close("p");
  auto first = row("p").value();
  // Moves the clock so that a second close, if it wrote anything, would leave a different
  // timestamp in the row.
  clock.advance(1h);
  close("p");
  EXPECT_EQ(row("p").value().values(), first.values());
}

TEST_F(Cohort, RebaselineNinetyDaysAfterTheClose) {
  ASSERT_TRUE(in("p"));
  clock.advance(std::chrono::hours(8 * 24));
  close("p");
  const auto before = stats("p");
  ASSERT_TRUE(before);
  // The 90 days run from the close, which set last_recomputed, and not from the start of the first
  // window.
  clock.advance(std::chrono::hours(90 * 24) - 1s);
  EXPECT_FALSE(in("p"));
  clock.advance(1s);
  // This call itself reopens the window, so the new one starts at this moment.
  EXPECT_TRUE(in("p")) << "90 days after the last computation";
  clock.advance(1s);
  // A repeated baseline lasts three days: less 1 s, that leaves 2 whole days.
  EXPECT_EQ(days("p"), 2);
  EXPECT_EQ(stats("p"), std::nullopt) << "nothing until the new window closes";
  EXPECT_FALSE(row("p").value()["baseline_avg_turns"].is_null()) << "the previous averages stay in the row";
  clock.advance(std::chrono::hours(3 * 24));
  EXPECT_FALSE(in("p"));
  close("p");
  EXPECT_TRUE(stats("p"));
}

// The table as it was before the version column.
void create_old_table(core::Connection& c) {
  // Has no accounting_version, which is how the rows come to count as version 1. The caller must
  // drop the current table first.
  c.execute(
      "CREATE TABLE cohort_baseline (project_id TEXT PRIMARY KEY, baseline_started TEXT NOT NULL,"
      " baseline_ended TEXT, baseline_avg_turns REAL, baseline_avg_output_tokens REAL, active_started TEXT,"
      " last_recomputed TEXT)");
  c.commit();
}

TEST_F(Cohort, VersionOneRowsRestartWithTheirLength) {
  conn.executescript("DROP TABLE cohort_baseline");
  create_old_table(conn);
  conn.execute(
      "INSERT INTO cohort_baseline VALUES ('done', '2026-01-01T00:00:00+00:00', '2026-01-08T00:00:00+00:00', 2.0,"
      " 100.0, '2026-01-08T00:00:00+00:00', '2026-05-30T00:00:00+00:00'),"
      " ('never', '2026-01-01T00:00:00+00:00', NULL, NULL, NULL, NULL, NULL)");
  conn.commit();
  // Adds the column and restarts both rows at the clock's time, clearing the old end and averages
  // but keeping last_recomputed.
  cohort::ensure_table(conn, clock);
  for (const char* p : {"done", "never"}) {
    auto r = row(p).value();
    EXPECT_EQ(r["accounting_version"].as_int(), 2) << p;
    EXPECT_EQ(r["baseline_started"].as_text(), "2026-06-01T10:00:00+00:00") << p;
    EXPECT_TRUE(r["baseline_ended"].is_null() && r["baseline_avg_turns"].is_null() && r["active_started"].is_null());
  }
  EXPECT_EQ(row("done").value()["last_recomputed"].as_text(), "2026-05-30T00:00:00+00:00");
  clock.advance(1s);
  // The kept last_recomputed decides the length: "done" was computed before and gets three days,
  // "never" gets the full seven.
  EXPECT_EQ(days("done"), 2);
  EXPECT_EQ(days("never"), 6);
}

TEST_F(Cohort, ConcurrentFirstCallersOnAnOldTable) {
  conn.executescript("DROP TABLE cohort_baseline");
  create_old_table(conn);
  constexpr int N = 16;
  // Written by all threads at once, hence atomic. The threads are joined before these locals go
  // out of scope, so capturing by reference holds.
  std::atomic<int> in_window{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own connection, opened before the start signal so that the calls on
      // the old table begin as close together as possible. init_db is left out here.
      auto c = core::storage::open_core_file(db);
      while (!go) std::this_thread::yield();
      // An exception leaving a std::thread would end the whole test process, so it is turned into
      // a failure here.
      try {
        // Without a clock argument; each window starts with its first call, so the current time
        // lies inside it.
        if (cohort::is_in_baseline_window("p" + std::to_string(i % 4), c)) ++in_window;
      } catch (const std::exception& e) {
        ++failed;
        ADD_FAILURE() << e.what();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(in_window, N);
  // 16 threads use 4 names, so four callers compete for each project and must end up with one row
  // between them.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM cohort_baseline")->as_int(), 4);
}

}  // namespace
