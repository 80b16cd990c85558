// The indexing pool: one set of worker threads, sized to the machine's cores
// and shared by every project's passes, that reads, hashes and chunks files
// while each pass's writer stores the results in its own order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillmere::layer3::indexing {

class IndexingPool {
 public:
  /// `threads` workers (at least one).
  explicit IndexingPool(std::size_t threads);
  /// Finishes the queued tasks, then joins the workers.
  ~IndexingPool();
  IndexingPool(const IndexingPool&) = delete;
  IndexingPool& operator=(const IndexingPool&) = delete;

  /// The process's pool, one worker per core, made on first use.
  static IndexingPool& shared();

  std::size_t size() const { return workers_.size(); }

  /// Queues `task`; its result or exception arrives through the future.
  /// With `wake` false no worker is woken for it (call wake() after the
  /// last task of a batch): waking a sleeping thread is a system call that
  /// costs the caller far more than queueing.
  template <class F>
  auto submit(F task, bool wake = true) -> std::future<decltype(task())> {
    using R = decltype(task());
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
    auto future = packaged->get_future();
    enqueue([packaged] { (*packaged)(); }, wake);
    return future;
  }

  /// Wakes one worker; a worker that takes a task while more are queued
  /// wakes the next, so a batch spreads over the pool.
  void wake();

 private:
  void enqueue(std::function<void()> job, bool wake);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

/// Runs `prepare(i)` for every i in [0, count) on `pool`, at most `window`
/// items ahead of the consumer (refilled when half of them are consumed),
/// and `consume(i, result)` on the calling thread in ascending order of i. When the next item is not ready, the
/// caller first waits up to `grace()` (optional), then calls `before_wait()`
/// (optional) before it blocks on the item. An exception
/// of `prepare` reaches the caller at that item's turn; after an exception
/// (of either side) the items in flight are awaited and dropped before it
/// propagates.
template <class T>
void ordered_pipeline(IndexingPool& pool, std::size_t count, const std::function<T(std::size_t)>& prepare,
                      const std::function<void(std::size_t, T&&)>& consume,
                      const std::function<void()>& before_wait = nullptr,
                      const std::function<std::chrono::nanoseconds()>& grace = nullptr, std::size_t window = 0) {
  if (window == 0) window = pool.size() * 4;
  std::deque<std::future<T>> in_flight;
  std::size_t next = 0;
  // Refilled in batches once half the window is consumed, with one wake
  // for each batch rather than one per item.
  auto fill = [&] {
    if (in_flight.size() > window / 2) return;
    bool queued = false;
    while (next < count && in_flight.size() < window) {
      const std::size_t i = next++;
      in_flight.push_back(pool.submit([&prepare, i] { return prepare(i); }, false));
      queued = true;
    }
    if (queued) pool.wake();
  };
  try {
    fill();
    for (std::size_t i = 0; i < count; ++i) {
      auto& front = in_flight.front();
      auto ready = [&](std::chrono::nanoseconds d) { return front.wait_for(d) == std::future_status::ready; };
      if (!ready(std::chrono::nanoseconds(0))) {
        if (grace) ready(grace());
        if (before_wait && !ready(std::chrono::nanoseconds(0))) before_wait();
      }
      T value = front.get();
      in_flight.pop_front();
      fill();
      consume(i, std::move(value));
    }
  } catch (...) {
    // The queued tasks refer to `prepare`: they must end before it goes.
    for (auto& f : in_flight) f.wait();
    throw;
  }
}

}  // namespace quillmere::layer3::indexing
