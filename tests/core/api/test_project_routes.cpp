// POST /projects/register through the real core, and the ingestion service
// that the core starts: live attach, the start-up sweep after a restart,
// many projects at start.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/storage/schema.hpp"
#include "support/api_process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ApiProcess;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Sends the body as JSON and blocks until the answer is there. A refusal comes back as an ordinary
// response, so callers check the status themselves.
common::net::ClientResponse post(const ApiProcess& api, const std::string& path, const json& body) {
  common::net::ClientRequest req;
  req.method = "POST";
  req.url = api.url(path);
  req.headers.add("Content-Type", "application/json");
  req.body = body.dump();
  return common::net::fetch_blocking(std::move(req));
}

// Polls pred about every 20 ms until it holds or the time is up. The deadline is looked at only
// between calls, so a slow pred can overrun it, and pred must bear being called many times.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and with a zero timeout pred still runs once.
  return pred();
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of the statement, so the text is written out before the function returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The value lands in the body, so the same name with another value gives changed content: ("edit",
// 2) yields "def edit():" followed by an indented "return 2".
std::string function_source(const std::string& name, int value) {
  return "def " + name + "():\n    return " + std::to_string(value) + "\n";
}

// The test's own connection to the file the core process uses. Running init_db here lets a test
// fill the database before any core has been started on it.
core::Connection open_db(const fs::path& db) {
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  return conn;
}

// A table name cannot be bound as an SQL parameter, so it is joined into the statement as a
// string.
std::string chunks() { return std::string(core::storage::CODE_CHUNKS_TABLE); }

// Without a file it counts the rows of the whole project. file_path is compared exactly, so
// callers pass the resolved absolute path. Each call opens a new connection, so a polling caller
// reads what the core has stored by then.
std::int64_t rows_of(const fs::path& db, const std::string& project_id, const std::string& file = {}) {
  auto conn = open_db(db);
  if (file.empty())
    return conn.scalar("SELECT COUNT(*) FROM " + chunks() + " WHERE project_id = ?", {project_id})->as_int();
  return conn.scalar("SELECT COUNT(*) FROM " + chunks() + " WHERE project_id = ? AND file_path = ?",
                     {project_id, file})
      ->as_int();
}

/// GET /api/projects until the project's latest operation has ended.
json settled_item(const ApiProcess& api, const std::string& project_id) {
  // Holds the last state seen, even when the wait runs out: an operation still under way is
  // returned as it is, and a project that never showed up gives a null value, which fails the
  // caller's comparisons.
  json found;
  eventually(
      [&] {
        common::net::ClientRequest req;
        req.method = "GET";
        req.url = api.url("/api/projects");
        auto answer = common::net::fetch_blocking(std::move(req));
        const json list = json::parse(answer.body);
        for (const auto& item : list["projects"]) {
          // A listed project may have no operation yet. Reading "state" from that null through a
          // const reference would be an error, so the item is passed over and the next poll looks
          // again.
          if (item["project_id"] != project_id || item["operation"].is_null()) continue;
          found = item;
          const auto state = item["operation"]["state"];
          return state == "succeeded" || state == "failed";
        }
        return false;
      },
      10000ms);
  return found;
}

// The core's registration route gives way to the project registry's once
// the memory engine is mounted (as in every run of the core).
TEST(ProjectRegistration, LiveAttachThroughTheCore) {
  ApiProcess api;
  const fs::path repo = api.home() / "repo";
  write_file(repo / "app.py", function_source("handler", 1));
  write_file(api.home() / "afile", "x");

  auto answer = post(api, "/projects/register", {{"path", "~/repo"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = json::parse(answer.body);
  // The request names the folder with a tilde, but the answer and the stored file paths carry the
  // canonical form, so the expectations below are built from this.
  const std::string resolved = fs::canonical(repo).string();
  EXPECT_EQ(body["project_path"], resolved);
  const std::string id = body["project_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^tsp:repo:[0-9a-f]{10}$"))) << id;
  EXPECT_EQ(body["state"], "opted_in");
  // The answer comes before the work is done, which is why the outcome is read from the project
  // list afterwards.
  EXPECT_EQ(body["operation_state"], "queued");
  auto item = settled_item(api, id);
  EXPECT_EQ(item["operation"]["state"], "succeeded") << item.dump();
  EXPECT_EQ(item["watching"], true);

  // The start-up sweep stores the file, the watcher follows a new one.
  EXPECT_TRUE(eventually([&] { return rows_of(api.db_path(), id, resolved + "/app.py") > 0; }, 2000ms));
  // Written only once the project is reported as watched and app.py is stored. An earlier file
  // could be picked up by the first sweep and would prove nothing about the watcher.
  write_file(repo / "later.py", function_source("later", 2));
  EXPECT_TRUE(eventually([&] { return rows_of(api.db_path(), id, resolved + "/later.py") > 0; }, 3000ms));

  // Again: the same id.
  auto again = json::parse(post(api, "/projects/register", {{"path", resolved}, {"project_id", "other"}}).body);
  // The second request gives the resolved path instead of the tilde form and offers the id
  // "other"; a path already registered keeps its first id.
  EXPECT_EQ(again["project_id"], id);

  struct Refusal {
    json body;
    int status;
    std::string detail;
  };
  // A well-formed request with an unusable value gets 400 and a detail that quotes a path as it
  // was sent. A body of the wrong shape, with no path or with a string in place of a list, gets
  // 422; its empty detail here means that only the status is compared.
  for (const auto& c : {Refusal{{{"path", "~/afile"}}, 400, "not a directory: ~/afile"},
                        Refusal{{{"path", "~/nope"}}, 400, "path does not exist: ~/nope"},
                        Refusal{{{"path", "~/repo"}, {"source", "cli"}}, 400, "invalid project source"},
                        Refusal{{{"project_id", "x"}}, 422, ""},
                        Refusal{{{"path", "~/repo"}, {"user_added_dirs", "build"}}, 422, ""}}) {
    SCOPED_TRACE(c.body.dump());
    auto refused = post(api, "/projects/register", c.body);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(json::parse(refused.body)["detail"], c.detail);
    }
  }
}

// An empty list and an explicit null both end up as SQL NULL, while a list with entries is kept as
// JSON text.
TEST(ProjectRegistration, DirectoryListsAreStoredAsJsonOrNull) {
  ApiProcess api;
  fs::create_directories(api.home() / "a");
  fs::create_directories(api.home() / "b");
  ASSERT_EQ(post(api, "/projects/register", {{"path", "~/a"}, {"user_added_dirs", json::array()},
                                             {"user_excluded_dirs", nullptr}})
                .status,
            200);
  ASSERT_EQ(post(api, "/projects/register", {{"path", "~/b"}, {"user_added_dirs", {"build"}},
                                             {"user_excluded_dirs", {"gen", "tmp"}}})
                .status,
            200);
  auto conn = open_db(api.db_path());
  // Rows are keyed by the canonical path, so the folder is resolved before the lookup. The result
  // may be empty and has to be tested before it is dereferenced.
  auto row = [&](const fs::path& dir) {
    return conn.query_one("SELECT state, user_added_dirs, user_excluded_dirs FROM project_opt_in WHERE project_path = ?",
                          {fs::canonical(dir).string()});
  };
  auto a = row(api.home() / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0].as_text(), "opted_in");
  EXPECT_TRUE((*a)[1].is_null());
  EXPECT_TRUE((*a)[2].is_null());
  auto b = row(api.home() / "b");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[1].as_text(), R"(["build"])");
  // The comparison is on the exact text, including the space after the comma, which a plain json
  // dump() would not write.
  EXPECT_EQ((*b)[2].as_text(), R"(["gen", "tmp"])");
}

