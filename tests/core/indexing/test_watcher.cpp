// The codebase watcher driven without the kernel: events through
// on_fs_event and feed_event, time through an injected clock.
#include "core/indexing/branch_switch.hpp"
#include "core/indexing/indexing_fixture.hpp"
#include "core/indexing/watcher.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace core::indexing;
using indexing_test::py_module;
using Kind = FsEvent::Kind;

namespace {

// These tests feed a CodebaseWatcher file events by hand and decide when its quiet period ends. An
// event is stamped with the fixture's clock when it arrives, and drain_pending is given its own
// "now", so a test can place a drain just before or just after a path settles without sleeping.
// The drained results are then compared by path and order, or by the rows they left in the
// database. The watcher and the tests share one connection, which lets a test plant rows or a
// trigger that the next drain will meet.
class Watcher : public indexing_test::ProjectDb {
 public:
  double clock = 100.0;
  std::unique_ptr<CodebaseWatcher> watcher;

  void SetUp() override {
    // The opt-in must come first: the watcher's constructor throws NotOptedIn for a project
    // without it.
    opt_in();
    watcher = make();
  }
  std::unique_ptr<CodebaseWatcher> make() {
    // The lambda captures the fixture and reads the member on each call, so assigning to clock
    // moves time for a watcher that already exists.
    return std::make_unique<CodebaseWatcher>(conn, project_id, root, WatcherOptions{.clock = [this] { return clock; }});
  }
  void event(Kind kind, const fs::path& path, bool is_directory = false) {
    watcher->on_fs_event({kind, is_directory, path.string()});
  }
  std::vector<std::string> drained(double at) {
    std::vector<std::string> out;
    // Draining takes the settled paths out of the pending map, so a second call does not return
    // them again. The relative path is computed from the text alone and works for deleted files
    // too.
    for (const auto& r : watcher->drain_pending(at)) out.push_back(fs::path(r.file_path).lexically_relative(root).string());
    return out;
  }
};

TEST_F(Watcher, DebounceSettlesAPathHalfASecondAfterItsLastEvent) {
  auto a = write("a.py", py_module(1));
  event(Kind::modified, a);
  clock = 100.3;
  event(Kind::modified, a);
  // The second event, at 100.3, restarted the wait: 100.5 is only 0.2 s after it and 100.79 is
  // 0.49 s, so the path settles first at 100.8.
  EXPECT_TRUE(drained(100.5).empty());
  // Two events for one path share one pending entry.
  EXPECT_EQ(watcher->pending_count(), 1u);
  EXPECT_TRUE(drained(100.79).empty());
  EXPECT_EQ(drained(100.8), (std::vector<std::string>{"a.py"}));
  EXPECT_EQ(watcher->processed_count(), 1);
  EXPECT_EQ(watcher->pending_count(), 0u);
}

TEST_F(Watcher, ExactDebounceSettlesAndAnEarlierNowSettlesNothing) {
  auto a = write("a.py", py_module(1));
  watcher->feed_event(a);
  // The event is stamped 100.0, so a drain at 99.0 sees a negative age and must leave it pending.
  EXPECT_TRUE(drained(99.0).empty());
  EXPECT_EQ(watcher->processed_count(), 0);
  EXPECT_EQ(watcher->last_result(), nullptr);
  // The bound is inclusive: an age of exactly 0.5 s is enough.
  EXPECT_EQ(drained(100.5), (std::vector<std::string>{"a.py"}));
  ASSERT_NE(watcher->last_result(), nullptr);
  EXPECT_EQ(watcher->last_result()->added, 1);
}

TEST_F(Watcher, PathsSettleInTheOrderTheyFirstArrived) {
  for (const char* name : {"c.py", "a.py", "b.py"}) watcher->feed_event(write(name, py_module(1)));
  watcher->feed_event(root / "c.py");  // refreshed: keeps its place
  EXPECT_EQ(drained(101), (std::vector<std::string>{"c.py", "a.py", "b.py"}));
}

TEST_F(Watcher, EventTable) {
  struct Case {
    const char* name;
    std::function<void(Watcher&)> act;
    std::vector<std::string> drained;  // relative paths, in order
  };
  const std::vector<Case> cases = {
      {"file created", [](Watcher& t) { t.event(Kind::created, t.write("n.py", py_module(1))); }, {"n.py"}},
      {"empty directory created", [](Watcher& t) {
         fs::create_directories(t.root / "empty");
         t.event(Kind::created, t.root / "empty", true);
       }, {}},
      {"directory created with files already in it",
       [](Watcher& t) {
         // The files exist before the directory's event and get none of their own, so the watcher
         // has to find them by walking the directory. They come out in path order, not in the
         // order written, and notes.txt is left out.
         t.write("pkg/x/one.py", py_module(1));
         t.write("pkg/two.js", "let a = 1;\n");
         t.write("pkg/notes.txt", "n\n");
         t.event(Kind::created, t.root / "pkg", true);
       },
       {"pkg/two.js", "pkg/x/one.py"}},
      {"deny-listed directory created",
       [](Watcher& t) {
         // A .js file would be picked up elsewhere; here the directory's name alone keeps the walk
         // from yielding it.
         t.write("node_modules/lib/index.js", "let a = 1;\n");
         t.event(Kind::created, t.root / "node_modules", true);
       },
       {}},
      {"directory modified", [](Watcher& t) { t.event(Kind::modified, t.root, true); }, {}},
      {"file moved: both paths",
       [](Watcher& t) {
         t.write("old.py", py_module(1));
         fs::rename(t.root / "old.py", t.root / "new.py");
         // Each half of a move is an ordinary pending path, so the drain returns the old name too,
         // and its reindex finds the file missing.
         t.event(Kind::moved_from, t.root / "old.py");
         t.event(Kind::moved_to, t.root / "new.py");
       },
       {"old.py", "new.py"}},
      {"created and deleted within the quiet period",
       [](Watcher& t) {
         t.event(Kind::created, t.write("brief.py", py_module(1)));
         fs::remove(t.root / "brief.py");
         // The deletion joins the pending entry of the creation. The path is still drained once,
         // which also clears rows an earlier version might have left.
         t.event(Kind::deleted, t.root / "brief.py");
       },
       {"brief.py"}},
      {"one file under three forms of its path",
       [](Watcher& t) {
         t.write("sub/f.py", py_module(1));
         fs::create_directory_symlink(t.root / "sub", t.root / "alias");
         t.watcher->feed_event(t.root / "sub/f.py");
         t.watcher->feed_event(t.root / "alias/f.py");
         t.watcher->feed_event(t.root / "sub/../sub/./f.py");
       },
       {"sub/f.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the tree is reset; one watcher serves every case. Draining at clock + 1 is past the
    // quiet period, so no path carries over into the next case.
    fs::remove_all(root);
    fs::create_directories(root);
    c.act(*this);
    EXPECT_EQ(drained(clock + 1), c.drained);
  }
}

TEST_F(Watcher, MovedFileLosesItsOldRowsAndIndexesTheNewPath) {
  auto old_path = write("old.py", py_module(12));
  // Stores the 12 rows of old.py first, so the move has something to remove.
  sweep_branch_switch(conn, project_id, root);
  fs::rename(old_path, root / "new.py");
  event(Kind::moved_from, old_path);
  event(Kind::moved_to, root / "new.py");
  auto results = watcher->drain_pending(clock + 1);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].file_missing);
  EXPECT_EQ(results[0].removed, 12);
  EXPECT_EQ(results[1].added, 12);
  EXPECT_EQ(row_count(old_path), 0);
  EXPECT_EQ(row_count(root / "new.py"), 12);
}

TEST_F(Watcher, DirectoryThatLeavesTakesItsStoredFilesAlong) {
  write("keep.py", py_module(1));
  write("lib/a.py", py_module(1));
  write("lib/deep/b.py", py_module(1));
  write("library.py", py_module(1));  // shares the prefix, not the directory
  sweep_branch_switch(conn, project_id, root);
  // Outside the watched root, so the rename makes the directory leave the tree with its files
  // intact.
  testsupport::TempDir away;
  fs::rename(root / "lib", away.path() / "lib");
  event(Kind::moved_from, root / "lib", true);
  // The event names only lib, which can no longer be walked, so the two paths must come from the
  // stored rows.
  EXPECT_EQ(drained(clock + 1), (std::vector<std::string>{"lib/a.py", "lib/deep/b.py"}));
  // Four files were swept and two left: keep.py and library.py remain.
  EXPECT_EQ(hash_rows(), 2);
  EXPECT_EQ(row_count(root / "library.py"), 1);
}

TEST_F(Watcher, ReindexThatThrowsGivesACrashedResultAndTheOthersGoOn) {
  for (const char* name : {"a.py", "b.py", "c.py"}) watcher->feed_event(write(name, py_module(1, -1, std::string("# ") + name + "\n")));
  // Makes the insert for b.py fail inside SQLite. A TEMP trigger acts only on the connection that
  // made it, which works because the watcher uses this same one.
  conn.execute("CREATE TEMP TRIGGER refuse_b BEFORE INSERT ON " + chunks_table() +
               " WHEN NEW.file_path LIKE '%/b.py' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testsupport::LogCapture logs("quillmere.layer3.ingestion.watcher");
  auto results = watcher->drain_pending(clock + 1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].added, 1);
  EXPECT_EQ(results[1].file_path, (root / "b.py").string());
  ASSERT_TRUE(results[1].skipped_reason);
  EXPECT_EQ(results[1].skipped_reason->rfind("crashed: ", 0), 0u) << *results[1].skipped_reason;
  EXPECT_NE(results[1].skipped_reason->find("refused"), std::string::npos);
  EXPECT_EQ(results[2].added, 1);
  // A crashed reindex counts as processed too.
  EXPECT_EQ(watcher->processed_count(), 3);
  EXPECT_EQ(logs.count("watcher reindex failed for " + (root / "b.py").string()), 1);
  EXPECT_TRUE(hash_row(root / "a.py"));
  // No hash row is left for the failed file, so it is not recorded as indexed.
  EXPECT_FALSE(hash_row(root / "b.py"));
  EXPECT_TRUE(hash_row(root / "c.py"));
  EXPECT_EQ(watcher->pending_count(), 0u);  // not retried
}

TEST_F(Watcher, NameThatIsNotUtf8IsSkippedWithALogLine) {
  testsupport::LogCapture logs("quillmere.layer3.ingestion.watcher");
  watcher->feed_event(write("bad\xff.py", py_module(1)));
  event(Kind::created, root / "also\xfe", true);
  // Both names are turned away on arrival, the file from feed_event and the directory from
  // on_fs_event, so nothing waits for the drain.
  EXPECT_EQ(watcher->pending_count(), 0u);
  EXPECT_TRUE(drained(clock + 1).empty());
  EXPECT_EQ(logs.count("not valid UTF-8"), 2);
}

TEST_F(Watcher, StartStopAndTheOptInGate) {
  // Stopping is allowed before any start, and more than once.
  EXPECT_NO_THROW(watcher->stop());
  EXPECT_NO_THROW(watcher->stop());
  auto fresh = make();
  fresh->start();
  try {
    fresh->start();
    ADD_FAILURE() << "second start accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CodebaseWatcher already started");
  }
  fresh->stop(1.0);
  fresh->stop(1.0);
  core::ingestion::record_opt_in(conn, root, {.state = "pending"});
  // The gate is checked at construction, so withdrawing the opt-in already stops a new watcher
  // from being made.
  EXPECT_THROW(make(), NotOptedIn);
}

