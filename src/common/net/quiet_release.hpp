// Giving a server's free heap back to the system once it has gone quiet:
// one release (common::release_free_heap, or what the server passes) after
// the last piece of work has ended, never while one is in progress.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/net/http.hpp"

namespace common::net {

/// Runs `release` on the worker pool once no work has been in progress for
/// `quiet_for`: one release per quiet spell, armed by the end of the last
/// piece of work, so an idle server wakes for nothing. Work is a request on
/// the loop (`track`) or a stretch of work on any other thread (`hold`).
/// Thread-safe. Destroy it before its executor's loop: work that ends after
/// it has gone (a pass that outlived the server) then arms nothing.
class QuietRelease {
 public:
  /// How the quiet time is waited for (tests pass their own).
  using Wait = std::function<Task<void>(std::chrono::milliseconds)>;
  /// `release` must not throw (what it throws is dropped).
  QuietRelease(boost::asio::any_io_executor executor, std::chrono::milliseconds quiet_for,
               std::function<void()> release, Wait wait = sleep_for);
  /// Work that ends after this (on threads that outlive it) starts nothing.
  ~QuietRelease();
  QuietRelease(const QuietRelease&) = delete;
  QuietRelease& operator=(const QuietRelease&) = delete;

  /// Runs `request` counted as in progress.
  Task<void> track(Task<void> request);

  /// Work in progress off the loop (an indexing pass) until it is dropped;
  /// made and dropped on any thread, once each.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class QuietRelease;
    struct State;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Hold hold();

 private:
  static Task<void> wait_for_quiet(std::shared_ptr<Hold::State> state);
  std::shared_ptr<Hold::State> state_;
};

/// How long a server waits without work before giving memory back.
inline constexpr std::chrono::milliseconds QUIET_RELEASE_AFTER{1000};

}  // namespace common::net
