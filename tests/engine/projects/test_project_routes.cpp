// The registry's routes on the real core application with the overlay
// mounted, over a fresh core database; the ingestion service is a real one
// whose watchers and sweeps are fakes.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <fstream>
#include <thread>

#include "../../core/api/core_db_server.hpp"
#include "support/user_home.hpp"
#include "engine/overlay/mount.hpp"
#include "engine/projects/operation_manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = core::ingestion_service;
using json = nlohmann::ordered_json;

// Does nothing when started or stopped, so the service can list a project as watched without any
// kernel watch behind it.
class NullWatcher final : public svc::ProjectWatcher {
 public:
  void start() override {}
  void stop() override {}
};

// Returns the keys in the order they were added, so the comparisons below fix the order of each
// answer's fields and notice an added or dropped one.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [key, value] : j.items()) out.push_back(key);
  return out;
}

// Tests talk to the application through requests and look at the database or the service directly
// to see what a request left behind. The service is optional: without with_service the registry
// works alone and its operations end without a watcher.
class RegistryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(demo);
    // The database path is given as a function, so it is asked for when needed and not copied
    // while the overlay is mounted.
    engine::overlay::mount(s.app, {.db_path = [this] { return s.db; }});
  }
  // Call this before registering anything whose watcher matters, because an operation that runs
  // without a service ends without starting one.
  void with_service() {
    svc::IngestionServiceOptions o;
    o.watcher_factory = [](std::unique_ptr<core::Connection>, const std::string&, const std::string&,
                           const svc::FactoryArgs&) -> std::unique_ptr<svc::ProjectWatcher> {
      return std::make_unique<NullWatcher>();
    };
    o.sweep_factory = [](core::Connection&, const std::string&, const std::string&, const svc::FactoryArgs&) {
      return svc::SweepResult{};
    };
    // The service opens the same file as the server, so both see the same opt-ins. The fixture
    // keeps a pointer beside the one in the application state, which lets tests ask about runtimes
    // directly.
    service = std::make_shared<svc::IngestionService>(s.db.string(), std::move(o));
    s.app.state().ingestion_service.set_value(service);
  }
  // A registration is answered while its operation is still queued. Tests call this before they
  // check what the worker did, and before they change folders it may be reading.
  void settle() { engine::projects::operation_manager(s.app)->wait_idle(); }
  // Counts disabled rows as well, so it shows whether a request wrote anything at all.
  std::int64_t registry_rows() { return s.conn().scalar("SELECT COUNT(*) FROM managed_code_projects")->as_int(); }
  // For requests that must succeed. It uses EXPECT because ASSERT returns without a value and
  // cannot stand in a function that returns one; the body is printed to explain a failure.
  json get(const std::string& path) {
    auto answer = s.request("GET", path);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }

  // Declared before the server, so the home is in place when the server is built and outlives it
  // at the end.
  testsupport::UserHome home;
  const fs::path root = fs::canonical(home.path());
  const fs::path demo = root / "src" / "demo";
  testsupport::CoreDbServer s;
  std::shared_ptr<svc::IngestionService> service;
};

TEST_F(RegistryRoutes, InstalledOnceInPlaceOfTheCoresRoute) {
  std::vector<std::string> registry;
  int register_routes = 0;
  for (const auto& route : s.app.routes()) {
    // Adds one for each exact match. A total of 1 shows that the overlay's route took the place of
    // the core's instead of being added beside it.
    register_routes += route.path == "/projects/register";
    // The search is for "project" anywhere in the path, so the project-operations route is
    // included. The expected list fixes the order as well.
    if (route.path.find("project") != std::string::npos) registry.push_back(route.method + " " + route.path);
  }
  EXPECT_EQ(register_routes, 1);
  EXPECT_EQ(registry, (std::vector<std::string>{
                          "POST /projects/register", "POST /projects/active", "GET /api/projects/active",
                          "GET /api/projects", "GET /api/project-operations/{operation_id}",
                          "POST /api/projects/{project_id}/rescan", "POST /api/projects/{project_id}/watch",
                          "POST /api/projects/{project_id}/relocate", "GET /api/projects/discovery-options",
                          "POST /api/projects/discover", "DELETE /api/projects/{project_id}"}));
}