// Registration still succeeds when ingestion or watching is switched off; the operation ends as
// succeeded with watcher_started false. An id given for a new path is adopted, and without one the
// core makes its own.
TEST(ProjectRegistration, WithoutARunningWatcherTheOperationSaysSo) {
  struct Case {
    const char* env;
    json project_id;
  };
  for (const auto& c : {Case{"TY_INGESTION_DISABLED=1", "given"}, Case{"TY_INGESTION_DISABLED=1", nullptr},
                        Case{"TY_INGESTION_WATCH=0", nullptr}}) {
    SCOPED_TRACE(std::string(c.env) + " " + c.project_id.dump());
    // The switch reaches the core through its environment, so every case needs a process of its
    // own.
    ApiProcess api(ApiProcess::Options{.extra_env = {c.env}});
    fs::create_directories(api.home() / "repo");
    json request = {{"path", "~/repo"}};
    if (!c.project_id.is_null()) request["project_id"] = c.project_id;
    auto answer = post(api, "/projects/register", request);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto body = json::parse(answer.body);
    if (c.project_id.is_null()) {
      EXPECT_TRUE(std::regex_match(body["project_id"].get<std::string>(), std::regex("^tsp:repo:[0-9a-f]{10}$")));
    } else {
      EXPECT_EQ(body["project_id"], c.project_id);
    }
    auto item = settled_item(api, body["project_id"]);
    EXPECT_EQ(item["operation"]["state"], "succeeded") << item.dump();
    EXPECT_EQ(item["operation"]["watcher_started"], false);
    EXPECT_EQ(item["watching"], false);
    auto conn = open_db(api.db_path());
    EXPECT_EQ(conn.scalar("SELECT state FROM project_opt_in WHERE project_path = ?",
                          {fs::canonical(api.home() / "repo").string()})
                  ->as_text(),
              "opted_in");
  }
}

