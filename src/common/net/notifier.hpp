// Waking a coroutine from elsewhere: a long-lived stream (server-sent
// events) waits for its next message, a keep-alive pause or its client's
// hang-up, whichever comes first, without holding a thread.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

#include "common/net/http.hpp"

namespace common::net {

/// A wake-up flag for one waiting coroutine. `notify` may be called from any
/// thread, any number of times; notifications before or during a wait are
/// folded into one. Only one coroutine may wait at a time.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Wakes the waiter, or makes the next wait return at once. Thread-safe.
  void notify();
  /// Waits until notified or `timeout` passes, on the caller's executor.
  /// True when notified (the flag is then cleared), false on time-out.
  Task<bool> wait_for(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The executor of the calling coroutine (to spawn follow-up work on it).
Task<boost::asio::any_io_executor> current_executor();

}  // namespace common::net
