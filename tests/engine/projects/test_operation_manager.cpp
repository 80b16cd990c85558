// The project operation worker against a real ingestion service whose
// watchers and sweeps are fakes: merged duplicates, order, the restart
// repair, the outcome of each action, failures stored as one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "support/test_env.hpp"
#include "engine/projects/operation_manager.hpp"
#include "engine/projects/operations_table.hpp"
#include "engine/projects/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = core::ingestion_service;
using namespace engine::projects;

// Lets the real service start and stop a watcher without touching the kernel, so outcomes depend
// on the worker and the service alone.
class NullWatcher final : public svc::ProjectWatcher {
 public:
  void start() override {}
  void stop() override {}
};

// The factories built here capture the fixture and run on the worker's side. Services and managers
// are locals of the test bodies, so they are destroyed before the members they refer to.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    core::storage::init_db(conn);
    apply_orvo_schema(conn);
  }

  // Creates the folder and records its opt-in. Without that record the service refuses to attach,
  // as the end of FailuresAreStoredAsOneLine shows.
  std::string folder(const std::string& name) {
    const fs::path dir = base / name;
    fs::create_directories(dir);
    core::ingestion::record_opt_in(conn, dir);
    return dir.string();
  }

  // Uses the fixture's database unless a test names another file.
  IngestionServicePtr make_service(const fs::path& file = {}) {
    svc::IngestionServiceOptions o;
    // The flags are read when a factory is called, not when the service is built. A test can
    // therefore change watcher_fails or sweep_error between operations, as long as the manager is
    // idle at that moment.
    o.watcher_factory = [this](std::unique_ptr<core::Connection>, const std::string&, const std::string&,
                               const svc::FactoryArgs&) -> std::unique_ptr<svc::ProjectWatcher> {
      if (watcher_fails) throw std::runtime_error("no inotify here");
      return std::make_unique<NullWatcher>();
    };
    o.sweep_factory = [this](core::Connection&, const std::string&, const std::string& path,
                             const svc::FactoryArgs&) {
      // Holds the sweep of one folder until the test opens the gate. A promise hands out its
      // future once and throws on a second request, so the gated folder may be swept only once in
      // a test.
      if (path == gated_path) gate.get_future().wait();
      if (!sweep_error.empty()) throw std::runtime_error(sweep_error);
      return svc::SweepResult{};
    };
    return std::make_shared<svc::IngestionService>((file.empty() ? db : file).string(), std::move(o));
  }

  // Reads the database anew on each call, which is what makes polling for a state work. The id
  // must exist, since the optional is dereferenced unchecked.
  OperationRow row(const std::string& id) { return *operation(conn, id); }

  testsupport::TempDir dir;
  // The order of these members matters: base needs dir, db needs base, and conn opens db.
  const fs::path base = fs::canonical(dir.path());
  const fs::path db = base / "core.db";
  core::Connection conn = core::storage::open_core_file(db);
  bool watcher_fails = false;
  std::string sweep_error;
  std::string gated_path;
  std::promise<void> gate;
};

TEST_F(Operations, InMemoryDatabaseIsRefusedBeforeAnyWrite) {
  ProjectOperationManager manager(nullptr);
  // An in-memory database belongs to its own connection, so a worker with a connection of its own
  // could not reach the rows. The schema is applied so that the count at the end has a table to
  // read.
  core::Connection memory(":memory:");
  apply_orvo_schema(memory);
  try {
    manager.enqueue(memory, "p", "attach", "/x");
    FAIL() << "enqueued";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "background project operations require a file-backed database");
  }
  EXPECT_EQ(memory.scalar("SELECT COUNT(*) FROM project_operations")->as_int(), 0);
}

