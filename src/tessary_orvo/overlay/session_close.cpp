/*
 * Runs memory consolidation on background threads when the session-close route is called. A
 * request either starts a thread for the project or marks the running one to go round again; the
 * thread repeats options.work until no rerun is marked, then moves its own handle to `finished`,
 * where the next request or the destructor joins it. The mutex in State guards the slots, the
 * finished handles and the stopping flag. Threads share ownership of State, so it outlives the
 * closer if a run does.
 */
#include "tessary_orvo/overlay/session_close.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "quillmere/layer3/db.hpp"
#include "tessary_orvo/memory/consolidation/run.hpp"
#include "tessary_orvo/overlay/mount.hpp"

namespace tessary_orvo::overlay {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

}  // namespace

void _worker(const std::string& project_id, const SessionCloseOptions& options) {
  try {
    const memory::V6Config config = memory::V6Config::load();
    const fs::path report_dir = memory::consolidation::default_report_dir();
    const fs::path db = options.db_path ? options.db_path() : quillmere::layer3::get_db_path();
    quillmere::Connection conn(db.string());  // closed on every way out of this block
    memory::consolidation::RunOptions run;
    run.llm_fn = options.make_llm ? options.make_llm(config) : memory::llm::make_llm_fn(config);
    run.config = config;
    run.report_dir = report_dir;
    memory::consolidation::consolidate_session_close(conn, project_id, std::move(run));
  } catch (const std::exception& e) {
    log()->warn("session-close worker failed for {}: {}", project_id, e.what());
  } catch (...) {
    log()->warn("session-close worker failed for {}: {}", project_id, "unknown error");
  }
}

struct SessionCloser::State {
  struct Slot {
    std::thread thread;
    bool rerun = false;
  };

  SessionCloseOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::map<std::string, Slot, std::less<>> running;  // projects with a run going on
  std::vector<std::thread> finished;                  // ended runs, joined by the next caller
  bool stopping = false;

  // One project's runs: the first, then one more for each rerun marked
  // while the previous one went on.
  static void run(const std::shared_ptr<State>& self, const std::string& project_id) {
    for (;;) {
      // Called without the lock, so request() can mark a rerun meanwhile. The options are set
      // before the first thread starts and stay unchanged afterwards.
      self->options.work(project_id);
      std::lock_guard lock(self->mutex);
      // The entry is sure to exist: once its thread has started, nothing but the run itself erases
      // it.
      auto it = self->running.find(project_id);
      if (it->second.rerun && !self->stopping) {
        // Cleared before the next round, so a close reported during the rerun marks a further one.
        it->second.rerun = false;
        continue;
      }
      // Empty when shutdown already gave this thread up.
      self->finished.push_back(std::move(it->second.thread));
      self->running.erase(it);
      self->idle.notify_all();
      return;
    }
  }

  std::vector<std::thread> take_finished() {
    std::lock_guard lock(mutex);
    // Moving the vector out leaves it empty and lets the caller join without holding the lock.
    return std::move(finished);
  }
};

namespace {

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

SessionCloser::SessionCloser(SessionCloseOptions options) : state_(std::make_shared<State>()) {
  if (!options.work) {
    // The lambda copies the options while `work` is still empty, so `_worker` sees the caller's
    // db_path and make_llm.
    options.work = [opts = options](const std::string& project_id) { _worker(project_id, opts); };
  }
  state_->options = std::move(options);
}

SessionCloser::~SessionCloser() {
  std::vector<std::thread> done;
  std::vector<std::thread> abandoned;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    // The wait releases the mutex, which a run needs for its last step. Because stopping is
    // already set, a run that ends now skips its marked rerun.
    state_->idle.wait_for(lock, state_->options.join_limit, [this] { return state_->running.empty(); });
    done = std::move(state_->finished);
    // The handles must leave State, since destroying a std::thread that is still joinable
    // terminates the process.
    for (auto& [project, slot] : state_->running) abandoned.push_back(std::move(slot.thread));
  }
  join_all(done);
  for (std::thread& t : abandoned) t.detach();
}

void SessionCloser::request(const std::string& project_id) {
  // Runs that ended are joined here, outside the lock (they are past their
  // last step, so this does not wait).
  std::vector<std::thread> done = state_->take_finished();
  join_all(done);
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  if (auto it = state_->running.find(project_id); it != state_->running.end()) {
    it->second.rerun = true;
    return;
  }
  auto [it, inserted] = state_->running.emplace(project_id, State::Slot{});
  try {
    // Under the lock: the run's last step, which moves this handle, waits
    // for it to be stored.
    it->second.thread = std::thread([self = state_, project_id] { State::run(self, project_id); });
  } catch (...) {
    // Without this the empty slot would make later requests mark a rerun on a run that does not
    // exist.
    state_->running.erase(it);
    throw;
  }
}

bool SessionCloser::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [this] { return state_->running.empty(); });
}

void _register_session_close(quillmere::api::CoreApp& app, std::shared_ptr<SessionCloser> closer) {
  quillmere::api::Route route{.method = "POST", .path = "/memory/session-close", .name = "session_close",
                              .status = 202};
  route.body = std::vector<quillmere::api::Field>{
      {.name = "project_id", .type = quillmere::api::FieldType::String, .default_value = "default"},
  };
  route.plain = [closer](quillmere::api::RouteCall& call) -> quillmere::api::Reply {
    const std::string project_id = call.body["project_id"].get<std::string>();
    // Comes before the reply is built, so a request() that throws does not end in "accepted".
    closer->request(project_id);
    json out;
    out["status"] = "accepted";
    out["project_id"] = project_id;
    return out;
  };
  app.replace_route(std::move(route));
}

}  // namespace tessary_orvo::overlay
