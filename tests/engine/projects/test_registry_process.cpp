// The project registry in the real core process: registration to a watched
// and indexed folder, ids across restarts, operations cut off by a kill,
// and parallel registrations.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/loopback.hpp"
#include "engine/projects/identity.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ApiProcess;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Sends one blocking request to the core process. A null body sends neither content nor a
// Content-Type header. The status is not checked here, so callers look at it themselves. The
// parallel tests call this from many threads at once, each with its own request object.
common::net::ClientResponse call(const ApiProcess& api, const std::string& method, const std::string& path,
                                 const json& body = nullptr) {
  common::net::ClientRequest req;
  req.method = method;
  req.url = api.url(path);
  if (!body.is_null()) {
    req.headers.add("Content-Type", "application/json");
    req.body = body.dump();
  }
  return common::net::fetch_blocking(std::move(req));
}

// Polls every 20 ms until the predicate holds or the time is up. Predicates here often assign the
// last listing to a captured variable, so that a failure message can show the state where things
// got stuck.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so a timeout of zero still checks the condition once.
  return pred();
}

// Fetches the whole listing and picks one project out of it. An unknown id gives a JSON null.
// Indexing that returned null with a key yields another null instead of throwing, so a polling
// predicate simply stays false until the project appears.
json item_of(const ApiProcess& api, const std::string& project_id) {
  auto list = json::parse(call(api, "GET", "/api/projects").body);
  for (const auto& item : list["projects"])
    if (item["project_id"] == project_id) return item;
  return nullptr;
}

// True once the latest listed operation has reached a final state, whether good or bad; callers
// must check for succeeded separately. The null tests come first because indexing a const null
// value with a key is not allowed.
bool ended(const json& item) {
  if (item.is_null() || item["operation"].is_null()) return false;
  return item["operation"]["state"] == "succeeded" || item["operation"]["state"] == "failed";
}

// Works out the id's digest independently of the C++ code: resolve the path, fold its case, take
// SHA-256 and keep the first ten hex digits. It needs python3 on the search path.
std::string python_digest(const std::string& path) {
  testsupport::ChildProcess py({"python3", "-c",
                                "import hashlib,os,sys;"
                                "print(hashlib.sha256(os.path.realpath(sys.argv[1]).casefold().encode()).hexdigest()[:10])",
                                path});
  return py.read_line();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // caller goes on to register or report it.
  std::ofstream(path) << text;
}

