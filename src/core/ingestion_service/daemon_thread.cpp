#include "core/ingestion_service/daemon_thread.hpp"

#include <pthread.h>

#include <chrono>

namespace core::ingestion_service {

DaemonThread::DaemonThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
  thread_ = std::thread([done = done_, os_name = name_.substr(0, 15), body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), os_name.c_str());
    try {
      body();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the body reports its own failures
    }
    body = nullptr;  // what the body held goes before the thread counts as ended
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  });
  id_ = thread_.get_id();
}

DaemonThread::~DaemonThread() {
  std::lock_guard join_lock(join_mutex_);
  if (!thread_.joinable()) return;
  if (id_ == std::this_thread::get_id() || alive()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool DaemonThread::alive() const {
  std::lock_guard lock(done_->mutex);
  return !done_->done;
}

bool DaemonThread::join_for(double seconds) {
  if (std::this_thread::get_id() == id_) return false;
  {
    std::unique_lock lock(done_->mutex);
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
    if (!done_->changed.wait_for(lock, limit, [&] { return done_->done; })) return false;
  }
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace core::ingestion_service
