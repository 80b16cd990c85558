// Asio only: no Beast.
#include <utility>

#include "common/net/notifier.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace asio = boost::asio;

namespace common::net {

// notify and wait_for meet here under mutex; pending keeps a notification until a wait consumes
// it.
struct Notifier::State {
  std::mutex mutex;
  bool pending = false;
  std::shared_ptr<asio::steady_timer> timer;  // set while a coroutine waits
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
Notifier::~Notifier() = default;

void Notifier::notify() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = true;
    // The copy keeps the timer alive until the posted cancel runs, even if the wait has ended by
    // then.
    timer = state_->timer;
  }
  // A timer may only be touched on its own executor.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

Task<bool> Notifier::wait_for(std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, timeout);
  {
    // One lock covers testing pending and publishing the timer, so a notify is either seen here or
    // finds the timer.
    std::lock_guard lock(state_->mutex);
    if (state_->pending) {
      state_->pending = false;
      co_return true;
    }
    state_->timer = timer;
  }
  boost::system::error_code ec;
  // redirect_error puts the cancellation into ec instead of throwing it.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(state_->mutex);
  state_->timer.reset();
  // pending decides, not ec, so a notify that lands just as the timer expires still returns true.
  const bool notified = state_->pending;
  state_->pending = false;
  co_return notified;
}

Task<asio::any_io_executor> current_executor() { co_return co_await asio::this_coro::executor; }

}  // namespace common::net
