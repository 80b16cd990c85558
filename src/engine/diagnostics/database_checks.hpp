// The sweep's database group: from the core database alone (no HTTP), the
// file's presence and integrity, the registered project folders, the
// proxy's telemetry per provider (waiting up to 5 s for required providers'
// measured turns), a required project's registration and indexing, and the
// price table's coverage and freshness.
//
// Reads only: one connection per call, closed on every way out; each query
// of the wait loop reads the latest committed state (no read transaction
// spans two queries). Database errors other than a missing price table end
// the call (the sweep shows the group's failure row instead).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/timefmt.hpp"
#include "engine/diagnostics/rows.hpp"

namespace engine::diagnostics {

struct DatabaseCheckOptions {
  /// Provider ids that must show a measured routed turn (order and repeats
  /// count: one row each).
  std::vector<std::string> required_providers;
  /// ISO-8601 start time: telemetry recorded before it is ignored.
  std::optional<std::string> since;
  /// A project folder that must be registered, enabled and indexed (empty
  /// counts as absent).
  std::optional<std::string> required_project;
  /// The clock that dates the price table (the system clock when null).
  const common::Clock* clock = nullptr;
};

/// The single row "database.present", or the rows "database.integrity",
/// "projects.paths", "telemetry.providers", one "telemetry.provider.<id>"
/// per required provider, "projects.required-project" (with a required
/// project), "telemetry.pricing" and "telemetry.pricing-refresh".
std::vector<Diagnostic> _database_checks(const DatabaseCheckOptions& options = {});

}  // namespace engine::diagnostics
