// The ingestion service: keeps the stored code of every opted-in project in
// step with its files while the core runs. Per registered project one
// change watcher (on a connection it keeps) and one start-up sweep (on a
// daemon thread "branch-sweep-<id>" with a connection of its own), both
// built by replaceable factories. A project is touched only when its
// `project_opt_in` row says "opted_in".
//
// The service holds a resource policy but neither it nor its watchers and
// sweeps consult it; it hands a copy to its listener, whose background work
// follows it.
//
// A listener given at construction hears of every project whose sweep ended
// without an error, of every watcher drain's re-indexed and removed files,
// of every removed project and of the stop (see settled_changes.hpp).
//
// Thread safety: every operation may be called from any thread. One mutex
// orders additions, the start's per-project check and the stop's listing;
// the id derivation, the watcher factory and the watcher's start run under
// it and must not call back into the service. Watchers are stopped and sweep
// threads joined (at most 5 s each) without it.
//
// Logger: "quillmere.layer3.ingestion.lifecycle".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/indexing/indexing.hpp"
#include "core/ingestion/denylist.hpp"
#include "core/ingestion_service/daemon_thread.hpp"
#include "core/ingestion_service/resource_policy.hpp"
#include "core/ingestion_service/settled_changes.hpp"
#include "core/sqlite_compat.hpp"

namespace core::ingestion_service {

using indexing::Embedder;
using indexing::NotOptedIn;
using indexing::SweepResult;

/// How long stop and remove_project wait for each sweep thread.
inline constexpr double SWEEP_JOIN_SECONDS = 5.0;

/// What a watcher made by a factory offers.
class ProjectWatcher {
 public:
  virtual ~ProjectWatcher() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  /// Why a started watcher no longer sees its folder (it was removed), or
  /// none while it does.
  virtual std::optional<std::string> stopped_reason() const { return std::nullopt; }
};

/// The named arguments every factory receives (the service's own).
struct FactoryArgs {
  Embedder* embedder = nullptr;
  const ingestion::ProjectSkipPolicy* skip_policy = nullptr;
  /// For a watcher: called on its drain thread after each drain with the
  /// drain's results; may be empty.
  std::function<void(const std::vector<indexing::ReindexResult>&)> on_drained;
  /// The folder's ignore patterns, read once for its watcher and its first
  /// sweep (each walk of them took as long as a walk of the tree's folders);
  /// unset: each reads its own.
  std::optional<ingestion::GitignoreMatcher> gitignore;
};

/// Builds a project's watcher on `conn`, which passes to the watcher for its
/// lifetime (destroyed with the factory's failure). May throw NotOptedIn.
using WatcherFactory = std::function<std::unique_ptr<ProjectWatcher>(
    std::unique_ptr<Connection> conn, const std::string& project_id, const std::string& project_path,
    const FactoryArgs& args)>;
/// Runs one sweep to its end on the calling thread.
using SweepFactory = std::function<SweepResult(Connection& conn, const std::string& project_id,
                                               const std::string& project_path, const FactoryArgs& args)>;

/// A CodebaseWatcher with its defaults, owning its connection; its stop
/// waits at most 5 s for the drain thread.
std::unique_ptr<ProjectWatcher> _default_watcher_factory(std::unique_ptr<Connection> conn,
                                                         const std::string& project_id,
                                                         const std::string& project_path, const FactoryArgs& args);
/// sweep_branch_switch with its defaults.
SweepResult _default_sweep_factory(Connection& conn, const std::string& project_id, const std::string& project_path,
                                   const FactoryArgs& args);

/// One registered project. The service hands out the live record. The
/// fields above the line are written before the record is registered and
/// not changed afterwards; the sweep's outcome is written once by the sweep
/// thread and read through the accessors from any thread.
struct ProjectRuntime {
  std::string project_id;
  std::string project_path;
  std::shared_ptr<ProjectWatcher> watcher;
  /// "<error kind>: <message>" when the watcher could not be built or started.
  std::optional<std::string> watcher_error;
  /// The watcher was built and started without an error.
  bool watcher_started = false;
  std::shared_ptr<DaemonThread> sweep_thread;

  std::optional<SweepResult> sweep_result() const;
  std::optional<std::string> sweep_error() const;
  void set_sweep_result(SweepResult result);
  void set_sweep_error(std::string message);

  /// Work for the sweep's own connection, run on the sweep's thread once the
  /// sweep has stored its result and before that connection closes: the
  /// connection that made the sweep's schema changes (a rebuilt index) does
  /// not read the whole schema again, as any other does at its next
  /// statement. Kept only while the sweep has not ended: false (and `after`
  /// dropped) once it has, or when it failed. Thread-safe.
  bool run_after_sweep(std::function<void(Connection&)> after);
  /// Called by the sweep's thread after set_sweep_result: runs what
  /// run_after_sweep kept (its errors are its own), then keeps nothing more.
  void sweep_finished(Connection& conn);