// What changed while the core was down is caught by the start-up sweep;
// rows of unchanged files are left as they were.
TEST(ProjectRegistration, StartUpSweepCatchesChangesMadeWhileTheCoreWasDown) {
  // The database lies in a folder owned by the test, not by one ApiProcess, so that two core runs
  // one after the other work on the same rows.
  testsupport::TempDir shared;
  const fs::path db = shared.path() / "core.db";
  // Resolved up front, because the queries below compare repo / file with stored canonical paths;
  // a temporary folder reached through a symlink would match nothing.
  const fs::path repo = fs::weakly_canonical(shared.path()) / "repo";
  write_file(repo / "keep.py", function_source("keep", 1));
  write_file(repo / "edit.py", function_source("edit", 1));
  write_file(repo / "gone.py", function_source("gone", 1));
  const std::vector<std::string> env{"TY_DB_PATH=" + db.string()};
  std::string id;
  {
    ApiProcess api(ApiProcess::Options{.extra_env = env});
    auto body = json::parse(post(api, "/projects/register", {{"path", repo.string()}}).body);
    id = body["project_id"];
    // One function per file gives one row each, so three rows mean that the first sweep is
    // complete. Stopping earlier would leave files that the second run stores for the first time
    // instead of comparing.
    ASSERT_TRUE(eventually([&] { return rows_of(db, id) == 3; }, 3000ms));
    EXPECT_EQ(api.stop(SIGTERM), 0);
  }
  {
    auto conn = open_db(db);
    // Marks the present rows with an old date, so that a row written anew can be told from one
    // left alone. The core is stopped by now and cannot write in between.
    conn.execute("UPDATE " + chunks() + " SET created_at = '2000-01-01 00:00:00'");
    conn.commit();
  }
  // Same length as before, only "return 1" becomes "return 2", so the file's size does not give
  // the change away.
  write_file(repo / "edit.py", function_source("edit", 2));
  fs::remove(repo / "gone.py");
  write_file(repo / "new.py", function_source("fresh", 3));

  ApiProcess api(ApiProcess::Options{.extra_env = env});
  // Yields an empty string when the file has no row, which is how the removal of gone.py is
  // recognised below.
  auto text_of = [&](const std::string& file) {
    auto conn = open_db(db);
    auto v = conn.scalar("SELECT text FROM " + chunks() + " WHERE project_id = ? AND file_path = ?",
                         {id, (repo / file).string()});
    return v ? v->as_text() : std::string();
  };
  EXPECT_TRUE(eventually([&] {
    return text_of("new.py").find("fresh") != std::string::npos && text_of("edit.py").find("return 2") != std::string::npos &&
           text_of("gone.py").empty();
  }, 5000ms));
  auto conn = open_db(db);
  // Read only after the other three changes have arrived; right after the start the old date would
  // be there whatever the sweep did.
  EXPECT_EQ(conn.scalar("SELECT created_at FROM " + chunks() + " WHERE project_id = ? AND file_path = ?",
                        {id, (repo / "keep.py").string()})
                ->as_text(),
            "2000-01-01 00:00:00");
  // Not polled: once the chunks of a deleted file are gone, its hash row must be gone too.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM file_hashes WHERE project_id = ? AND file_path = ?",
                        {id, (repo / "gone.py").string()})
                ->as_int(),
            0);
}

