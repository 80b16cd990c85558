// Registration: one physical folder keeps one id across spellings, sources
// and moves. Alias rows are seeded under a symbolic link's own path (a
// spelling canonical resolution leaves apart, as a bind mount would).
#include <gtest/gtest.h>

#include <filesystem>

#include "common/net/http_exception.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "support/test_env.hpp"
#include "engine/projects/active_project.hpp"
#include "engine/projects/identity.hpp"
#include "engine/projects/registration.hpp"
#include "engine/projects/schema.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::projects;
using Lists = std::optional<std::vector<std::string>>;

// Each test gets its own database file and two spellings of one folder: a real directory and a
// symbolic link to it. gtest builds a new fixture for each test, so the row counts start from
// nothing.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    core::storage::init_db(conn);
    apply_orvo_schema(conn);
    fs::create_directories(real);
    fs::create_symlink(real, alias);
  }
  // Writes the row directly instead of through persist_managed_project, so a test can store a
  // spelling, id and source that registration itself would resolve or refuse. It commits at once.
  void seed_row(const std::string& path, const std::string& id, const std::string& source, int enabled = 1) {
    conn.execute("INSERT INTO managed_code_projects (project_path, project_id, source, enabled) VALUES (?, ?, ?, ?)",
                 {path, id, source, enabled});
    conn.commit();
  }
  std::int64_t rows() { return conn.scalar("SELECT COUNT(*) FROM managed_code_projects")->as_int(); }
  // The column name is joined into the SQL because a placeholder can only stand for a value, so
  // pass literals. A missing row and a NULL column both come back as nullopt.
  std::optional<std::string> opt_in(const std::string& path, const char* column = "state") {
    auto v = conn.scalar(std::string("SELECT ") + column + " FROM project_opt_in WHERE project_path = ?", {path});
    return v ? v->opt_text() : std::nullopt;
  }

  // Declaration order matters: base, the two spellings and conn are built from dir in turn, and
  // destruction runs backwards, so the connection closes before the temporary folder goes.
  testsupport::TempDir dir;
  // The temporary folder may itself lie behind a link. Without resolving it here, the paths that
  // registration returns would not equal real.
  const fs::path base = fs::canonical(dir.path());
  const std::string real = (base / "real").string();
  const std::string alias = (base / "alias").string();
  core::Connection conn = core::storage::open_core_file(base / "core.db");
};

TEST_F(Registration, SameFolderTwiceKeepsItsFirstId) {
  auto first = persist_managed_project(conn, real, "web", "ide");
  // The trailing slash resolves to the same folder, so the second request finds the existing row.
  // Its different id, api, is passed over without an error, and the answer carries web.
  auto again = persist_managed_project(conn, real + "/", "api", "ide");
  EXPECT_EQ(first.project_id, "web");
  EXPECT_EQ(again.project_id, "web");
  EXPECT_EQ(again.path, real);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(opt_in(real), "opted_in");
}

TEST_F(Registration, SourceRankNeverDropsAndAStoppedRowIsEnabledAgain) {
  persist_managed_project(conn, real, std::nullopt, "discovery");
  persist_managed_project(conn, real, std::nullopt, "ide");
  EXPECT_EQ(row_for_path(conn, real)->source, "ide");
  set_enabled(conn, row_for_path(conn, real)->project_id, false);
  conn.commit();
  const auto before = row_for_path(conn, real)->project_id;
  // The weaker source still counts as a registration: it switches the stopped row on again, but
  // leaves the stored source at ide and the id as it was.
  auto again = persist_managed_project(conn, real, std::nullopt, "discovery");
  EXPECT_EQ(again.project_id, before);
  EXPECT_EQ(row_for_path(conn, real)->source, "ide");
  EXPECT_TRUE(row_for_path(conn, real)->enabled);
}

