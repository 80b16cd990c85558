// Activation and latest-value supersession: quote-verified rows become
// active; among stateful facts (possession, preference statement, statement,
// measurement, habitual rows) a newer row stating a different value for the
// same entity and predicate retires the older one; then everything derived
// from row states is refreshed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::entities {

/// Activates every verified row (duplicates included; `dedup_of` keeps them
/// out of the active view) and walks the active, non-duplicate stateful rows
/// ordered by the stored texts of project, entity and predicate, then valid
/// time, ingest time and id. Each row is compared with the last row walked
/// under its key (project, normalised entity, normalised predicate or the
/// empty text for habitual rows): when the stated value (number, normalised
/// text) differs, that last row is superseded by this one, its
/// `t_valid_end` set to this row's `t_valid`. Only the last row is compared,
/// so with 10, 10, 12 one call retires the second 10 and the next call the
/// first.
///
/// Then corrections among point events (active, non-duplicate episodic rows
/// of the other event types), read in ingest order and grouped by project,
/// normalised entity, event type, unit and day (its own, else its
/// session's): a later row with another amount supersedes an earlier one
/// when its quote marks a correction («correction», «I meant», «scratch
/// that»...), or, unless it says it is another event («again», «another»),
/// a weak one («actually», «sorry», «make that»): the corrected row is
/// superseded and marked a duplicate of the correction (`dedup_of`), so that
/// no read of replaced values counts it. Where the words cannot
/// tell (another amount without a mark; in one session, the same amount or
/// none in other words, without «again») both rows are marked precision
/// "approximate": no exact answer rests on them.
///
/// With `project_id` (checked by `require_project_id`, TenantScopeError
/// before any write) only that project's rows are activated and walked;
/// without, every project's. Then refreshes, for every project: the state
/// projections, the ledger-shape types, the event clusters and the
/// state-delta stream; commits through `ledger::commit_write` and returns the
/// number of rows superseded. Errors propagate, without the final commit.
std::int64_t activate_and_supersede(core::Connection& conn,
                                    std::optional<std::string_view> project_id = std::nullopt);

}  // namespace engine::memory::entities