TEST_F(Operations, DuplicatesMergeWhilePendingAndActionsRunInOrder) {
  auto service = make_service();
  const std::string slow = folder("slow"), other = folder("other");
  gated_path = slow;
  ProjectOperationManager manager([service] { return service; });

  // Keeps the worker busy at the gate, so the requests that follow are still queued when their
  // duplicates arrive.
  auto blocker = manager.enqueue(conn, "slow", "attach", slow);
  auto first = manager.enqueue(conn, "other", "attach", other);
  auto second = manager.enqueue(conn, "other", "attach", other);
  // Same project and folder but another action, so it gets an operation of its own.
  auto rescan = manager.enqueue(conn, "other", "rescan", other);
  EXPECT_FALSE(first.deduplicated);
  EXPECT_TRUE(second.deduplicated);
  EXPECT_EQ(second.operation_id, first.operation_id);
  EXPECT_EQ(second.operation_state, "queued");
  EXPECT_NE(rescan.operation_id, first.operation_id);
  EXPECT_EQ(first.operation_id.size(), 32u);
  EXPECT_EQ(first.operation_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Has to come before wait_idle, which would otherwise wait for a sweep that is waiting for the
  // gate.
  gate.set_value();
  manager.wait_idle();
  // Four requests were made and three rows exist, because the second attach joined the first.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM project_operations")->as_int(), 3);
  for (const auto& id : {blocker.operation_id, first.operation_id, rescan.operation_id}) {
    EXPECT_EQ(row(id).state, "succeeded") << row(id).error_message.value_or("");
    EXPECT_EQ(row(id).watcher_started, true);
  }
  // Two operations on one project must not overlap. Equal times are allowed, since both may fall
  // on the same tick of the stored clock.
  EXPECT_LE(row(first.operation_id).completed_at, row(rescan.operation_id).started_at);
  // Once finished, the same request makes a new operation.
  auto later = manager.enqueue(conn, "other", "attach", other);
  EXPECT_FALSE(later.deduplicated);
  manager.wait_idle();
}

// The "running" row is written while the attach works, and an outcome
// written before it could land is never overwritten by it: an operation
// that ends at once (no service) and one whose sweep is held both end with
// their start recorded and not after their end.
TEST_F(Operations, RunningIsShownWhileTheSweepRunsAndNeverOutlivesTheOutcome) {
  auto service = make_service();
  const std::string slow = folder("slow");
  gated_path = slow;
  ProjectOperationManager manager([service] { return service; });
  ProjectOperationManager without_service(nullptr);

  auto held = manager.enqueue(conn, "slow", "attach", slow);
  // The start is written by the worker, so the test has to poll for it. The deadline turns a start
  // that never shows into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (row(held.operation_id).state != "running" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // EXPECT lets the test go on and open the gate even if the state is wrong; returning here would
  // leave the sweep held.
  EXPECT_EQ(row(held.operation_id).state, "running") << "while its sweep is held";
  gate.set_value();
  manager.wait_idle();

  std::vector<std::string> instant;
  // Each round uses a new project id, so none of the twenty merges with another. With no service
  // an operation ends at once, which gives its start and its end twenty chances to land in the
  // wrong order.
  for (int i = 0; i < 20; ++i)
    instant.push_back(without_service.enqueue(conn, "i" + std::to_string(i), "attach", slow).operation_id);
  without_service.wait_idle();
  instant.push_back(held.operation_id);
  for (const auto& id : instant) {
    const OperationRow r = row(id);
    EXPECT_EQ(r.state, "succeeded") << id;
    // Both times must be present before they are dereferenced below.
    ASSERT_TRUE(r.started_at && r.completed_at) << id;
    EXPECT_LE(*r.started_at, *r.completed_at) << id;
  }
}

// A service on another database file (its sweep's connection does not see
// the operation's row): the outcome still lands in the operation's own
// database rather than being taken as written there.
TEST_F(Operations, AnOutcomeLandsInTheOperationsDatabaseWhenTheServiceUsesAnother) {
  const fs::path other = base / "other.db";
  {
    auto other_conn = core::storage::open_core_file(other);
    core::storage::init_db(other_conn);
    apply_orvo_schema(other_conn);
    // The service checks the opt-in in its own database, so the record is needed there too. The
    // scope then closes this connection before the service opens the file.
    core::ingestion::record_opt_in(other_conn, folder("a"));
  }
  auto service = make_service(other);
  ProjectOperationManager manager([service] { return service; });
  auto op = manager.enqueue(conn, "a", "attach", (base / "a").string());
  manager.wait_idle();
  // The row is read through the fixture's connection, so an outcome written to the other file
  // would not be seen here.
  EXPECT_EQ(row(op.operation_id).state, "succeeded") << row(op.operation_id).error_message.value_or("");
  EXPECT_EQ(row(op.operation_id).watcher_started, true);
}

// Operations a stop cut off run again in the next run, in their order, and
// end in the state their run reaches (not a standing "restarted" failure).
TEST_F(Operations, OperationsCutOffByAStopRunAgainOncePerDatabase) {
  auto service = make_service();
  const std::string a = folder("a");
  // These rows are inserted directly, as an earlier run would have left them: one still waiting,
  // one in progress, and one whose folder does not exist.
  insert_queued(conn, "old-queued", "a", "attach", a, std::nullopt);
  insert_queued(conn, "old-running", "a", "rescan", a, std::nullopt);
  mark_running(conn, "old-running");
  insert_queued(conn, "old-gone", "gone", "attach", folder("gone") + "/missing", std::nullopt);
  // The manager's own connections see these rows only after the commit.
  conn.commit();
  ProjectOperationManager manager([service] { return service; });
  // The first call for this database puts the interrupted rows back to work. They run in the order
  // they were inserted, so old-queued ends before old-running starts, although old-running had
  // already begun once.
  manager.prepare(conn, database_path(conn));
  manager.wait_idle();
  for (const char* id : {"old-queued", "old-running"}) {
    EXPECT_EQ(row(id).state, "succeeded") << row(id).error_message.value_or("");
    EXPECT_EQ(row(id).watcher_started, true);
  }
  EXPECT_LE(row("old-queued").completed_at, row("old-running").started_at);
  EXPECT_EQ(row("old-gone").state, "failed");
  // The failure must come from running again against the absent folder, not from a blanket message
  // about the restart.
  EXPECT_NE(row("old-gone").error_message.value_or(""), "Runtime restarted before this operation completed. Retry it.");

  insert_queued(conn, "new", "a", "watch", a, std::nullopt);
  conn.commit();
  // The repair happens once for each database. A second pass could take an operation of the
  // current run for a leftover and run it twice.
  manager.prepare(conn, database_path(conn));
  EXPECT_EQ(row("new").state, "queued") << "later calls leave rows alone";
}

TEST_F(Operations, OutcomesOfEachAction) {
  // The steps build on each other: attach a, stop it, then move its id to b. Waiting after each
  // step makes the service's state readable before the next one.
  auto service = make_service();
  const std::string a = folder("a");
  ProjectOperationManager manager([service] { return service; });
  ProjectOperationManager without_service(nullptr);

  auto attach = manager.enqueue(conn, "a", "attach", a);
  manager.wait_idle();
  EXPECT_EQ(row(attach.operation_id).watcher_started, true);
  EXPECT_TRUE(service->get_project(a));

  auto stop = manager.enqueue(conn, "a", "stop", a);
  manager.wait_idle();
  EXPECT_EQ(row(stop.operation_id).state, "succeeded");
  EXPECT_EQ(row(stop.operation_id).watcher_started, false);
  // Stopping takes the runtime out of the service as well as reporting watcher_started as false.
  EXPECT_FALSE(service->get_project(a));

  const std::string b = folder("b");
  auto relocate = manager.enqueue(conn, "a", "relocate", b);  // no previous path: nothing removed
  manager.wait_idle();
  EXPECT_EQ(row(relocate.operation_id).watcher_started, true);
  EXPECT_EQ(service->get_project(b)->project_id, "a");

  // Without an ingestion service an attach still succeeds and reports that no watcher started, so
  // registration does not depend on indexing.
  auto none = without_service.enqueue(conn, "z", "attach", a);
  without_service.wait_idle();
  EXPECT_EQ(row(none.operation_id).state, "succeeded");
  EXPECT_EQ(row(none.operation_id).watcher_started, false);
}

// Calls attach directly rather than through the manager. It returns whether the folder is being
// watched, hence false without a service.
TEST_F(Operations, AttachMovesTheIdOffOtherPathsAndAliases) {
  auto service = make_service();
  const std::string a = folder("a"), b = folder("b");
  fs::create_symlink(a, base / "alias");
  // Gives the id to b first, so the attach of a has to take it away: one id belongs to one folder
  // at a time.
  service->add_project(b, "web");
  ASSERT_TRUE(attach(service, a, "web"));
  EXPECT_FALSE(service->get_project(b)) << "another folder under the same id goes";
  EXPECT_EQ(service->get_project(a)->project_id, "web");
  EXPECT_TRUE(attach(service, a, "web")) << "already watched: nothing restarted";
  EXPECT_EQ(service->projects().size(), 1u);
  // The folder is already watched as "web". A different id cannot be patched in, so the runtime is
  // replaced.
  ASSERT_TRUE(attach(service, a, "api"));
  EXPECT_EQ(service->get_project(a)->project_id, "api") << "another id replaces the runtime";
  EXPECT_FALSE(attach(nullptr, a, "web"));
}

TEST_F(Operations, FailuresAreStoredAsOneLine) {
  auto service = make_service();
  ProjectOperationManager manager([service] { return service; });
  // The prefix names the stage that failed. In the first case the line break and tab become one
  // space, and so do the three spaces, giving "disk gone now". A watcher failure also carries the
  // name of the exception type.
  struct Case {
    std::string sweep_error;
    bool watcher_fails;
    std::string stored;
  } cases[] = {
      {"disk\n\tgone   now", false, "initial project indexing failed: disk gone now"},
      {"", true, "project watcher failed: runtime_error: no inotify here"},
  };
  int n = 0;
  for (const auto& c : cases) {
    sweep_error = c.sweep_error;
    watcher_fails = c.watcher_fails;
    // A new folder and id for each case, so no runtime left by an earlier one is found.
    const std::string path = folder("f" + std::to_string(n++));
    auto op = manager.enqueue(conn, path, "attach", path);
    manager.wait_idle();
    EXPECT_EQ(row(op.operation_id).state, "failed");
    EXPECT_EQ(row(op.operation_id).error_message, c.stored);
    // A failed operation leaves the field unset, which differs from the false of an operation that
    // ended well without a watcher.
    EXPECT_EQ(row(op.operation_id).watcher_started, std::nullopt);
  }
  // Not opted in: the service's refusal fails the operation.
  const fs::path bare = base / "bare";
  fs::create_directories(bare);
  // The last case left watcher_fails set, and that failure could hide the refusal looked for here.
  sweep_error.clear();
  watcher_fails = false;
  auto refused = manager.enqueue(conn, "bare", "attach", bare.string());
  manager.wait_idle();
  EXPECT_EQ(row(refused.operation_id).state, "failed");
  EXPECT_NE(row(refused.operation_id).error_message->find("project_opt_in.state is missing"), std::string::npos);
}

TEST(SafeOperationError, WhitespaceEmptyAndLength) {
  // Runs of whitespace become one space and the ends are trimmed; a message with nothing left is
  // replaced by the exception's type name. The limit is 500 characters, not bytes: 499 letters and
  // an é take 501 bytes in UTF-8 and are kept whole.
  struct Case {
    std::string message;
    std::string stored;
  } cases[] = {
      {"a\nb\t c  ", "a b c"},
      {"", "runtime_error"},
      {"  \n ", "runtime_error"},
      {std::string(600, 'x'), std::string(500, 'x')},
      {std::string(499, 'x') + "é", std::string(499, 'x') + "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_operation_error(std::runtime_error(c.message)), c.stored);
}

}  // namespace