TEST_F(Registration, AHigherSourceMovesAnAliasRowWithItsIndex) {
  seed_row(alias, "tsp:alias:1", "discovery");
  core::ingestion::record_opt_in(conn, alias, {.user_added_dirs = std::vector<std::string>{"build"}});
  // record_opt_in stores the resolved path; put the row back under the alias spelling.
  conn.execute("UPDATE project_opt_in SET project_path = ? WHERE project_path = ?", {alias, real});
  conn.execute("INSERT INTO codebase_files (project_id, path, sha1, size_bytes) VALUES ('tsp:alias:1', ?, 'h', 1)",
               {alias + "/src/a.py"});
  conn.commit();

  // dashboard outranks the seeded discovery, so the row takes the newly registered spelling but
  // keeps its id. The opt-in row and the indexed file follow: the file stored as alias +
  // "/src/a.py" must end as real + "/src/a.py".
  auto moved = persist_managed_project(conn, real, std::nullopt, "dashboard");
  EXPECT_EQ(moved.project_id, "tsp:alias:1");
  EXPECT_EQ(moved.path, real);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(row_for_id(conn, "tsp:alias:1")->project_path, real);
  EXPECT_EQ(row_for_id(conn, "tsp:alias:1")->source, "dashboard");
  EXPECT_EQ(opt_in(real, "user_added_dirs"), R"(["build"])");
  // The opt-in row has to be moved, not copied, or the folder would keep two consent states.
  EXPECT_EQ(opt_in(alias), std::nullopt);
  EXPECT_EQ(conn.scalar("SELECT path FROM codebase_files")->as_text(), real + "/src/a.py");
}

TEST_F(Registration, ALowerOrEqualSourceJoinsTheAliasRow) {
  seed_row(alias, "tsp:alias:1", "dashboard");
  // discovery ranks below dashboard, so the existing row wins entirely: the requested id is
  // ignored, and the answer carries the alias path. Callers must go on with the returned path, not
  // the one they sent.
  auto joined = persist_managed_project(conn, real, "wanted", "discovery");
  EXPECT_EQ(joined.project_id, "tsp:alias:1");
  EXPECT_EQ(joined.path, alias);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(row_for_path(conn, alias)->source, "dashboard");
}

TEST_F(Registration, AnExactRowGivesWayToAHigherAlias) {
  seed_row(real, "exact", "dashboard");
  seed_row(alias, "aliased", "ide");
  // An exact match is not enough: the alias row's ide outranks both the exact row and the request,
  // which are dashboard. The exact row stays in the table unchanged, so two rows for one folder
  // can coexist.
  auto chosen = persist_managed_project(conn, real, std::nullopt, "dashboard");
  EXPECT_EQ(chosen.project_id, "aliased");
  EXPECT_EQ(chosen.path, alias);
  EXPECT_EQ(row_for_path(conn, real)->project_id, "exact");
  EXPECT_EQ(row_for_path(conn, real)->source, "dashboard");
}

// For each list, nullopt means keep what is stored, a filled list replaces it, and an empty list
// clears the column to NULL. The two lists are handled independently.
TEST_F(Registration, ScopeListsAreKeptReplacedOrCleared) {
  const Lists build = std::vector<std::string>{"build"};
  const Lists gen = std::vector<std::string>{"gen"};
  persist_managed_project(conn, real, std::nullopt, "dashboard", build, gen);
  core::ingestion::set_opt_in_state(conn, real, "opted_out");
  conn.commit();

  persist_managed_project(conn, real);  // both left out: both kept, opted in again
  EXPECT_EQ(opt_in(real), "opted_in");
  EXPECT_EQ(opt_in(real, "user_added_dirs"), R"(["build"])");
  EXPECT_EQ(opt_in(real, "user_excluded_dirs"), R"(["gen"])");

  persist_managed_project(conn, real, std::nullopt, "dashboard", std::vector<std::string>{"dist"}, std::nullopt);
  EXPECT_EQ(opt_in(real, "user_added_dirs"), R"(["dist"])");
  EXPECT_EQ(opt_in(real, "user_excluded_dirs"), R"(["gen"])");

  persist_managed_project(conn, real, std::nullopt, "dashboard", std::nullopt, std::vector<std::string>{});
  EXPECT_EQ(opt_in(real, "user_added_dirs"), R"(["dist"])");
  EXPECT_EQ(opt_in(real, "user_excluded_dirs"), std::nullopt);
}

