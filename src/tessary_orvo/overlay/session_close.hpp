// POST /memory/session-close: a client says a working session on a project
// ended; the project's memory is consolidated in the background
// (memory/consolidation/run.hpp, trigger "session_close"). The reply is 202
// {"status": "accepted", "project_id": <as received>} at once, whatever the
// run later does; a body without `project_id` means "default", one whose
// `project_id` is not a string is refused 422.
//
// Runs happen on threads of their own (never the request pool), one per
// project at a time: a close reported while its project's run goes on marks
// one rerun to follow that run, and further reports fold into that same
// rerun, so a burst of closes costs at most two runs instead of a thread, a
// connection and every model call per post. Different projects run side by
// side. Each run opens its own connection to the core database (driver
// defaults: 5 s busy timeout) and writes its report under
// `~/.quillmere-orvo/consolidation-reports`.
//
// Failures are only logged: the run's own as "session-close consolidation
// failed for <project>: <error>" (consolidation logger), anything around it
// (configuration, connection, model function) as "session-close worker
// failed for <project>: <error>" on the overlay's logger.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quillmere/api/app.hpp"
#include "tessary_orvo/memory/config.hpp"
#include "tessary_orvo/memory/llm/model_fns.hpp"

namespace tessary_orvo::overlay {

struct SessionCloseOptions {
  /// The core database file; empty: the core's get_db_path.
  std::function<std::filesystem::path()> db_path;
  /// Builds the run's model function from the loaded configuration; empty:
  /// llm::make_llm_fn.
  std::function<memory::llm::LLMFn(const memory::V6Config&)> make_llm;
  /// The body of one run for a project; must not throw. Empty: `_worker`
  /// with the options above.
  std::function<void(const std::string& project_id)> work;
  /// How long destruction waits for runs that are going on.
  std::chrono::milliseconds join_limit{5000};
};

/// The project's consolidation with trigger "session_close": configuration
/// loaded, its own connection, the report directory under the home. Never
/// throws.
void _worker(const std::string& project_id, const SessionCloseOptions& options);

/// Owns the run threads. Thread safety: every member may be called from any
/// thread.
class SessionCloser {
 public:
  explicit SessionCloser(SessionCloseOptions options = {});
  /// Drops pending reruns, waits at most `join_limit` for running runs and
  /// joins them; a run still going after that is left to end on its own
  /// (it touches nothing of this object).
  ~SessionCloser();
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

  /// Starts the project's run, or marks its one rerun when a run is going
  /// on. Throws std::system_error when no thread can be started (no run
  /// then takes place).
  void request(const std::string& project_id);

  /// Waits until no run goes on or waits, at most `timeout`; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// Installs the route on the application (once, at mount). The closer lives
/// as long as the route table.
void _register_session_close(quillmere::api::CoreApp& app, std::shared_ptr<SessionCloser> closer);

}  // namespace tessary_orvo::overlay
