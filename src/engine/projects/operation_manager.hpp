// The project operation worker: takes changes of watching and indexing
// (attach, rescan, watch, relocate, stop) off the request threads. A route
// records the intent as a 'queued' row of `project_operations`, hands a task
// to the one worker thread ("quillmere-project-operations") and answers at
// once; the worker runs the tasks one at a time in request order against the
// ingestion service and records every outcome in the same row, on a
// connection of its own (busy timeout 30 s).
//
// Identical requests (same project, same action) still queued or running
// are merged into one operation. Operations that a previous process left
// queued or running are marked failed the first time this process enqueues
// or reads operations of that database file.
//
// The worker belongs to the core application: `close` stops it taking new
// tasks and ends the wait for a running sweep; `join` waits for the thread.
// A task interrupted that way keeps its 'running' row, which the next
// process repairs.
//
// Thread safety: every public function may be called from any thread. The
// lock guards the pending map and the repaired paths; the worker never
// holds it while it touches the database.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/projects/attach.hpp"

namespace engine::projects {

inline constexpr double OPERATION_STATE_BUSY_TIMEOUT_S = 30.0;
inline constexpr std::size_t MAX_OPERATION_ERROR_CHARS = 500;

/// The main database file of `conn`. Throws std::runtime_error "project
/// operation database is unavailable" without one and "background project
/// operations require a file-backed database" for an in-memory database.
std::string database_path(core::Connection& conn);

/// The one-line text stored for a failed operation: the message's
/// whitespace runs joined by single spaces and trimmed, the error's type
/// name when that is empty, cut to 500 characters.
std::string safe_operation_error(const std::exception& error);

/// What `enqueue` answers (also the tail of every changing route's answer).
struct EnqueueResult {
  std::string operation_id;
  std::string operation_state;
  bool deduplicated = false;
  std::optional<bool> watcher_started;

  /// Appends the four keys in this order to `answer`.
  void append_to(nlohmann::ordered_json& answer) const;
};

class ProjectOperationManager final : public core::api::BackgroundWorker {
 public:
  /// Gives the worker the application's ingestion service at the time of
  /// each task (null when there is none).
  using ServiceLookup = std::function<IngestionServicePtr()>;

  /// Starts the worker thread.
  explicit ProjectOperationManager(ServiceLookup service);
  /// Closes and joins.
  ~ProjectOperationManager() override;

  /// The restart repair of `db_path`, once per path and process (commits on
  /// `conn`): operations the last run left queued or running are queued
  /// again, ahead of new ones. Must not be called while holding the
  /// manager's lock.
  void prepare(core::Connection& conn, const std::string& db_path);

  /// Records and queues one operation, or returns the pending operation of
  /// the same project and action (`deduplicated` true). Throws what
  /// database_path throws (nothing written) and the driver's errors
  /// (nothing queued).
  EnqueueResult enqueue(core::Connection& conn, const std::string& project_id, const std::string& action,
                        const std::string& project_path, std::optional<std::string> previous_path = std::nullopt);

  void close() override;
  void join() override;

  /// Blocks until no task is queued or running (tests and benchmarks).
  void wait_idle();

 private:
  struct Task {
    std::string db_path;
    std::string operation_id;
    std::string project_id;
    std::string action;
    std::string project_path;
    std::string previous_path;
  };

  void work();
  /// Runs one task and writes its outcome ("succeeded" or "failed").
  void run(const Task& task);
  /// `write_outcome` (may be empty) is handed the sweep's connection to
  /// write "succeeded" there when the attach's sweep ends well.
  bool execute(const Task& task, const std::function<void(core::Connection&, bool)>& write_outcome = nullptr);
  /// The connection of one task's state writes: opened for its first write,
  /// closed when the task ends.
  static std::unique_ptr<core::Connection> state_connection(const Task& task);
  /// Writes and commits `state` on `conn`; rolls back what it began when a
  /// step fails (the error then reaches the caller).
  static void write_state(core::Connection& conn, const Task& task, const std::string& state,
                          std::optional<bool> watcher_started = std::nullopt,
                          std::optional<std::string> error_message = std::nullopt);

  ServiceLookup service_;
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, std::string> pending_;
  std::set<std::string> prepared_paths_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Task> queue_;
  bool busy_ = false;
  bool closed_ = false;
  std::thread worker_;
};

/// The application's manager, made (and its worker started) on the first
/// call and kept on the application state; later calls return it.
std::shared_ptr<ProjectOperationManager> operation_manager(core::api::CoreApp& app);

}  // namespace engine::projects
