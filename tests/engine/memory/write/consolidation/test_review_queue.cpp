// The conflict review queue: stored rows, the open list per project, and
// resolution by a run inside the caller's transaction.
#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "engine/memory/write/consolidation/review_queue.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory::consolidation;

class ReviewQueue : public ::testing::Test {
 protected:
  void SetUp() override { engine::memory::store::apply_v6_schema(conn); }
  testsupport::TempDir dir;
  // Members are built in declaration order and destroyed in reverse, so the directory exists
  // before the database file is opened in it and is still there when the connection closes.
  core::Connection conn{(dir.path() / "core.db").string()};
};

TEST_F(ReviewQueue, EnqueueStoresOpenRowsAndCommits) {
  const std::int64_t a = enqueue_conflict(conn, "p1", {.candidate_text = "uses spaces", .fact_id = 7, .reason = "r"});
  const std::int64_t b = enqueue_conflict(conn, "p1", {.candidate_text = "no id"});
  enqueue_conflict(conn, "p2", {.candidate_text = "other project"});

  // A second connection to the same file cannot see uncommitted rows, so finding both here shows
  // that enqueue_conflict commits by itself. The p2 row must stay out of the p1 list.
  core::Connection other((dir.path() / "core.db").string());
  const auto rows = open_conflicts(other, "p1");
  ASSERT_EQ(rows.size(), 2u) << "committed: visible to another connection";
  EXPECT_EQ(rows[0].keys(), (std::vector<std::string>{"id", "project_id", "fact_id", "candidate_text", "conflict_reason",
                                                      "detected_at", "status", "run_id"}));
  EXPECT_EQ(rows[0]["id"].as_int(), a);
  EXPECT_EQ(rows[0]["fact_id"].as_int(), 7);
  EXPECT_EQ(rows[0]["conflict_reason"].as_text(), "r");
  EXPECT_EQ(rows[1]["id"].as_int(), b);
  EXPECT_TRUE(rows[1]["fact_id"].is_null());
  EXPECT_EQ(rows[1]["conflict_reason"].as_text(), "") << "no reason: the empty text, not null";
  const std::string at = rows[0]["detected_at"].as_text();
  // Twenty characters ending in Z fits a UTC stamp in whole seconds, such as 2026-02-01T10:00:00Z.
  EXPECT_EQ(at.size(), 20u) << at;
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_EQ(rows[0]["status"].as_text(), "open");
  EXPECT_TRUE(rows[0]["run_id"].is_null());
}

TEST_F(ReviewQueue, ResolveBelongsToTheCallersTransaction) {
  const std::int64_t a = enqueue_conflict(conn, "p1", {.candidate_text = "a"});
  const std::int64_t b = enqueue_conflict(conn, "p1", {.candidate_text = "b"});
  // No row has id 999: an unknown id is passed over and does not stop a from being resolved. The
  // same connection sees its own pending update, hence one open row before the rollback and two
  // after it.
  _resolve_conflicts(conn, {a, 999}, 5);
  EXPECT_EQ(open_conflicts(conn, "p1").size(), 1u);
  conn.rollback();
  EXPECT_EQ(open_conflicts(conn, "p1").size(), 2u) << "not committed by the queue";

  _resolve_conflicts(conn, {a, b}, 6);
  conn.commit();
  EXPECT_TRUE(open_conflicts(conn, "p1").empty());
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM review_queue WHERE status = 'resolved' AND run_id = 6")->as_int(), 2);
  // An empty id list must be accepted without an error.
  _resolve_conflicts(conn, {}, 7);
}

}  // namespace
