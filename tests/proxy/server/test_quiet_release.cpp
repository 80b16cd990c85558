// The one release after the last request: never while a request is in
// progress, one per quiet spell (counted from the last request's end), and
// again after the next burst. The quiet time is the test's to end.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>

#include "proxy/server/app.hpp"
#include "proxy/server/app_state.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::net::Task;
using proxy::server::QuietRelease;

namespace {

using Gate = std::shared_ptr<asio::steady_timer>;

Task<void> until_opened(Gate gate) {
  boost::system::error_code ignored;
  co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// One loop run by the test itself: after each step, everything that step
// made ready has run.
class QuietScript {
 public:
  QuietScript()
      : quiet_(ioc_.get_executor(), 1s, [this] { released(); },
               [this](std::chrono::milliseconds) { return quiet_time(); }) {}
  ~QuietScript() { common::net::drain_offloads(ioc_, 5s); }

  // A request that is in progress until `end` is called with its gate.
  Gate begin() {
    auto gate = std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max());
    common::net::spawn(ioc_.get_executor(), quiet_.track(until_opened(gate)));
    ioc_.poll();
    return gate;
  }
  // Background work (a turn record) left running by a request, started
  // through `tasks`, which counts it with this script's quiet tracking.
  Gate begin_task(proxy::server::BackgroundTasks& tasks) {
    tasks.set_tracker([this](Task<void> task) { return quiet_.track(std::move(task)); });
    auto gate = std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max());
    tasks._spawn(until_opened(gate), ioc_.get_executor());
    ioc_.poll();
    return gate;
  }
  asio::io_context::executor_type executor() { return ioc_.get_executor(); }
  void end(const Gate& gate) {
    gate->cancel();
    ioc_.poll();
  }
  // Lets the quiet time that is being waited for pass.
  void quiet_time_passes() {
    for (auto& gate : waiting_) gate->cancel();
    waiting_.clear();
    ioc_.poll();
  }
  // Waits until the release (on the worker pool) has run `count` times.
  bool released_times(int count) {
    std::unique_lock lock(mutex_);
    const bool reached = changed_.wait_for(lock, 10s, [&] { return releases_ >= count; });
    lock.unlock();
    ioc_.poll();
    return reached && releases_ == count;
  }
  int releases() {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  int waits() const { return waits_; }

 private:
  Task<void> quiet_time() {
    ++waits_;
    auto gate = std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max());
    waiting_.push_back(gate);
    co_await until_opened(gate);
  }
  void released() {
    std::lock_guard lock(mutex_);
    ++releases_;
    changed_.notify_all();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  QuietRelease quiet_;
  std::vector<Gate> waiting_;
  int waits_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int releases_ = 0;
};

}  // namespace

TEST(QuietRelease, OneReleasePerQuietSpellAndNoneWhileARequestRuns) {
  QuietScript script;
  EXPECT_EQ(script.waits(), 0) << "nothing is waited for before the first request";

  // The end of the last request starts the wait; a request that comes
  // meanwhile calls it off, and its own end starts the next.
  script.end(script.begin());
  EXPECT_EQ(script.waits(), 1);
  const Gate long_one = script.begin();
  script.quiet_time_passes();
  EXPECT_EQ(script.releases(), 0);
  EXPECT_EQ(script.waits(), 1) << "nothing is waited for while a request runs";
  script.end(long_one);
  EXPECT_EQ(script.waits(), 2);
  script.quiet_time_passes();
  EXPECT_TRUE(script.released_times(1));
  EXPECT_EQ(script.waits(), 2) << "once given back, an idle server waits for nothing";

  // Overlapping requests arm one wait; requests that came and went during
  // it make the quiet count again from the last one.
  const Gate a = script.begin();
  const Gate b = script.begin();
  script.end(a);
  EXPECT_EQ(script.waits(), 2);
  script.end(b);
  EXPECT_EQ(script.waits(), 3);
  script.end(script.begin());
  script.quiet_time_passes();
  EXPECT_EQ(script.releases(), 1);
  EXPECT_EQ(script.waits(), 4);
  script.quiet_time_passes();
  EXPECT_TRUE(script.released_times(2));
  EXPECT_EQ(script.waits(), 4);
}

// Memory a request's background work frees after the request has ended is
// given back too: the quiet time counts from the end of that work.
TEST(QuietRelease, BackgroundWorkLeftByARequestHoldsTheReleaseUntilItEnds) {
  QuietScript script;
  proxy::server::BackgroundTasks tasks(script.executor());
  const Gate request = script.begin();
  const Gate record = script.begin_task(tasks);
  script.end(request);
  EXPECT_EQ(script.waits(), 0) << "the record still runs";
  script.quiet_time_passes();
  EXPECT_EQ(script.releases(), 0);
  script.end(record);
  EXPECT_EQ(script.waits(), 1);
  script.quiet_time_passes();
  EXPECT_TRUE(script.released_times(1));
  EXPECT_EQ(tasks.size(), 0u);
}