// Twenty opted-in projects attach on the start-up thread while the health
// route keeps answering; a stop with all of them watched ends in bounded time.
TEST(ProjectRegistration, TwentyProjectsAtStartDoNotHoldTheServerUp) {
  testsupport::TempDir shared;
  const fs::path root = fs::weakly_canonical(shared.path());
  // Makes 400 small files, p0/m0.py to p19/m19.py, to give the attach real work.
  for (int p = 0; p < 20; ++p)
    for (int f = 0; f < 20; ++f)
      write_file(root / ("p" + std::to_string(p)) / ("m" + std::to_string(f) + ".py"), function_source("f", f));
  const fs::path db = root / "core.db";
  {
    auto conn = open_db(db);
    // Opted in directly in the database, before the core exists, so that it meets all twenty at
    // start rather than through registration requests.
    for (int p = 0; p < 20; ++p) core::ingestion::record_opt_in(conn, root / ("p" + std::to_string(p)));
  }
  ApiProcess api(ApiProcess::Options{.extra_env = {"TY_DB_PATH=" + db.string()}});
  std::vector<double> latencies;
  // Measuring begins as soon as the core is up, with requests sent back to back, so that the
  // samples fall into the attach.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    common::net::ClientRequest req;
    req.method = "GET";
    req.url = api.url("/health");
    const auto begin = std::chrono::steady_clock::now();
    auto answer = common::net::fetch_blocking(std::move(req));
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    ASSERT_EQ(answer.status, 200);
  }
  std::sort(latencies.begin(), latencies.end());
  // Integer index into the sorted samples: 300 of them give index 297, with two slower ones above
  // it. With 100 samples or fewer this is the slowest request.
  const double p99 = latencies[latencies.size() * 99 / 100];
  std::cout << "health during attach: " << latencies.size() << " requests, p50 " << latencies[latencies.size() / 2]
            << " ms, p99 " << p99 << " ms\n";
  EXPECT_LT(p99, 20.0);
  EXPECT_TRUE(eventually([&] { return api.log().find("ingestion: started, 20 project(s) opted in") != std::string::npos; },
                         10000ms))
      << api.log();
  // Satisfied once each project has at least one hashed file, not all 400, so the stop below may
  // come while sweeps are still running.
  EXPECT_TRUE(eventually(
      [&] { return open_db(db).scalar("SELECT COUNT(DISTINCT project_id) FROM file_hashes")->as_int() == 20; },
      10000ms));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(api.stop(SIGTERM), 0);
  // In seconds, unlike the latencies above, which are in milliseconds.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::cout << "stop with 20 watched projects: " << took << " s\n";
  EXPECT_LT(took, 5.0);
}

}  // namespace
