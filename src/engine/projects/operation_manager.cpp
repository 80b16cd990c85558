#include "engine/projects/operation_manager.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/projects/operations_table.hpp"
#include "engine/projects/registration.hpp"

namespace engine::projects {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(REGISTRY_LOGGER);
  return log;
}

std::string type_name(const std::exception& error) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(error).name();
  std::free(demangled);
  if (const auto last = name.rfind("::"); last != std::string::npos) name.erase(0, last + 2);
  return name;
}

/// How long one wait for a sweep lasts before the worker looks whether it
/// was closed.
constexpr double SWEEP_WAIT_SLICE_S = 0.2;

}  // namespace

std::string database_path(core::Connection& conn) {
  auto row = conn.query_one("PRAGMA database_list");
  if (!row) throw std::runtime_error("project operation database is unavailable");
  const std::string path = (*row)[2].is_null() ? std::string() : (*row)[2].as_text();
  if (path.empty() || path == ":memory:")
    throw std::runtime_error("background project operations require a file-backed database");
  return path;
}

std::string safe_operation_error(const std::exception& error) {
  std::string joined;
  for (const auto& word : common::split_whitespace(error.what())) joined += (joined.empty() ? "" : " ") + word;
  if (joined.empty()) joined = type_name(error);
  return std::string(common::cp_head(joined, MAX_OPERATION_ERROR_CHARS));
}

void EnqueueResult::append_to(nlohmann::ordered_json& answer) const {
  answer["operation_id"] = operation_id;
  answer["operation_state"] = operation_state;
  answer["deduplicated"] = deduplicated;
  answer["watcher_started"] = watcher_started ? nlohmann::ordered_json(*watcher_started) : nullptr;
}

ProjectOperationManager::ProjectOperationManager(ServiceLookup service) : service_(std::move(service)) {
  worker_ = std::thread([this] {
    // "quillmere-project-operations", cut to the 15 bytes the OS keeps.
    pthread_setname_np(pthread_self(), "quillmere-proje");
    work();
  });
}

ProjectOperationManager::~ProjectOperationManager() {
  close();
  join();
}

void ProjectOperationManager::close() {
  std::lock_guard lock(queue_mutex_);
  closed_ = true;
  queue_changed_.notify_all();
}

void ProjectOperationManager::join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ProjectOperationManager::wait_idle() {
  std::unique_lock lock(queue_mutex_);
  queue_changed_.wait(lock, [this] { return closed_ || (queue_.empty() && !busy_); });
}

void ProjectOperationManager::prepare(core::Connection& conn, const std::string& db_path) {
  std::lock_guard lock(lock_);
  if (prepared_paths_.contains(db_path)) return;
  // An operation that the last run did not finish runs again: its folder
  // is attached (or restored) by this run, and the row must say how that
  // went rather than that it was once cut off.
  const auto interrupted = requeue_pending_after_restart(conn);
  conn.commit();
  prepared_paths_.insert(db_path);
  std::lock_guard queue_lock(queue_mutex_);
  for (const auto& row : interrupted) {
    pending_[std::make_pair(row.project_id, row.action)] = row.operation_id;
    queue_.push_back(
        Task{db_path, row.operation_id, row.project_id, row.action, row.project_path, row.previous_path.value_or("")});
  }
  if (!interrupted.empty()) queue_changed_.notify_all();
}

EnqueueResult ProjectOperationManager::enqueue(core::Connection& conn, const std::string& project_id,
                                               const std::string& action, const std::string& project_path,
                                               std::optional<std::string> previous_path) {
  const std::string db_path = database_path(conn);
  prepare(conn, db_path);
  const auto key = std::make_pair(project_id, action);
  std::string operation_id;
  {
    std::lock_guard lock(lock_);
    if (auto it = pending_.find(key); it != pending_.end() && !it->second.empty()) {
      auto row = operation(conn, it->second);
      if (row && (row->state == "queued" || row->state == "running"))
        return EnqueueResult{row->operation_id, row->state, true, row->watcher_started};
      pending_.erase(key);
    }
    operation_id = common::uuid4();
    std::erase(operation_id, '-');
    try {
      insert_queued(conn, operation_id, project_id, action, project_path, previous_path);
      conn.commit();
    } catch (...) {
      conn.rollback();
      throw;
    }
    pending_[key] = operation_id;
    std::lock_guard queue_lock(queue_mutex_);
    queue_.push_back(Task{db_path, operation_id, project_id, action, project_path, previous_path.value_or("")});
    queue_changed_.notify_all();
  }
  return EnqueueResult{operation_id, "queued", false, std::nullopt};
}

std::unique_ptr<core::Connection> ProjectOperationManager::state_connection(const Task& task) {
  auto conn = std::make_unique<core::Connection>(task.db_path, OPERATION_STATE_BUSY_TIMEOUT_S);
  // As every core connection in WAL mode: a commit does not wait for the disk
  // while request threads queue behind the write lock.
  conn->execute("PRAGMA synchronous = NORMAL");
  return conn;
}

void ProjectOperationManager::write_state(core::Connection& conn, const Task& task, const std::string& state,
                                          std::optional<bool> watcher_started,
                                          std::optional<std::string> error_message) {
  try {
    if (state == "running") {
      mark_running(conn, task.operation_id);
    } else {
      mark_finished(conn, task.operation_id, state, watcher_started, error_message);
    }
    conn.commit();
  } catch (...) {
    try {
      conn.rollback();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first error is the one reported
    }
    throw;
  }
}

