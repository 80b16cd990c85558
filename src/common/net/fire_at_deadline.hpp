// A deadline that fires a cancel signal, for code outside src/common/net
// that bounds a step it waits on (the proxy's context step, a background
// registration) without holding a timer type of its own.
#pragma once

#include <chrono>
#include <memory>

#include "common/net/http.hpp"

namespace common::net {

/// Fires a signal at a deadline unless the watch ends first: one timer on
/// `executor`, set once, cancelled by `cancel()` or the destructor (a watch
/// that ends early wakes no loop). A deadline already past fires on the
/// executor's next turn, not in the constructor. Made, cancelled and
/// destroyed on the executor's own thread; the signal fires on it too.
class FireAtDeadline {
 public:
  /// Watches nothing.
  FireAtDeadline() noexcept;
  FireAtDeadline(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
                 std::shared_ptr<CancelSignal> signal);
  FireAtDeadline(FireAtDeadline&& other) noexcept;
  /// Cancels what this one watched and takes over `other`'s watch.
  FireAtDeadline& operator=(FireAtDeadline&& other) noexcept;
  ~FireAtDeadline();
  /// The signal will not be fired by this watch; later calls do nothing.
  void cancel() noexcept;

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

}  // namespace common::net