TEST_F(Watcher, ObserverSeesEveryDrainedResult) {
  std::vector<std::string> seen;
  // The observer is static and outlives the test body unless cleared, while its lambda refers to
  // the local seen; hence the reset to nullptr before the test ends.
  CodebaseWatcher::set_drain_observer([&](CodebaseWatcher& w, const std::vector<ReindexResult>& results) {
    EXPECT_EQ(w.project_id, project_id);
    for (const auto& r : results) seen.push_back(r.file_path);
  });
  watcher->feed_event(write("a.py", py_module(1)));
  watcher->drain_pending(clock + 1);
  CodebaseWatcher::set_drain_observer(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{(root / "a.py").string()}));
}

// A storm (more paths than the pending map holds) or lost notifications end
// in one catch-up pass once the tree has been quiet; the rows then equal a
// fresh sweep of the tree.
TEST_F(Watcher, StormAndOverflowEndInOneCatchUpPass) {
  for (int i = 0; i < 50; ++i) write("old/m" + std::to_string(i) + ".py", py_module(1, -1, "# " + std::to_string(i) + "\n"));
  sweep_branch_switch(conn, project_id, root);
  struct Case {
    const char* name;
    std::function<void(Watcher&)> trigger;
  };
  const std::vector<Case> cases = {
      {"more paths than the bound",
       [](Watcher& t) {
         // The loop includes the bound itself, so it feeds STORM_THRESHOLD + 1 distinct paths, one
         // more than may be pending.
         for (std::size_t i = 0; i <= STORM_THRESHOLD; ++i) t.watcher->feed_event(t.root / ("gen/f" + std::to_string(i) + ".py"));
       }},
      {"kernel queue overflow", [](Watcher& t) { t.watcher->on_overflow(); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Changes the watcher never hears of one by one.
    for (int i = 0; i < 50; ++i) {
      // Removes m0, m3 up to m48, 17 files in all. In the second round they are already gone,
      // which fs::remove accepts; the new text in gen then supplies the changes.
      if (i % 3 == 0) fs::remove(root / ("old/m" + std::to_string(i) + ".py"));
      write("gen/f" + std::to_string(i) + ".py", py_module(1, -1, "# r" + std::to_string(round) + "\n"));
    }
    c.trigger(*this);
    clock += 0.1;
    watcher->feed_event(root / "gen/f1.py");  // still busy
    // The extra event restarted the quiet period, so 0.4 s after it the catch-up pass must still
    // wait; at 0.5 s it runs.
    EXPECT_TRUE(watcher->drain_pending(clock + 0.4).empty());
    auto results = watcher->drain_pending(clock + 0.5);
    EXPECT_FALSE(results.empty());
    EXPECT_LE(watcher->pending_peak(), STORM_THRESHOLD);
    EXPECT_EQ(watcher->pending_count(), 0u);
    // Equal to a fresh sweep of the same tree.
    auto watched = snapshot();
    // The watcher's rows are saved in watched first; with both tables empty, the sweep then has to
    // build its rows from the tree alone.
    conn.execute("DELETE FROM " + chunks_table());
    conn.execute("DELETE FROM file_hashes");
    conn.commit();
    sweep_branch_switch(conn, project_id, root);
    EXPECT_EQ(watched, snapshot());
    clock += 10;
  }
}

}  // namespace
