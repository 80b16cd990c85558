// The registry's bridges into the ingestion runtime: the id of a folder the
// service adds without one (registry row, stable id, a lock waited out), and
// the staleness bridge after a watcher's drain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../memory/code/change_awareness/change_fixture.hpp"
#include "core/storage/db.hpp"
#include "core/indexing/watcher.hpp"
#include "core/ingestion/opt_in.hpp"
#include "support/log_capture.hpp"
#include "engine/projects/bridges.hpp"
#include "engine/projects/identity.hpp"
#include "engine/projects/registration.hpp"
#include "engine/projects/schema.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::projects;
using core::indexing::ReindexResult;

// Gives each test a small registry table of its own and a folder to look up. The members depend on
// their order: base needs dir, and db and folder need base.
class IdResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    // Rollback-journal mode, so that a writer's lock also holds readers off.
    core::Connection conn(db);
    conn.executescript(
        "CREATE TABLE managed_code_projects (project_path TEXT PRIMARY KEY, project_id TEXT NOT NULL UNIQUE,"
        " enabled INTEGER NOT NULL DEFAULT 1, source TEXT NOT NULL DEFAULT 'dashboard');");
  }
  void seed(const std::string& path, const std::string& id, int enabled) {
    core::Connection conn(db);
    // Both the path and the id are unique in the table, so each seeded row needs its own pair.
    conn.execute("INSERT INTO managed_code_projects (project_path, project_id, enabled) VALUES (?, ?, ?)",
                 {path, id, enabled});
    conn.commit();
  }
  testsupport::TempDir dir;
  // The temporary directory may be reached through a symbolic link. Using its resolved form lets
  // the expected ids be worked out from the same path as the resolver's.
  const fs::path base = fs::canonical(dir.path());
  const std::string db = (base / "core.db").string();
  const std::string folder = (base / "web").string();
  std::vector<std::chrono::milliseconds> pauses;
  // The replaced sleep only records its argument, so retries cost no real time and `pauses` counts
  // them. The short busy timeout makes an attempt on a locked database give up quickly.
  IdResolverOptions options{.busy_timeout_s = 0.01, .retry_window = std::chrono::milliseconds(2000),
                            .sleep = [this](std::chrono::milliseconds p) { pauses.push_back(p); }};
};

