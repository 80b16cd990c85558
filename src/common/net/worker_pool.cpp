// The shared worker pool, detached coroutines and timers. Asio only: no Beast.
#include <utility>

#include "common/net/http.hpp"
#include "common/net/background.hpp"
#include "common/heap_release.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <thread>

namespace asio = boost::asio;

namespace common::net {
namespace {

asio::thread_pool& worker_pool() {
  // Blocking work is mostly SQLite and small model calls: a few threads more
  // than cores would only add contention; fewer than four starves the loop's
  // callers when one of them waits on a slow peer.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// Background jobs share one strand: they keep their order and never take
// more than one pool thread.
asio::strand<asio::thread_pool::executor_type>& background_strand() {
  static asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(worker_pool().get_executor());
  return strand;
}

}  // namespace

void post_background(std::function<void()> fn) {
  asio::post(background_strand(), [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
  });
}

void post_work(std::function<void()> fn) {
  asio::post(worker_pool(), [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
  });
}

void wait_background() {
  std::promise<void> done;
  std::future<void> ran = done.get_future();
  asio::post(background_strand(), [&done] { done.set_value(); });
  ran.wait();
}

void spawn(asio::any_io_executor executor, Task<void> task,
           std::function<void(std::exception_ptr)> done) {
  asio::co_spawn(executor, std::move(task), [done = std::move(done)](std::exception_ptr error) {
    if (done) done(error);
  });
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// Database work waits on other writers' locks (up to the busy timeout): it
// gets threads of its own so that such waits never hold up the shared pool's
// other callers.
asio::thread_pool& database_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// Offloaded jobs hold a copy of their caller's executor until they have
// handed the completion back; the copy refers to the caller's loop. A loop
// must outlive those copies, so each job counts itself against its loop's
// context here until it has released every copy, and an owner about to
// destroy a loop waits for its count to drop to zero.
struct OffloadCounts {
  std::mutex mutex;
  std::condition_variable drained;
  std::map<const void*, std::size_t> in_flight;
};
OffloadCounts& offload_counts() {
  // Never destroyed: pool threads may still finish jobs while the process's
  // static objects go at exit.
  static auto* counts = new OffloadCounts;
  return *counts;
}

Task<void> offload_on(asio::thread_pool& pool, std::function<void()> fn) {
  auto executor = co_await asio::this_coro::executor;
  const void* context = &asio::query(executor, asio::execution::context);
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The loop must not run out of work while the job is away on the pool.
        auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        {
          std::lock_guard lock(offload_counts().mutex);
          ++offload_counts().in_flight[context];
        }
        asio::post(pool, [&fn, &error, context, handler = std::move(handler), tracked = std::move(tracked)]() mutable {
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          note_heap_use();
          {
            // Every executor copy is gone at the end of this scope; the
            // moved-from captures refer to nothing.
            auto back = std::move(tracked);
            auto done = std::move(handler);
            asio::post(back, std::move(done));
          }
          auto& counts = offload_counts();
          std::lock_guard lock(counts.mutex);
          auto it = counts.in_flight.find(context);
          if (--it->second == 0) {
            counts.in_flight.erase(it);
            counts.drained.notify_all();
          }
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace

Task<void> offload(std::function<void()> fn) { return offload_on(worker_pool(), std::move(fn)); }

Task<void> offload_database(std::function<void()> fn) { return offload_on(database_pool(), std::move(fn)); }

bool drain_offloads(const asio::execution_context& context, std::chrono::milliseconds limit) {
  auto& counts = offload_counts();
  std::unique_lock lock(counts.mutex);
  const auto drained = [&] { return !counts.in_flight.contains(&context); };
  if (counts.drained.wait_for(lock, limit, drained)) return true;
  spdlog::warn("a loop being closed still waits for {} offloaded job(s) after {} ms", counts.in_flight[&context],
               limit.count());
  counts.drained.wait(lock, drained);
  return false;
}

}  // namespace common::net