TEST(RegistryProcess, RegisteredFolderIsWatchedAndIndexedUnderOneId) {
  ApiProcess api;
  const fs::path demo = api.home() / "src" / "demo";
  write_file(demo / "app.py", "def handler():\n    return 1\n");

  auto first = call(api, "POST", "/projects/register", {{"path", demo.string()}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto body = json::parse(first.body);
  const std::string id = body["project_id"];
  // The id is built from a prefix, the folder's own name and ten hex digits, and the next check
  // compares those digits with Python's result.
  EXPECT_TRUE(std::regex_match(id, std::regex("^tsp:demo:[0-9a-f]{10}$"))) << id;
  EXPECT_EQ(id.substr(id.size() - 10), python_digest(demo.string()));
  EXPECT_EQ(body["state"], "opted_in");
  // The answer arrives before any indexing is done: the attach is only queued, which is why the
  // test then polls the listing.
  EXPECT_EQ(body["operation_state"], "queued");
  EXPECT_EQ(body["deduplicated"], false);

  json item;
  ASSERT_TRUE(eventually([&] { return ended(item = item_of(api, id)); }, 60000ms)) << item.dump();
  EXPECT_EQ(item["operation"]["state"], "succeeded") << item.dump();
  EXPECT_EQ(item["watching"], true);
  EXPECT_GT(item["indexed_files"].get<int>(), 0);

  // Surrounding spaces, the tilde and the trailing slash must all resolve to the folder registered
  // above, or a second id would appear. The tilde stands for the home folder of the core process.
  auto again = json::parse(call(api, "POST", "/projects/register", {{"path", " ~/src/demo/ "}, {"source", "shell"}}).body);
  EXPECT_EQ(again["project_id"], id);
  // The test makes no separate call to activate the project; the registrations alone make it the
  // active one.
  auto active = json::parse(call(api, "GET", "/api/projects/active").body);
  EXPECT_EQ(active["active"], true);
  EXPECT_EQ(active["project_id"], id);
  EXPECT_EQ(active["source"], "shell");
}

// Hostile ignore files: a FIFO (whose open would wait for a writer) and a
// link to /dev/zero (which reads without end) are skipped; the folders are
// indexed and every route keeps answering meanwhile.
TEST(RegistryProcess, HostileIgnoreFilesNeitherBlockNorGrowTheCore) {
  ApiProcess api;
  const fs::path fifo_repo = api.home() / "fifo-repo";
  const fs::path zero_repo = api.home() / "zero-repo";
  write_file(fifo_repo / "app.py", "def a():\n    return 1\n");
  write_file(zero_repo / "app.py", "def b():\n    return 2\n");
  ASSERT_EQ(::mkfifo((fifo_repo / ".gitignore").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero_repo / ".gitignore");
  // Taken before the first registration, so that the growth measured at the end covers all the
  // reads of the ignore files.
  const long rss_before = api.rss_kib();

  std::vector<std::string> ids;
  // The FIFO folder is registered twice, so its id is also listed twice and the loop below checks
  // it again after the other folder.
  for (const auto& repo : {fifo_repo, zero_repo, fifo_repo}) {
    auto answer = call(api, "POST", "/projects/register", {{"path", repo.string()}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    ids.push_back(json::parse(answer.body)["project_id"]);
  }
  for (const auto& id : ids) {
    json item;
    ASSERT_TRUE(eventually([&] { return ended(item = item_of(api, id)); }, 60000ms)) << item.dump() << api.log();
    EXPECT_EQ(item["operation"]["state"], "succeeded") << item.dump();
    EXPECT_EQ(item["watching"], true);
    // Only app.py counts; the ignore file itself adds nothing to the index.
    EXPECT_EQ(item["indexed_files"], 1);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(api, "GET", "/api/projects").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The readings are in KiB, so the limit is 64 MiB of growth, which an endless read would soon
  // pass.
  EXPECT_LT(api.rss_kib() - rss_before, 64 * 1024) << "the core read the endless file";
  // Proves that the core met the odd ignore files and skipped them, rather than never looking at
  // them.
  EXPECT_NE(api.log().find("skipped: not a regular file"), std::string::npos) << api.log();
}

// A watched folder removed: the listing says it is no longer watched and
// why; once the folder is back, resuming watches and indexes it again.
TEST(RegistryProcess, ARemovedFolderStopsBeingWatchedUntilResumed) {
  ApiProcess api;
  const fs::path repo = fs::weakly_canonical(api.home()) / "gone-repo";
  write_file(repo / "app.py", "def a():\n    return 1\n");
  const std::string id =
      json::parse(call(api, "POST", "/projects/register", {{"path", repo.string()}, {"project_id", "gone"}}).body)
          ["project_id"];
  json item;
  ASSERT_TRUE(eventually([&] { return ended(item = item_of(api, id)); }, 60000ms)) << item.dump();
  ASSERT_EQ(item["watching"], true);

  fs::remove_all(repo);
  EXPECT_TRUE(eventually([&] { return (item = item_of(api, id))["watching"] == false; }, 30000ms)) << item.dump();
  EXPECT_EQ(item["watcher_error"], "the watched folder was removed; changes are no longer watched");
  EXPECT_EQ(item["path_exists"], false);

  // The folder comes back with different files, so the later count of 2 shows that the deleted
  // app.py has left the index as well as that both new files entered it.
  write_file(repo / "back.py", "def b():\n    return 2\n");
  write_file(repo / "more.py", "def c():\n    return 3\n");
  auto resumed = call(api, "POST", "/api/projects/" + id + "/watch");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_TRUE(eventually([&] { return ended(item = item_of(api, id)); }, 60000ms)) << item.dump();
  EXPECT_EQ(item["operation"]["state"], "succeeded") << item.dump();
  EXPECT_EQ(item["watching"], true);
  EXPECT_EQ(item["watcher_error"], nullptr);
  EXPECT_EQ(item["indexed_files"], 2);
  // Watched again: a new file is indexed.
  write_file(repo / "third.py", "def d():\n    return 4\n");
  // back.py and more.py plus the new third.py make 3, with no further request sent: only a working
  // watcher can get there.
  EXPECT_TRUE(eventually([&] { return item_of(api, id)["indexed_files"] == 3; }, 30000ms)) << item_of(api, id).dump();
}

TEST(RegistryProcess, RestoredFoldersKeepTheirIdsAcrossRestarts) {
  testsupport::TempDir shared;
  const fs::path base = fs::canonical(shared.path());
  const fs::path db = base / "core.db";
  write_file(base / "web" / "w.py", "def w():\n    return 1\n");
  write_file(base / "loose" / "l.py", "def l():\n    return 1\n");
  // The database lies outside the process's home, so every process started with this setting opens
  // the same registry.
  const std::vector<std::string> env{"TY_DB_PATH=" + db.string()};
  {
    ApiProcess api(ApiProcess::Options{.extra_env = env});
    ASSERT_EQ(call(api, "POST", "/projects/register", {{"path", (base / "web").string()}, {"project_id", "web"}}).status,
              200);
    ASSERT_TRUE(eventually([&] { return ended(item_of(api, "web")); }, 60000ms));
    // A folder opted in without a registry row (opted in by an older core).
    auto conn = core::storage::open_core_file(db);
    conn.execute("INSERT INTO project_opt_in (project_path, state) VALUES (?, 'opted_in')",
                 {(base / "loose").string()});
    conn.commit();
    EXPECT_EQ(api.stop(SIGTERM), 0);
  }
  // No registration ever answers with this folder's id, so the test derives it from the path with
  // the registry's own function.
  const std::string loose_id = engine::projects::stable_id((base / "loose").string());
  // The first restart has to give the loose folder an id, and the second has to arrive at the same
  // one.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    ApiProcess api(ApiProcess::Options{.extra_env = env});
    EXPECT_TRUE(eventually([&] { return item_of(api, "web")["watching"] == true; }, 60000ms)) << api.log();
    auto conn = core::storage::open_core_file(db);
    EXPECT_TRUE(eventually(
        [&] {
          return conn.scalar("SELECT COUNT(*) FROM core_code_chunks WHERE project_id = ?", {loose_id})->as_int() > 0;
        },
        60000ms));
    // One id for web and one for loose. Had either folder been given a new id on a restart, its
    // chunks would show up as a third.
    EXPECT_EQ(conn.scalar("SELECT COUNT(DISTINCT project_id) FROM core_code_chunks")->as_int(), 2);
    EXPECT_EQ(api.stop(SIGTERM), 0);
  }
}

// The attach runs again after the restart and its row ends as that run
// does: succeeded, with the whole folder indexed.
TEST(RegistryProcess, AnAttachCutOffByAKillCompletesAfterTheRestart) {
  testsupport::TempDir shared;
  const fs::path base = fs::canonical(shared.path());
  const fs::path db = base / "core.db";
  const fs::path big = base / "big";
  // 100 folders of 200 files make 20,000 files, enough work for the attach to be caught while it
  // is still running.
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(big / ("d" + std::to_string(d)));
    for (int f = 0; f < 200; ++f)
      std::ofstream(big / ("d" + std::to_string(d)) / ("m" + std::to_string(f) + ".py"))
          << "def f" << f << "():\n    return " << f << "\n";
  }
  const std::vector<std::string> env{"TY_DB_PATH=" + db.string()};
  std::string id;
  {
    ApiProcess api(ApiProcess::Options{.extra_env = env});
    auto body = json::parse(call(api, "POST", "/projects/register", {{"path", big.string()}}).body);
    id = body["project_id"];
    // The kill must land in the middle of the attach. Sent while the operation was still queued,
    // it would only test a start from nothing.
    ASSERT_TRUE(eventually([&] { return item_of(api, id)["operation"]["state"] == "running"; }, 60000ms));
    // SIGKILL cannot be caught, so the core gets no chance to tidy its operation row. Its number
    // is 9, which makes the expected result 137.
    EXPECT_EQ(api.stop(SIGKILL), 128 + SIGKILL);
  }
  ApiProcess api(ApiProcess::Options{.extra_env = env, .prepare = {}});
  json item;
  // Nothing registers the folder again; the restarted core has to take up the unfinished operation
  // by itself.
  ASSERT_TRUE(eventually([&] { return ended(item = item_of(api, id)); }, 90000ms)) << item.dump();
  EXPECT_EQ(item["operation"]["state"], "succeeded") << item.dump();
  EXPECT_EQ(item["watching"], true);
  // The full count shows that the second run covered the whole folder and did not settle for what
  // was indexed before the kill.
  EXPECT_EQ(item["indexed_files"], 100 * 200);
}

// Registrations answered while a folder's attach is queued or running all
// get that operation. One that comes after the attach ended rightly starts a
// new one, so a round counts only when its first operation is still pending
// once every answer is in; on a slow machine a round can end too late, and
// the next takes a fresh folder.
TEST(RegistryProcess, ParallelRegistrationsOfOneFolderMakeOneOperation) {
  ApiProcess api;
  auto conn = core::storage::open_core_file(api.db_path());
  bool counted = false;
  for (int round = 0; round < 4 && !counted; ++round) {
    const fs::path one = api.home() / ("one" + std::to_string(round));
    // The files are spread over 40 subfolders of 200 each, for example a41.py in m1. Their number
    // keeps the attach busy while the thirty answers come in.
    for (int i = 0; i < 8000; ++i)
      write_file(one / ("m" + std::to_string(i % 40)) / ("a" + std::to_string(i) + ".py"), "x = 1\n");
    // Sized in advance, so each thread writes only its own slot and no lock is needed.
    std::vector<common::net::ClientResponse> answers(30);
    {
      std::latch go(30);
      std::vector<std::thread> threads;
      for (int i = 0; i < 30; ++i)
        threads.emplace_back([&, i] {
          // Holds every thread until all thirty have started, so the requests go out as close
          // together as possible. The index is captured by value because the loop variable changes
          // meanwhile.
          go.arrive_and_wait();
          answers[i] = call(api, "POST", "/projects/register", {{"path", one.string()}});
        });
      for (auto& t : threads) t.join();
    }
    std::set<std::string> operation_ids, project_ids;
    for (const auto& answer : answers) {
      ASSERT_EQ(answer.status, 200) << answer.body;
      const auto body = json::parse(answer.body);
      operation_ids.insert(body["operation_id"].get<std::string>());
      project_ids.insert(body["project_id"].get<std::string>());
    }
    ASSERT_EQ(project_ids.size(), 1u);
    // The lowest rowid is the oldest attach for the project, the one that all thirty answers
    // should share.
    const auto first = conn.query_one(
        "SELECT state FROM project_operations WHERE action = 'attach' AND project_id = ? ORDER BY rowid LIMIT 1",
        {*project_ids.begin()});
    ASSERT_TRUE(first);
    const std::string state = (*first)[0].as_text();
    // The first attach is already over, so a late request may rightly have started a second one.
    // This round proves nothing and is dropped.
    if (state != "queued" && state != "running") continue;
    counted = true;
    EXPECT_EQ(operation_ids.size(), 1u);
    // Also counts the rows in the table, so an extra operation that no answer mentioned would
    // still be noticed.
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM project_operations WHERE action = 'attach' AND project_id = ?",
                          {*project_ids.begin()})
                  ->as_int(),
              1);
  }
  // Running out of rounds is reported but does not fail the test, since it speaks only of the
  // machine's speed.
  if (!counted) std::cout << "every round's attach ended before its last answer; none counted\n";
  for (int i = 0; i < 50; ++i) write_file(api.home() / "many" / ("f" + std::to_string(i)) / "m.py", "x = 1\n");

  std::vector<std::string> ids(50);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
      threads.emplace_back([&, i] {
        auto answer = call(api, "POST", "/projects/register",
                           {{"path", (api.home() / "many" / ("f" + std::to_string(i))).string()}});
        // A refused request leaves its slot empty, and the main thread catches that below. A fatal
        // assertion inside a worker thread would end only that thread's function, not the test.
        if (answer.status == 200) ids[i] = json::parse(answer.body)["project_id"];
      });
    for (auto& t : threads) t.join();
  }
  // One worker runs the attaches in request order, these fifty behind the
  // large one: one deadline for them all, generous for a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  for (const auto& id : ids) {
    ASSERT_FALSE(id.empty());
    json item;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the shared time is used up, the remainder is raised to zero, and each project left
    // still gets a single check.
    EXPECT_TRUE(eventually([&] { return ended(item = item_of(api, id)); }, std::max(left, 0ms))) << id;
    EXPECT_EQ(item["operation"]["state"], "succeeded") << item.dump();
  }
}

