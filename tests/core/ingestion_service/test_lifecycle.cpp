/*
 * Drives the ingestion service against a temporary database, with fake watcher and sweep factories
 * that report into a shared Recorder. Adding a folder checks its opt-in row, builds and starts a
 * watcher, and runs a sweep on a thread of its own, so the tests join that thread before reading
 * what the sweep left behind. Hooks in the Recorder make a build, a start or a sweep throw or
 * block at a chosen moment. The later tests plug in a listener and wrap the factories to see which
 * outcomes and arguments travel through the service.
 */
#include "core/ingestion_service/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>

#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = core::ingestion_service;
using core::ingestion::OptInChoice;
using core::ingestion::record_opt_in;
using ::testing::HasSubstr;

/// What the injected factories saw and did.
struct Recorder {
  // Guards the two vectors while factories may append from several threads. The tests read them
  // without it, after the threads that write have been joined.
  std::mutex mutex;
  std::vector<std::string> watchers_built;  // project ids
  std::vector<std::string> sweeps_run;
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  // Called before the project id is recorded, so a build that throws leaves no entry in
  // watchers_built. The start hook likewise comes before the started count.
  std::function<void()> on_build;  // may throw
  std::function<void()> on_start;  // may throw
  std::function<void()> on_sweep;  // may throw
  const core::Connection* sweep_conn = nullptr;  // the last sweep's
};

// Owns the connection it was given but holds the Recorder by reference, so the Recorder must
// outlive it. That works because the Recorder is a fixture member, while services are locals of
// the test body and go first.
class FakeWatcher final : public svc::ProjectWatcher {
 public:
  FakeWatcher(Recorder& recorder, std::unique_ptr<core::Connection> conn)
      : recorder_(recorder), conn_(std::move(conn)) {}
  void start() override {
    if (recorder_.on_start) recorder_.on_start();
    ++recorder_.started;
  }
  void stop() override { ++recorder_.stopped; }

 private:
  Recorder& recorder_;
  std::unique_ptr<core::Connection> conn_;
};

class Lifecycle : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  // Has to stay below tmp: members are initialised in declaration order, and this one reads
  // tmp.path().
  fs::path db_path = tmp.path() / "core.db";
  Recorder rec;

  // Creates a folder and records its opt-in state in the database that the service will open. A
  // null state writes no row, which differs from a row saying "pending" or "opted_out". The
  // temporary root is made canonical first, so the returned path equals the key the service works
  // with and tests can compare the strings directly.
  fs::path project(const std::string& name, const char* state = "opted_in") {
    fs::path dir = fs::weakly_canonical(tmp.path()) / name;
    fs::create_directories(dir);
    if (state) {
      auto conn = core::storage::open_core_file(db_path);
      // Runs for each folder that gets a row, so it also meets a database whose schema is already
      // there.
      core::storage::init_db(conn);
      record_opt_in(conn, dir, OptInChoice{.state = state});
    }
    return dir;
  }

  // Both factories capture the fixture, so a service built from these options must be gone before
  // the fixture is.
  svc::IngestionServiceOptions options(bool watchers = true, bool sweeps = true) {
    svc::IngestionServiceOptions o;
    o.autostart_watchers = watchers;
    o.autostart_sweeps = sweeps;
    o.watcher_factory = [this](std::unique_ptr<core::Connection> conn, const std::string& id,
                               const std::string&, const svc::FactoryArgs&) -> std::unique_ptr<svc::ProjectWatcher> {
      if (rec.on_build) rec.on_build();
      std::lock_guard lock(rec.mutex);
      rec.watchers_built.push_back(id);
      return std::make_unique<FakeWatcher>(rec, std::move(conn));
    };
    o.sweep_factory = [this](core::Connection& conn, const std::string& id, const std::string&,
                             const svc::FactoryArgs&) {
      // Noted ahead of the hook, so it is set even when the sweep then throws.
      rec.sweep_conn = &conn;
      if (rec.on_sweep) rec.on_sweep();
      // Taken after the hook, so a sweep parked on a gate does not block other factories, and a
      // sweep that throws is not listed.
      std::lock_guard lock(rec.mutex);
      rec.sweeps_run.push_back(id);
      return svc::SweepResult{.new_files = 1};
    };
    return o;
  }

  std::unique_ptr<svc::IngestionService> make(bool watchers = true, bool sweeps = true) {
    return std::make_unique<svc::IngestionService>(db_path.string(), options(watchers, sweeps));
  }

  // Needs a runtime whose sweep was started: with sweeps switched off sweep_thread is null and the
  // first assertion fails. A fatal assertion here returns from this helper alone, so the calling
  // test is marked failed but goes on.
  static void join(const std::shared_ptr<svc::ProjectRuntime>& runtime) {
    ASSERT_TRUE(runtime->sweep_thread);
    ASSERT_TRUE(runtime->sweep_thread->join_for(5.0));
  }
};

