// What the ingestion service tells a listener about the work its sweeps and
// watchers have settled, so that an index of a project's code kept outside
// the core (the memory engine's code recall) follows the same files without
// the core knowing it. The service holds at most one listener, given at
// construction. The core's Ollama poller tells the same listener (the app
// state's `settled_changes`) when the local model server is back, so that
// work which stopped without the model can run again.
//
// Calls come on the service's threads (a sweep thread, a watcher's drain
// thread, the caller of remove_project or stop) or on the poller's loop, and
// must return quickly: a listener queues its work and does it on threads of
// its own. A listener's exception is caught and logged by its caller; it
// never reaches the sweep, the watcher or the poller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/indexing/reindex.hpp"
#include "core/ingestion/denylist.hpp"
#include "core/ingestion_service/resource_policy.hpp"

namespace core::ingestion_service {

/// A watched project, with what a listener needs to work on it after the
/// call has returned (copies; nothing refers back to the service).
struct SettledProject {
  std::string project_id;
  /// The resolved project folder.
  std::string project_path;
  /// The core database file.
  std::string db_path;
  /// The service's resource policy, copied when the project was added.
  ResourcePolicy resource_policy;
  /// The file policy the service's sweeps and watchers apply.
  std::shared_ptr<const ingestion::ProjectSkipPolicy> skip_policy;
};

/// One file of a watcher's drain.
struct SettledFile {
  /// As the watcher reported it (absolute, under the project folder).
  std::string path;
  /// The file is gone; its stored rows were removed.
  bool removed = false;
};

class SettledChangeListener {
 public:
  virtual ~SettledChangeListener() = default;
  /// The sweep of an add_project (a folder attached, restored at start or
  /// rescanned) ended without an error: every file of the project is now
  /// indexed by the core.
  virtual void project_swept(const SettledProject& project) = 0;
  /// A drain of the project's watcher re-indexed these files or found them
  /// removed, in the drain's order. Files the policy skipped and files whose
  /// re-index failed are left out; the list is never empty.
  virtual void files_settled(const SettledProject& project, const std::vector<SettledFile>& files) = 0;
  /// The project is no longer watched (remove_project).
  virtual void project_released(const std::string& project_id) = 0;
  /// The service has stopped its watchers and joined its sweeps (each for a
  /// bounded time: a sweep that outlived its join may still report its end
  /// afterwards, which a listener then ignores).
  virtual void service_stopped() = 0;
  /// The local model server answers with models again, after a round that
  /// found it unreachable or without them, or its list of models changed.
  /// Called once per such return, not per poll.
  virtual void local_model_returned() {}
};

/// The files of a drain that a listener hears of (see files_settled).
std::vector<SettledFile> settled_files(const std::vector<indexing::ReindexResult>& results);

}  // namespace core::ingestion_service