TEST_F(RegistryRoutes, RegisterAnswersAtOnceAndTheSourceDecidesTheActiveProject) {
  // Neither a source nor a project_id is given, and the row is stored as "dashboard", which makes
  // no project active. The next registration names a project_id, is stored as "ide", and becomes
  // the active project.
  auto plain = s.post("/projects/register", {{"path", demo.string()}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto body = plain.json();
  EXPECT_EQ(keys(body), (std::vector<std::string>{"project_path", "project_id", "state", "operation_id",
                                                  "operation_state", "deduplicated", "watcher_started"}));
  EXPECT_EQ(body["project_path"], demo.string());
  EXPECT_EQ(body["state"], "opted_in");
  EXPECT_EQ(body["operation_state"], "queued");
  EXPECT_EQ(body["deduplicated"], false);
  // Null means not known yet: the worker decides this after the answer has gone out.
  EXPECT_TRUE(body["watcher_started"].is_null());
  EXPECT_EQ(get("/api/projects/active"), json::parse(R"({"project_id":null,"active":false})"));
  EXPECT_EQ(s.conn().scalar("SELECT source FROM managed_code_projects")->as_text(), "dashboard");

  fs::create_directories(root / "ide");
  auto ide = s.post("/projects/register", {{"path", (root / "ide").string()}, {"project_id", "web"}}).json();
  EXPECT_EQ(ide["project_id"], "web");
  auto active = get("/api/projects/active");
  EXPECT_EQ(keys(active), (std::vector<std::string>{"project_path", "project_id", "source", "active"}));
  EXPECT_EQ(active["project_id"], "web");
  EXPECT_EQ(active["source"], "ide");

  // Another spelling of the first folder, with spaces, a tilde and a trailing slash. It must find
  // the existing row and keep its id, which the count of 2 rows further down confirms.
  auto shell = s.post("/projects/register", {{"path", " ~/src/demo/ "}, {"source", "shell"}}).json();
  EXPECT_EQ(shell["project_id"], body["project_id"]);
  EXPECT_EQ(get("/api/projects/active")["project_id"], body["project_id"]);
  EXPECT_EQ(get("/api/projects/active")["source"], "shell");

  // Choosing a project by id makes it active although the other one was registered later.
  auto activated = s.post("/projects/active", {{"project_id", "web"}});
  EXPECT_EQ(activated.json(), json::parse(R"({"project_id":"web","active":true})"));
  EXPECT_EQ(get("/api/projects/active")["project_id"], "web");
  EXPECT_EQ(registry_rows(), 2);
  settle();
}

TEST_F(RegistryRoutes, RefusalsWriteNothing) {
  std::ofstream(root / "file.txt") << "x";
  fs::create_directories(root / ".ssh");
  // Sources are matched with their case, so "IDE" is refused. "discovery" is refused too: the
  // discover route writes it for its own rows, and a client may not claim it. A body without a
  // path ends in 422, where just the status is compared.
  struct Case {
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"path", "src/demo"}}, 400, "project path must be absolute"},
      {{{"path", "~/file.txt"}}, 400, "not a directory: ~/file.txt"},
      {{{"path", "~/nope"}}, 400, "path does not exist: ~/nope"},
      {{{"path", demo.string()}, {"source", "IDE"}}, 400, "invalid project source"},
      {{{"path", demo.string()}, {"source", "discovery"}}, 400, "invalid project source"},
      {{{"path", demo.string()}, {"project_id", "a\tb"}}, 400, "invalid project_id"},
      {{{"path", demo.string()}, {"project_id", std::string(161, 'x')}}, 400, "invalid project_id"},
      {{{"path", "~/.ssh"}}, 400, "project path is excluded by the indexing policy: denylisted-dir:.ssh"},
      // Kernel pseudo file systems, also when reached through a link.
      {{{"path", "/proc"}}, 400, "project path is not on a local file system"},
      {{{"path", "/proc/self"}}, 400, "project path is not on a local file system"},
      {{{"path", "/sys"}}, 400, "project path is not on a local file system"},
      {{{"path", "/dev"}}, 400, "project path is not on a local file system"},
      {json::object(), 422, ""},
  };
  for (const auto& c : cases) {
    auto answer = s.post("/projects/register", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump() << " " << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json()["detail"], c.detail) << c.body.dump();
    }
    // Checked after each case, so a stray row is pinned to the request that wrote it.
    EXPECT_EQ(registry_rows(), 0) << c.body.dump();
  }
  // Nothing has been registered at this point, so an unknown id has to give 404 and not a silent
  // change of the active project.
  auto nope = s.post("/projects/active", {{"project_id", "nope"}});
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.json()["detail"], "enabled project not found");
  EXPECT_EQ(s.post("/projects/active", json::object()).status, 422);
}

