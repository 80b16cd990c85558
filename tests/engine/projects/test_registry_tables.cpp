// The registry's two tables: idempotent creation, the constraints that keep
// one id per folder and one folder per id, the defaults of a bare row, and
// the statements other modules rely on (enabled root, listing order).
#include <gtest/gtest.h>

#include "core/storage/db.hpp"
#include "support/test_env.hpp"
#include "engine/projects/operations_table.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"

namespace {

using namespace engine::projects;

class RegistryTables : public ::testing::Test {
 protected:
  void SetUp() override {
    core::storage::init_db(conn);
    apply_orvo_schema(conn);
  }
  testsupport::TempDir dir;
  core::Connection conn = core::storage::open_core_file(dir.path() / "core.db");
};

TEST_F(RegistryTables, ApplyingTwiceKeepsRowsAndDefinitions) {
  conn.execute("INSERT INTO managed_code_projects (project_path, project_id) VALUES ('/a', 'tsp:a:1')");
  conn.execute(
      "INSERT INTO project_operations (operation_id, project_id, action, state, project_path) "
      "VALUES ('x', 'tsp:a:1', 'attach', 'queued', '/a')");
  const auto before = conn.query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  apply_orvo_schema(conn);  // commits the open inserts first
  EXPECT_EQ(conn.query("SELECT type, name, sql FROM sqlite_master ORDER BY name").size(), before.size());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM managed_code_projects")->as_int(), 1);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM project_operations")->as_int(), 1);
  for (const char* index : {"idx_managed_code_projects_enabled", "idx_project_operations_project_time"})
    EXPECT_TRUE(conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {index})) << index;
}

TEST_F(RegistryTables, BareRowTakesItsDefaults) {
  conn.execute("INSERT INTO managed_code_projects (project_path, project_id) VALUES ('/a', 'tsp:a:1')");
  auto row = row_for_path(conn, "/a");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->enabled);
  EXPECT_EQ(row->source, "dashboard");
  EXPECT_EQ(row->created_at.size(), 19u) << row->created_at;
  EXPECT_EQ(row->updated_at.size(), 19u);
}

TEST_F(RegistryTables, ConstraintsRefuseBadRows) {
  conn.execute("INSERT INTO managed_code_projects (project_path, project_id) VALUES ('/a', 'same')");
  struct Case {
    const char* sql;
  } cases[] = {
      {"INSERT INTO managed_code_projects (project_path, project_id) VALUES ('/b', 'same')"},
      {"INSERT INTO managed_code_projects (project_path, project_id) VALUES ('/a', 'other')"},
      {"INSERT INTO managed_code_projects (project_path, project_id, enabled) VALUES ('/c', 'c', 2)"},
      {"INSERT INTO project_operations (operation_id, project_id, action, state, project_path) "
       "VALUES ('1', 'p', 'delete', 'queued', '/a')"},
      {"INSERT INTO project_operations (operation_id, project_id, action, state, project_path) "
       "VALUES ('2', 'p', 'attach', 'paused', '/a')"},
      {"INSERT INTO project_operations (operation_id, project_id, action, state, project_path, watcher_started) "
       "VALUES ('3', 'p', 'attach', 'queued', '/a', 2)"},
  };
  for (const auto& c : cases) EXPECT_THROW(conn.execute(c.sql), core::IntegrityError) << c.sql;
  EXPECT_NO_THROW(conn.execute(
      "INSERT INTO project_operations (operation_id, project_id, action, state, project_path, watcher_started) "
      "VALUES ('4', 'p', 'attach', 'queued', '/a', NULL)"));
}

TEST_F(RegistryTables, EnabledRootAndListingOrder) {
  conn.execute(
      "INSERT INTO managed_code_projects (project_path, project_id, enabled, updated_at) VALUES "
      "('/old', 'b', 1, '2026-01-01 00:00:00'), ('/new', 'c', 1, '2026-02-01 00:00:00'),"
      "('/stopped', 'a', 0, '2026-03-01 00:00:00'), ('/tie', 'B2', 1, '2026-01-01 00:00:00')");
  EXPECT_EQ(enabled_project_root(conn, "c"), "/new");
  EXPECT_EQ(enabled_project_root(conn, "a"), std::nullopt) << "stopped";
  EXPECT_EQ(enabled_project_root(conn, "zzz"), std::nullopt);
  EXPECT_EQ(enabled_id_for_path(conn, "/stopped"), std::nullopt);
  EXPECT_EQ(id_for_path(conn, "/stopped"), "a");
  std::vector<std::string> order;
  for (const auto& row : listing_rows(conn)) order.push_back(row.project_id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "B2", "a"}));
}

TEST_F(RegistryTables, LatestOperationIsTheLastInserted) {
  insert_queued(conn, "o1", "p", "attach", "/a", std::nullopt);
  insert_queued(conn, "o2", "p", "relocate", "/b", "/a");
  conn.execute("UPDATE project_operations SET requested_at = '2000-01-01 00:00:00' WHERE operation_id = 'o2'");
  auto latest = latest_operation(conn, "p");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->operation_id, "o2");
  EXPECT_EQ(latest->previous_path, "/a");
  mark_finished(conn, "o2", "succeeded", true, std::nullopt);
  mark_running(conn, "o1");
  const auto again = requeue_pending_after_restart(conn);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].operation_id, "o1");
  EXPECT_EQ(operation(conn, "o1")->state, "queued");
  EXPECT_EQ(operation(conn, "o1")->started_at, std::nullopt);
  EXPECT_EQ(operation(conn, "o2")->state, "succeeded") << "a final state stays";
  EXPECT_EQ(operation_summary(*operation(conn, "o2")).dump().find("\"watcher_started\":true") != std::string::npos,
            true);
}

}  // namespace
