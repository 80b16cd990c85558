/*
 * Turns file system events into reindex results in two stages that meet in state guarded by lock_.
 * The event side only records which paths changed, which directories left and whether a full pass
 * is due, then wakes the drain thread. The drain side first expands departed directories into
 * their stored paths, takes what has been quiet long enough, and does the slow file and database
 * work without holding lock_. Results are recorded before the observers see them. start() must
 * succeed before events arrive from the hub, while feed_event and drain_pending also work on a
 * watcher that was not started.
 */
#include "core/indexing/watcher.hpp"

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/indexing/branch_switch.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "core/indexing/indexing_pool.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/ingestion/text.hpp"
#include "core/ingestion/walker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace core::indexing {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::named_logger("quillmere.layer3.ingestion.watcher"); }

// Guards g_observer, which all watchers share. drain_pending copies the observer under this mutex
// and calls the copy after releasing it, so an observer may itself call set_drain_observer.
std::mutex g_observer_mutex;
CodebaseWatcher::DrainObserver g_observer;

// The steady clock does not jump when the system time is set, which would otherwise stretch or cut
// short the debounce period.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string shown(const std::string& path) {
  return common::py_repr(ingestion::text::decode_utf8_replace(path));
}

}  // namespace

// Members are initialised in declaration order, so project_root is already normalised when
// load_gitignore reads it; keep it declared before gitignore_. With respect_gitignore false, a
// matcher passed in the options is ignored too.
CodebaseWatcher::CodebaseWatcher(Connection& conn_, std::string project_id_, const fs::path& project_root_,
                                 WatcherOptions options)
    : conn(conn_),
      project_id(std::move(project_id_)),
      project_root(ingestion::normalize_project_path(project_root_)),
      embedder_(options.embedder),
      skip_policy_(options.skip_policy ? *options.skip_policy : ingestion::ProjectSkipPolicy{}),
      gitignore_(!options.respect_gitignore ? nullptr
                 : options.gitignore       ? *options.gitignore
                                           : ingestion::load_gitignore(project_root)),
      clock_(std::move(options.clock)),
      debounce_seconds_(options.debounce_seconds),
      on_drained_(std::move(options.on_drained)) {
  _require_opt_in(conn, project_root.string());
  vec_loaded_ = _try_load_vec(conn);
}

CodebaseWatcher::~CodebaseWatcher() {
  stop();
  // stop() may give up after its default timeout. The thread uses this object, and destroying a
  // joinable std::thread terminates the process, so the wait here has no limit.
  if (drain_thread_.joinable()) drain_thread_.join();
}

double CodebaseWatcher::now() const { return clock_ ? clock_() : steady_seconds(); }