// One save reported by the editor extension and by the watcher: one event
// row, and the fact naming the file is stale.
TEST(RegistryProcess, ASaveSeenByTheEditorAndTheWatcherIsRecordedOnce) {
  ApiProcess api;
  // The path is later compared as text with the one stored for the event, so links in the home
  // folder are resolved first.
  const fs::path repo = fs::weakly_canonical(api.home()) / "repo";
  write_file(repo / "app.py", "def f():\n    return 0\n");
  const std::string id =
      json::parse(call(api, "POST", "/projects/register", {{"path", repo.string()}, {"project_id", "repo"}}).body)
          ["project_id"];
  ASSERT_EQ(id, "repo");
  ASSERT_TRUE(eventually([&] { return ended(item_of(api, id)); }, 60000ms));
  auto conn = core::storage::open_core_file(api.db_path());
  // The fact is added only after the attach has ended, and it names the file relative to the
  // repository. Its row id is kept to find it again when the save should mark it dirty.
  const auto fact = conn.execute(
                            "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, "
                            "valid_from, recorded_at, source_episode_ids, status, referenced_files) VALUES ('repo', "
                            "'mutable_fact', 'f returns 0', x'00', 5, '2000-01-01T00:00:00Z', "
                            "'2000-01-01T00:00:00Z', '2000-01-01T00:00:00Z', '[]', 'active', '[\"app.py\"]')")
                        .lastrowid();
  conn.commit();

  write_file(repo / "app.py", "def f():\n    return 1\n");
  auto reported = call(api, "POST", "/memory/file-changed", {{"project_id", id}, {"path", (repo / "app.py").string()}});
  ASSERT_EQ(reported.status, 202) << reported.body;
  const auto path = (repo / "app.py").string();
  // The watcher's report follows its 0.5 s debounce; both land in one row.
  EXPECT_TRUE(eventually(
      [&] {
        return conn.scalar("SELECT COUNT(*) FROM file_watch_events WHERE project_id = 'repo' AND path = ? "
                           "AND processed = 0",
                           {path})
                   ->as_int() == 1 &&
               conn.scalar("SELECT dirty FROM facts WHERE id = ?", {fact})->as_int() == 1;
      },
      30000ms));
  // The watcher's drain re-indexes the file, then reports it.
  EXPECT_TRUE(eventually(
      [&] {
        auto text = conn.scalar("SELECT group_concat(text) FROM core_code_chunks WHERE project_id = 'repo'");
        // With no chunks, group_concat gives NULL, so that is ruled out before the text is read.
        // Finding the new return value shows that the saved content was indexed, not just noticed.
        return text && !text->is_null() && text->as_text().find("return 1") != std::string::npos;
      },
      30000ms));
  std::this_thread::sleep_for(300ms);  // the report follows the re-index within the same drain
  // This count has no filter on processed, so a second row for the same save would be found even
  // if it had already been dealt with.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM file_watch_events WHERE path = ?", {path})->as_int(), 1);
}

}  // namespace
