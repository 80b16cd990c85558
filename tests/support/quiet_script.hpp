// A QuietRelease on one loop run by the test itself: after each step,
// everything that step made ready has run, and the quiet time passes only
// when the test says so.
#pragma once

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/quiet_release.hpp"

namespace testsupport {

class QuietScript {
 public:
  using Gate = std::shared_ptr<boost::asio::steady_timer>;

  QuietScript()
      : quiet_(ioc_.get_executor(), std::chrono::seconds(1), [this] { released(); },
               [this](std::chrono::milliseconds) { return quiet_time(); }) {}
  ~QuietScript() { common::net::drain_offloads(ioc_, std::chrono::seconds(5)); }

  common::net::QuietRelease& quiet() { return quiet_; }
  boost::asio::io_context::executor_type executor() { return ioc_.get_executor(); }
  // A gate that `end` opens, for work that waits on it.
  Gate gate() { return std::make_shared<boost::asio::steady_timer>(ioc_, boost::asio::steady_timer::time_point::max()); }
  static common::net::Task<void> until_opened(Gate gate) {
    boost::system::error_code ignored;
    co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  // A request that is in progress until `end` is called with its gate.
  Gate begin() {
    Gate g = gate();
    common::net::spawn(ioc_.get_executor(), quiet_.track(until_opened(g)));
    ioc_.poll();
    return g;
  }
  void end(const Gate& gate) {
    gate->cancel();
    ioc_.poll();
  }
  // Runs what became ready (after work ended on another thread).
  void settle() { ioc_.poll(); }
  // Lets the quiet time that is being waited for pass.
  void quiet_time_passes() {
    for (auto& gate : waiting_) gate->cancel();
    waiting_.clear();
    ioc_.poll();
  }
  // Waits until the release (on the worker pool) has run `count` times.
  bool released_times(int count) {
    std::unique_lock lock(mutex_);
    const bool reached = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return releases_ >= count; });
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
  common::net::Task<void> quiet_time() {
    ++waits_;
    Gate g = gate();
    waiting_.push_back(g);
    co_await until_opened(g);
  }
  void released() {
    std::lock_guard lock(mutex_);
    ++releases_;
    changed_.notify_all();
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  common::net::QuietRelease quiet_;
  std::vector<Gate> waiting_;
  int waits_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int releases_ = 0;
};

}  // namespace testsupport