TEST_F(RegistryRoutes, ListingShowsRuntimeIndexAndLatestOperation) {
  EXPECT_EQ(get("/api/projects"), json::parse(R"({"projects":[],"count":0})"));
  with_service();
  const fs::path gone = root / "gone";
  fs::create_directories(gone);
  // No id is requested here, so the generated one is taken from the answer for the rows and checks
  // below.
  const std::string id = s.post("/projects/register", {{"path", demo.string()}}).json()["project_id"];
  s.post("/projects/register", {{"path", gone.string()}, {"project_id", "gone"}});
  // Both attaches must finish while their folders exist. Removing the folder earlier could make
  // the operation itself fail.
  settle();
  fs::remove_all(gone);
  {
    auto conn = s.conn();
    // Three chunks over two files: a.py has two and b.py has one. The listing must count files,
    // giving 2, and take the newest created_at, 2026-01-03, which belongs to neither the first nor
    // the last row inserted.
    conn.execute(
        "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text, "
        "created_at) VALUES (?, ?, 'python', 1, 2, 'h', 't', '2026-01-02 00:00:00'), "
        "(?, ?, 'python', 3, 4, 'h2', 't', '2026-01-03 00:00:00'), (?, ?, 'python', 1, 2, 'h', 't', "
        "'2026-01-01 00:00:00')",
        {id, (demo / "a.py").string(), id, (demo / "a.py").string(), id, (demo / "b.py").string()});
    // The demo row is the most recently updated.
    conn.execute("UPDATE managed_code_projects SET updated_at = '2000-01-01 00:00:00' WHERE project_id = 'gone'");
    // The request reads through another connection and sees these changes only after the commit.
    conn.commit();
  }
  auto list = get("/api/projects");
  ASSERT_EQ(list["count"], 2);
  // Rows come with the latest update first, so dating "gone" back to 2000 puts the demo project
  // here.
  const auto& first = list["projects"][0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"project_path", "project_id", "enabled", "watching",
                                                   "watcher_error", "indexed_files", "last_indexed", "source",
                                                   "updated_at", "path_exists", "operation"}));
  EXPECT_EQ(first["project_id"], id);
  EXPECT_EQ(first["watching"], true);
  EXPECT_EQ(first["indexed_files"], 2);
  EXPECT_EQ(first["last_indexed"], "2026-01-03 00:00:00");
  EXPECT_EQ(first["path_exists"], true);
  EXPECT_EQ(first["operation"]["state"], "succeeded");
  EXPECT_EQ(first["operation"]["action"], "attach");
  EXPECT_EQ(first["operation"]["watcher_started"], true);
  EXPECT_EQ(keys(first["operation"]),
            (std::vector<std::string>{"operation_id", "action", "state", "watcher_started", "error_message",
                                      "requested_at", "started_at", "completed_at"}));
  const auto& second = list["projects"][1];
  EXPECT_EQ(second["project_id"], "gone");
  // A registered folder that has disappeared stays in the list and is marked, so that it can still
  // be relocated or stopped.
  EXPECT_EQ(second["path_exists"], false);
  EXPECT_EQ(second["indexed_files"], 0);
  EXPECT_TRUE(second["last_indexed"].is_null());
}

// An attach that ends while the listing reads: its files and its final state
// commit together, so the listing shows both or neither. The end is made to
// commit exactly between the listing's read of the index counts and its read
// of the operations (a trace hook on the request's connection runs it as
// that statement starts), so listing that reads apart fails every run.
int finish_before_operations_read(unsigned, void* context, void*, void* sql) {
  // SQLite hands back the pointer given when the hook was set, so the function object must outlive
  // the traced request.
  auto& finish = *static_cast<std::function<void()>*>(context);
  // The last argument is the text of the statement about to run. The exchange empties the function
  // before calling it, so it runs once, and the test can tell from the empty object that the
  // moment was reached.
  if (finish && std::string_view(static_cast<const char*>(sql)).find("FROM project_operations WHERE rowid IN") !=
                    std::string_view::npos)
    std::exchange(finish, nullptr)();
  return 0;
}

