// The indexing pool: one set of worker threads, sized to the machine's cores
// and shared by every project's passes, that reads, hashes and chunks files
// while each pass's writer stores the results in its own order.
#pragma once

#include <algorithm>
#include <atomic>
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

namespace core::indexing {

/// How much lower than the thread that makes the shared pool its workers
/// run (a nice increment): a pass's writer, which stores what sixteen
/// workers prepare, and the server's request threads then get a core when
/// they need one instead of waiting behind the parsing.
inline constexpr int WORKER_NICENESS = 5;

/// What a pass over a project's files (a sweep, a watcher's drain, a
/// backfill) holds while it runs: the core gives its free heap back only
/// once no request and no pass has been in progress for a moment. The
/// server installs it; none is the default (a pass then holds nothing).
using PassHold = std::function<std::shared_ptr<void>()>;
/// Installs `hold` for every pass that starts from now on; thread-safe.
void set_pass_hold(PassHold hold);
/// What the pass that calls it keeps until it ends (null without a hold
/// installed). Never throws: a failing hold leaves the pass without one.
std::shared_ptr<void> hold_pass() noexcept;

class IndexingPool {
 public:
  /// `threads` workers (at least one), each `niceness` steps lower in
  /// priority than the calling thread (where the system allows it).
  explicit IndexingPool(std::size_t threads, int niceness = 0);
  /// Finishes the queued tasks, then joins the workers.
  ~IndexingPool();
  IndexingPool(const IndexingPool&) = delete;
  IndexingPool& operator=(const IndexingPool&) = delete;

  /// The process's pool, one worker per core at WORKER_NICENESS, made on
  /// first use.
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

  /// Destroys `spent` on a worker, without waking one for it: a consumer
  /// that frees what workers made takes their allocator's locks and does the
  /// freeing on its own time, the time the pipeline waits for.
  template <class T>
  void dispose(std::vector<T>&& spent) {
    submit([batch = std::move(spent)]() mutable { batch.clear(); }, false);
  }

  /// Wakes one worker; a worker that takes a task while more are queued
  /// wakes the next, so a batch spreads over the pool.
  void wake();

