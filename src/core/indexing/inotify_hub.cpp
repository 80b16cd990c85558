/*
 * One inotify descriptor serves all subscribers: a reader thread turns kernel records into FsEvent
 * values and calls the subscribers of the directory concerned, while other threads add and remove
 * watches. Both sides meet in maps guarded by `state`; callbacks run under `dispatch` alone, so a
 * subscriber may add or remove watches from inside one. Where both locks are needed, `dispatch` is
 * taken first. A second descriptor wakes the reader for an injected overflow.
 */
#include "core/indexing/inotify_hub.hpp"

#include "common/logging.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core::indexing {

namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW refuses files and symbolic links. IN_DELETE_SELF is not
// requested: a removed directory shows through the IN_IGNORED record that the kernel sends when it
// drops the watch.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string errno_text(int err) { return std::strerror(err); }

// The separator check keeps siblings apart: with dir "/a/b", "/a/b/c" has '/' at index 4 and
// matches, while "/a/bc" has 'c' there and does not. A dir ending in '/', such as the root, needs
// no further separator.
bool is_under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir.back() == '/' || path[dir.size()] == '/'));
}

}  // namespace

std::optional<long> max_user_watches() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  long value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

struct InotifyHub::Impl {
  int fd = -1;
  int wake_fd = -1;
  struct Watch {
    std::string path;
    std::vector<WatchSubscriber*> subscribers;
  };
  mutable std::mutex state;
  std::unordered_map<int, Watch> by_wd;
  std::set<WatchSubscriber*> subscribers;
  std::optional<std::size_t> limit;
  // Held while a subscriber is called; remove_subscriber takes it to wait
  // for a call in progress. Recursive: a subscriber may remove itself.
  std::recursive_mutex dispatch;
  std::atomic<bool> overflow_injected{false};
  std::thread reader;

  // Needs `state` held. The emptied descriptor is only noted, because the callers are iterating
  // over `by_wd` and erasing here would invalidate their iterator; they pass the list to forget()
  // after the loop.
  void drop_subscriber_locked(int wd, Watch& w, WatchSubscriber* s, std::vector<int>& emptied) {
    std::erase(w.subscribers, s);
    if (w.subscribers.empty()) emptied.push_back(wd);
  }

  void forget(const std::vector<int>& wds) {
    for (int wd : wds) {
      inotify_rm_watch(fd, wd);
      by_wd.erase(wd);
    }
  }

  void overflow() {
    std::lock_guard d(dispatch);
    std::vector<WatchSubscriber*> all;
    {
      std::lock_guard lock(state);
      // Copied so that `state` is free during the calls: it is not recursive, and a subscriber
      // that calls add_watch from its callback would otherwise deadlock.
      all.assign(subscribers.begin(), subscribers.end());
    }
    for (auto* s : all) s->on_overflow();
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow();
      return;
    }
    if (ev.mask & IN_IGNORED) {
      // A watch the hub removed is already forgotten; one still known was
      // dropped by the kernel, and its subscribers learn that they no
      // longer see that directory.
      std::lock_guard d(dispatch);
      Watch gone;
      {
        std::lock_guard lock(state);
        auto it = by_wd.find(ev.wd);
        if (it == by_wd.end()) return;
        gone = std::move(it->second);
        by_wd.erase(it);
      }
      for (auto* s : gone.subscribers) s->on_watch_gone(gone.path);
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // about the directory itself
    FsEvent event;
    event.is_directory = (ev.mask & IN_ISDIR) != 0;
    // The first matching bit decides. Writes, closes after writing and attribute changes all
    // become `modified`, so saving a file once can deliver several events.
    if (ev.mask & IN_CREATE) {
      event.kind = FsEvent::Kind::created;
    } else if (ev.mask & IN_DELETE) {
      event.kind = FsEvent::Kind::deleted;
    } else if (ev.mask & IN_MOVED_FROM) {
      event.kind = FsEvent::Kind::moved_from;
    } else if (ev.mask & IN_MOVED_TO) {
      event.kind = FsEvent::Kind::moved_to;
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      event.kind = FsEvent::Kind::modified;
    } else {
      return;
    }
    // Taken before the lookup, so remove_subscriber on another thread cannot finish between
    // copying the targets and calling them.
    std::lock_guard d(dispatch);
    std::vector<WatchSubscriber*> targets;
    {
      std::lock_guard lock(state);
      auto it = by_wd.find(ev.wd);
      if (it == by_wd.end()) return;
      event.path = it->second.path + "/" + ev.name;
      targets = it->second.subscribers;
    }
    for (auto* s : targets) s->on_fs_event(event);
  }

  void run() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        common::named_logger("quillmere.layer3.ingestion.watcher")->error("inotify poll failed: {}", errno_text(errno));
        return;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        // Reading resets the eventfd counter; left unread, it would make each later poll return at
        // once. Injections that arrive before this point collapse into one overflow.
        [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
        if (overflow_injected.exchange(false)) overflow();
      }
      if (!(fds[0].revents & POLLIN)) continue;
      // Drains the queue until the non-blocking read fails with EAGAIN, then goes back to poll so
      // that the wake descriptor is looked at again.
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(*ev);
          // Records vary in length: a 16-byte header followed by `len` bytes of padded name, so a
          // record with len 16 advances the offset by 32.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
  }
};

