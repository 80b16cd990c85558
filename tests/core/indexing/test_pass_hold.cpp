// Every pass over a project's files (a sweep, a watcher's drain, its
// catch-up pass) holds the installed pass hold from before its first write
// until its last: the core gives its free heap back only once none runs.
#include "core/indexing/branch_switch.hpp"
#include "core/indexing/indexing_fixture.hpp"
#include "core/indexing/indexing_pool.hpp"
#include "core/indexing/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace fs = std::filesystem;
using namespace core::indexing;
using indexing_test::py_module;

namespace {

// Counts the holds taken and, when each is given back, the hash rows another
// connection sees then (the pass's writes are committed by that time).
class PassHold : public indexing_test::ProjectDb {
 public:
  std::atomic<int> taken{0};
  std::atomic<int> live{0};
  std::vector<std::int64_t> rows_at_release;

  void SetUp() override {
    opt_in();
    set_pass_hold([this]() -> std::shared_ptr<void> {
      ++taken;
      ++live;
      return std::shared_ptr<void>(nullptr, [this](void*) {
        auto reader = core::storage::open_core_file(db_path);
        rows_at_release.push_back(reader.scalar("SELECT COUNT(*) FROM file_hashes")->as_int());
        --live;
      });
    });
  }
  void TearDown() override { set_pass_hold(nullptr); }
};

TEST_F(PassHold, EachPassHoldsItUntilItsWritesAreDone) {
  struct Case {
    const char* name;
    std::function<void(PassHold&)> pass;
    std::int64_t rows_after;
  };
  const std::vector<Case> cases = {
      {"first index", [](PassHold& t) { sweep_branch_switch(t.conn, t.project_id, t.root); }, 2},
      {"watcher's drain",
       [](PassHold& t) {
         CodebaseWatcher watcher(t.conn, t.project_id, t.root, WatcherOptions{.clock = [] { return 100.0; }});
         watcher.feed_event(t.write("c.py", py_module(2)));
         watcher.drain_pending(200.0);
       },
       3},
      {"resweep that finds a file gone",
       [](PassHold& t) {
         fs::remove(t.root / "a.py");
         sweep_branch_switch(t.conn, t.project_id, t.root);
       },
       2},
  };
  write("a.py", py_module(3));
  write("pkg/b.ts", "export const b = 1;\n");
  for (const auto& c : cases) {
    const int before = taken;
    c.pass(*this);
    EXPECT_EQ(taken - before, 1) << c.name;
    EXPECT_EQ(live, 0) << c.name << ": given back when the pass returned";
    ASSERT_FALSE(rows_at_release.empty()) << c.name;
    EXPECT_EQ(rows_at_release.back(), c.rows_after) << c.name;
  }
}

// Without a hold installed a pass runs as before and holds nothing.
TEST_F(PassHold, NoneInstalledHoldsNothing) {
  set_pass_hold(nullptr);
  EXPECT_EQ(hold_pass(), nullptr);
  write("a.py", py_module(3));
  EXPECT_EQ(sweep_branch_switch(conn, project_id, root).new_files, 1);
  EXPECT_EQ(taken, 0);
}

// A hold that fails leaves the pass without one; the pass goes on.
TEST_F(PassHold, AFailingHoldLeavesThePassWithoutOne) {
  set_pass_hold([]() -> std::shared_ptr<void> { throw std::runtime_error("no hold"); });
  EXPECT_EQ(hold_pass(), nullptr);
  write("a.py", py_module(3));
  EXPECT_EQ(sweep_branch_switch(conn, project_id, root).new_files, 1);
}

}  // namespace
