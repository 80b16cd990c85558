#include "core/api/conn_pool.hpp"

namespace core::api {

ConnPool::ConnPool(std::function<Connection()> open, std::function<std::string()> key, std::size_t max_idle)
    : open_(std::move(open)), key_(std::move(key)), max_idle_(max_idle) {}

ConnPool::Lease ConnPool::acquire() {
  std::string key = key_();
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      auto entry = std::move(idle_.back());
      idle_.pop_back();
      if (entry.first == key) return Lease{std::move(entry.second), std::move(key)};
      // Opened for a path no longer in force: closed as it goes out of scope.
    }
  }
  return Lease{open_(), std::move(key)};
}

void ConnPool::release(Lease lease) {
  try {
    lease.conn.rollback();
  } catch (const std::exception&) {
    return;  // not fit for another request: closed here
  }
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.emplace_back(std::move(lease.key), std::move(lease.conn));
}

std::size_t ConnPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace core::api
