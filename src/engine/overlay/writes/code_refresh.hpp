// Background refresh of a project's code index after a recorded change of a
// Python file. Refreshes run on the shared worker pool, at most one per
// project at a time and at most `max_running` at once over all projects (the
// pool also serves the request handlers): a project's changed paths wait in
// its queue, a path reported again while it waits is refreshed once, and a
// burst of reports ("save all" of 500 files) costs one pool thread instead of
// a thread per file.
//
// A file is read only when, at refresh time, its canonical path lies inside
// the project's enabled registered root (looked up on the refresh's own
// connection); otherwise it is passed over. Failures are logged as the
// warning "bg code-index refresh failed: <error>" on the overlay's logger
// and end that one refresh.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/sqlite_compat.hpp"
#include "engine/memory/config.hpp"

namespace engine::overlay {

/// The work of one refresh: re-index the file (canonical path, inside the
/// root) for the project on the given connection. Throws on failure.
using RefreshFn = std::function<void(core::Connection& conn, const std::string& project_id,
                                     const std::filesystem::path& file, const memory::LocalRuntimeConfig& config)>;

struct CodeRefreshOptions {
  /// The core database file; empty: the core's get_db_path.
  std::function<std::filesystem::path()> db_path;
  /// Empty: the code index cache's index_file with an embedding function
  /// built from the configuration.
  RefreshFn refresh;
  /// Runs a job later on another thread; empty: the shared worker pool.
  std::function<void(std::function<void()>)> post;
  /// How long destruction waits for refreshes that are running.
  std::chrono::milliseconds join_limit{5000};
  /// Pool threads refreshing at once; 0: a quarter of the cores, at least 1.
  std::size_t max_running = 0;
};

class CodeIndexRefresher {
 public:
  explicit CodeIndexRefresher(CodeRefreshOptions options = {});
  /// Drops what waits and waits at most `join_limit` for running refreshes;
  /// one still running then ends on its own and touches nothing of this
  /// object.
  ~CodeIndexRefresher();
  CodeIndexRefresher(const CodeIndexRefresher&) = delete;
  CodeIndexRefresher& operator=(const CodeIndexRefresher&) = delete;

  /// Queues `path` (as reported) for `project_id`, refreshed with `config`;
  /// starts the project's runner when none runs. Never throws for a refresh
  /// failure (only when the job cannot be posted).
  void schedule(const std::string& project_id, const std::string& path,
                std::shared_ptr<const memory::LocalRuntimeConfig> config);

  /// Waits until nothing runs or waits, at most `timeout`; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  /// Pool threads refreshing now.
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The canonical form of `path` when it lies at or below `root` (both made
/// absolute and canonical, links followed, nothing needs to exist; whole
/// components compared), else nothing.
std::optional<std::filesystem::path> inside_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace engine::overlay