// Start finds its folders through their opt-in rows: of three, the opted-out one is left aside,
// which gives the count of 2. The repeated start and stop must leave the counts at 2 rather than
// 4.
TEST_F(Lifecycle, StartAndStopRunOnce) {
  project("a");
  project("b");
  project("c", "opted_out");
  auto service = make();
  service->start();
  service->start();
  auto runtimes = service->projects();
  ASSERT_EQ(runtimes.size(), 2u);
  for (const auto& r : runtimes) join(r);
  EXPECT_EQ(rec.watchers_built.size(), 2u);
  EXPECT_EQ(rec.sweeps_run.size(), 2u);
  EXPECT_EQ(rec.started, 2);
  service->stop();
  service->stop();
  EXPECT_EQ(rec.stopped, 2);
  EXPECT_EQ(service->projects().size(), 2u) << "stop keeps the registry";
  try {
    service->add_project(project("d").string());
    ADD_FAILURE() << "added after stop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "IngestionService is stopping");
  }
}

// A stop that comes first is final: the later start adds nothing, although the folder is opted in.
TEST_F(Lifecycle, StopBeforeStartAddsNothing) {
  project("a");
  auto service = make();
  service->stop();
  service->start();
  EXPECT_TRUE(service->projects().empty());
  EXPECT_TRUE(rec.watchers_built.empty());
}

TEST_F(Lifecycle, RelativeAndAbsoluteSpellingsShareOneRuntime) {
  fs::path dir = project("repo");
  auto service = make();
  auto first = service->add_project(dir.string(), "given");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.parent_path());
  std::shared_ptr<svc::ProjectRuntime> second;
  try {
    // Seen from the parent folder, this spelling resolves to the folder already added, so the
    // existing runtime comes back and the id "other" is ignored. The trailing slash in the lookup
    // below is resolved in the same way.
    second = service->add_project("./repo/../repo", "other");
  } catch (...) {
    // The working directory belongs to the whole process, so it is restored on the throwing path
    // too; otherwise later tests would run from a temporary folder.
    fs::current_path(cwd);
    throw;
  }
  fs::current_path(cwd);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->project_id, "given");
  EXPECT_EQ(service->get_project(dir.string() + "/"), first);
  join(first);
  EXPECT_EQ(rec.watchers_built.size(), 1u);
  EXPECT_EQ(rec.sweeps_run.size(), 1u);
}

TEST_F(Lifecycle, ProjectIdsGivenOrDerived) {
  auto service = make(true, false);
  // An empty id counts as given and is kept. A derived id comes from leaving the argument out, as
  // for "c" below.
  EXPECT_EQ(service->add_project(project("a").string(), "")->project_id, "");
  EXPECT_EQ(service->add_project(project("b").string(), "tsp:mine")->project_id, "tsp:mine");
  const auto derived = service->add_project(project("c").string())->project_id;
  EXPECT_TRUE(std::regex_match(derived, std::regex("^tsp:c:[0-9a-f]{8}$"))) << derived;
  // The root folder has no last path component, so the name between the two colons is empty.
  EXPECT_TRUE(std::regex_match(svc::default_project_id("/"), std::regex("^tsp::[0-9a-f]{8}$")));
}