TEST_F(RegistryRoutes, ListingReadsRowsCountsAndOperationsInOneSnapshot) {
  with_service();
  const std::string id = s.post("/projects/register", {{"path", demo.string()}}).json()["project_id"];
  settle();
  {
    auto conn = s.conn();
    // The attach has already ended, so its row is set back to running. This stages the moment just
    // before an attach finishes.
    conn.execute("UPDATE project_operations SET state = 'running', completed_at = NULL WHERE project_id = ?", {id});
    conn.commit();
  }
  // Writes the chunk and the final state in one transaction on a connection of its own, as an
  // attach ending during the listing would.
  std::function<void()> finish = [&] {
    auto conn = s.conn();
    conn.execute(
        "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text, "
        "created_at) VALUES (?, ?, 'python', 1, 2, 'h', 't', '2026-01-02 00:00:00')",
        {id, (demo / "a.py").string()});
    conn.execute("UPDATE project_operations SET state = 'succeeded', completed_at = '2026-01-02 00:00:01' "
                 "WHERE project_id = ?",
                 {id});
    conn.commit();
  };
  // Hooks the connection that serves the request, since the statement to wait for runs there.
  s.on_request_conn = [&](core::Connection& conn) {
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, finish_before_operations_read, &finish);
  };
  const auto during = get("/api/projects");
  // The second listing must run without the hook.
  s.on_request_conn = nullptr;
  // Guards the test itself. If the statement text changed, the hook would not fire and the checks
  // below would prove nothing.
  ASSERT_FALSE(finish) << "the attach ended during the listing";
  ASSERT_EQ(during["count"], 1);
  // The commit happened before the operations were read, yet the old state must appear, because
  // the snapshot was fixed by the earlier reads. Seeing "succeeded" beside 0 files would mean the
  // two reads were made apart.
  EXPECT_EQ(during["projects"][0]["operation"]["state"], "running") << during.dump();
  EXPECT_EQ(during["projects"][0]["indexed_files"], 0) << during.dump();
  const auto after = get("/api/projects");
  // A new request opens a new snapshot and sees both changes together.
  EXPECT_EQ(after["projects"][0]["operation"]["state"], "succeeded");
  EXPECT_EQ(after["projects"][0]["indexed_files"], 1);
}

