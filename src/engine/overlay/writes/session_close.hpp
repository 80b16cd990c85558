// POST /memory/session-close: a client says a working session on a project
// ended; the project's memory is consolidated in the background
// (memory/consolidation/run.hpp, trigger "session_close"). The reply is 202
// {"status": "accepted", "project_id": <as received>} at once, whatever the
// run later does; a body without `project_id` means "default", one whose
// `project_id` is not a string is refused 422.
//
// Runs happen on one worker thread of their own (never the request pool),
// one after the other, from a queue of at most SESSION_CLOSE_MAX_PENDING
// projects. A project waits in the queue once: closes reported while it
// waits fold into that one pending run, and a close reported while its run
// goes on queues one more, so a burst of closes costs at most two runs. A
// close that finds the queue full is answered 503 and starts nothing. A
// project whose last run found nothing to fold is not run again until what
// the plan is given about it (its candidate facts, their vectors and use
// counts, its open conflicts) changes, so that closes arriving one after
// the other over a while cost one run too. A
// project id is at most SESSION_CLOSE_MAX_ID_CHARS characters (422 beyond),
// and logs show at most its first 64. The run opens its own connection to
// the core database (driver defaults: 5 s busy timeout), returns at once
// when the project has no fact to consolidate, and stores its run row and
// writes its report under `~/.quillmere-orvo/consolidation-reports` only
// when it changed something (an abstraction written or a conflict
// resolved): the closes of a project with nothing new leave no trace.
//
// Failures are only logged: the run's own as "session-close consolidation
// failed for <project>: <error>" (consolidation logger), anything around it
// (configuration, connection, model function) as "session-close worker
// failed for <project>: <error>" on the overlay's logger.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/api/app.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::overlay {

/// Most projects waiting for their run.
inline constexpr std::size_t SESSION_CLOSE_MAX_PENDING = 64;
/// Longest project id a close may name, in characters.
inline constexpr std::size_t SESSION_CLOSE_MAX_ID_CHARS = 256;

struct SessionCloseOptions {
  /// The core database file; empty: the core's get_db_path.
  std::function<std::filesystem::path()> db_path;
  /// Builds the run's model function from the loaded configuration; empty:
  /// llm::make_llm_fn.
  std::function<memory::llm::LLMFn(const memory::V6Config&)> make_llm;
  /// The body of one run for a project; must not throw. Empty: `_worker`
  /// with the options above.
  std::function<void(const std::string& project_id)> work;
  /// How long destruction waits for the run that is going on.
  std::chrono::milliseconds join_limit{5000};
  /// Most projects waiting for their run.
  std::size_t max_pending = SESSION_CLOSE_MAX_PENDING;
};

/// The projects whose last run found nothing to fold, each with the digest
/// of the plan inputs that run was given. Used by one worker at a time.
struct SettledProjects {
  std::map<std::string, std::string, std::less<>> digests;
};

/// The project's consolidation with trigger "session_close": configuration
/// loaded, its own connection, the report directory under the home; nothing
/// (no run row, no report, no model) when the project has no candidate fact,
/// and no run row or report when the run changed nothing. With `settled`,
/// a project whose last run found nothing to fold and whose plan inputs are
/// unchanged since is not run again. Never throws.
void _worker(const std::string& project_id, const SessionCloseOptions& options, SettledProjects* settled = nullptr);

/// Owns the worker thread and its queue. Thread safety: every member may be
/// called from any thread.
class SessionCloser {
 public:
  explicit SessionCloser(SessionCloseOptions options = {});
  /// Drops the queued runs, waits at most `join_limit` for the run going on
  /// and joins the worker; a run still going after that is left to end on
  /// its own (it touches nothing of this object).
  ~SessionCloser();
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

  /// Queues the project's run (folded into its pending one when it already
  /// waits). False when the queue is full: nothing is queued. Throws
  /// std::system_error when the worker cannot be started.
  bool request(const std::string& project_id);

  /// Waits until no run goes on or waits, at most `timeout`; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// Installs the route on the application (once, at mount). The closer lives
/// as long as the route table.
void _register_session_close(core::api::CoreApp& app, std::shared_ptr<SessionCloser> closer);

}  // namespace engine::overlay