TEST_F(Lifecycle, DefaultIdIsTheSameInAnotherProcess) {
  EXPECT_EQ(svc::crc32("123456789"), 0xcbf43926u);  // the standard check value
  // The accented letter takes two bytes in UTF-8, so a checksum taken over characters instead of
  // bytes would not match.
  const std::string key = (fs::weakly_canonical(tmp.path()) / "r\u00e9po").string();
  testsupport::ScopedEnv env;
  // The child process inherits the environment, which brings the key to Python without any shell
  // quoting.
  env.set("QS_ID_KEY", key);
  // An independent implementation in another process: Python's zlib.
  FILE* pipe = ::popen(
      "python3 -c \"import os,zlib;k=os.environ['QS_ID_KEY'];"
      "print('tsp:'+os.path.basename(k)+':%08x'%zlib.crc32(k.encode()))\"",
      "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  // The line still ends with the newline that print wrote, so it is stripped before the
  // comparison.
  std::string expected(line);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(svc::default_project_id(key), expected);
}

TEST_F(Lifecycle, InstalledDerivationReceivesTheServiceAndTheKey) {
  fs::path dir = project("a");
  auto service = make(true, false);
  std::string seen;
  // The derivation is installed for the process, not for one service, and this lambda refers to a
  // local string. It is therefore cleared after success and after an exception alike; left in
  // place, a later add would call it with a dangling reference.
  svc::set_project_id_derivation([&](const svc::IngestionService& s, const std::string& key) {
    seen = s.db_path + "|" + key;
    return std::string("tsp:registry");
  });
  std::shared_ptr<svc::ProjectRuntime> runtime;
  try {
    runtime = service->add_project(dir.string());
  } catch (...) {
    svc::set_project_id_derivation({});
    throw;
  }
  svc::set_project_id_derivation({});
  EXPECT_EQ(runtime->project_id, "tsp:registry");
  EXPECT_EQ(seen, db_path.string() + "|" + dir.string());
}

// A folder without a row is refused with the state "missing", while one with a row is refused with
// the state it holds. The refusal comes before either factory is called, so no watcher is built,
// no sweep runs and nothing is registered.
TEST_F(Lifecycle, ProjectsThatAreNotOptedInAreRefused) {
  struct Case {
    const char* state;
    const char* ending;
  };
  auto service = make();
  for (const auto& c : {Case{nullptr, "missing"}, Case{"pending", "pending"}, Case{"opted_out", "opted_out"}}) {
    SCOPED_TRACE(c.ending);
    fs::path dir = project(std::string("x-") + c.ending, c.state);
    try {
      service->add_project(dir.string());
      ADD_FAILURE() << "not refused";
    } catch (const svc::NotOptedIn& e) {
      EXPECT_EQ(std::string(e.what()), "IngestionService refused to add '" + dir.string() +
                                           "' \u2014 project_opt_in.state is " + c.ending);
    }
  }
  EXPECT_TRUE(service->projects().empty());
  EXPECT_TRUE(rec.watchers_built.empty());
  EXPECT_TRUE(rec.sweeps_run.empty());
}

// An ordinary failure does not undo the add: a throwing factory leaves a runtime without a
// watcher, and a throwing start leaves one whose watcher exists but is not started. NotOptedIn
// from the factory is different and passes to the caller with nothing registered. The stored error
// is the unqualified type name and the message, so std::logic_error("no inotify") becomes
// "logic_error: no inotify".
TEST_F(Lifecycle, WatcherFailures) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> arm;
    bool registered;
    bool has_watcher;
    std::string error;
  };
  const Case cases[] = {
      {"factory fails", [](Recorder& r) { r.on_build = [] { throw std::runtime_error("boom"); }; }, true, false,
       "runtime_error: boom"},
      {"start fails", [](Recorder& r) { r.on_start = [] { throw std::logic_error("no inotify"); }; }, true, true,
       "logic_error: no inotify"},
      {"factory refuses", [](Recorder& r) { r.on_build = [] { throw svc::NotOptedIn("gone"); }; }, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Recorder is shared by the rounds, so old hooks are cleared before arming. Otherwise the
    // build failure of the first round would also hit the second, which is meant to reach start.
    rec.on_build = nullptr;
    rec.on_start = nullptr;
    rec.sweeps_run.clear();
    c.arm(rec);
    auto service = make();
    testsupport::LogCapture log("quillmere.layer3.ingestion.lifecycle");
    fs::path dir = project(std::string("w-") + c.name);
    if (!c.registered) {
      EXPECT_THROW(service->add_project(dir.string()), svc::NotOptedIn);
      EXPECT_TRUE(service->projects().empty());
      continue;
    }
    auto runtime = service->add_project(dir.string());
    EXPECT_EQ(runtime->watcher != nullptr, c.has_watcher);
    EXPECT_EQ(runtime->watcher_error, c.error);
    EXPECT_FALSE(runtime->watcher_started);
    EXPECT_THAT(log.text(), HasSubstr("lifecycle: watcher construction failed: "));
    join(runtime);
    EXPECT_EQ(rec.sweeps_run.size(), 1u) << "the sweep still runs";
  }
}

