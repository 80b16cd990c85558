// POST /memory/file-changed on the mounted overlay over a real core
// database: the noise filter under a registered folder, recording and
// merging, stale marking with its effect on the next context block, the
// background refresh it schedules, and its failure replies.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/api/core_db_server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_seed.hpp"
#include "support/user_home.hpp"
#include "engine/mcp_tools/verified_facts.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/overlay/mount.hpp"
#include "engine/projects/registry_table.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace engine::overlay;

// One refresh that got through. A failing callback throws before it adds an entry, so a list of
// these holds no failed attempts.
struct Refreshed {
  std::string project_id;
  fs::path file;
  bool index_on = false;
};

// Runs the mounted overlay with project p1 registered at `repo`. Refresh callbacks are recorded
// instead of indexing anything, so a test can compare what was scheduled with what it reported.
class FileChangedRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    home.env.set("OLLAMA_BASE_URL", "http://127.0.0.1:9");
    // Reset here and again in TearDown, so that no test starts with an install key left over from
    // another test's home directory.
    engine::memory::decisions::reset_process_install_key();
    // Held by shared pointer because both sides need it: the mounted routes schedule on it, and
    // the tests wait on it.
    refresher = std::make_shared<CodeIndexRefresher>(CodeRefreshOptions{
        .db_path = [this] { return s.db; },
        .refresh =
            [this](core::Connection&, const std::string& project, const fs::path& file,
                   const engine::memory::LocalRuntimeConfig& cfg) {
              // Throws before the lock and the push, so a failed refresh shows up in the log but
              // not in `refreshed`.
              if (fail_refresh) throw std::runtime_error("embedder down");
              // Refreshes run in the background while the test thread may be reading the list.
              std::lock_guard lock(mutex);
              refreshed.push_back({project, file, cfg.code_chunk_index_on});
            }});
    mount(s.app, {.db_path = [this] { return s.db; }, .file_watch = {.refresher = refresher}});
    fs::create_directories(repo / "src");
    // This exact text is the evidence quoted later for the verified code fact, so the two must be
    // changed together.
    std::ofstream(repo / "src" / "util.py") << "def f(): pass\n";
    register_project("p1", repo);
  }
  void TearDown() override {
    // The refresh callbacks use this fixture's members: none may still run once they are gone.
    EXPECT_TRUE(refresher->wait_idle(std::chrono::seconds(10)));
    engine::memory::decisions::reset_process_install_key();
  }

  // `weakly_canonical` resolves symlinks yet accepts a folder that does not exist, which the p2
  // registration relies on. A disabled project is first stored as enabled and then switched off,
  // so its row exists. Without the commit the server's own connections would not see it.
  void register_project(const std::string& id, const fs::path& root, bool enabled = true) {
    auto conn = s.conn();
    engine::projects::upsert_enabled(conn, fs::weakly_canonical(root).string(), id, "api");
    if (!enabled) engine::projects::set_enabled(conn, id, false);
    conn.commit();
  }
  testsupport::CoreDbServer::Answer report(const json& body) { return s.post("/memory/file-changed", body); }
  // Reports a change with one fixed timestamp and expects 202. That status also covers skipped
  // changes and internal errors, so callers have to look at "status" in the returned body.
  json changed(const std::string& path, const std::string& project = "p1") {
    auto answer = report({{"project_id", project}, {"path", path}, {"timestamp", "2026-03-01T12:00:00Z"}});
    EXPECT_EQ(answer.status, 202) << answer.body;
    return answer.json();
  }
  std::int64_t rows() { return s.conn().scalar("SELECT count(*) FROM file_watch_events")->as_int(); }
  // Waits for idle before copying, because a refresh still in the queue would otherwise be missed.
  // The list is never cleared: a second call in the same test returns the earlier entries as well.
  std::vector<Refreshed> refreshes() {
    EXPECT_TRUE(refresher->wait_idle(std::chrono::seconds(10)));
    std::lock_guard lock(mutex);
    return refreshed;
  }

  testsupport::UserHome home;
  testsupport::CoreDbServer s;
  // Built from `s.dir`, so it has to stay declared after `s`.
  fs::path repo = s.dir.path() / "repo";
  std::shared_ptr<CodeIndexRefresher> refresher;
  std::mutex mutex;
  std::vector<Refreshed> refreshed;
  // Atomic because the test thread flips it while a background callback may be reading it.
  std::atomic<bool> fail_refresh{false};
};

