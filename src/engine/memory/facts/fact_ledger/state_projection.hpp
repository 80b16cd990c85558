// Projections of the stateful facts: `fl_current_state`, the current value
// per (project, entity, state predicate), and `fl_state_snapshots`, one
// snapshot per stateful fact with the interval in which its value held. Both
// are derived from `fl_fact_events` and never read back as sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ledger {

/// Rebuilds `fl_current_state` (every project) from the active and
/// superseded, non-duplicate stateful rows, read by valid time (undated
/// first), ingest time and id: the latest active row of each key is current.
/// Upserts one snapshot per row read, keyed by its fact, under the
/// normalised entity (the form `state_as_of` looks up), so that each refresh
/// also heals older snapshots. Does not commit. Returns (rows written to the
/// current state, fact rows read). Database errors propagate, leaving the
/// writes pending.
std::pair<std::int64_t, std::int64_t> refresh_state_materializations(core::Connection& conn);

/// The same refresh over the fact groups (project and normalised entity)
/// with a row changed since the last one (`fact_groups.hpp`): the snapshots
/// of the rows changed since upserted (a snapshot reads only its own row and
/// session), and those groups' current rows, found among their current
/// rows and their rows changed since (among all their active rows when a
/// current row itself changed or is gone), rewritten where they differ,
/// every other group already holding what the whole refresh writes (the
/// current state's rows are the same, though not re-inserted). The whole
/// refresh when the work list is missing or long. Does not commit. Returns
/// the number of changed fact rows read for their snapshots.
std::int64_t refresh_changed_state_materializations(core::Connection& conn);

/// The snapshot of `entity` (normalised) that held on `asof` in the project
/// (checked by `require_project_id`: TenantScopeError when absent or a
/// wildcard): valid from `valid_from` (inclusive, undated: from the
/// beginning) to `valid_to` (exclusive, none: without end), compared as text;
/// with `predicate`, only that state predicate (normalised). The latest such
/// snapshot, as the row (event_id, value_num, unit, value_text, valid_from,
/// valid_to, precision); nullopt when none holds.
std::optional<core::Row> state_as_of(core::Connection& conn, std::string_view entity,
                                          std::string_view asof,
                                          std::optional<std::string_view> predicate = std::nullopt,
                                          std::optional<std::string_view> project_id = std::nullopt);

/// One current value as a count question weighs it.
struct CurrentStateRow {
  std::int64_t event_id = 0;
  std::optional<double> value_num;
  std::optional<std::string> unit;
  std::optional<std::string> precision;
};

/// The current values of the project (a checked id; a row without one
/// counts as "default") whose entity is one of `entities`, each looked up in
/// normal form, every state predicate included, in the database's order.
/// One statement whatever the number of entities. Database errors propagate.
std::vector<CurrentStateRow> current_state_rows(core::Connection& conn, std::string_view project_id,
                                                const std::vector<std::string>& entities);

}  // namespace engine::memory::fact_ledger