TEST_F(Lifecycle, AutostartSwitches) {
  auto service = make(false, false);
  auto runtime = service->add_project(project("a").string());
  // Switching off watcher autostart skips the start but not the build. Without sweeps there is no
  // thread at all, and result and error both stay empty, which tells "never ran" apart from
  // success and failure.
  EXPECT_TRUE(runtime->watcher);
  EXPECT_FALSE(runtime->watcher_started);
  EXPECT_EQ(rec.started, 0);
  EXPECT_EQ(runtime->sweep_thread, nullptr);
  EXPECT_EQ(runtime->sweep_result(), std::nullopt);
  EXPECT_EQ(runtime->sweep_error(), std::nullopt);
}

TEST_F(Lifecycle, SweepOutcome) {
  auto service = make(true, true);
  auto ok = service->add_project(project("ok").string());
  join(ok);
  ASSERT_TRUE(ok->sweep_result());
  EXPECT_EQ(ok->sweep_result()->new_files, 1);
  EXPECT_EQ(ok->sweep_error(), std::nullopt);

  // Changed after the first sweep has been joined, because the sweep's thread reads this hook.
  rec.on_sweep = [] { throw core::OperationalError("database is locked"); };
  testsupport::LogCapture log("quillmere.layer3.ingestion.lifecycle");
  fs::path dir = project("bad");
  auto bad = service->add_project(dir.string());
  join(bad);
  EXPECT_EQ(bad->sweep_error(), "database is locked");
  EXPECT_EQ(bad->sweep_result(), std::nullopt);
  EXPECT_THAT(log.text(),
              HasSubstr("lifecycle: branch-switch sweep failed for " + dir.string() + ": database is locked"));
}

// Work handed to a runtime for after its sweep runs once, on the sweep's
// own connection, when the sweep ends well; handed over too late (the sweep
// ended) or to a sweep that fails, it is refused or never run.
TEST_F(Lifecycle, WorkAfterTheSweepRunsOnItsConnectionOnlyAfterASuccess) {
  // The field kept is what run_after_sweep returns, and runs is whether the work was called. They
  // differ in the third row: the work is accepted while the sweep waits at the gate, then dropped
  // when the sweep throws.
  struct Case {
    const char* name;
    bool sweep_fails;
    bool handed_while_running;
    bool kept;
    bool runs;
  } cases[] = {
      {"handed while it runs", false, true, true, true},
      {"handed after it ended", false, false, false, false},
      {"handed to a sweep that then fails", true, true, true, false},
      {"handed after a failure", true, false, false, false},
  };
  auto service = make(true, true);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the sweep inside its hook so that the hand-over falls on a known side of its end.
    // Opening the gate and joining beforehand makes the work too late; opening it afterwards makes
    // it arrive in time.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Each round joins its sweep before it ends, so no sweep is still inside this hook when the
    // next round replaces it.
    rec.on_sweep = [opened, fails = c.sweep_fails] {
      opened.wait();
      if (fails) throw std::runtime_error("disk gone");
    };
    auto runtime = service->add_project(project("p" + std::to_string(n++)).string());
    if (!c.handed_while_running) {
      gate.set_value();
      join(runtime);
    }
    int runs = 0;
    const core::Connection* seen = nullptr;
    const bool kept = runtime->run_after_sweep([&](core::Connection& conn) {
      ++runs;
      seen = &conn;
    });
    if (c.handed_while_running) {
      gate.set_value();
      join(runtime);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(runs, c.runs ? 1 : 0);
    if (c.runs) {
      // Compares addresses and does not touch the connection, which need not be open any more
      // after the join.
      EXPECT_EQ(seen, rec.sweep_conn) << "the sweep's own connection";
    }
  }
}