TEST_F(FileChangedRoute, NoiseUnderARegisteredFolderIsSkippedUnread) {
  fs::create_directories(repo / "docs");
  fs::create_directories(s.dir.path() / "repo2");
  // A path through this link looks as if it lies under `repo` but resolves into repo2. It is
  // expected to count as outside, so the filter has to judge the resolved path.
  fs::create_directory_symlink(s.dir.path() / "repo2", repo / "elsewhere");
  struct Case {
    std::string path;  // under the registered folder unless absolute
    std::string reason;  // empty: recorded
  };
  // The cases pin how letter case is handled. Directory names match in any case and the reason
  // keeps the reported spelling; file names match exactly, so Package-Lock.json is recorded;
  // extensions match in any case and are reported in lower case. Only the last extension counts,
  // so archive.tar.GZ gives ".gz", while a file named just ".png" has no extension. A path that no
  // longer exists is still recorded, since a deletion is a change too.
  const std::vector<Case> cases = {
      {"Node_Modules/x.js", "denylisted-dir:Node_Modules"},
      {"src/.GIT/config", "denylisted-dir:.GIT"},
      {"Thumbs.db", "denylisted-dir:Thumbs.db"},
      {"package-lock.json", "deny-basename:package-lock.json"},
      {"Package-Lock.json", ""},
      {"a.PNG", "deny-extension:.png"},
      {"archive.tar.GZ", "deny-extension:.gz"},
      {".png", ""},
      {"../x.py", "outside-project-root"},
      {(s.dir.path() / "repo2" / "x.py").string(), "outside-project-root"},
      {"elsewhere/x.py", "outside-project-root"},
      {"", "directory"},
      {"docs", "directory"},
      {"src/./../src/util.py", ""},
      {"src/deleted_long_ago.py", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::int64_t before = rows();
    // Joining an empty path yields the registered folder itself, which is why that case expects
    // "directory".
    const std::string path = c.path.starts_with("/") ? c.path : (repo / c.path).string();
    const json reply = changed(path);
    if (c.reason.empty()) {
      EXPECT_EQ(reply["status"], "recorded") << reply.dump();
      // Exactly one more row holds because no two recorded cases resolve to the same file;
      // repeated reports of one file can merge into one event.
      EXPECT_EQ(rows(), before + 1);
    } else {
      // Compares the whole reply, so an additional key such as an event id would fail. With
      // `ordered_json` the order of the keys counts as well.
      EXPECT_EQ(reply, (json{{"status", "skipped"}, {"reason", c.reason}}));
      EXPECT_EQ(rows(), before);
    }
  }
}

TEST_F(FileChangedRoute, AReportedEditMakesAVerifiedCodeFactStale) {
  // The tool functions take no database argument, so this variable points them at the database the
  // server uses.
  home.env.set("TY_DB_PATH", s.db.string());
  const json written = engine::mcp_tools::tool_remember_verified_code_fact("p1", "the util module", "defines", "f",
                                                                          "src/util.py", "def f(): pass");
  ASSERT_EQ(written["status"], "committed") << written.dump();
  EXPECT_EQ(engine::mcp_tools::tool_get_verified_code_fact("p1", "the util module", "defines")["status"], "ready");
  // The temporary stream is closed at the end of the statement, so the new text is on disk before
  // the change is reported. The quoted evidence no longer occurs in it.
  std::ofstream(repo / "src" / "util.py") << "def f(): return 1\n";
  // The far-future timestamp places the edit after the moment the fact was written, whatever the
  // clock says.
  auto answer = report({{"project_id", "p1"}, {"path", (repo / "src" / "util.py").string()},
                        {"timestamp", "2099-01-01T00:00:00Z"}});
  ASSERT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(answer.json()["marked_dirty"]["assertions"], 1) << answer.body;
  EXPECT_EQ(engine::mcp_tools::tool_get_verified_code_fact("p1", "the util module", "defines")["status"], "stale");
}

TEST_F(FileChangedRoute, WithoutAnEnabledRootEverythingIsRecorded) {
  register_project("stopped", repo, false);
  for (const std::string project : {"unregistered", "stopped"}) {
    // With p1 each of the first three would be skipped: the folder itself, a denied file name and
    // a path outside the root. Without an enabled root there is nothing to measure against, so
    // even the relative path is recorded as it comes.
    for (const fs::path& path : {repo, repo / "package-lock.json", fs::path("/etc/passwd"), fs::path("rel/x.py")}) {
      SCOPED_TRACE(project + " " + path.string());
      EXPECT_EQ(changed(path.string(), project)["status"], "recorded");
    }
  }
  EXPECT_TRUE(refreshes().empty()) << "no enabled root: nothing is read";
}

TEST_F(FileChangedRoute, RecordsOncePerSaveAndFillsTheEvent) {
  const std::string file = (repo / "src" / "util.py").string();
  auto first = report({{"project_id", "p1"}, {"path", file}, {"timestamp", "2026-03-01T12:00:00Z"},
                       {"git_sha", "abc"}, {"symbols_mutated", {"f"}}, {"change_type", "created"}});
  // One second after the first report of the same file, and without the optional fields. It joins
  // the first event instead of adding one.
  auto second = report({{"project_id", "p1"}, {"path", file}, {"timestamp", "2026-03-01T12:00:01Z"}});
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(first.json()["event_id"], second.json()["event_id"]);
  EXPECT_EQ(first.json()["marked_dirty"], (json{{"facts", 0}, {"assertions", 0}}));
  auto conn = s.conn();
  const auto row = conn.query_one("SELECT change_type, git_sha, symbols_mutated FROM file_watch_events");
  // The three columns are joined for a single comparison: "created", "abc" and the symbol list
  // stored as JSON text. The second report omitted them all, so merging must not blank what the
  // first one filled in.
  EXPECT_EQ(row->values()[0].as_text() + row->values()[1].as_text() + row->values()[2].as_text(), "createdabc[\"f\"]");

  // No timestamp (or an empty one): the current UTC time, whole seconds, "Z".
  for (const json& ts : {json(nullptr), json("")}) {
    json body = {{"project_id", "p1"}, {"path", (repo / "other.txt").string()}};
    body["timestamp"] = ts;
    const auto id = report(body).json()["event_id"].get<std::int64_t>();
    // The row is looked up by the id from the reply, so the check holds whether the second pass
    // adds an event or merges into the one before.
    const std::string stored = conn.scalar("SELECT ts FROM file_watch_events WHERE id = ?", {id})->as_text();
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stored;
  }
  json no_ts = {{"project_id", "p1"}, {"path", (repo / "third.txt").string()}};
  EXPECT_EQ(report(no_ts).json()["status"], "recorded");

  // Refused bodies: no path, a number as path, a bare string where a list of symbols belongs, and
  // a word for `scope_precise`.
  for (const json& bad : {json{{"project_id", "p1"}}, json{{"path", 3}}, json{{"path", "x"}, {"symbols_mutated", "f"}},
                          json{{"path", "x"}, {"scope_precise", "maybe"}}}) {
    EXPECT_EQ(report(bad).status, 422) << bad.dump();
  }
}

TEST_F(FileChangedRoute, AFactNamingTheFileLeavesTheNextBlock) {
  {
    auto conn = s.conn();
    // Only the first fact names the file, and by its path relative to the root, while the report
    // below sends the absolute path. The second fact shows that unrelated ones stay.
    testsupport::seed_memory(conn, "p1",
                             {.facts = {"Retry limits are set in src/util.py by the loader", "Tabs are used for indentation"}});
  }
  const auto block = [&] { return s.request("GET", "/context/injection?project_id=p1").json()["block_text"].get<std::string>(); };
  // Makes sure the fact is in the block at first; otherwise its absence later would prove nothing.
  ASSERT_NE(block().find("Retry limits are set"), std::string::npos) << block();
  const json reply = report({{"project_id", "p1"}, {"path", (repo / "src" / "util.py").string()}}).json();
  EXPECT_EQ(reply["marked_dirty"], (json{{"facts", 1}, {"assertions", 0}}));
  const std::string after = block();
  EXPECT_EQ(after.find("Retry limits are set"), std::string::npos) << after;
  EXPECT_NE(after.find("Tabs are used"), std::string::npos) << after;
}

TEST_F(FileChangedRoute, PythonChangesUnderTheRootAreRefreshedInTheBackground) {
  // repo2 is never created on disk in this test, so neither the root nor the file reported under
  // it has to exist for a refresh to be scheduled.
  register_project("p2", s.dir.path() / "repo2");
  const std::string util = (repo / "src" / "util.py").string();
  changed(util);
  // Not refreshed: the ".py" test is case-sensitive, unlike the noise filter's extension check.
  // The file's absence is not the cause, since repo2/x.py does not exist either and is refreshed.
  changed(repo / "src" / "Tool.PY");
  changed((repo / "notes.md").string());
  changed((s.dir.path() / "repo2" / "x.py").string(), "p2");
  changed("/tmp/outside.py", "unregistered");
  const auto got = refreshes();
  // Checked before filling the set, which would hide a file refreshed twice. The set is used
  // because the order between two projects is not fixed.
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> seen;
  for (const auto& r : got) seen.insert(r.project_id + " " + r.file.string());
  EXPECT_EQ(seen, (std::set<std::string>{"p1 " + fs::weakly_canonical(util).string(),
                                         "p2 " + fs::weakly_canonical(s.dir.path() / "repo2" / "x.py").string()}));

  // A failing refresh is logged; the reply stays "recorded".
  testsupport::LogCapture log(OVERLAY_LOGGER);
  fail_refresh = true;
  EXPECT_EQ(changed((repo / "src" / "b.py").string())["status"], "recorded");
  // Called only for its wait: the warning is written in the background, after the reply has gone
  // out.
  refreshes();
  EXPECT_EQ(log.count("warning bg code-index refresh failed: embedder down"), 1) << log.text();

  // Switched off in the engine configuration: no refresh at all.
  fail_refresh = false;
  // Written after mounting and still obeyed by the next report, so the flag is not fixed at mount
  // time.
  testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml", "[flags]\ncode_chunk_index_on = false\n");
  changed((repo / "src" / "c.py").string());
  // Still the first two: b.py failed before it was recorded, and c.py was never refreshed.
  EXPECT_EQ(refreshes().size(), 2u);
}

TEST_F(FileChangedRoute, AMissingRegistryTableIsAnErrorReply) {
  {
    auto conn = s.conn();
    conn.execute("DROP TABLE managed_code_projects");
    conn.commit();
  }
  testsupport::LogCapture log(OVERLAY_LOGGER);
  // `changed` also checks for 202 here, so a watcher learns of the failure only from the body.
  EXPECT_EQ(changed((repo / "a.py").string()), (json{{"status", "skipped"}, {"reason", "error"}}));
  EXPECT_EQ(log.count("warning file-changed record failed: no such table: managed_code_projects"), 1) << log.text();
  EXPECT_EQ(rows(), 0);
}

// The refresher alone, with jobs run by hand.
struct ManualPool {
  std::vector<std::function<void()>> jobs;
  // Each job is taken out of the list before it runs, because a job may post another one and so
  // reallocate the vector. Jobs added that way are run in the same call, in posting order.
  void run_all() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.erase(jobs.begin());
      job();
    }
  }
};

