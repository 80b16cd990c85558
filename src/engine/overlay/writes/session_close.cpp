/*
 * Closing a session only queues its project; one background thread, started by the first accepted
 * request, consolidates the queued projects one after another. By default each run goes through
 * _worker, which skips projects without candidates and those whose inputs still match a run that
 * found nothing to fold. The mutex covers the queue and the flags but is released during a run, so
 * requests return without waiting for it. The thread shares ownership of the State, which lets
 * destruction give up on a long run.
 */
#include "engine/overlay/writes/session_close.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/storage/db.hpp"
#include "engine/memory/write/consolidation/run.hpp"
#include "engine/overlay/base/overlay_log.hpp"

namespace engine::overlay {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

// The id as a log line shows it: its start only.
std::string shown(const std::string& project_id) {
  constexpr std::size_t kShown = 64;
  // An id of 64 characters is shown whole; one of 65 becomes its first 64 and an ellipsis.
  const std::string_view head = common::cp_head(project_id, kShown);
  return head.size() == project_id.size() ? project_id : std::string(head) + "\u2026";
}

}  // namespace

// Exceptions are caught and logged here, because this runs on a plain thread where one that
// escaped would terminate the process. With a null settled the digest check is skipped.
void _worker(const std::string& project_id, const SessionCloseOptions& options, SettledProjects* settled) {
  try {
    const fs::path db = options.db_path ? options.db_path() : core::storage::get_db_path();
    core::Connection conn(db.string());  // closed on every way out of this block
    // Nothing to consolidate: no run, no report, no model.
    if (memory::consolidation::select_candidates(conn, project_id, 1).empty()) return;
    // Taken before the run: a fact written while it goes on makes the next
    // close run again.
    std::string digest;
    if (settled) {
      digest = memory::consolidation::plan_inputs_digest(conn, project_id);
      const auto known = settled->digests.find(project_id);
      // Same inputs as a run that folded nothing, so another would find nothing either; this
      // returns before a configuration is loaded or a model function made.
      if (known != settled->digests.end() && known->second == digest) return;
    }
    const memory::V6Config config = memory::V6Config::load();
    const fs::path report_dir = memory::consolidation::default_report_dir();
    memory::consolidation::RunOptions run;
    run.llm_fn = options.make_llm ? options.make_llm(config) : memory::llm::make_llm_fn(config);
    run.config = config;
    run.report_dir = report_dir;
    const auto done = memory::consolidation::consolidate_session_close(conn, project_id, std::move(run));
    if (settled) {
      // Only a fruitless run is remembered. After one that folded something, or gave no result,
      // the entry is dropped and the next close runs again. An exception leaves the older digest
      // in place, which already differs from the current one.
      if (done && memory::consolidation::found_nothing_to_fold(*done)) settled->digests[project_id] = digest;
      else settled->digests.erase(project_id);
    }
  } catch (const std::exception& e) {
    log()->warn("session-close worker failed for {}: {}", shown(project_id), e.what());
  } catch (...) {
    log()->warn("session-close worker failed for {}: {}", shown(project_id), "unknown error");
  }
}

struct SessionCloser::State {
  SessionCloseOptions options;
  mutable std::mutex mutex;
  std::condition_variable wake;
  mutable std::condition_variable idle;
  std::deque<std::string> queue;                 // projects waiting for their run, each once
  std::set<std::string, std::less<>> queued;     // the same, to find them
  bool running = false;                          // a run goes on
  bool stopping = false;
  std::thread worker;                            // started by the first request

  // Takes the queue's projects one at a time until shutdown.
  static void serve(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->wake.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      if (self->stopping) return;
      std::string project = std::move(self->queue.front());
      self->queue.pop_front();
      // Removed before the run starts, so a close requested during the run is queued for another
      // one instead of being taken for a duplicate.
      self->queued.erase(project);
      // Set under the same lock that emptied the queue, so wait_idle cannot see an empty queue
      // with no run while this project is in hand.
      self->running = true;
      lock.unlock();
      // Runs without the lock, so requests and the destructor can proceed. A custom work function
      // must not throw, for nothing on this thread catches it.
      self->options.work(project);
      lock.lock();
      self->running = false;
      if (self->queue.empty()) self->idle.notify_all();
    }
  }
};

SessionCloser::SessionCloser(SessionCloseOptions options) : state_(std::make_shared<State>()) {
  if (!options.work) {
    // The lambda copies options while work is still empty and owns the settled digests, so both
    // stay valid for a run that outlasts the closer. The digests need no lock because only the
    // worker thread calls this.
    options.work = [opts = options, settled = std::make_shared<SettledProjects>()](const std::string& project_id) {
      _worker(project_id, opts, settled.get());
    };
  }
  state_->options = std::move(options);
}

SessionCloser::~SessionCloser() {
  std::thread worker;
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
    state_->queued.clear();
    state_->wake.notify_all();
    ended = state_->idle.wait_for(lock, state_->options.join_limit, [this] { return !state_->running; });
    // Moved out so that State does not hold a joinable thread when its last owner goes, which
    // would terminate the process. The join comes after the lock is released, since the worker
    // needs the mutex to finish.
    worker = std::move(state_->worker);
  }
  if (!worker.joinable()) return;
  if (ended) worker.join();
  else worker.detach();
}

bool SessionCloser::request(const std::string& project_id) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return true;
  // Tested before the limit, so a project that already waits is accepted even when the queue is
  // full. The limit counts waiting projects, not the one being run.
  if (state_->queued.contains(project_id)) return true;
  if (state_->queue.size() >= state_->options.max_pending) return false;
  // Started before the project is queued: if the thread cannot be created, the exception leaves
  // the queue unchanged.
  if (!state_->worker.joinable()) state_->worker = std::thread([self = state_] { State::serve(self); });
  state_->queue.push_back(project_id);
  state_->queued.insert(project_id);
  state_->wake.notify_one();
  return true;
}

bool SessionCloser::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [this] { return !state_->running && state_->queue.empty(); });
}

void _register_session_close(core::api::CoreApp& app, std::shared_ptr<SessionCloser> closer) {
  core::api::Route route{.method = "POST", .path = "/memory/session-close", .name = "session_close",
                              .status = 202};
  route.body = std::vector<core::api::Field>{
      {.name = "project_id",
       .type = core::api::FieldType::String,
       .default_value = "default",
       .max_length = SESSION_CLOSE_MAX_ID_CHARS},
  };
  route.plain = [closer](core::api::RouteCall& call) -> core::api::Reply {
    const std::string project_id = call.body["project_id"].get<std::string>();
    // The handler dereferences closer, so it must not be null. A refusal means the queue is full,
    // and the client gets a 503; the 202 says only that the request was taken, not that the run
    // succeeded.
    if (!closer->request(project_id))
      throw core::api::HTTPException(503, "session-close queue is full; try again later");
    json out;
    out["status"] = "accepted";
    out["project_id"] = project_id;
    return out;
  };
  app.replace_route(std::move(route));
}

}  // namespace engine::overlay
