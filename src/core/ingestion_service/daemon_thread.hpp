// A named background thread that never holds the process up: its owner
// joins it with a time limit, and one still running then is left to end by
// itself. The body must own (or share) everything it uses, since the thread
// may outlive the object that started it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace core::ingestion_service {

class DaemonThread {
 public:
  /// Starts the thread at once. The OS name is `name` cut to 15 bytes; an
  /// exception that escapes `body` is swallowed (the body logs its own).
  /// Throws std::system_error when the thread cannot be created.
  DaemonThread(std::string name, std::function<void()> body);
  /// Joins a thread that has ended; detaches one still running.
  ~DaemonThread();
  DaemonThread(const DaemonThread&) = delete;
  DaemonThread& operator=(const DaemonThread&) = delete;

  const std::string& name() const { return name_; }
  /// True until the body has returned. Thread-safe.
  bool alive() const;
  /// Waits at most `seconds` for the body to return; true when it has (the
  /// thread is then joined). Thread-safe; calling it from the thread itself
  /// does not wait.
  bool join_for(double seconds);

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::string name_;
  std::shared_ptr<Done> done_;
  std::mutex join_mutex_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace core::ingestion_service
