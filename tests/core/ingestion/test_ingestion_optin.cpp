// The project opt-in record: the shared writer and the backfill gate, on a
// core database prepared like the core's own.
#include "common/json_text.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace core::ingestion;
using core::Connection;

namespace {

// Checks how an opt-in decision is written, how a project path is turned into the row's key, and
// when the backfill gate lets a caller through. Each test gets its own database file and project
// directory in a temporary directory. Members initialise in declaration order, so the directory
// exists before the connection opens a file in it, and the connection is destroyed first. Tests
// write through record_opt_in, then read the row back or call require_opt_in on the same
// connection.
class OptIn : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  fs::path db_path = tmp.path() / "core.db";
  Connection conn = core::storage::open_core_file(db_path);
  // The existing parent is canonicalised so that project.string() equals the stored key even where
  // the temporary directory is reached through a link.
  fs::path project = fs::weakly_canonical(tmp.path()) / "proj";

  void SetUp() override {
    core::storage::init_db(conn);
    // Stands for a caller's own data, to show what recording does to a transaction that is already
    // open.
    conn.executescript("CREATE TABLE caller_notes (note TEXT)");
    fs::create_directories(project / "sub");
  }

  std::int64_t row_count() { return conn.scalar("SELECT COUNT(*) FROM project_opt_in")->as_int(); }
  // Tests read the columns by position: 0 state, 1 decided_at, 2 added, 3 excluded. The result is
  // empty when no row has exactly this path text.
  std::optional<core::Row> row(const std::string& path) {
    return conn.query_one(
        "SELECT state, decided_at, user_added_dirs, user_excluded_dirs FROM project_opt_in WHERE project_path = ?",
        {path});
  }
};

TEST_F(OptIn, LaterDecisionOverwritesStateAndRefreshesTime) {
  record_opt_in(conn, project);
  // Backdating makes the refresh visible without a sleep, as two records made in quick succession
  // could carry the same time.
  conn.execute("UPDATE project_opt_in SET decided_at = '2000-01-01 00:00:00'");
  conn.commit();
  record_opt_in(conn, project, {.state = "opted_out"});
  EXPECT_EQ(row_count(), 1);
  auto r = row(project.string());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].as_text(), "opted_out");
  EXPECT_GT((*r)[1].as_text(), "2000-01-01 00:00:00");
}

TEST_F(OptIn, ListsAreStoredByteExact) {
  using Dirs = std::optional<std::vector<std::string>>;
  struct Case {
    Dirs dirs;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{"src", "lib"}, R"(["src", "lib"])"},
      {std::vector<std::string>{"one"}, R"(["one"])"},
      {std::vector<std::string>{}, std::nullopt},
      {std::nullopt, std::nullopt},
      {std::vector<std::string>{"caf\xc3\xa9", "\xf0\x9f\x98\x80"}, R"(["caf\u00e9", "\ud83d\ude00"])"},
      {std::vector<std::string>{"a\"b\\c", "tab\there", "a/b"}, R"(["a\"b\\c", "tab\there", "a/b"])"},
  };
  // Every case rewrites the same row, so the empty list after ["one"] also shows that NULL
  // replaces an earlier value.
  for (const auto& c : cases) {
    record_opt_in(conn, project, {.user_added_dirs = c.dirs, .user_excluded_dirs = c.dirs});
    auto r = row(project.string());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[2].opt_text(), c.stored);
    EXPECT_EQ((*r)[3].opt_text(), c.stored);
  }
}

TEST_F(OptIn, RecordingWithoutListsClearsThem) {
  record_opt_in(conn, project, {.user_added_dirs = std::vector<std::string>{"data"},
                                .user_excluded_dirs = std::vector<std::string>{"legacy"}});
  record_opt_in(conn, project);
  auto r = row(project.string());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].as_text(), "opted_in");
  EXPECT_TRUE((*r)[2].is_null());
  EXPECT_TRUE((*r)[3].is_null());
}

