/*
 * Exercises a thread wrapper whose timed join reports whether the body has ended, whose
 * destruction lets a running body carry on, and which survives a body that throws.
 */
#include "core/ingestion_service/daemon_thread.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using core::ingestion_service::DaemonThread;

TEST(DaemonThread, BoundedJoinLeavesARunningBodyAlone) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto owned = std::make_shared<int>(7);
  std::promise<int> seen;
  auto result = seen.get_future();
  auto thread = std::make_unique<DaemonThread>("branch-sweep-some-long-project-id", [released, owned, &seen] {
    released.wait();
    seen.set_value(*owned);
  });
  EXPECT_TRUE(thread->alive());
  EXPECT_FALSE(thread->join_for(0.05));
  // Once the local owner is reset, the closure holds the remaining reference, so an unexpired
  // watch shows that the detached body still owns its captures.
  std::weak_ptr<int> watch = owned;
  owned.reset();
  thread.reset();  // still running: detached, keeps what it shares
  EXPECT_FALSE(watch.expired());
  release.set_value();
  EXPECT_EQ(result.get(), 7);
}

TEST(DaemonThread, JoinAfterTheEndAndAThrowingBody) {
  DaemonThread thread("t", [] { throw std::runtime_error("swallowed"); });
  EXPECT_TRUE(thread.join_for(5.0));
  EXPECT_FALSE(thread.alive());
  EXPECT_TRUE(thread.join_for(0.0));
}

}  // namespace
