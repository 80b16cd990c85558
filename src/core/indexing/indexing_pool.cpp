#include "core/indexing/indexing_pool.hpp"

#include <algorithm>

namespace core::indexing {

IndexingPool::IndexingPool(std::size_t threads) {
  threads = std::max<std::size_t>(1, threads);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

IndexingPool::~IndexingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

IndexingPool& IndexingPool::shared() {
  // Never destroyed: passes on daemon threads may still use it at exit.
  static IndexingPool* pool = new IndexingPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

void IndexingPool::enqueue(std::function<void()> job, bool wake) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  if (wake) wake_.notify_one();
}

void IndexingPool::wake() { wake_.notify_one(); }

void IndexingPool::run() {
  for (;;) {
    std::function<void()> job;
    bool more = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      more = !jobs_.empty();
    }
    if (more) wake_.notify_one();
    job();  // a packaged task: its exception goes to its future
  }
}

}  // namespace core::indexing