namespace {

// Whether `a` and `b` name one database file (a path that cannot be
// examined names no file).
bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

bool ProjectOperationManager::execute(const Task& task,
                                      const std::function<void(core::Connection&, bool)>& write_outcome) {
  const auto service = service_ ? service_() : nullptr;
  if (!service) return false;
  if (task.action == "rescan" || task.action == "stop") {
    service->remove_project(task.project_path);
  } else if (task.action == "relocate" && !task.previous_path.empty()) {
    service->remove_project(task.previous_path);
  }
  if (task.action == "stop") return false;
  const bool watcher_started = attach(service, task.project_path, task.project_id);
  const auto runtime = service->get_project(task.project_path);
  if (!runtime) return watcher_started;
  if (runtime->sweep_thread) {
    // A sweep that rebuilt an index changed the schema, which a connection
    // of ours would read again in full before writing the outcome; the
    // sweep's own connection writes it instead, when the outcome can only
    // be a success (the watcher is up and the sweep stored its result).
    const bool watcher_failed = runtime->watcher_error && !runtime->watcher_error->empty() && !runtime->watcher;
    if (write_outcome && !watcher_failed && same_file(service->db_path, task.db_path))
      runtime->run_after_sweep(
          [write_outcome, watcher_started](core::Connection& conn) { write_outcome(conn, watcher_started); });
    // Attaching and rescanning stay "running" until the folder's sweep has
    // ended; only the core's stop cuts the wait short.
    while (!runtime->sweep_thread->join_for(SWEEP_WAIT_SLICE_S)) {
      std::lock_guard lock(queue_mutex_);
      if (closed_) throw std::runtime_error("project operations are shutting down");
    }
  }
  if (auto error = runtime->sweep_error(); error && !error->empty())
    throw std::runtime_error("initial project indexing failed: " + *error);
  if (runtime->watcher_error && !runtime->watcher_error->empty() && !runtime->watcher)
    throw std::runtime_error("project watcher failed: " + *runtime->watcher_error);
  return watcher_started;
}

void ProjectOperationManager::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    run(task);
    {
      std::lock_guard lock(lock_);
      const auto key = std::make_pair(task.project_id, task.action);
      if (auto it = pending_.find(key); it != pending_.end() && it->second == task.operation_id) pending_.erase(it);
    }
    std::lock_guard lock(queue_mutex_);
    busy_ = false;
    queue_changed_.notify_all();
  }
}

void ProjectOperationManager::run(const Task& task) {
  std::unique_ptr<core::Connection> conn;
  // The "running" row is written beside the attach rather than before it:
  // the first statement on a new connection reads the whole schema, which
  // took as long as the attach's own set-up. The outcome is written only
  // after it, so no row ever goes back to "running".
  auto written = std::make_shared<std::promise<void>>();
  const std::shared_future<void> running_written = written->get_future().share();
  std::future<std::unique_ptr<core::Connection>> running;
  // Set once the sweep's connection has written "succeeded".
  auto succeeded = std::make_shared<std::atomic<bool>>(false);
  try {
    running = std::async(std::launch::async, [&task, written] {
      try {
        auto opened = state_connection(task);
        write_state(*opened, task, "running");
        written->set_value();
        return opened;
      } catch (...) {
        written->set_exception(std::current_exception());
        throw;
      }
    });
    // Copies: a sweep that outlives a stopped worker may still run it.
    auto on_sweep_connection = [task, running_written, succeeded](core::Connection& sweep_conn, bool watcher_started) {
      try {
        running_written.get();
        write_state(sweep_conn, task, "succeeded", watcher_started);
        *succeeded = true;
      } catch (const std::exception& e) {
        // The worker writes the outcome on its own connection.
        logger()->debug("project operation outcome left to the worker: {}", e.what());
      }
    };
    const bool watcher_started = execute(task, on_sweep_connection);
    conn = running.get();
    if (!*succeeded) write_state(*conn, task, "succeeded", watcher_started);
  } catch (const std::exception& error) {
    if (running.valid()) {
      try {
        conn = running.get();
      } catch (...) {  // NOLINT(bugprone-empty-catch): the failure below is written on a new connection
      }
    }
    bool shutting_down = false;
    {
      std::lock_guard lock(queue_mutex_);
      shutting_down = closed_;
    }
    if (shutting_down) return;
    const std::string message = safe_operation_error(error);
    logger()->error("project {} operation failed for {}: {}", task.action, task.project_path, message);
    try {
      if (!conn) conn = state_connection(task);
      write_state(*conn, task, "failed", std::nullopt, message);
    } catch (const std::exception& e) {
      logger()->error("could not persist project-operation failure: {}", e.what());
    }
  }
}  // the task's connection closes here on every path

std::shared_ptr<ProjectOperationManager> operation_manager(core::api::CoreApp& app) {
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (auto held = app.state().project_operations.get(); held && *held)
    if (auto manager = std::dynamic_pointer_cast<ProjectOperationManager>(*held)) return manager;
  auto manager = std::make_shared<ProjectOperationManager>([&app]() -> IngestionServicePtr {
    auto slot = app.state().ingestion_service.get();
    return slot ? *slot : nullptr;
  });
  app.state().project_operations.set_value(manager);
  return manager;
}

}  // namespace engine::projects