TEST_F(IdResolver, EnabledRowElseStableId) {
  seed(folder, "web", 1);
  EXPECT_EQ(resolve_project_id(db, folder, options), "web");
  EXPECT_EQ(resolve_project_id(db, folder + "/../web/", options), "web") << "the path is resolved first";
  EXPECT_EQ(resolve_project_id(db, (base / "other").string(), options), stable_id((base / "other").string()));
  // A disabled row counts as no row: the result is the stable id of the path, not "off".
  seed((base / "off").string(), "off", 0);
  EXPECT_EQ(resolve_project_id(db, (base / "off").string(), options), stable_id((base / "off").string()));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(IdResolver, MissingTableFallsBackAtOnce) {
  // Nothing creates the table in this database. That error does not pass with time, unlike a lock,
  // so the fallback comes without a pause.
  const std::string empty_db = (base / "empty.db").string();
  EXPECT_EQ(resolve_project_id(empty_db, folder, options), stable_id(folder));
  EXPECT_TRUE(pauses.empty()) << "no retry for a missing table";
}

TEST_F(IdResolver, ALockIsWaitedOutBeforeFallingBack) {
  seed(folder, "web", 1);
  core::Connection holder(db);
  holder.execute("BEGIN EXCLUSIVE");
  options.sleep = [&](std::chrono::milliseconds p) {
    pauses.push_back(p);
    // Three attempts meet the lock, each followed by a pause. The third pause releases it and the
    // fourth attempt reads the row, so exactly three pauses are recorded.
    if (pauses.size() == 3) holder.commit();  // the lock goes during the third pause
  };
  EXPECT_EQ(resolve_project_id(db, folder, options), "web");
  EXPECT_EQ(pauses.size(), 3u);

  // A lock that outlasts the window: the stable id in the end.
  holder.execute("BEGIN EXCLUSIVE");
  pauses.clear();
  // With no time left for retries the resolver falls back although an enabled row exists, because
  // the lock keeps it from being read.
  options.retry_window = std::chrono::milliseconds(0);
  // The earlier sleep has to go, since it would commit and lift the lock at a third pause.
  options.sleep = [&](std::chrono::milliseconds p) { pauses.push_back(p); };
  EXPECT_EQ(resolve_project_id(db, folder, options), stable_id(folder));
  holder.rollback();
}

class StalenessBridge : public changetest::ChangeDb {
 protected:
  // `where` is pasted into the SQL as it stands; the default "1" is true for each row and so
  // counts them all.
  std::int64_t events(std::string_view where = "1") {
    return conn.scalar("SELECT COUNT(*) FROM file_watch_events WHERE " + std::string(where))->as_int();
  }
};

TEST_F(StalenessBridge, ReindexedAndVanishedFilesAreRecordedAndMarkDependentMemory) {
  // One fact for each outcome of the drain below, each depending on a single file, so a dirty mark
  // shows which result caused it.
  const auto changed = add_fact({.files = R"(["/r/src/app.py"])"});
  const auto deleted = add_fact({.files = R"(["/r/src/old.py"])"});
  const auto skipped = add_fact({.files = R"(["/r/logo.png"])"});
  const auto crashed = add_fact({.files = R"(["/r/src/bad.py"])"});
  conn.commit();
  // Two of the four results become events: the reindexed file and the missing one. The missing
  // file has a skipped_reason too, and it is file_missing that sets it apart from the refused
  // extension and the crash.
  bridge_drain(conn, "p1",
               {ReindexResult{.file_path = "/r/logo.png", .skipped_reason = "deny-extension:.png"},
                ReindexResult{.file_path = "/r/src/old.py", .skipped_reason = "file missing", .file_missing = true},
                ReindexResult{.file_path = "/r/src/app.py"},
                ReindexResult{.file_path = "/r/src/bad.py", .skipped_reason = "crashed: boom"}});
  EXPECT_EQ(events(), 2);
  EXPECT_EQ(events("path = '/r/src/old.py' AND change_type = 'deleted'"), 1);
  EXPECT_EQ(events("path = '/r/src/app.py' AND change_type = 'modified'"), 1);
  EXPECT_EQ(committed_dirty("facts", changed), 1);
  EXPECT_EQ(committed_dirty("facts", deleted), 1);
  // A file that was skipped or crashed was not reindexed, so the memory built on it is left as it
  // was.
  EXPECT_EQ(committed_dirty("facts", skipped), 0);
  EXPECT_EQ(committed_dirty("facts", crashed), 0);

  bridge_drain(conn, "p1", {});
  EXPECT_EQ(events(), 2) << "an empty drain records nothing";
}

TEST_F(StalenessBridge, AFailureIsLoggedOnceAndTheRestOfTheDrainIsLeft) {
  // Without the table the first record already fails. Two files and a single warning show that the
  // second is not tried, and the call still returns normally.
  conn.execute("DROP TABLE file_watch_events");
  conn.commit();
  testsupport::LogCapture log(REGISTRY_LOGGER);
  bridge_drain(conn, "p1", {ReindexResult{.file_path = "/r/a.py"}, ReindexResult{.file_path = "/r/b.py"}});
  EXPECT_EQ(log.count("warning filesystem staleness bridge failed: "), 1) << log.text();
}

TEST_F(StalenessBridge, InstalledTwiceAWatchersSaveIsRecordedOnce) {
  // Repeating the installation must not stack a second bridge on the first, or the one save below
  // would be recorded twice.
  install_stable_project_identity_resolver();
  install_stable_project_identity_resolver();
  install_watcher_staleness_bridge();
  core::storage::init_db(conn);
  const fs::path root = fs::canonical(dir.path()) / "repo";
  fs::create_directories(root);
  std::ofstream(root / "app.py") << "def f():\n    return 1\n";
  core::ingestion::record_opt_in(conn, root);
  // This fact names the file relative to the project root, while the watcher is fed the absolute
  // path; the two still have to match.
  const auto fact = add_fact({.files = R"(["app.py"])"});
  conn.commit();
  {
    core::indexing::CodebaseWatcher watcher(conn, "p1", root);
    watcher.feed_event(root / "app.py");
    auto results = watcher.drain_pending(1e12);
    ASSERT_EQ(results.size(), 1u);
  }
  // One save gives one event, and the fact that depends on the file is marked through the
  // watcher's own drain, with no direct call of bridge_drain.
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(committed_dirty("facts", fact), 1);
}

}  // namespace
