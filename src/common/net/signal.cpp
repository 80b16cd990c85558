// The one-shot cancel signal shared by the server (client hang-ups) and the
// client (abandoned outgoing requests). No Asio here.
#include "common/net/http.hpp"

#include <algorithm>

namespace common::net {

std::uint64_t CancelSignal::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_.load(std::memory_order_relaxed)) {
      const std::uint64_t token = next_token_++;
      observers_.emplace_back(token, std::move(fn));
      return token;
    }
  }
  fn();
  return 0;
}

void CancelSignal::forget(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void CancelSignal::fire() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> observers;
  {
    std::lock_guard lock(mutex_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    observers.swap(observers_);
  }
  // Outside the lock: an observer may register or forget on this signal.
  for (auto& [token, fn] : observers) fn();
}

bool CancelSignal::unused() {
  std::lock_guard lock(mutex_);
  return !fired_.load(std::memory_order_relaxed) && observers_.empty();
}

std::shared_ptr<CancelSignal> ResponseWriter::client_gone_signal() const {
  return std::make_shared<CancelSignal>();
}

}  // namespace common::net