 private:
  mutable std::mutex outcome_mutex_;
  std::optional<SweepResult> sweep_result_;
  std::optional<std::string> sweep_error_;
  std::function<void(Connection&)> after_sweep_;
  bool sweep_over_ = false;
};

struct IngestionServiceOptions {
  Embedder* embedder = nullptr;
  std::optional<ResourcePolicy> resource_policy;
  std::optional<ingestion::ProjectSkipPolicy> skip_policy;
  WatcherFactory watcher_factory;  // empty: _default_watcher_factory
  SweepFactory sweep_factory;      // empty: _default_sweep_factory
  bool autostart_watchers = true;
  bool autostart_sweeps = true;
  /// Hears of the settled work (may be null).
  std::shared_ptr<SettledChangeListener> listener;
};

class IngestionService {
 public:
  /// Opens and starts nothing.
  explicit IngestionService(std::string db_path, IngestionServiceOptions options = {});
  /// Stops (as stop()).
  ~IngestionService();
  IngestionService(const IngestionService&) = delete;
  IngestionService& operator=(const IngestionService&) = delete;

  /// Adds every opted-in project, once per service; a failing project is
  /// logged and skipped. Throws what listing the opt-in rows throws.
  void start();
  /// Stops every watcher and joins every sweep thread (5 s each), once.
  /// Projects stay registered. Never throws.
  void stop();
  /// Registers the project at `project_path` (the key is its resolved path
  /// text) or returns the runtime already registered under the key. Throws
  /// std::runtime_error("IngestionService is stopping") after stop,
  /// NotOptedIn, database errors of opening a connection, and
  /// std::system_error when the sweep thread cannot start.
  std::shared_ptr<ProjectRuntime> add_project(const std::string& project_path,
                                              std::optional<std::string> project_id = std::nullopt);
  /// Unregisters, stops the watcher and joins the sweep (5 s). Quiet for an
  /// unknown path.
  void remove_project(const std::string& project_path);
  std::shared_ptr<ProjectRuntime> get_project(const std::string& project_path) const;
  /// The registered runtimes in order of registration (a new list).
  std::vector<std::shared_ptr<ProjectRuntime>> projects() const;

  std::vector<std::string> _list_opted_in();
  /// Throws NotOptedIn unless the row of `path` says "opted_in".
  static void _ensure_project_opt_in(Connection& conn, const std::string& path);
  /// The installed project-id derivation applied to the key.
  std::string _project_id_from_path(const std::string& key) const;
  /// A new connection to db_path, prepared as storage::init_db prepares
  /// one. The schema pass itself runs on the first connection to the file
  /// and again only when the file at db_path has been replaced (another
  /// file, or one without pages); later connections only load sqlite-vec.
  /// Thread-safe.
  std::unique_ptr<Connection> _open_connection() const;

  const std::string db_path;
  Embedder* const embedder;
  ResourcePolicy resource_policy;
  const std::shared_ptr<const ingestion::ProjectSkipPolicy> skip_policy;

 private:
  static void _run_sweep(const std::shared_ptr<ProjectRuntime>& runtime, Connection& conn,
                         const SweepFactory& factory, const FactoryArgs& args,
                         const std::shared_ptr<SettledChangeListener>& listener, const SettledProject& project);
  SettledProject settled_project(const std::string& project_id, const std::string& key) const;
  /// Runs `call` on the listener, if any; its failure is logged.
  static void tell(const std::shared_ptr<SettledChangeListener>& listener, const char* what,
                   const std::function<void(SettledChangeListener&)>& call);

  WatcherFactory watcher_factory_;
  SweepFactory sweep_factory_;
  const std::shared_ptr<SettledChangeListener> listener_;
  const bool autostart_watchers_;
  const bool autostart_sweeps_;

  // The file that init_db last prepared (device and inode), guarded by
  // init_mutex_, which serialises the schema passes.
  mutable std::mutex init_mutex_;
  mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> initialised_file_;

  // Guards the maps and flags only; never held across file or database work.
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<ProjectRuntime>> projects_;
  std::set<std::string> adding_;  // keys whose add is building its watcher
  std::condition_variable adding_changed_;
  std::vector<std::string> order_;
  bool started_ = false;
  bool stopped_ = false;
};

/// The resolved path text under which a project is keyed.
std::string project_key(const std::string& project_path);

/// "tsp:" + the directory's name + ":" + the CRC-32 of the key's bytes as 8
/// lowercase hex digits.
std::string default_project_id(const std::string& key);

/// The process-wide id derivation: receives the service (for db_path) and
/// the key. Set it before services run; an empty function restores the
/// default. Thread-safe.
using ProjectIdDerivation = std::function<std::string(const IngestionService&, const std::string& key)>;
void set_project_id_derivation(ProjectIdDerivation derivation);

/// The CRC-32 (IEEE, as zlib) of `bytes`.
std::uint32_t crc32(std::string_view bytes);

}  // namespace core::ingestion_service
