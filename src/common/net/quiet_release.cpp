#include "common/net/quiet_release.hpp"

#include <mutex>

#include "common/heap_release.hpp"

namespace common::net {

struct QuietRelease::Hold::State {
  boost::asio::any_io_executor executor;
  std::chrono::milliseconds quiet_for;
  std::function<void()> release;
  Wait wait;
  std::mutex mutex;
  std::size_t in_progress = 0;
  std::uint64_t ends = 0;  // pieces of work ended so far
  bool armed = false;      // a wait for quiet is under way
  // Set when the QuietRelease goes: its loop may go right after it, so
  // work that ends later (a pass that outlived the server) starts nothing
  // on it. Its own mutex: a wait that started at once could never take
  // `mutex` while the spawn held it.
  std::mutex owner_mutex;
  bool owner_gone = false;

  void begin() {
    std::lock_guard lock(mutex);
    ++in_progress;
  }
  // The end of a piece of work, on the thread that did it.
  static void end(const std::shared_ptr<State>& state) {
    // That thread's arena is one the release must reach.
    common::note_heap_use();
    bool arm = false;
    {
      std::lock_guard lock(state->mutex);
      ++state->ends;
      if (--state->in_progress == 0 && !state->armed) state->armed = arm = true;
    }
    if (!arm) return;
    std::lock_guard owner(state->owner_mutex);
    if (!state->owner_gone) spawn(state->executor, wait_for_quiet(state));
  }
};

QuietRelease::QuietRelease(boost::asio::any_io_executor executor, std::chrono::milliseconds quiet_for,
                           std::function<void()> release, Wait wait)
    : state_(std::make_shared<Hold::State>()) {
  state_->executor = std::move(executor);
  state_->quiet_for = quiet_for;
  state_->release = std::move(release);
  state_->wait = std::move(wait);
}

QuietRelease::~QuietRelease() {
  std::lock_guard owner(state_->owner_mutex);
  state_->owner_gone = true;
}

Task<void> QuietRelease::track(Task<void> request) {
  std::shared_ptr<Hold::State> state = state_;
  state->begin();
  // Not a destructor: a request whose coroutine is only destroyed (the loop
  // going away) never ended and arms nothing.
  std::exception_ptr failure;
  try {
    co_await std::move(request);
  } catch (...) {
    failure = std::current_exception();
  }
  Hold::State::end(state);
  if (failure) std::rethrow_exception(failure);
}

QuietRelease::Hold QuietRelease::hold() {
  state_->begin();
  return Hold(state_);
}

QuietRelease::Hold::Hold(Hold&& other) noexcept : state_(std::move(other.state_)) {}

QuietRelease::Hold::~Hold() {
  if (!state_) return;
  try {
    State::end(state_);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a wait that cannot start leaves only this spell's release out
  }
}

Task<void> QuietRelease::wait_for_quiet(std::shared_ptr<Hold::State> state) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(state->mutex);
      seen = state->ends;
    }
    co_await state->wait(state->quiet_for);
    std::lock_guard lock(state->mutex);
    if (state->in_progress > 0) {
      // Busy again: the end of the last piece of work arms the next wait.
      state->armed = false;
      co_return;
    }
    if (state->ends == seen) {
      state->armed = false;
      break;
    }
    // Work came and went meanwhile: quiet counts from its end.
  }
  try {
    co_await offload(state->release);
  } catch (...) {  // NOLINT(bugprone-empty-catch): see the constructor
  }
}

}  // namespace common::net