TEST(CodeIndexRefresher, OneRunnerPerProjectAndEachWaitingPathOnce) {
  testsupport::TempDir dir;
  const fs::path db = dir.path() / "core.db";
  {
    core::Connection conn(db.string());
    // There is no server here to set up the database, so the registry table is created by hand.
    conn.executescript(std::string(engine::projects::REGISTRY_TABLE_SQL));
    for (const char* id : {"a", "b"}) {
      fs::create_directories(dir.path() / id);
      engine::projects::upsert_enabled(conn, (dir.path() / id).string(), id, "api");
    }
    conn.commit();
  }
  ManualPool pool;
  std::vector<std::string> done;
  // Held by pointer so that the test can destroy it midway, while `pool` still holds one of its
  // jobs.
  auto refresher = std::make_unique<CodeIndexRefresher>(CodeRefreshOptions{
      .db_path = [&] { return db; },
      .refresh = [&](core::Connection&, const std::string& p, const fs::path& f,
                     const engine::memory::LocalRuntimeConfig&) { done.push_back(p + ":" + f.filename().string()); },
      .post = [&](std::function<void()> job) { pool.jobs.push_back(std::move(job)); },
      .join_limit = std::chrono::milliseconds(50),
      .max_running = 2});
  const auto cfg = std::make_shared<const engine::memory::LocalRuntimeConfig>();
  // Six calls but only two distinct paths. No job has run yet, so the later rounds find both paths
  // already waiting and add nothing.
  for (int round = 0; round < 3; ++round)
    for (const char* f : {"x.py", "y.py"}) refresher->schedule("a", (dir.path() / "a" / f).string(), cfg);
  refresher->schedule("b", (dir.path() / "b" / "z.py").string(), cfg);
  refresher->schedule("a", (dir.path() / "b" / "z.py").string(), cfg);  // not under a's root
  EXPECT_EQ(pool.jobs.size(), 2u) << "one runner per project";
  // A runner counts from the moment it is posted, even though neither has started.
  EXPECT_EQ(refresher->running(), 2u);
  pool.run_all();
  // The runner of "a" empties its project's queue before the one of "b" gets its turn, and a path
  // keeps its first place in the queue.
  EXPECT_EQ(done, (std::vector<std::string>{"a:x.py", "a:y.py", "b:z.py"}));
  EXPECT_TRUE(refresher->wait_idle(std::chrono::milliseconds(0)));

  // Destruction drops what waits and does not wait past its limit for a
  // runner that never gets a thread.
  refresher->schedule("a", (dir.path() / "a" / "x.py").string(), cfg);
  const auto t0 = std::chrono::steady_clock::now();
  refresher.reset();
  // Far above the 50 ms join limit, to allow for a slow machine, yet short enough to catch a
  // destructor that waits for the runner.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  pool.run_all();  // the orphaned runner ends without refreshing
  EXPECT_EQ(done.size(), 3u);
}

