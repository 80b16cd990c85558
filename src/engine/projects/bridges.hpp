// The registry's two bridges into the core's ingestion runtime, installed
// once per process by the overlay before the core restores its watched
// folders:
//
//  * the id hook: a folder that the ingestion service adds without an id
//    (every folder restored at start-up) gets the id of its enabled registry
//    row, else stable_id of its resolved path; a database that cannot be
//    read yields the stable id without a log line, but a busy or locked
//    database is retried for a few seconds first, so that a lock at
//    start-up does not restore a registered folder under another id;
//  * the staleness bridge: after each drain of a file watcher, every
//    re-indexed or vanished file is recorded as a file change ("modified" or
//    "deleted") through the de-duplicating recorder and the memory that
//    depends on it is marked dirty, on the watcher's own connection. Files
//    skipped by the policy or whose re-index failed are not reported. A
//    failure logs "filesystem staleness bridge failed: %s" once and leaves
//    the rest of that drain unreported; the drain's results are unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/indexing/reindex.hpp"
#include "core/sqlite_compat.hpp"

namespace engine::projects {

/// How long the id hook keeps retrying a busy or locked database.
inline constexpr std::chrono::milliseconds ID_RESOLVER_RETRY_WINDOW{5000};

struct IdResolverOptions {
  /// Busy timeout of the resolver's connection; the driver's default.
  double busy_timeout_s = 5.0;
  std::chrono::milliseconds retry_window = ID_RESOLVER_RETRY_WINDOW;
  /// Pause between attempts (injected in tests).
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// The id of the folder `path` (resolved as far as it exists) by the rule
/// above, reading the database file `db_path`.
std::string resolve_project_id(const std::string& db_path, const std::string& path, const IdResolverOptions& options = {});

/// What the staleness bridge does with one drain of the watcher of
/// `project_id` on `conn` (exposed for tests).
void bridge_drain(core::Connection& conn, const std::string& project_id,
                  const std::vector<core::indexing::ReindexResult>& results);

/// Installs both bridges; a second call changes nothing.
void install_stable_project_identity_resolver();
/// Installs the staleness bridge alone; a second call changes nothing.
void install_watcher_staleness_bridge();

}  // namespace engine::projects