InotifyHub::InotifyHub() : impl_(new Impl) {
  impl_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->fd < 0) {
    // Saved first, since the cleanup calls below may overwrite errno.
    int err = errno;
    std::string hint = err == EMFILE ? " (fs.inotify.max_user_instances reached)" : "";
    delete impl_;
    throw std::runtime_error("inotify is not available: " + errno_text(err) + hint);
  }
  impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake_fd < 0) {
    int err = errno;
    ::close(impl_->fd);
    delete impl_;
    throw std::runtime_error("inotify is not available: eventfd failed: " + errno_text(err));
  }
  impl_->reader = std::thread([impl = impl_] { impl->run(); });
}

InotifyHub::~InotifyHub() {
  // The hub lives as long as the process; its reader thread is never joined.
  impl_->reader.detach();
}

InotifyHub& InotifyHub::instance() {
  static std::mutex mutex;
  static InotifyHub* hub = nullptr;
  std::lock_guard lock(mutex);
  // If the constructor throws, `hub` stays null and the next call tries again.
  if (!hub) hub = new InotifyHub();
  return *hub;
}

bool InotifyHub::add_watch(const std::filesystem::path& dir, WatchSubscriber* subscriber) {
  // Held across the kernel call: an event for the new descriptor may arrive at once, and the
  // reader must wait until the map knows it.
  std::lock_guard lock(impl_->state);
  int wd = inotify_add_watch(impl_->fd, dir.c_str(), kWatchMask);
  if (wd < 0) {
    if (errno == ENOSPC) {
      auto limit = max_user_watches();
      throw WatchLimitReached("cannot watch " + dir.string() +
                              ": the inotify watch limit fs.inotify.max_user_watches (" +
                              (limit ? std::to_string(*limit) : std::string("unknown")) +
                              ") is reached; raise it with sysctl");
    }
    // Other failures, such as a directory that has vanished meanwhile, are reported without an
    // exception.
    return false;
  }
  auto it = impl_->by_wd.find(wd);
  if (it == impl_->by_wd.end()) {
    // Counts only directories new to the hub: with a limit of 2 and two watched, a third throws,
    // yet another subscriber may still join either of the two. The kernel watch is undone first to
    // keep it in step with the map.
    if (impl_->limit && impl_->by_wd.size() >= *impl_->limit) {
      inotify_rm_watch(impl_->fd, wd);
      throw WatchLimitReached("cannot watch " + dir.string() + ": the inotify watch limit fs.inotify.max_user_watches (" +
                              std::to_string(*impl_->limit) + ") is reached; raise it with sysctl");
    }
    it = impl_->by_wd.emplace(wd, Impl::Watch{dir.string(), {}}).first;
  }
  auto& subs = it->second.subscribers;
  if (std::find(subs.begin(), subs.end(), subscriber) == subs.end()) subs.push_back(subscriber);
  impl_->subscribers.insert(subscriber);
  return true;
}

// The subscriber stays registered for overflows even when its last watch goes. A callback in
// progress is not waited for here.
void InotifyHub::remove_watches_under(const std::filesystem::path& dir, WatchSubscriber* subscriber) {
  std::lock_guard lock(impl_->state);
  const std::string prefix = dir.string();
  std::vector<int> emptied;
  for (auto& [wd, w] : impl_->by_wd)
    if (is_under(w.path, prefix)) impl_->drop_subscriber_locked(wd, w, subscriber, emptied);
  impl_->forget(emptied);
}

void InotifyHub::remove_subscriber(WatchSubscriber* subscriber) {
  std::lock_guard d(impl_->dispatch);
  std::lock_guard lock(impl_->state);
  std::vector<int> emptied;
  for (auto& [wd, w] : impl_->by_wd) impl_->drop_subscriber_locked(wd, w, subscriber, emptied);
  impl_->forget(emptied);
  impl_->subscribers.erase(subscriber);
}

std::size_t InotifyHub::watch_count(WatchSubscriber* subscriber) const {
  std::lock_guard lock(impl_->state);
  std::size_t n = 0;
  for (const auto& [wd, w] : impl_->by_wd)
    n += static_cast<std::size_t>(std::count(w.subscribers.begin(), w.subscribers.end(), subscriber));
  return n;
}

// Counts a shared directory once: two subscribers on one directory give 1 here and 1 each in the
// overload above.
std::size_t InotifyHub::watch_count() const {
  std::lock_guard lock(impl_->state);
  return impl_->by_wd.size();
}

void InotifyHub::inject_overflow() {
  // Set before the write, so the reader finds the flag when it wakes.
  impl_->overflow_injected = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(impl_->wake_fd, &one, sizeof one);
}

// Applies to later additions; watches beyond a lowered limit stay.
void InotifyHub::set_watch_limit(std::optional<std::size_t> limit) {
  std::lock_guard lock(impl_->state);
  impl_->limit = limit;
}

}  // namespace core::indexing