TEST_F(RegistryRoutes, AliasRowsOfOneFolderFoldIntoTheBestOne) {
  fs::create_symlink(demo, root / "alias");
  {
    auto conn = s.conn();
    // The rows are written directly, because registering resolves links and would bring these
    // paths together. Three of them name the demo folder. The ide row wins over the dashboard row
    // although it is older, and the disabled row is left out although it is the newest.
    conn.execute(
        "INSERT INTO managed_code_projects (project_path, project_id, enabled, source, updated_at) VALUES "
        "(?, 'newer-dash', 1, 'dashboard', '2026-01-03 00:00:00'),"
        "(?, 'older-ide', 1, 'ide', '2026-01-02 00:00:00'),"
        "(?, 'other', 1, 'discovery', '2026-01-01 00:00:00'),"
        "(?, 'stopped', 0, 'ide', '2026-01-04 00:00:00')",
        {demo.string(), (root / "alias").string(), "/nowhere/one", (root / "alias").string() + "/."});
    conn.commit();
  }
  std::vector<std::string> ids;
  // The answer is kept in a variable because a range loop over a part of a temporary would read it
  // after its destruction.
  const auto list = get("/api/projects");
  for (const auto& item : list["projects"]) ids.push_back(item["project_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"older-ide", "other"}))
      << "the group keeps its first row's place; a missing folder folds with nothing";
}

TEST_F(RegistryRoutes, StopKeepsTheIndexAndWatchResumes) {
  with_service();
  const std::string id = s.post("/projects/register", {{"path", demo.string()}, {"project_id", "demo"}}).json()["project_id"];
  settle();
  // Takes the project out of service and leaves its index in place; the answer says so in
  // index_preserved.
  auto stopped = s.request("DELETE", "/api/projects/demo");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  auto body = stopped.json();
  EXPECT_EQ(keys(body), (std::vector<std::string>{"project_id", "state", "index_preserved", "operation_id",
                                                  "operation_state", "deduplicated", "watcher_started"}));
  EXPECT_EQ(body["state"], "opted_out");
  EXPECT_EQ(body["index_preserved"], true);
  // Checked before settle: the project stops being active, and the opt-out is recorded, with the
  // request itself. Removing the runtime is left to the worker and checked after the wait.
  EXPECT_EQ(get("/api/projects/active")["active"], false);
  EXPECT_EQ(s.conn().scalar("SELECT state FROM project_opt_in WHERE project_path = ?", {demo.string()})->as_text(),
            "opted_out");
  settle();
  EXPECT_FALSE(service->get_project(demo.string()));
  auto status = s.request("GET", "/api/project-operations/" + body["operation_id"].get<std::string>()).json();
  EXPECT_EQ(keys(status), (std::vector<std::string>{"operation_id", "project_id", "action", "state", "project_path",
                                                    "previous_path", "watcher_started", "error_message",
                                                    "requested_at", "started_at", "completed_at"}));
  EXPECT_EQ(status["action"], "stop");
  EXPECT_EQ(status["state"], "succeeded");
  EXPECT_EQ(status["watcher_started"], false);

  // Resuming needs just the id. The folder comes from the row that the stop left behind, and the
  // opt-in is recorded again so that the service accepts the attach.
  auto watched = s.post("/api/projects/demo/watch", json::object()).json();
  EXPECT_EQ(watched["state"], "opted_in");
  settle();
  EXPECT_TRUE(service->get_project(demo.string()));
  EXPECT_EQ(get("/api/projects/active")["project_id"], "demo") << "re-enabling makes it active again";
  // A rescan is answered before it runs, so the state names what was asked for and not a result.
  EXPECT_EQ(s.post("/api/projects/demo/rescan", json::object()).json()["state"], "rescanning");

  struct Case {
    std::string method, target;
    int status;
    std::string detail;
  } cases[] = {
      {"GET", "/api/project-operations/nope", 404, "project operation not found"},
      {"DELETE", "/api/projects/nope", 404, "project not found"},
      {"POST", "/api/projects/nope/watch", 404, "project not found"},
      {"POST", "/api/projects/nope/rescan", 404, "project not found"},
  };
  for (const auto& c : cases) {
    // POST requests carry an empty JSON object, so the 404 comes from the unknown id and not from
    // a body that cannot be read.
    auto answer = s.request(c.method, c.target, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.json()["detail"], c.detail) << c.target;
  }
  // The rescan requested above may still be running.
  settle();
}

TEST_F(RegistryRoutes, RelocateMovesTheIdAndItsIndex) {
  const fs::path other = root / "other";
  fs::create_directories(other);
  s.post("/projects/register", {{"path", demo.string()}, {"project_id", "demo"}});
  // A second project is registered so that its folder can serve as a taken target in the refusals
  // below.
  s.post("/projects/register", {{"path", other.string()}, {"project_id", "other"}});
  {
    auto conn = s.conn();
    // The file sits in a subfolder, so the move has to replace the front of the path and keep
    // pkg/a.py behind it.
    conn.execute(
        "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text) "
        "VALUES ('demo', ?, 'python', 1, 2, 'h', 't')",
        {(demo / "pkg" / "a.py").string()});
    conn.commit();
  }
  const fs::path moved = root / "src" / "demo2";
  // The folder is moved on disk first, because the new path must exist when the request arrives.
  fs::rename(demo, moved);
  auto answer = s.post("/api/projects/demo/relocate", {{"path", moved.string()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = answer.json();
  EXPECT_EQ(keys(body), (std::vector<std::string>{"project_id", "previous_path", "project_path", "state",
                                                  "index_preserved", "operation_id", "operation_state",
                                                  "deduplicated", "watcher_started"}));
  EXPECT_EQ(body["state"], "relocated");
  EXPECT_EQ(body["project_id"], "demo");
  EXPECT_EQ(body["previous_path"], demo.string());
  // No chunk of the project may remain outside the new folder. The slash before the percent sign
  // matters: demo2 begins with the text of demo, and a plain text prefix could confuse the two.
  EXPECT_EQ(s.conn()
                .scalar("SELECT COUNT(*) FROM core_code_chunks WHERE project_id = 'demo' AND file_path NOT LIKE ?",
                        {moved.string() + "/%"})
                ->as_int(),
            0);

  // The trailing slash is removed before comparing, so this is the folder already registered.
  // Nothing moves, and the answer has no previous_path.
  auto same = s.post("/api/projects/demo/relocate", {{"path", moved.string() + "/"}}).json();
  EXPECT_EQ(same["state"], "unchanged");
  EXPECT_FALSE(same.contains("previous_path"));

  struct Case {
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"path", other.string()}}, 409, "new path is already registered"},
      {{{"path", "src/demo2"}}, 400, "project path must be absolute"},
      {json::object(), 422, ""},
  };
  for (const auto& c : cases) {
    auto refused = s.post("/api/projects/demo/relocate", c.body);
    EXPECT_EQ(refused.status, c.status) << c.body.dump();
    if (!c.detail.empty()) {
      EXPECT_EQ(refused.json()["detail"], c.detail);
    }
  }
  // The refused requests must have left the row at the folder of the successful move.
  EXPECT_EQ(s.conn().scalar("SELECT project_path FROM managed_code_projects WHERE project_id = 'demo'")->as_text(),
            moved.string());
  settle();
}

// A folder copied (not moved) elsewhere and relocated there: the old folder's
// runtime (watcher, inotify watches, drain thread, connection) goes with the
// relocation, so edits left behind in the old folder index nothing.
TEST_F(RegistryRoutes, RelocateLeavesNoRuntimeOnTheOldFolder) {
  svc::IngestionServiceOptions real;  // the real watcher and sweep
  service = std::make_shared<svc::IngestionService>(s.db.string(), std::move(real));
  s.app.state().ingestion_service.set_value(service);
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  // Counts chunks below one folder. The pattern ends in a slash and a percent sign, so files in
  // demo-copy are not counted for demo.
  const auto rows_under = [&](const fs::path& folder) {
    return s.conn()
        .scalar("SELECT COUNT(*) FROM core_code_chunks WHERE project_id = 'demo' AND file_path LIKE ?",
                {folder.string() + "/%"})
        ->as_int();
  };
  // Tries up to 500 times with 20 ms between, about ten seconds, and returns as soon as the
  // condition holds. Needed because a real watcher indexes at a time of its own.
  const auto eventually = [](const auto& pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
  };
  // Written before the registration, so the first sweep has something to index.
  write(demo / "app.py", "def handler():\n    return 1\n");
  ASSERT_EQ(s.post("/projects/register", {{"path", demo.string()}, {"project_id", "demo"}}).status, 200);
  settle();
  // Shows that the old folder was indexed at first; without this the zero at the end would say
  // little.
  ASSERT_GT(rows_under(demo), 0);

  const fs::path copy = root / "src" / "demo-copy";
  // A copy leaves the old folder in place. After a plain move there would be nothing left there
  // for an old watcher to react to.
  fs::copy(demo, copy, fs::copy_options::recursive);
  ASSERT_EQ(s.post("/api/projects/demo/relocate", {{"path", copy.string()}}).status, 200);
  settle();
  const auto runtimes = service->projects();
  // Exactly one runtime, carrying the same id on the new folder: the old one must be gone, not
  // merely joined by another.
  EXPECT_EQ(runtimes.size(), 1u);
  for (const auto& runtime : runtimes) {
    EXPECT_EQ(runtime->project_id, "demo");
    EXPECT_EQ(runtime->project_path, copy.string());
  }
  EXPECT_FALSE(service->get_project(demo.string()));

  // The edit left behind comes first; once the new folder's later edit is
  // indexed, a live old watcher would have indexed its own as well.
  write(demo / "left_behind.py", "def stale():\n    return 2\n");
  write(copy / "moved_on.py", "def fresh():\n    return 3\n");
  ASSERT_TRUE(eventually([&] {
    return s.conn()
               .scalar("SELECT COUNT(*) FROM core_code_chunks WHERE file_path = ?", {(copy / "moved_on.py").string()})
               ->as_int() > 0;
  }));
  // Covers two things: the rows of the first sweep no longer point to the old folder, and the file
  // left behind was not indexed.
  EXPECT_EQ(rows_under(demo), 0);
  // This service has a real watcher working on the fixture's database, so it is stopped before the
  // fixture is taken down.
  service->stop();
}

TEST_F(RegistryRoutes, DiscoverRegistersWhatItFinds) {
  const fs::path tree = root / "tree";
  // Three repositories are to be found: a, b with its marker file, and .aws. The one below
  // node_modules is skipped. Registration then refuses .aws, leaving two registered and one error,
  // and that refusal must not undo the others.
  fs::create_directories(tree / "a" / ".git");
  fs::create_directories(tree / "b");
  std::ofstream(tree / "b" / ".git") << "gitdir: x\n";
  fs::create_directories(tree / "node_modules" / "c" / ".git");
  fs::create_directories(tree / ".aws" / ".git");  // found, but the registry refuses the folder
  auto answer = s.post("/api/projects/discover", {{"roots", {tree.string()}}, {"max_depth", 4}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = answer.json();
  EXPECT_EQ(body["repository_count"], 3);
  EXPECT_EQ(body["registered_count"], 2);
  EXPECT_EQ(body["registered"][0]["project_path"], (tree / "a").string());
  EXPECT_EQ(body["errors"],
            json::array({(tree / ".aws").string() +
                         ": project path is excluded by the indexing policy: denylisted-dir:.aws"}));
  EXPECT_EQ(s.conn().scalar("SELECT COUNT(*) FROM managed_code_projects WHERE source = 'discovery'")->as_int(), 2);

  // The tree holds more repositories than the limit of one, and the route passes the scan's
  // truncated flag on.
  EXPECT_EQ(s.post("/api/projects/discover", {{"roots", {tree.string()}}, {"max_projects", 1}}).json()["truncated"],
            true);
  // The limits are those of the scan itself, and the route turns their messages into a 400. The
  // second case breaks two limits and gets the message for max_depth, which is checked first.
  struct Case {
    json body;
    std::string detail;
  } cases[] = {
      {{{"max_depth", 17}}, "max_depth must be between 1 and 16"},
      {{{"max_depth", 0}, {"max_projects", 501}}, "max_depth must be between 1 and 16"},
      {{{"max_projects", 501}}, "max_projects must be between 1 and 500"},
  };
  for (const auto& c : cases) {
    auto refused = s.post("/api/projects/discover", c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["detail"], c.detail);
  }
  auto options = get("/api/projects/discovery-options");
  EXPECT_EQ(keys(options), (std::vector<std::string>{"home", "fixed_local_drives", "defaults", "privacy"}));
  // Linux has one tree of folders and no drive letters, so the root stands for the drives.
  EXPECT_EQ(options["fixed_local_drives"], json::array({"/"}));
  // These values are offered to the client as a starting point. The limit on directories is not
  // among them.
  EXPECT_EQ(options["defaults"], json::parse(R"({"max_depth":8,"max_projects":200})"));
  settle();
}

}  // namespace

namespace {

// Two rows of one folder seen through a bind mount (the second path is the
// same directory, which canonical resolution keeps apart): one item. Runs
// in a child process with a private mount namespace.
int list_bind_mounted_rows() {
  // Gives the process its own view of the mounts.
  if (::unshare(CLONE_NEWNS) != 0) return 2;
  // A new namespace can still pass its mounts on to the one it came from. Making everything
  // private, from the root downwards, stops that and so has to come before the bind mount.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  testsupport::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real");
  fs::create_directories(base / "bound");
  // Both paths now lead to the same directory, and neither is a symbolic link. Resolving links
  // therefore leaves two different texts, and the rows can be matched only by comparing the
  // directories themselves.
  if (::mount((base / "real").c_str(), (base / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) return 2;
  testsupport::CoreDbServer s;
  engine::overlay::mount(s.app, {.db_path = [&s] { return s.db; }});
  {
    // Rows written before the second spelling met the first (registration
    // itself would merge them).
    auto conn = s.conn();
    // The row for the bound path has the source ide, which ranks above dashboard, so "bound" is
    // the id that should be kept.
    conn.execute(
        "INSERT INTO managed_code_projects (project_path, project_id, enabled, source) VALUES "
        "(?, 'real', 1, 'dashboard'), (?, 'bound', 1, 'ide')",
        {(base / "real").string(), (base / "bound").string()});
    conn.commit();
  }
  // The listing must be taken while the mount is in place, and the mount is then removed before
  // the temporary folder is cleaned up, so that the cleanup does not meet a busy mount point.
  const auto list = s.request("GET", "/api/projects").json();
  ::umount((base / "bound").c_str());
  if (list["count"] != 1) return 5;
  return list["projects"][0]["project_id"] == "bound" ? 0 : 6;
}

TEST(RegistryRoutesDeathTest, RowsOfABindMountedFolderFoldIntoOneItem) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root here";
  // In this style the child starts the test binary afresh instead of continuing from a plain fork,
  // so threads and locks of earlier tests are not carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The function returns before exit is called, so its server and temporary folder are destroyed
  // normally and its result becomes the exit code that is checked.
  EXPECT_EXIT(std::exit(list_bind_mounted_rows()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
