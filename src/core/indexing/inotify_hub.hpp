// The process's one inotify instance: one kernel watch per watched directory,
// its events read on one thread and handed to the subscriber (a project's
// watcher) that asked for the watch. No polling: the reader thread sleeps in
// poll(2) until the kernel has events.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace core::indexing {

/// One change in a watched directory.
struct FsEvent {
  enum class Kind { created, modified, deleted, moved_from, moved_to };
  Kind kind = Kind::modified;
  bool is_directory = false;
  std::string path;  // the watched directory's path joined with the entry name
};

/// Receives the events of the directories it watches. Called on the hub's
/// reader thread, one call at a time; may add and remove its own watches
/// from inside a call.
class WatchSubscriber {
 public:
  virtual ~WatchSubscriber() = default;
  virtual void on_fs_event(const FsEvent& event) = 0;
  /// Events were lost (the kernel queue overflowed).
  virtual void on_overflow() = 0;
  /// The kernel dropped the watch of `dir` by itself: the directory was
  /// removed (or its file system unmounted). Not called for watches the
  /// hub was asked to remove.
  virtual void on_watch_gone(const std::string& dir) { (void)dir; }
};

/// The kernel refused another watch: the per-user limit is reached.
class WatchLimitReached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InotifyHub {
 public:
  /// The process's hub, made on first use. Throws std::runtime_error naming
  /// the cause when inotify cannot be set up (then again on every call).
  static InotifyHub& instance();

  /// Watches the directory `dir` for `subscriber`. Returns false when the
  /// directory is gone or cannot be watched (not a directory, no access);
  /// throws WatchLimitReached, naming fs.inotify.max_user_watches, when the
  /// kernel's limit (or the test limit) is reached.
  bool add_watch(const std::filesystem::path& dir, WatchSubscriber* subscriber);
  /// Drops the subscriber's watches on `dir` and every directory below it.
  void remove_watches_under(const std::filesystem::path& dir, WatchSubscriber* subscriber);
  /// Drops all watches of the subscriber. When it returns, no call to the
  /// subscriber is running or will be made (unless made from inside one).
  void remove_subscriber(WatchSubscriber* subscriber);
  /// Number of watched directories of the subscriber.
  std::size_t watch_count(WatchSubscriber* subscriber) const;
  /// Number of watched directories of the whole hub.
  std::size_t watch_count() const;

  /// Test seam: delivers a queue overflow to every subscriber, on the
  /// reader thread, as if the kernel had reported one.
  void inject_overflow();
  /// Test seam: refuse watches beyond this many in the whole hub (none:
  /// only the kernel's limit).
  void set_watch_limit(std::optional<std::size_t> limit);

  InotifyHub(const InotifyHub&) = delete;
  InotifyHub& operator=(const InotifyHub&) = delete;

 private:
  InotifyHub();
  ~InotifyHub();
  struct Impl;
  Impl* impl_;
};

/// The kernel's per-user watch limit as configured, or none when unreadable.
std::optional<long> max_user_watches();

}  // namespace core::indexing
