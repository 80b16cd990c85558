// The one timer of a FireAtDeadline. Asio only: no Beast.
#include <utility>

#include "common/net/fire_at_deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;

namespace common::net {

struct FireAtDeadline::Timer {
  explicit Timer(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
};

FireAtDeadline::FireAtDeadline() noexcept = default;

FireAtDeadline::FireAtDeadline(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
                               std::shared_ptr<CancelSignal> signal)
    : timer_(std::make_unique<Timer>(executor)) {
  timer_->timer.expires_at(deadline);
  // The handler holds the signal, not the timer: destroying the timer
  // completes the wait as aborted, so nothing it touches can be gone.
  timer_->timer.async_wait([signal = std::move(signal)](const boost::system::error_code& ec) {
    if (!ec) signal->fire();
  });
}

FireAtDeadline::FireAtDeadline(FireAtDeadline&& other) noexcept = default;

FireAtDeadline& FireAtDeadline::operator=(FireAtDeadline&& other) noexcept {
  timer_ = std::move(other.timer_);
  return *this;
}

FireAtDeadline::~FireAtDeadline() = default;

void FireAtDeadline::cancel() noexcept { timer_.reset(); }

}  // namespace common::net
