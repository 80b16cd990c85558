// The codebase watcher: keeps the stored code of one opted-in project in step
// with its files while the process runs. Changed paths wait in a pending map
// until they have been quiet for the debounce period; a drain thread then
// reindexes each settled path (read and chunked in parallel on the indexing
// pool, written in the map's order).
//
// Changes come from the process's inotify hub (one watch per directory that
// the walk admits; refused directories are never watched) or from
// `feed_event`. A directory that appears is walked: watched, and its files
// queued, also those written before its watch existed. A directory that
// leaves queues every stored file below it, so their rows go.
//
// Storms: when a path would take the pending map past STORM_THRESHOLD, or
// the kernel queue overflowed, single paths are dropped and the watcher
// waits until the project has been quiet for the debounce period, then runs
// one catch-up pass (the sweep's hash diff). Its results go out through drain_pending
// like any drain; events during the pass are queued for after it.
//
// Logger: "quillmere.layer3.ingestion.watcher".
#pragma once

#include "core/indexing/inotify_hub.hpp"
#include "core/indexing/reindex.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core::indexing {

inline constexpr double DEBOUNCE_SECONDS = 0.5;
inline constexpr double DRAIN_INTERVAL_SECONDS = 0.1;
/// The bound of the pending map. A new path beyond it is a storm: the single
/// paths are dropped and one catch-up pass covers them all.
inline constexpr std::size_t STORM_THRESHOLD = 1000;

/// The named arguments of a watcher.
struct WatcherOptions {
  Embedder* embedder = nullptr;
  /// None: the default policy.
  const ingestion::ProjectSkipPolicy* skip_policy = nullptr;
  bool respect_gitignore = true;
  /// Seconds on a monotonic scale; none: the steady clock.
  std::function<double()> clock;
  double debounce_seconds = DEBOUNCE_SECONDS;
  /// Called after every drain_pending of this watcher, on the draining
  /// thread, with its results (after the process-wide drain observer).
  std::function<void(const std::vector<ReindexResult>&)> on_drained;
  /// The project's ignore patterns as the caller read them moments ago (a
  /// null matcher: there are none); unset: read here.
  std::optional<ingestion::GitignoreMatcher> gitignore;
};

class CodebaseWatcher final : public WatchSubscriber {
 public:
  /// Checks the opt-in of the resolved root (throws NotOptedIn), loads the
  /// ignore rules once and probes the vector extension on `conn`. `conn` is
  /// the caller's; it must outlive the watcher and, once started, is used by
  /// the drain thread only.
  CodebaseWatcher(Connection& conn, std::string project_id, const std::filesystem::path& project_root,
                  WatcherOptions options = {});
  /// Stops (waiting for the drain thread without a time limit).
  ~CodebaseWatcher() override;
  CodebaseWatcher(const CodebaseWatcher&) = delete;
  CodebaseWatcher& operator=(const CodebaseWatcher&) = delete;

  /// Watches every admitted directory of the tree and starts the drain
  /// thread ("watcher-drain-<project id>"). Throws std::runtime_error
  /// "CodebaseWatcher already started", a runtime error naming inotify when
  /// it is unavailable (cause nested), and WatchLimitReached (no watch is
  /// left behind) when the watch limit is reached.
  void start();
  /// Stops watching and waits up to `timeout` seconds for the drain thread;
  /// pending paths are not drained. Idempotent.
  void stop(double timeout = 5.0);

  /// Queues one path as a file event does. Works in every state.
  void feed_event(const std::filesystem::path& path);
  /// Reindexes every settled path (or runs the catch-up pass when one is
  /// due) and returns the results in processing order. `now` defaults to
  /// the clock. A path whose reindex throws yields a result with
  /// skipped_reason "crashed: <error>".
  std::vector<ReindexResult> drain_pending(std::optional<double> now = std::nullopt);

  std::size_t pending_count() const;
  std::int64_t processed_count() const { return processed_count_.load(); }
  std::shared_ptr<const ReindexResult> last_result() const;
  /// The largest size the pending map reached.
  std::size_t pending_peak() const;
  /// Directories watched through the hub.
  std::size_t watch_count() const;

  /// Called after every drain_pending of every watcher with its results (the
  /// seam through which the project registry learns of processed files).
  using DrainObserver = std::function<void(CodebaseWatcher&, const std::vector<ReindexResult>&)>;
  static void set_drain_observer(DrainObserver observer);

  // Events of the watched tree (hub thread, or tests).
  void on_fs_event(const FsEvent& event) override;
  void on_overflow() override;
  void on_watch_gone(const std::string& dir) override;

  /// Why the tree is no longer watched although the watcher runs (its root
  /// was removed), or none while it is.
  std::optional<std::string> stopped_reason() const;

  Connection& conn;
  const std::string project_id;
  const std::filesystem::path project_root;

 private:
  struct Pending {
    double time = 0;
    std::uint64_t order = 0;
  };
  void enqueue(const std::filesystem::path& raw_path);
  void enqueue_resolved(const std::string& key, double time);
  void directory_appeared(const std::filesystem::path& dir);
  void directory_left(const std::filesystem::path& dir);
  void expand_left_directories();
  std::vector<ReindexResult> reindex_paths(const std::vector<std::string>& paths);
  std::vector<ReindexResult> catch_up_pass();
  void record(const std::vector<ReindexResult>& results);
  void drain_loop();
  double now() const;

  Embedder* embedder_;
  ingestion::ProjectSkipPolicy skip_policy_;
  ingestion::GitignoreMatcher gitignore_;
  std::function<double()> clock_;
  double debounce_seconds_;
  std::function<void(const std::vector<ReindexResult>&)> on_drained_;
  bool vec_loaded_ = false;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Pending> pending_;
  std::uint64_t next_order_ = 0;
  std::size_t pending_peak_ = 0;
  std::vector<std::pair<std::string, double>> left_dirs_;
  bool catch_up_due_ = false;
  std::optional<std::string> stopped_reason_;
  double last_event_time_ = 0;
  bool stop_requested_ = false;

  bool started_ = false;
  std::atomic<InotifyHub*> hub_{nullptr};
  std::thread drain_thread_;
  std::future<void> drain_done_;

  std::atomic<std::int64_t> processed_count_{0};
  mutable std::mutex result_lock_;
  std::shared_ptr<const ReindexResult> last_result_;
};

}  // namespace core::indexing