TEST(CodeIndexRefresher, AtMostMaxRunningPoolThreadsOverAllProjects) {
  testsupport::TempDir dir;
  const fs::path db = dir.path() / "core.db";
  {
    core::Connection conn(db.string());
    conn.executescript(std::string(engine::projects::REGISTRY_TABLE_SQL));
    for (const char* id : {"a", "b", "c"}) {
      fs::create_directories(dir.path() / id);
      engine::projects::upsert_enabled(conn, (dir.path() / id).string(), id, "api");
    }
    conn.commit();
  }
  ManualPool pool;
  std::vector<std::string> done;
  CodeIndexRefresher refresher(CodeRefreshOptions{
      .db_path = [&] { return db; },
      .refresh = [&](core::Connection&, const std::string& p, const fs::path& f,
                     const engine::memory::LocalRuntimeConfig&) { done.push_back(p + ":" + f.filename().string()); },
      .post = [&](std::function<void()> job) { pool.jobs.push_back(std::move(job)); },
      .max_running = 1});
  const auto cfg = std::make_shared<const engine::memory::LocalRuntimeConfig>();
  // Three projects compete for a single slot, so two of them must be remembered without a job of
  // their own.
  for (const char* id : {"a", "b", "c"}) refresher.schedule(id, (dir.path() / id / "x.py").string(), cfg);
  EXPECT_EQ(pool.jobs.size(), 1u) << "the other projects wait for the one runner";
  EXPECT_EQ(refresher.running(), 1u);
  pool.run_all();
  // The waiting projects are served in the order they were scheduled. `run_all` goes on until no
  // job is left, so this holds whether the runner moves on itself or posts a successor.
  EXPECT_EQ(done, (std::vector<std::string>{"a:x.py", "b:x.py", "c:x.py"}));
  EXPECT_TRUE(refresher.wait_idle(std::chrono::milliseconds(0)));
}

}  // namespace