// The service prepares its database file once; every later connection
// must still find the schema and sqlite-vec, also after the file at the
// path was replaced by one that was never prepared (the same inode may be
// handed out again).
TEST_F(Lifecycle, EveryConnectionFindsTheSchemaAlsoAfterTheFileIsReplaced) {
  auto has_schema = [](core::Connection& conn) {
    return conn.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'file_hashes'")->as_int() == 1;
  };
  // A missing extension is an answer here, not a failure: later connections are compared with what
  // the first one found, so the test also holds where the extension cannot be loaded.
  auto has_vec = [](core::Connection& conn) {
    try {
      conn.execute("SELECT vec_version()").fetchall();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  auto remove_files = [this] {
    // The -wal and -shm files belong to the old database and must go with it, or SQLite could take
    // them for the replacement's. Removing a name that does not exist is not an error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> replacements = {
      {"removed", remove_files},
      {"an empty file created in its place",
       [&] {
         remove_files();
         // SQLite accepts a zero-length file as a valid database without tables, so opening it
         // succeeds and the missing schema has to be noticed separately.
         std::ofstream(db_path).flush();
       }},
      {"another file renamed over it",
       [&] {
         remove_files();
         const fs::path other = tmp.path() / "other.db";
         std::ofstream(other).flush();
         fs::rename(other, db_path);
       }},
  };
  for (const auto& [name, replace] : replacements) {
    SCOPED_TRACE(name);
    auto service = make();
    bool vec = false;
    {
      // The inner scopes close these two connections before the file is replaced, so neither stays
      // open on the removed one.
      auto first = service->_open_connection();
      ASSERT_TRUE(has_schema(*first));
      vec = has_vec(*first);
    }
    {
      auto again = service->_open_connection();
      EXPECT_TRUE(has_schema(*again));
      EXPECT_EQ(has_vec(*again), vec);
    }
    replace();
    auto fresh = service->_open_connection();
    EXPECT_TRUE(has_schema(*fresh));
    EXPECT_EQ(has_vec(*fresh), vec);
  }
}

TEST_F(Lifecycle, RemoveAndAddAgain) {
  auto service = make();
  // Removing a folder that was never added is quietly accepted.
  service->remove_project((tmp.path() / "never").string());
  fs::path dir = project("a");
  auto first = service->add_project(dir.string());
  auto listed = service->projects();
  join(first);
  service->remove_project(dir.string());
  EXPECT_EQ(rec.stopped, 1);
  EXPECT_EQ(service->get_project(dir.string()), nullptr);
  EXPECT_EQ(listed.size(), 1u) << "a list already taken does not change";
  auto second = service->add_project(dir.string());
  // The old runtime is still held by first, so the new one cannot be placed at the same address
  // and the comparison is meaningful.
  EXPECT_NE(first, second);
  join(second);
  EXPECT_EQ(rec.watchers_built.size(), 2u);
  EXPECT_EQ(rec.sweeps_run.size(), 2u);
}

// A watcher that is slow to start (a large tree, a folder that is slow to
// read) holds up only the adds of its own folder: status reads, other
// folders and the service's stop go on meanwhile, and a second add of the
// same folder waits for the first and gets its runtime.
TEST_F(Lifecycle, ASlowWatcherStartHoldsNoLockOthersNeed) {
  // Sweeps are off so that the blocked start is the one thing an add can be waiting for.
  auto service = make(true, false);
  const fs::path slow = project("slow");
  const fs::path quick = project("quick");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  rec.on_start = [&] {
    // The exchange lets exactly one start take the blocking path. The quick folder's start passes
    // through the same hook later, finds the flag cleared and returns at once; it must not reach
    // set_value, which throws on a second call.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  auto adding = std::async(std::launch::async, [&] { return service->add_project(slow.string()); });
  // Makes sure the first add is already inside its watcher's start, so the second add is the one
  // that has to wait.
  entered.get_future().wait();
  auto again = std::async(std::launch::async, [&] { return service->add_project(slow.string()); });

  auto status = std::async(std::launch::async, [&] {
    auto listed = service->projects();
    auto found = service->get_project(slow.string());
    auto other = service->add_project(quick.string());
    // A folder whose watcher is still starting shows up in neither the list nor the lookup; its
    // runtime becomes visible after the start is over.
    return listed.empty() && found == nullptr && other->watcher_started;
  });
  ASSERT_EQ(status.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "status reads waited";
  EXPECT_TRUE(status.get());
  // A timeout is the wanted outcome: the second add of the slow folder is still waiting for the
  // first.
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  release.set_value();
  auto runtime = adding.get();
  EXPECT_EQ(again.get(), runtime);
  EXPECT_TRUE(runtime->watcher_started);
  EXPECT_EQ(rec.watchers_built.size(), 2u) << "one watcher per folder";
  EXPECT_EQ(service->projects().size(), 2u);
}

}  // namespace

namespace {

/// What a listener heard, one line per call.
struct RecordingListener final : svc::SettledChangeListener {
  std::mutex mutex;
  std::vector<std::string> heard;
  std::vector<svc::SettledProject> projects;
  bool fail = false;

  // Records before it throws, so a failing listener still shows which calls reached it; the last
  // check of the listener test depends on that. The lock is needed because calls can come from
  // sweep threads as well as from the test's own.
  void note(std::string line, const svc::SettledProject* project = nullptr) {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(line));
    if (project) projects.push_back(*project);
    if (fail) throw std::runtime_error("listener broke");
  }
  void project_swept(const svc::SettledProject& p) override { note("swept " + p.project_id, &p); }
  void files_settled(const svc::SettledProject& p, const std::vector<svc::SettledFile>& files) override {
    std::string line = "settled " + p.project_id;
    for (const auto& f : files) line += " " + f.path + (f.removed ? "(removed)" : "");
    note(line, &p);
  }
  void project_released(const std::string& id) override { note("released " + id); }
  void service_stopped() override { note("stopped"); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return heard;
  }
};

/// A watcher whose start reports one drain through the service's callback.
class DrainingWatcher final : public svc::ProjectWatcher {
 public:
  DrainingWatcher(std::unique_ptr<core::Connection> conn, svc::FactoryArgs args,
                  std::vector<core::indexing::ReindexResult> drain)
      : conn_(std::move(conn)), args_(std::move(args)), drain_(std::move(drain)) {}
  void start() override {
    // Reports before start returns, and the listener test expects this line ahead of the one for
    // the sweep.
    if (args_.on_drained) args_.on_drained(drain_);
  }
  void stop() override {}

 private:
  std::unique_ptr<core::Connection> conn_;
  // A copy, because start runs after the factory call that supplied the reference has returned.
  svc::FactoryArgs args_;
  std::vector<core::indexing::ReindexResult> drain_;
};

}  // namespace

// The listener hears of an attach sweep that ended well (not of a failed
// one), of a drain's re-indexed and vanished files (not of skipped or
// crashed ones, and not of a drain that settled nothing), of a removal and
// of the stop; what it throws is logged and changes nothing for the service.
TEST_F(Lifecycle, TheListenerHearsWhatSettled) {
  using core::indexing::ReindexResult;
  // Three of the five settle. The unchanged file counts as re-indexed, and the vanished one is
  // reported as removed because file_missing is set, although it carries a skipped_reason like the
  // two entries that are left out.
  const std::vector<ReindexResult> drain = {
      {.file_path = "/p/changed.py", .added = 1},
      {.file_path = "/p/skipped.bin", .skipped_reason = "deny-extension:.bin"},
      {.file_path = "/p/crashed.py", .skipped_reason = "crashed: disk I/O error"},
      {.file_path = "/p/gone.py", .skipped_reason = "missing", .file_missing = true},
      {.file_path = "/p/same.py", .unchanged = 2},
  };
  auto listener = std::make_shared<RecordingListener>();
  bool drain_nothing = false;
  auto o = options();
  o.listener = listener;
  o.resource_policy = svc::ResourcePolicy{.concurrent_embeddings = 3};
  o.watcher_factory = [&](std::unique_ptr<core::Connection> conn, const std::string&, const std::string&,
                          const svc::FactoryArgs& args) -> std::unique_ptr<svc::ProjectWatcher> {
    // Entry 1 is the denied extension, so with the flag set the drain holds nothing that settled.
    // The flag is captured by reference, which lets the test switch it between adds.
    return std::make_unique<DrainingWatcher>(std::move(conn), args,
                                             drain_nothing ? std::vector<ReindexResult>{drain[1]} : drain);
  };
  auto service = std::make_unique<svc::IngestionService>(db_path.string(), std::move(o));

  const fs::path a = project("a");
  join(service->add_project(a.string(), "pa"));
  drain_nothing = true;
  rec.on_sweep = [] { throw core::OperationalError("database is locked"); };
  join(service->add_project(project("b").string(), "pb"));
  service->remove_project(a.string());
  // Project "pb" leaves no line: its drain held one skipped file and its sweep threw. The lines
  // for "pa" carry the id given to add_project, also on release.
  EXPECT_THAT(listener->lines(),
              ::testing::ElementsAre("settled pa /p/changed.py /p/gone.py(removed) /p/same.py", "swept pa",
                                     "released pa"));
  {
    std::lock_guard lock(listener->mutex);
    for (const auto& p : listener->projects) {
      EXPECT_EQ(p.project_path, a.string());
      EXPECT_EQ(p.db_path, db_path.string());
      EXPECT_EQ(p.resource_policy.effective_concurrent_embeddings(), 3);
      EXPECT_EQ(p.skip_policy, service->skip_policy);
    }
  }

  // From here sweeps succeed again while the listener throws on each call. The drain still settles
  // nothing, so the first call for "pc" is the one about its sweep.
  rec.on_sweep = nullptr;
  listener->fail = true;
  testsupport::LogCapture log("quillmere.layer3.ingestion.lifecycle");
  auto c = service->add_project(project("c").string(), "pc");
  join(c);
  EXPECT_TRUE(c->sweep_result()) << "the listener's failure is not the sweep's";
  service->stop();
  EXPECT_THAT(log.text(), HasSubstr("lifecycle: settled-change listener failed on sweep: listener broke"));
  EXPECT_THAT(log.text(), HasSubstr("lifecycle: settled-change listener failed on stop: listener broke"));
  EXPECT_EQ(listener->lines().back(), "stopped");
}

// A folder's ignore patterns are read once, after its opt-in is known, and
// the same patterns reach its watcher and its first sweep; a folder that is
// not opted in has nothing of it read.
TEST_F(Lifecycle, TheWatcherAndTheSweepOfAnAddGetThePatternsReadOnce) {
  const fs::path dir = project("ignored");
  std::ofstream(dir / ".gitignore") << "skip.py\n";
  std::vector<std::optional<core::ingestion::GitignoreMatcher>> seen;
  std::mutex seen_mutex;
  auto o = options();
  // Copied out and captured by value, so the wrapper calls the fixture's factory and not itself.
  auto watcher = o.watcher_factory;
  o.watcher_factory = [&, watcher](std::unique_ptr<core::Connection> conn, const std::string& id,
                                   const std::string& path, const svc::FactoryArgs& args) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(args.gitignore);
    return watcher(std::move(conn), id, path, args);
  };
  auto sweep = o.sweep_factory;
  o.sweep_factory = [&, sweep](core::Connection& conn, const std::string& id, const std::string& path,
                               const svc::FactoryArgs& args) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(args.gitignore);
    }
    return sweep(conn, id, path, args);
  };
  svc::IngestionService service(db_path.string(), std::move(o));
  // The sweep's entry in seen is written on its own thread, so the join has to come before the
  // size is read.
  join(service.add_project(dir.string()));
  ASSERT_EQ(seen.size(), 2u);
  // Two levels are checked before use: the optional must be set, and the matcher inside it must
  // not be null.
  ASSERT_TRUE(seen[0] && *seen[0]) << "the watcher gets the folder's patterns";
  EXPECT_TRUE((*seen[0])->matches("skip.py"));
  ASSERT_TRUE(seen[1]);
  EXPECT_EQ(seen[1]->get(), seen[0]->get()) << "the sweep gets the same ones, not a second reading";
  EXPECT_THROW(service.add_project(project("outside", "opted_out").string()), svc::NotOptedIn);
  // Still two entries, so the refused folder reached neither factory.
  EXPECT_EQ(seen.size(), 2u);
}
