#include "core/indexing/indexing_pool.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/heap_release.hpp"

namespace core::indexing {

namespace {

// Lowers the calling thread's priority by `niceness` (on Linux a thread has
// its own nice value, addressed by its thread id). A refusal leaves the
// thread as it is.
void lower_own_priority(int niceness) {
  if (niceness <= 0) return;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, now + niceness);
}

std::mutex& pass_hold_mutex() {
  static std::mutex mutex;
  return mutex;
}

PassHold& installed_pass_hold() {
  // Never destroyed: passes on daemon threads may still ask at exit.
  static auto* hold = new PassHold;
  return *hold;
}

}  // namespace

void set_pass_hold(PassHold hold) {
  std::lock_guard lock(pass_hold_mutex());
  installed_pass_hold() = std::move(hold);
}

std::shared_ptr<void> hold_pass() noexcept {
  PassHold hold;
  {
    std::lock_guard lock(pass_hold_mutex());
    hold = installed_pass_hold();
  }
  try {
    return hold ? hold() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

IndexingPool::IndexingPool(std::size_t threads, int niceness) {
  threads = std::max<std::size_t>(1, threads);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this, niceness] { run(niceness); });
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
  static IndexingPool* pool = new IndexingPool(std::max(1u, std::thread::hardware_concurrency()), WORKER_NICENESS);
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

void IndexingPool::run(int niceness) {
  lower_own_priority(niceness);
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
    // What the job freed lies in this worker's arena, which the quiet
    // release must reach.
    common::note_heap_use();
  }
}

}  // namespace core::indexing