TEST_F(Registration, MoveRewritesOnlyPathsUnderTheOldFolder) {
  seed_row("/old/repo", "p", "ide");
  seed_row("/elsewhere", "q", "ide");
  const std::string chunks = "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, "
                             "stable_hash, text) VALUES (?, ?, 'python', 1, 2, 'h', 't')";
  // Two paths lie under the folder, one is the folder itself, one is relative, and /old/repo2
  // merely shares the leading text. A plain prefix replacement would wrongly turn that last one
  // into /new/place2.
  for (const char* path : {"/old/repo/a.py", "/old/repo/sub/b.py", "/old/repo2/c.py", "rel/d.py", "/old/repo"})
    conn.execute(chunks, {"p", path});
  // The same path under another project must survive, since the rewrite is limited to one project
  // id.
  conn.execute(chunks, {"q", "/old/repo/a.py"});
  conn.commit();

  move_registered_project_state(conn, "p", "/old/repo", "/new/place");
  conn.commit();
  std::vector<std::string> paths;
  // Ordering by id returns the rows as they were inserted, so the expected list follows the order
  // of the seeds above.
  for (const auto& row : conn.query("SELECT file_path FROM core_code_chunks WHERE project_id = 'p' ORDER BY id"))
    paths.push_back(row[0].as_text());
  EXPECT_EQ(paths, (std::vector<std::string>{"/new/place/a.py", "/new/place/sub/b.py", "/old/repo2/c.py", "rel/d.py",
                                             "/new/place"}));
  EXPECT_EQ(conn.scalar("SELECT file_path FROM core_code_chunks WHERE project_id = 'q'")->as_text(), "/old/repo/a.py");
  EXPECT_EQ(row_for_id(conn, "p")->project_path, "/new/place");
  EXPECT_EQ(row_for_id(conn, "p")->source, "ide");
  EXPECT_EQ(opt_in("/new/place"), "opted_in") << "an old folder without an opt-in row opts the new one in";
}

TEST_F(Registration, RefusalsWriteNothing) {
  struct Case {
    std::string raw;
    std::optional<std::string> requested;
    std::string source;
  } cases[] = {
      {real, std::nullopt, "IDE"},
      {"relative", std::nullopt, "dashboard"},
      {real, std::string(161, 'x'), "dashboard"},
      {real, std::string("a\tb"), "ide"},
  };
  for (const auto& c : cases) {
    EXPECT_ANY_THROW(persist_managed_project(conn, c.raw, c.requested, c.source)) << c.raw << " " << c.source;
    // Checked after each case, so a partial write is pinned to the input that caused it.
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM project_opt_in")->as_int(), 0);
  }
  EXPECT_THROW(persist_managed_project(conn, real, std::nullopt, "cli"), std::invalid_argument);
}

TEST_F(Registration, ActiveProjectOnlyForAnEnabledRow) {
  persist_managed_project(conn, real, "web", "ide");
  set_active_project(conn, "web");
  EXPECT_EQ(active_project(conn)->project_id, "web");
  EXPECT_THROW(set_active_project(conn, "nope"), common::net::HTTPException);
  EXPECT_EQ(active_project(conn)->project_id, "web") << "a refusal leaves the setting";
  set_enabled(conn, "web", false);
  conn.commit();
  // The project was active a moment ago, and stopping it is enough to make active_project come
  // back empty.
  EXPECT_FALSE(active_project(conn)) << "a stopped project is not active";
  // A stopped project is refused with the same exception type as an unknown id.
  EXPECT_THROW(set_active_project(conn, "web"), common::net::HTTPException);
}

}  // namespace