TEST_F(OptIn, InvalidStateWritesNothing) {
  // The insert leaves a transaction open, which the later in_transaction checks rely on.
  conn.execute("INSERT INTO caller_notes VALUES ('pending write')");
  // States match exactly: letter case and a trailing space both count.
  for (std::string state : {"OPTED_IN", "", "maybe", "opted_in "}) {
    try {
      record_opt_in(conn, project, {.state = state});
      ADD_FAILURE() << "accepted " << state;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "invalid opt-in state: " + state);
    }
  }
  EXPECT_TRUE(conn.in_transaction()) << "the caller's transaction was committed";
  EXPECT_EQ(row_count(), 0);
  // The byte 0xFF is never valid UTF-8, so encoding the list fails, and it must do so before any
  // row is written.
  EXPECT_THROW(record_opt_in(conn, project, {.user_added_dirs = std::vector<std::string>{"\xff"}}),
               common::JsonEncodeError);
  EXPECT_EQ(row_count(), 0);
  EXPECT_TRUE(conn.in_transaction());
}

TEST_F(OptIn, CommitsTheCallersEarlierWrites) {
  conn.execute("INSERT INTO caller_notes VALUES ('written before')");
  record_opt_in(conn, project, {.state = "pending"});
  EXPECT_FALSE(conn.in_transaction());
  // A second connection sees only committed data, so it proves that both the note and the decision
  // reached the file.
  Connection other(db_path.string());
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM caller_notes")->as_int(), 1);
  EXPECT_EQ(other.scalar("SELECT state FROM project_opt_in")->as_text(), "pending");
}

TEST_F(OptIn, OneRowForEverySpellingOfOneDirectory) {
  // The working directory belongs to the whole process; the destructor restores it even when an
  // assertion leaves the test early.
  struct CwdGuard {
    fs::path saved = fs::current_path();
    ~CwdGuard() { fs::current_path(saved); }
  } guard;
  fs::current_path(tmp.path());
  fs::create_symlink(project, tmp.path() / "proj-link");

  const std::vector<fs::path> spellings = {"proj",          project,           "proj/../proj", "./proj/sub/..",
                                           project / ".", tmp.path() / "proj-link", "proj/"};
  for (const auto& spelling : spellings) {
    EXPECT_EQ(normalize_project_path(spelling), project.string()) << spelling;
    record_opt_in(conn, spelling);
  }
  EXPECT_EQ(row_count(), 1);
  EXPECT_TRUE(row(project.string()));

  // A path that does not exist is taken over as far as it goes.
  EXPECT_EQ(normalize_project_path("ghost/../proj/new"), (project / "new").string());
  // The relative path is resolved against the working directory, whose canonical form is
  // project.parent_path(), and the absent parts are appended.
  EXPECT_EQ(normalize_project_path("nowhere/deeper"), (project.parent_path() / "nowhere" / "deeper").string());
}

TEST_F(OptIn, GateOpensOnlyForOptedIn) {
  const std::string path = normalize_project_path(project);
  try {
    // Must run before any record_opt_in call, since a row would change the error from "missing" to
    // "blocked".
    require_opt_in(conn, path);
    ADD_FAILURE() << "gate opened without a row";
  } catch (const OptInRequired& e) {
    EXPECT_EQ(std::string(e.what()),
              "project_opt_in row missing for " + path + "; call `record_opt_in(...)` first.");
  }
  for (std::string state : {"pending", "opted_out"}) {
    record_opt_in(conn, project, {.state = state});
    try {
      require_opt_in(conn, path);
      ADD_FAILURE() << "gate opened for " << state;
    } catch (const OptInRequired& e) {
      EXPECT_EQ(std::string(e.what()),
                "project_opt_in.state == '" + state + "' for " + path + "; backfill blocked.");
    }
  }
  record_opt_in(conn, project);
  EXPECT_NO_THROW(require_opt_in(conn, path));
  // The gate compares the path text exactly.
  EXPECT_THROW(require_opt_in(conn, path + "/"), OptInRequired);
}

TEST_F(OptIn, DatabaseErrorsPropagate) {
  // init_db is not run here, so the table is absent; that must surface as a database error, not as
  // a refused opt-in.
  Connection bare(":memory:");
  EXPECT_THROW(record_opt_in(bare, project), core::OperationalError);
  EXPECT_THROW(require_opt_in(bare, project.string()), core::OperationalError);
}

}  // namespace
