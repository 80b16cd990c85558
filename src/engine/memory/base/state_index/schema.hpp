// The state index's three tables in the core database:
// `memory_state_events` (the append-only, per-key hash-chained event log and
// the only truth), `memory_current_state` (the projection of each key's
// current answer, rebuildable from the log at any time) and
// `memory_state_surface_evidence` (append-only, never authoritative surface
// evidence). Five indexes and four triggers that refuse every UPDATE and
// DELETE of the two append-only tables. The definitions only create what is
// missing; nothing is ever altered, migrated or dropped.
#pragma once

#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::state_index {

/// The event log, its two indexes, the projection and its index, and the
/// event log's two triggers, as one script.
extern const std::string_view _STATE_INDEX_SCHEMA;
/// The surface-evidence table, its two indexes and two triggers.
extern const std::string_view _SURFACE_SCHEMA;

/// Runs both scripts, then commits. Whatever the caller had pending on
/// `conn` is committed first (a script commits), so callers apply the schema
/// before opening a transaction of their own. A second application changes
/// nothing. Database errors propagate; statements that ran before a failure
/// stay, and applying again completes the schema.
void apply_state_index_schema(core::Connection& conn);

}  // namespace engine::memory::state_index