void CodebaseWatcher::set_drain_observer(DrainObserver observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

void CodebaseWatcher::start() {
  {
    std::lock_guard lock(lock_);
    if (started_) throw std::runtime_error("CodebaseWatcher already started");
    started_ = true;
  }
  InotifyHub* hub = nullptr;
  try {
    hub = &InotifyHub::instance();
  } catch (const std::exception&) {
    {
      // Undo the flag set above, so that start() can be tried again after this failure.
      std::lock_guard lock(lock_);
      started_ = false;
    }
    std::throw_with_nested(std::runtime_error("CodebaseWatcher requires inotify, which is unavailable"));
  }
  hub_ = hub;
  try {
    // A root that cannot be listed would pass as watched with no files and
    // no error; it fails the start instead, naming the cause.
    std::error_code ec;
    fs::directory_iterator probe(project_root, ec);
    if (ec) throw std::runtime_error("cannot read " + project_root.string() + ": " + ec.message());
    if (!hub->add_watch(project_root, this))
      throw std::runtime_error("cannot watch " + project_root.string() + ": " + std::strerror(errno));
    ingestion::walk_project_files(project_root,
                                  {.on_directory = [&](const fs::path& dir) { hub->add_watch(dir, this); },
                                   .directories_only = true},
                                  skip_policy_);
  } catch (...) {
    // Never a partial watch: a tree that cannot be watched whole is not
    // watched at all.
    hub->remove_subscriber(this);
    hub_ = nullptr;
    throw;
  }
  // std::thread has no timed join. The future becomes ready once drain_loop() has returned, which
  // lets stop() limit its wait and join only when the join is short.
  std::promise<void> done;
  drain_done_ = done.get_future();
  drain_thread_ = std::thread([this, done = std::move(done)]() mutable {
    // Linux allows 15 characters in a thread name and refuses longer ones. The prefix takes 14 of
    // them, so only the first character of the project id shows.
    std::string name = ("watcher-drain-" + project_id).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    drain_loop();
    done.set_value();
  });
}

void CodebaseWatcher::stop(double timeout) {
  {
    std::lock_guard lock(lock_);
    // Set under the lock: otherwise the drain thread could test its condition, miss the
    // notification and go to sleep afterwards.
    stop_requested_ = true;
  }
  wake_.notify_all();
  // The exchange lets just one call remove the subscriber, and a directory walk still running then
  // finds a null hub and adds no more watches.
  if (InotifyHub* hub = hub_.exchange(nullptr)) {
    try {
      hub->remove_subscriber(this);
    } catch (...) {
    }
  }
  // joinable() is tested first because drain_done_ has no state to wait on before start(). After a
  // timeout the thread stays joinable, and a later stop() or the destructor joins it.
  if (drain_thread_.joinable() &&
      drain_done_.wait_for(std::chrono::duration<double>(std::max(0.0, timeout))) == std::future_status::ready)
    drain_thread_.join();
}

void CodebaseWatcher::drain_loop() {
  const auto interval = std::chrono::duration<double>(DRAIN_INTERVAL_SECONDS);
  for (;;) {
    {
      std::unique_lock lock(lock_);
      // Idle: sleep until something is pending.
      wake_.wait(lock, [&] { return stop_requested_ || !pending_.empty() || catch_up_due_ || !left_dirs_.empty(); });
      // Only a stop ends this wait early, so a burst of events leads to one drain per interval
      // instead of one per event. If the stop came during the idle wait, this returns at once.
      if (wake_.wait_for(lock, interval, [&] { return stop_requested_; })) return;
    }
    try {
      drain_pending(now());
    } catch (const std::exception& e) {
      log()->error("watcher drain loop ended: {}", e.what());
      return;
    }
  }
}

void CodebaseWatcher::feed_event(const fs::path& path) { enqueue(path); }

// Normalising gives different spellings of one path the same key, so they share one pending entry.
void CodebaseWatcher::enqueue(const fs::path& raw_path) {
  std::string key;
  try {
    key = ingestion::normalize_project_path(raw_path);
  } catch (const std::exception&) {
    return;  // cannot be resolved: dropped
  }
  if (!common::valid_utf8(key)) {
    log()->warn("skipping file whose name is not valid UTF-8: {}", shown(key));
    return;
  }
  enqueue_resolved(key, now());
}

void CodebaseWatcher::enqueue_resolved(const std::string& key, double time) {
  {
    std::lock_guard lock(lock_);
    // Updated before the early return below, so that new events keep postponing a due catch-up
    // pass. The maximum is needed because paths of departed directories arrive with an older time.
    last_event_time_ = std::max(last_event_time_, time);
    // A due catch-up pass covers every path; one running takes none of the
    // new events, which queue for after it.
    if (catch_up_due_) return;
    if (auto it = pending_.find(key); it != pending_.end()) {
      // A repeated event restarts the quiet period but keeps the path's place in the order. With a
      // debounce of 0.5 s, a path queued at 10.0 and again at 10.3 settles at 10.8, not 10.5.
      it->second.time = time;
    } else if (pending_.size() >= STORM_THRESHOLD) {
      // Reached by the 1001st distinct path: the map holds at most 1000, and an event for a path
      // already in it never counts as a storm.
      log()->info("{} paths pending for project {}: one catch-up pass once the tree is quiet", pending_.size() + 1,
                  project_id);
      pending_.clear();
      catch_up_due_ = true;
    } else {
      pending_.emplace(key, Pending{time, next_order_++});
      pending_peak_ = std::max(pending_peak_, pending_.size());
    }
  }
  wake_.notify_all();
}

void CodebaseWatcher::on_overflow() {
  {
    std::lock_guard lock(lock_);
    pending_.clear();
    catch_up_due_ = true;
    // The clock is called with lock_ held here and in directory_left. The mutex is not recursive,
    // so an injected clock must not call back into methods that take it, such as pending_count().
    last_event_time_ = std::max(last_event_time_, now());
  }
  log()->warn("change notifications lost for project {}: one catch-up pass once the tree is quiet", project_id);
  wake_.notify_all();
}

void CodebaseWatcher::on_watch_gone(const std::string& dir) {
  if (fs::path(dir) != project_root) return;  // a subdirectory: its removal came as an event
  {
    std::lock_guard lock(lock_);
    // Only the reason is recorded; the drain thread goes on, and paths already pending are still
    // reindexed.
    stopped_reason_ = "the watched folder was removed; changes are no longer watched";
  }
  log()->warn("watched folder {} of project {} was removed: its changes are no longer watched", shown(dir), project_id);
}

std::optional<std::string> CodebaseWatcher::stopped_reason() const {
  std::lock_guard lock(lock_);
  return stopped_reason_;
}

// The kind of a file event is not kept: creation, change and removal all queue just the path, so a
// burst of them on one file collapses into one entry. A rename arrives as two events, and the old
// and the new path are queued separately.
void CodebaseWatcher::on_fs_event(const FsEvent& event) {
  using Kind = FsEvent::Kind;
  switch (event.kind) {
    case Kind::created:
    case Kind::moved_to:
      if (event.is_directory) {
        directory_appeared(event.path);
      } else {
        enqueue(event.path);
      }
      break;
    case Kind::modified:
      if (!event.is_directory) enqueue(event.path);
      break;
    case Kind::deleted:
    case Kind::moved_from:
      if (event.is_directory) {
        directory_left(event.path);
      } else {
        enqueue(event.path);
      }
      break;
  }
}

void CodebaseWatcher::directory_appeared(const fs::path& raw_dir) {
  const fs::path dir(ingestion::normalize_project_path(raw_dir));
  if (!common::valid_utf8(dir.native())) {
    log()->warn("skipping directory whose name is not valid UTF-8: {}", shown(dir.native()));
    return;
  }
  if (!ingestion::should_walk_dir(dir, project_root, skip_policy_).indexed) return;
  // Watch first, then list: a file written before the watch existed is
  // found by the listing, one written after it by its event.
  try {
    ingestion::walk_project_subtree(project_root, dir,
                                    {.on_file = [&](const fs::path& file) { enqueue(file); },
                                     .on_directory =
                                         [&](const fs::path& d) {
                                           // stop() can clear hub_ while this walk runs, so it is
                                           // loaded anew for each directory.
                                           if (InotifyHub* hub = hub_.load()) hub->add_watch(d, this);
                                         }},
                                    skip_policy_, gitignore_);
  } catch (const WatchLimitReached& e) {
    log()->error("changes below {} are not watched: {}", shown(dir.native()), e.what());
  }
}

void CodebaseWatcher::directory_left(const fs::path& raw_dir) {
  const std::string dir = ingestion::normalize_project_path(raw_dir);
  // An inotify watch follows the directory itself, not its path, so a directory moved elsewhere
  // would go on producing events.
  if (InotifyHub* hub = hub_.load()) hub->remove_watches_under(dir, this);
  {
    std::lock_guard lock(lock_);
    const double t = now();
    last_event_time_ = std::max(last_event_time_, t);
    // Only noted here: finding the stored files needs conn, which belongs to the drain thread once
    // the watcher runs.
    left_dirs_.emplace_back(dir, t);
  }
  wake_.notify_all();
}

void CodebaseWatcher::expand_left_directories() {
  std::vector<std::pair<std::string, double>> dirs;
  {
    std::lock_guard lock(lock_);
    // Swapped out so that the queries below run without the lock, which enqueue_resolved takes
    // itself.
    dirs.swap(left_dirs_);
  }
  // The paths get the time the directory left, not the time of the query. For one that left at
  // 20.0 and is first expanded at 20.6, a debounce of 0.5 s has already passed and its files
  // settle in the same drain. More stored files than the map can take become a catch-up pass.
  for (const auto& [dir, time] : dirs)
    for (const auto& path : stored_paths_under(conn, project_id, dir)) enqueue_resolved(path, time);
}

std::vector<ReindexResult> CodebaseWatcher::drain_pending(std::optional<double> now_arg) {
  const double t = now_arg ? *now_arg : now();
  expand_left_directories();
  bool run_pass = false;
  std::vector<std::string> settled;
  {
    std::lock_guard lock(lock_);
    if (catch_up_due_) {
      if (t - last_event_time_ >= debounce_seconds_) {
        // Cleared before the pass runs: enqueue_resolved drops paths while the flag is set, so a
        // change made during the pass would be lost if it were cleared afterwards.
        catch_up_due_ = false;
        pending_.clear();
        run_pass = true;
      }
    } else {
      // The map has no order of its own; sorting by the arrival number restores it. The numbers
      // are unique, so the path never decides.
      std::vector<std::pair<std::uint64_t, std::string>> ready;
      for (const auto& [path, entry] : pending_)
        if (t - entry.time >= debounce_seconds_) ready.emplace_back(entry.order, path);
      std::sort(ready.begin(), ready.end());
      for (auto& [order, path] : ready) {
        // Erase before the move empties the key. The entry is gone before the reindex starts, so a
        // change during it queues the path again.
        pending_.erase(path);
        settled.push_back(std::move(path));
      }
    }
  }
  std::vector<ReindexResult> results = run_pass ? catch_up_pass() : reindex_paths(settled);
  record(results);
  DrainObserver observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_observer;
  }
  // Both callbacks also run when nothing settled, so they must accept an empty list. An exception
  // from either leaves drain_pending and ends the drain loop.
  if (observer) observer(*this, results);
  if (on_drained_) on_drained_(results);
  return results;
}

