/*
 * Reported paths wait in a queue per project, and jobs on a worker pool refresh them one at a time
 * within each project. schedule files a path and then posts a runner, leaves the path to the
 * project's present runner, or parks the project in a ready list when the runner limit is reached.
 * A runner drains its project and then takes over a parked one, so its slot passes on without a
 * new job. One mutex guards the queues, the ready list and the counters, and it is released while
 * a file is refreshed. Jobs share ownership of the State, which can therefore outlive the
 * refresher.
 */
#include "engine/overlay/writes/code_refresh.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/logging.hpp"
#include "common/net/background.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/denylist.hpp"
#include "engine/memory/code/code_recall/code_index_cache.hpp"
#include "engine/overlay/base/overlay_log.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::overlay {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

// An entry lives from the first report until a runner finds its queue empty and erases it. The
// running flag is also set while the project is parked in ready, so a project stands there at most
// once.
struct ProjectQueue {
  bool running = false;
  std::deque<std::string> paths;
  std::set<std::string, std::less<>> waiting;  // the same paths, for the once-only rule
  std::shared_ptr<const memory::LocalRuntimeConfig> config;  // of the latest report
};

// The file re-chunked and its current scopes stored, embedded with the
// configured local model; a file that is gone (reported deleted, or removed
// since) leaves the index instead.
void index_file_refresh(core::Connection& conn, const std::string& project_id, const fs::path& file,
                        const memory::LocalRuntimeConfig& config) {
  std::error_code ec;
  // symlink_status with an error code reports a missing path as not_found without throwing, so a
  // deletion takes the forget branch instead of ending as a failed refresh.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    if (!memory::code_recall::forget_file(project_id, file.native(), &conn))
      log()->warn("bg code-index refresh kept the scopes of removed {}", file.string());
    return;
  }
  memory::code_recall::index_file(project_id, file, memory::llm::make_embed_fn(config), &conn);
}

}  // namespace

struct CodeIndexRefresher::State {
  CodeRefreshOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::map<std::string, ProjectQueue, std::less<>> projects;
  std::deque<std::string> ready;  // projects waiting for a runner
  std::size_t active = 0;         // runners on the pool
  bool stopping = false;

  void refresh_one(const std::string& project_id, const std::string& path,
                   const memory::LocalRuntimeConfig& config) const {
    try {
      const fs::path db = options.db_path ? options.db_path() : core::storage::get_db_path();
      // Its own connection with the driver's defaults (5 s busy timeout).
      core::Connection conn(db.string());
      const auto root = projects::enabled_project_root(conn, project_id);
      if (!root) return;  // no enabled root: nothing may be read
      // The root is looked up and links are resolved now, not when the path was reported, since
      // both may change while it waits. The callback gets the canonical path, not the reported
      // spelling.
      const auto file = inside_root(path, *root);
      if (!file) return;
      options.refresh(conn, project_id, *file, config);
    } catch (const std::exception& e) {
      log()->warn("bg code-index refresh failed: {}", e.what());
    }
  }

  // One runner: refreshes a project's waiting paths one after another, then
  // takes the next project that waits for a runner, until none is left (or
  // the refresher stops).
  static void run(const std::shared_ptr<State>& self, std::string project_id) {
    for (;;) {
      std::string path;
      std::shared_ptr<const memory::LocalRuntimeConfig> config;
      {
        std::lock_guard lock(self->mutex);
        auto& q = self->projects[project_id];
        if (self->stopping || q.paths.empty()) {
          // Erasing the entry under the same lock as the emptiness test closes the gap between the
          // two: a report comes either before the test and is drained, or after it and finds a
          // fresh entry with running false, which starts a new runner.
          self->projects.erase(project_id);
          if (!self->stopping && !self->ready.empty()) {
            // The active count stays as it is, because this runner keeps its slot and only changes
            // project.
            project_id = std::move(self->ready.front());
            self->ready.pop_front();
            continue;
          }
          --self->active;
          self->idle.notify_all();
          return;
        }
        path = std::move(q.paths.front());
        q.paths.pop_front();
        // Forgotten before the refresh starts, so a change reported while the file is being
        // indexed is queued again rather than lost.
        q.waiting.erase(path);
        config = q.config;
      }
      self->refresh_one(project_id, path, *config);
    }
  }
};

CodeIndexRefresher::CodeIndexRefresher(CodeRefreshOptions options) : state_(std::make_shared<State>()) {
  if (!options.refresh) options.refresh = index_file_refresh;
  if (!options.post) options.post = common::net::post_work;
  // 16 cores give 4 runners; 2 cores give 2 / 4 = 0, raised to 1, as is an unknown core count,
  // reported as 0.
  if (options.max_running == 0) options.max_running = std::max(1u, std::thread::hardware_concurrency() / 4);
  state_->options = std::move(options);
}

CodeIndexRefresher::~CodeIndexRefresher() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  for (auto& [id, q] : state_->projects) {
    q.paths.clear();
    q.waiting.clear();
  }
  state_->ready.clear();
  state_->idle.wait_for(lock, state_->options.join_limit, [this] { return state_->active == 0; });
}

void CodeIndexRefresher::schedule(const std::string& project_id, const std::string& path,
                                  std::shared_ptr<const memory::LocalRuntimeConfig> config) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    auto& q = state_->projects[project_id];
    // Paths already waiting are refreshed with this newer configuration too. It must not be null,
    // since the runner dereferences it.
    q.config = std::move(config);
    if (q.waiting.insert(path).second) q.paths.push_back(path);
    if (q.running) return;
    q.running = true;
    // With a limit of 2 and two runners active, a third project is parked here until one of them
    // has drained its own queue.
    if (state_->active >= state_->options.max_running) {
      state_->ready.push_back(project_id);
      return;
    }
    ++state_->active;
  }
  try {
    // Posted after the lock is released, because the job takes the same mutex and would deadlock
    // if post ran it at once on this thread.
    state_->options.post([self = state_, project_id] { State::run(self, project_id); });
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->projects.erase(project_id);
    --state_->active;
    state_->idle.notify_all();
    throw;
  }
}

bool CodeIndexRefresher::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [this] { return state_->active == 0; });
}

std::size_t CodeIndexRefresher::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

std::optional<fs::path> inside_root(const fs::path& path, const fs::path& root) {
  namespace ing = core::ingestion;
  fs::path file, base;
  std::vector<std::string> parts;
  if (!ing::detail::resolve(path, file) || !ing::detail::resolve(root, base) ||
      !ing::detail::relative_components(file, base, parts))
    return std::nullopt;
  return file;
}

}  // namespace engine::overlay