 private:
  void enqueue(std::function<void()> job, bool wake);
  void run(int niceness);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

/// Runs `work(begin, end)` over [0, count) cut into slices of at least
/// `min_slice` items, one slice per worker at most, and returns when all
/// have run; the calling thread runs the first slice itself. The first
/// exception of a slice propagates once every slice has ended.
template <class F>
void parallel_slices(IndexingPool& pool, std::size_t count, const F& work, std::size_t min_slice = 256) {
  if (count == 0) return;
  const std::size_t slices = std::clamp<std::size_t>(count / std::max<std::size_t>(1, min_slice), 1, pool.size());
  const std::size_t per = (count + slices - 1) / slices;
  std::vector<std::future<void>> others;
  for (std::size_t begin = per; begin < count; begin += per)
    others.push_back(pool.submit([&work, begin, end = std::min(count, begin + per)] { work(begin, end); }, false));
  if (!others.empty()) pool.wake();
  std::exception_ptr error;
  try {
    work(std::size_t{0}, std::min(count, per));
  } catch (...) {
    error = std::current_exception();
  }
  for (auto& f : others) {
    try {
      f.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

/// How far an ordered pipeline may run ahead of its consumer.
struct PipelineLimits {
  /// Items queued or prepared and not yet consumed; zero: 16 per worker.
  std::size_t window = 0;
  /// Bytes of prepared results (as the pipeline's weight counts them) that
  /// may wait for their turn, counting the items still queued at the mean
  /// weight of the results seen so far.
  std::size_t held_bytes = std::size_t{16} << 20;
};

/// Runs `prepare(i)` for every i in [0, count) on `pool` and
/// `consume(i, result)` on the calling thread in ascending order of i.
/// Items are queued ahead of the consumer as far as `limits` allow
/// (`weight`, optional, gives the bytes a prepared result holds) and topped
/// up as the consumer advances, so that one slow item at the head does not
/// leave the workers without work. When the next item is not ready, the
/// caller first waits up to `grace()` (optional), then calls `before_wait()`
/// (optional) before it blocks on the item. An exception of `prepare`
/// reaches the caller at that item's turn; after an exception (of either
/// side) the items in flight are awaited and dropped before it propagates.
template <class T>
void ordered_pipeline(IndexingPool& pool, std::size_t count, const std::function<T(std::size_t)>& prepare,
                      const std::function<void(std::size_t, T&&)>& consume,
                      const std::function<void()>& before_wait = nullptr,
                      const std::function<std::chrono::nanoseconds()>& grace = nullptr,
                      const std::function<std::size_t(const T&)>& weight = nullptr, PipelineLimits limits = {}) {
  const std::size_t window = limits.window ? limits.window : pool.size() * 16;
  // Tasks are queued in batches of about one per worker with one wake each:
  // waking a sleeping worker for every consumed item would cost the
  // consumer a system call per item.
  const std::size_t batch = std::max<std::size_t>(1, std::min(window / 4, pool.size()));
  struct Held {
    T value;
    std::size_t bytes = 0;
  };
  struct Weights {
    std::atomic<std::size_t> held{0};      // bytes of finished results not consumed yet
    std::atomic<std::size_t> waiting{0};   // finished results not consumed yet
    std::atomic<std::size_t> seen{0};      // results finished so far
    std::atomic<std::size_t> seen_bytes{0};
  } w;
  std::deque<std::future<Held>> in_flight;
  std::size_t next = 0;
  // Whether one more item fits: the held bytes plus the queued items at the
  // mean weight so far (before any is known, one batch is queued).
  auto room = [&] {
    if (!weight) return true;
    const std::size_t queued = in_flight.size() - std::min(in_flight.size(), w.waiting.load());
    const std::size_t seen = w.seen.load();
    if (seen == 0) return queued < batch;
    return w.held.load() + (queued + 1) * (w.seen_bytes.load() / seen) <= limits.held_bytes;
  };
  auto fill = [&] {
    if (next == count || window - in_flight.size() < std::min(batch, count - next)) return;
    bool queued = false;
    while (next < count && in_flight.size() < window && (in_flight.empty() || room())) {
      const std::size_t i = next++;
      in_flight.push_back(pool.submit(
          [&prepare, &weight, &w, i] {
            Held h{prepare(i)};
            if (weight) {
              h.bytes = weight(h.value);
              w.held.fetch_add(h.bytes);
              w.seen_bytes.fetch_add(h.bytes);
              w.waiting.fetch_add(1);
              w.seen.fetch_add(1);
            }
            return h;
          },
          false));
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
      Held h = front.get();
      in_flight.pop_front();
      if (weight) {
        w.held.fetch_sub(h.bytes);
        w.waiting.fetch_sub(1);
      }
      fill();
      consume(i, std::move(h.value));
    }
  } catch (...) {
    // The queued tasks refer to `prepare`: they must end before it goes.
    // The item whose error this is was taken already (its future is empty).
    for (auto& f : in_flight)
      if (f.valid()) f.wait();
    throw;
  }
}

/// As ordered_pipeline, but `consume(i, result)` takes the results in the
/// order they finish: a slow item holds up no other item's turn, so the
/// consumer never waits while a later result is ready. `limits` bound the
/// items queued or prepared and not consumed, and the bytes waiting, as
/// there. When no result is ready, the caller first waits up to `grace()`
/// (optional), then calls `before_wait()` (optional) before it blocks. An
/// exception of `prepare` reaches the caller when its item is taken; after
/// an exception (of either side) the items in flight are awaited and
/// dropped before it propagates.
template <class T>
void completion_pipeline(IndexingPool& pool, std::size_t count, const std::function<T(std::size_t)>& prepare,
                         const std::function<void(std::size_t, T&&)>& consume,
                         const std::function<void()>& before_wait = nullptr,
                         const std::function<std::chrono::nanoseconds()>& grace = nullptr,
                         const std::function<std::size_t(const T&)>& weight = nullptr, PipelineLimits limits = {}) {
  const std::size_t window = limits.window ? limits.window : pool.size() * 16;
  const std::size_t batch = std::max<std::size_t>(1, std::min(window / 4, pool.size()));
  struct Finished {
    std::size_t index = 0;
    std::optional<T> value;
    std::exception_ptr error;
    std::size_t bytes = 0;
  };
  // What the workers hand over; everything below is guarded by `mutex`.
  struct Board {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Finished> finished;  // not taken yet
    std::size_t held = 0;           // their bytes
    std::size_t seen = 0;           // results finished so far
    std::size_t seen_bytes = 0;
  } board;
  std::size_t next = 0;
  std::size_t in_flight = 0;  // queued, running or finished and not taken
  // As in ordered_pipeline: the held bytes plus the queued items at the mean
  // weight so far (before any is known, one batch is queued).
  auto room = [&] {
    if (!weight) return true;
    std::lock_guard lock(board.mutex);
    const std::size_t queued = in_flight - board.finished.size();
    if (board.seen == 0) return queued < batch;
    return board.held + (queued + 1) * (board.seen_bytes / board.seen) <= limits.held_bytes;
  };
  auto fill = [&] {
    if (next == count || window - in_flight < std::min(batch, count - next)) return;
    bool queued = false;
    while (next < count && in_flight < window && (in_flight == 0 || room())) {
      const std::size_t i = next++;
      ++in_flight;
      pool.submit(
          [&prepare, &weight, &board, i] {
            Finished f{i, std::nullopt, nullptr, 0};
            try {
              f.value.emplace(prepare(i));
              if (weight) f.bytes = weight(*f.value);
            } catch (...) {
              f.error = std::current_exception();
            }
            std::lock_guard lock(board.mutex);
            board.held += f.bytes;
            board.seen_bytes += f.bytes;
            ++board.seen;
            board.finished.push_back(std::move(f));
            board.changed.notify_one();
          },
          false);
      queued = true;
    }
    if (queued) pool.wake();
  };
  auto any_finished = [&] { return !board.finished.empty(); };
  try {
    fill();
    for (std::size_t taken = 0; taken < count; ++taken) {
      std::unique_lock lock(board.mutex);
      if (!any_finished()) {
        if (grace) board.changed.wait_for(lock, grace(), any_finished);
        if (before_wait && !any_finished()) {
          lock.unlock();
          before_wait();
          lock.lock();
        }
        board.changed.wait(lock, any_finished);
      }
      Finished f = std::move(board.finished.front());
      board.finished.pop_front();
      board.held -= f.bytes;
      lock.unlock();
      --in_flight;
      if (f.error) std::rethrow_exception(f.error);
      fill();
      consume(f.index, std::move(*f.value));
    }
  } catch (...) {
    // The queued tasks refer to this frame: they must end before it goes.
    std::unique_lock lock(board.mutex);
    board.changed.wait(lock, [&] { return board.finished.size() == in_flight; });
    throw;
  }
}

}  // namespace core::indexing