std::vector<ReindexResult> CodebaseWatcher::reindex_paths(const std::vector<std::string>& paths) {
  std::vector<ReindexResult> results;
  if (paths.empty()) return results;
  const auto pass_hold = hold_pass();
  struct Outcome {
    std::optional<PreparedFile> prepared;
    std::string error;
  };
  auto crashed = [&](const std::string& path, const std::string& error) {
    log()->error("watcher reindex failed for {}: {}", path, error);
    results.push_back({.file_path = path, .skipped_reason = "crashed: " + error});
  };
  GroupedWrites writer(
      conn, embedder_ != nullptr,
      [&](PreparedFile& file, ChunkInsert& insert) {
        return apply_prepared(conn, project_id, file, vec_loaded_, embedder_, &insert);
      },
      [&](ReindexResult&& result, PreparedFile&&) { results.push_back(std::move(result)); });
  // An exception is stored in the outcome instead of thrown, so that one unreadable file becomes a
  // crashed result in its proper place and the others go on.
  std::function<Outcome(std::size_t)> prepare = [&](std::size_t i) {
    Outcome out;
    try {
      out.prepared = prepare_file(project_root, fs::path(paths[i]), skip_policy_, gitignore_);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  };
  std::function<void(std::size_t, Outcome&&)> write = [&](std::size_t i, Outcome&& o) {
    try {
      if (!o.prepared) {
        writer.flush();  // the results of the files before it come first
        return crashed(paths[i], o.error);
      }
      writer.write(std::move(*o.prepared));
    } catch (const std::exception& e) {
      crashed(paths[i], e.what());
    }
  };
  // Waiting for the pool, the writer keeps its transaction only up to the
  // commit interval: the write lock is never held idle for long.
  std::function<void()> flush = [&] { writer.flush(); };
  std::function<std::chrono::nanoseconds()> grace = [&] { return writer.remaining(); };
  std::function<std::size_t(const Outcome&)> bytes = [](const Outcome& o) { return o.prepared ? held_bytes(*o.prepared) : 0; };
  ordered_pipeline<Outcome>(IndexingPool::shared(), paths.size(), prepare, write, flush, grace, bytes);
  // Results reach the list through the writer's callback, so the last open group must be flushed
  // before the list is returned.
  writer.flush();
  return results;
}

std::vector<ReindexResult> CodebaseWatcher::catch_up_pass() {
  try {
    SweepResult pass = run_sweep_pass(conn, project_id, project_root, skip_policy_, gitignore_, vec_loaded_, embedder_);
    log()->info("catch-up pass of project {}: {} new, {} modified, {} deleted, {} unchanged files in {:.2f} s",
                project_id, pass.new_files, pass.modified_files, pass.deleted_files, pass.unchanged_files,
                pass.elapsed_seconds);
    // A member of a local is not moved implicitly; without std::move the whole list would be
    // copied.
    return std::move(pass.file_results);
  } catch (const std::exception& e) {
    log()->error("watcher catch-up pass failed for project {}: {}", project_id, e.what());
    return {};
  }
}

// The count includes skipped and crashed results. The copy is made before result_lock_ is taken,
// so readers wait only for a pointer swap.
void CodebaseWatcher::record(const std::vector<ReindexResult>& results) {
  if (results.empty()) return;
  processed_count_ += static_cast<std::int64_t>(results.size());
  auto last = std::make_shared<const ReindexResult>(results.back());
  std::lock_guard lock(result_lock_);
  last_result_ = std::move(last);
}

std::size_t CodebaseWatcher::pending_count() const {
  std::lock_guard lock(lock_);
  return pending_.size();
}

std::size_t CodebaseWatcher::pending_peak() const {
  std::lock_guard lock(lock_);
  return pending_peak_;
}

// Null until a drain has produced a result. The caller shares ownership, so the object stays valid
// and unchanged when a later drain replaces it.
std::shared_ptr<const ReindexResult> CodebaseWatcher::last_result() const {
  std::lock_guard lock(result_lock_);
  return last_result_;
}

std::size_t CodebaseWatcher::watch_count() const {
  // Loaded once, so that a concurrent stop() cannot turn the pointer null between the test and the
  // call.
  InotifyHub* hub = hub_.load();
  return hub ? hub->watch_count(const_cast<CodebaseWatcher*>(this)) : 0;
}

}  // namespace core::indexing
