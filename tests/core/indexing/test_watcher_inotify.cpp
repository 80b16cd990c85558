// The watcher on the real kernel notifications of a temporary tree: after
// each kind of change the stored rows equal a fresh sweep of the tree within
// about a second of the last event.
#include "core/indexing/indexing.hpp"
#include "core/indexing/indexing_fixture.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace core::indexing;
using indexing_test::py_module;
using Steady = std::chrono::steady_clock;

namespace {

using State = std::pair<std::set<std::pair<std::string, std::string>>, std::map<std::string, std::string>>;

class LiveTree : public indexing_test::ProjectDb {
 public:
  testsupport::TempDir outside;
  core::Connection watcher_conn = core::storage::open_core_file(db_path);
  std::unique_ptr<CodebaseWatcher> watcher;

  void SetUp() override {
    opt_in();
    write("a.py", py_module(12));
    write("lib/b.py", py_module(2));
    write("lib/deep/c.ts", "export const c = 1;\n");
    sweep_branch_switch(conn, project_id, root);
    watcher = std::make_unique<CodebaseWatcher>(watcher_conn, project_id, root);
    watcher->start();
  }
  void TearDown() override {
    if (watcher) watcher->stop(2.0);
  }

  // Stored chunks as (path, hash) and stored file hashes of a project.
  State state(const std::string& project) {
    State s;
    for (const auto& r : conn.query("SELECT file_path, stable_hash FROM " + chunks_table() + " WHERE project_id = ?",
                                    {project}))
      s.first.emplace(r[0].as_text(), r[1].as_text());
    for (const auto& r : conn.query("SELECT file_path, content_hash FROM file_hashes WHERE project_id = ?", {project}))
      s.second.emplace(r[0].as_text(), r[1].as_text());
    return s;
  }
  // What a fresh sweep of the tree as it is now stores.
  State expected() {
    conn.execute("DELETE FROM " + chunks_table() + " WHERE project_id = 'fresh'");
    conn.execute("DELETE FROM file_hashes WHERE project_id = 'fresh'");
    conn.commit();
    sweep_branch_switch(conn, "fresh", root);
    return state("fresh");
  }
  // Seconds until the watched rows equal `want` (polled), or -1 after `limit`.
  double settle(const State& want, double limit = 4.0) {
    const auto start = Steady::now();
    while (std::chrono::duration<double>(Steady::now() - start).count() < limit) {
      if (state(project_id) == want) return std::chrono::duration<double>(Steady::now() - start).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

struct Scenario {
  const char* name;
  std::function<void(LiveTree&)> act;
};

class LiveScenario : public LiveTree, public ::testing::WithParamInterface<Scenario> {};

TEST_P(LiveScenario, RowsFollowTheTree) {
  const std::size_t watches_before = watcher->watch_count();
  GetParam().act(*this);
  const State want = expected();
  const double seconds = settle(want);
  EXPECT_GE(seconds, 0.0) << "rows did not follow the tree";
  EXPECT_LE(seconds, 1.5);
  // Nothing below a deny-listed folder is ever watched or stored.
  for (const auto& [path, hash] : state(project_id).second) EXPECT_EQ(path.find("node_modules"), std::string::npos);
  if (std::string(GetParam().name) == "node_modules") {
    EXPECT_EQ(watcher->watch_count(), watches_before);
  }
}

const Scenario kScenarios[] = {
    {"create", [](LiveTree& t) { t.write("new.py", py_module(3)); }},
    {"modify", [](LiveTree& t) { t.write("a.py", py_module(12, 7)); }},
    {"delete", [](LiveTree& t) { fs::remove(t.root / "a.py"); }},
    {"rename", [](LiveTree& t) { fs::rename(t.root / "a.py", t.root / "renamed.py"); }},
    {"atomic_save",
     [](LiveTree& t) {
       t.write(".a.py.tmp", py_module(12, 2));
       fs::rename(t.root / ".a.py.tmp", t.root / "a.py");
     }},
    {"mkdir_p_with_files",
     [](LiveTree& t) {
       fs::create_directories(t.root / "x/y/z");
       t.write("x/y/z/f.py", py_module(2));
       t.write("x/g.js", "let g = 1;\n");
     }},
    {"directory_moved_in",
     [](LiveTree& t) {
       indexing_test::write_file(t.outside.path() / "pkg/sub/m.py", py_module(2));
       indexing_test::write_file(t.outside.path() / "pkg/n.ts", "export const n = 2;\n");
       fs::rename(t.outside.path() / "pkg", t.root / "pkg");
     }},
    {"directory_moved_out", [](LiveTree& t) { fs::rename(t.root / "lib", t.outside.path() / "lib"); }},
    {"directory_renamed_inside", [](LiveTree& t) { fs::rename(t.root / "lib", t.root / "src"); }},
    {"rm_rf", [](LiveTree& t) { fs::remove_all(t.root / "lib"); }},
    {"node_modules",
     [](LiveTree& t) {
       t.write("node_modules/left-pad/index.js", "module.exports = 1;\n");
       t.write("node_modules/left-pad/lib/deep.js", "module.exports = 2;\n");
       t.write("after.py", py_module(1));  // a change that must show up
     }},
};

INSTANTIATE_TEST_SUITE_P(Inotify, LiveScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveTree, InjectedKernelOverflowEndsCorrect) {
  // Changes whose events are thrown away by the overflow that follows them.
  for (int i = 0; i < 30; ++i) write("burst/f" + std::to_string(i) + ".py", py_module(1, -1, "# " + std::to_string(i) + "\n"));
  fs::remove(root / "a.py");
  InotifyHub::instance().inject_overflow();
  EXPECT_GE(settle(expected()), 0.0);
  EXPECT_EQ(watcher->pending_count(), 0u);
}

TEST_F(LiveTree, WatchLimitFailsStartWithoutAPartialWatch) {
  const fs::path other = fs::weakly_canonical(outside.path()) / "other";
  for (const char* dir : {"a", "b", "c/d"}) fs::create_directories(other / dir);
  core::ingestion::record_opt_in(conn, other);
  auto second = std::make_unique<CodebaseWatcher>(watcher_conn, "p2", other);
  auto& hub = InotifyHub::instance();
  hub.set_watch_limit(hub.watch_count() + 2);
  try {
    second->start();
    ADD_FAILURE() << "started";
  } catch (const WatchLimitReached& e) {
    EXPECT_NE(std::string(e.what()).find("fs.inotify.max_user_watches"), std::string::npos) << e.what();
  }
  hub.set_watch_limit(std::nullopt);
  EXPECT_EQ(hub.watch_count(second.get()), 0u);
  second->stop(1.0);
}

// The watched root removed: the watcher says it no longer watches (the
// kernel dropped the root's watch), instead of passing as watching.
TEST_F(LiveTree, ARemovedRootIsReportedAsNoLongerWatched) {
  EXPECT_EQ(watcher->stopped_reason(), std::nullopt);
  fs::remove_all(root / "lib");
  EXPECT_GE(settle(expected()), 0.0);
  EXPECT_EQ(watcher->stopped_reason(), std::nullopt) << "a subdirectory's removal is an ordinary change";
  fs::remove_all(root);
  const auto deadline = Steady::now() + std::chrono::seconds(4);
  while (!watcher->stopped_reason() && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(watcher->stopped_reason(), "the watched folder was removed; changes are no longer watched");
}

// The effective DAC-override capabilities of the calling thread dropped for
// a scope (capset(2) acts on one thread), so that root reads a mode-000
// folder as any user would.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutDacOverride() {
    if (changed_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool changed_ = false;
};

// A root the core cannot list fails the start with the cause, instead of
// registering as watched with no files and no error.
TEST_F(LiveTree, AnUnreadableRootFailsTheStart) {
  const fs::path locked = fs::weakly_canonical(outside.path()) / "locked";
  fs::create_directories(locked / "sub");
  core::ingestion::record_opt_in(conn, locked);
  auto second = std::make_unique<CodebaseWatcher>(watcher_conn, "p-locked", locked);
  fs::permissions(locked, fs::perms::none);
  {
    WithoutDacOverride unprivileged;
    std::error_code ec;
    fs::directory_iterator probe(locked, ec);
    if (!ec) {
      fs::permissions(locked, fs::perms::owner_all);
      GTEST_SKIP() << "this process can read a mode-000 folder";
    }
    try {
      second->start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot read " + locked.string() + ": Permission denied"), std::string::npos)
          << e.what();
    }
  }
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(InotifyHub::instance().watch_count(second.get()), 0u);
  second->stop(1.0);
}

// Runs git in `dir`; on a failure its output is printed. No automatic
// garbage collection: a commit of 5,000 files starts one in the background,
// and the next command could find its locks held.
int git(const fs::path& dir, const std::string& args) {
  const fs::path out = dir.parent_path() / "git-output.txt";
  const std::string cmd = "git -C '" + dir.string() + "' -c gc.auto=0 -c user.email=t@example.com -c user.name=t " +
                          args + " >'" + out.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  if (status != 0) {
    std::ifstream in(out);
    std::cout << "git " << args << " ended with status " << status << ":\n" << in.rdbuf() << "\n";
  }
  return status;
}

// A checkout of another branch that differs in 5,000 files, while watched.
TEST_F(LiveTree, BranchCheckoutSettlesToAFreshSweepOfTheBranch) {
  // The repository is made before the watcher runs.
  watcher.reset();
  if (git(root, "init -q -b main") != 0) GTEST_SKIP() << "git is not available";
  auto name = [](int i) { return "gen/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".py"; };
  for (int i = 0; i < 5000; ++i) write(name(i), "x = " + std::to_string(i) + "\n");
  ASSERT_EQ(git(root, "add -A"), 0);
  ASSERT_EQ(git(root, "commit -q -m one"), 0);
  ASSERT_EQ(git(root, "checkout -q -b other"), 0);
  for (int i = 0; i < 5000; ++i) write(name(i), "y = " + std::to_string(i) + "\n");
  ASSERT_EQ(git(root, "commit -q -a -m two"), 0);
  sweep_branch_switch(conn, project_id, root);
  watcher = std::make_unique<CodebaseWatcher>(watcher_conn, project_id, root);
  watcher->start();

  std::map<std::string, int> reindexed;
  std::mutex m;
  CodebaseWatcher::set_drain_observer([&](CodebaseWatcher&, const std::vector<ReindexResult>& results) {
    std::lock_guard lock(m);
    for (const auto& r : results) ++reindexed[r.file_path];
  });
  const auto start = Steady::now();
  ASSERT_EQ(git(root, "checkout -q main"), 0);
  const double checkout = std::chrono::duration<double>(Steady::now() - start).count();
  const double settled = settle(expected(), 30.0);
  EXPECT_GE(settled, 0.0);
  // The rows are committed before the drain hands its results out.
  for (auto t = Steady::now(); std::chrono::duration<double>(Steady::now() - t).count() < 5;) {
    {
      std::lock_guard lock(m);
      if (reindexed.size() >= 5000) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  CodebaseWatcher::set_drain_observer(nullptr);
  std::lock_guard lock(m);
  EXPECT_EQ(reindexed.size(), 5000u);
  for (const auto& [path, n] : reindexed) EXPECT_EQ(n, 1) << path;
  EXPECT_LE(watcher->pending_peak(), STORM_THRESHOLD);
  std::cout << "checkout " << checkout << " s, settled " << settled << " s after it\n";
}

}  // namespace
