// Fact groups: the rows of one project whose entities normalise alike
// (`_norm_ws`). Duplicate marking, supersession, the corrections of point
// events and the state projections each compare rows only within such a
// group, so a pass that walks the groups whose rows changed leaves what a
// pass over every row would, provided a group walked before writes nothing
// when walked again unchanged (each pass's writes go to columns its own
// work list watches, so a group it wrote to is walked once more).
//
// Beside the ledger and not part of its format:
//   * `flw_fact_forms`: every stored entity text of a project under its
//     normalised form, with the rows whose entity or project changed since
//     on `flw_fact_unkeyed` (the normal form is the ledger's own, so SQL
//     cannot compute it): a group's rows are read through the texts it
//     holds, from the ledger's index of its live rows;
//   * the projections' work list (`flw_state_dirty`): the (project, stored
//     entity) of every row inserted, changed in a column it reads, or
//     deleted (old and new values both), of every row of a session whose
//     day changed, and of a removed snapshot;
//   * the key lists of duplicate marking and activation
//     (`flw_dedup_keys`, `flw_activation_keys`): for the same writes, the
//     keys under which the pass compares the row, old and new (a group is
//     the sum of its keys, and rows of different keys never meet): its kind
//     and amount and its day for duplicates, a habitual row's group whole
//     (a routine's rows depend on each other's order); its group's stateful
//     rows, or its kind and day as a point event, for activation; a
//     session's rows' groups whole when its day changes. Point events are
//     never retired, so a group of them grows with every session: a pass
//     reads the rows of the keys written, not the group;
//   * `flw_state_rows`: the same for the state projections row by row (the
//     ids of the rows inserted or changed, of a changed session's rows and
//     of a removed snapshot's row), since a snapshot reads only its row;
//   * `flw_dedup_window`: per project, the narrowest day window of the
//     duplicate passes that walked its groups since (a group left alone by
//     a pass of one window may hold a match under a wider one).
// All are filled with every row (every group whole) when first created, so
// a ledger from before them takes one pass over every row; the group lists
// the key lists replace are dropped then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ledger {

enum class GroupList { dedup, activation, projections };

/// Creates the tables, their index and the triggers that keep them, each
/// only when missing; a newly created list is filled with every group.
/// Runs in the caller's transaction.
void apply_fact_group_lists(core::Connection& conn);

/// True when every object of `apply_fact_group_lists` is there.
bool has_fact_group_lists(core::Connection& conn);

struct ChangedGroups {
  std::vector<std::pair<std::string, std::string>> groups;  // (project, normalised entity), ascending
};

/// The groups on the projections' list for `project` (every project
/// without one); those entries are taken off the list, so a
/// pass that writes to a row afterwards puts its group back on. No value,
/// taking off nothing, when the lists are missing (a database not upgraded)
/// or hold so many groups that reading every row of the scope is cheaper:
/// the caller then calls `clear_changed` and walks every row, which leaves
/// the same. Brings the stored entity texts up to date first.
std::optional<ChangedGroups> take_changed(core::Connection& conn, const std::optional<std::string>& project);

/// What duplicate marking with a window of `window_days` reads after the
/// writes since its last pass: every live row (verified or active, not
/// marked) of each listed kind and amount that a row written there can
/// meet (its days within the window of that row's days or their stretches
/// overlapping; every row of the amount when the written row's days are no
/// dates), of each listed day and of each group listed whole (or holding a
/// habitual row among those), ascending. `quotes_only`, a part of `rows`:
/// those read only for their day, compared by the quote pass alone (no
/// amount of theirs changed). Taken off the list as `take_changed` does,
/// with its conditions.
struct DedupWork {
  std::vector<std::int64_t> rows;
  std::vector<std::int64_t> quotes_only;
};
std::optional<DedupWork> take_dedup_work(core::Connection& conn, const std::optional<std::string>& project,
                                         std::int64_t window_days);

/// What activation reads: the live rows of the groups whose stateful rows
/// changed (`stateful`, for supersession) and those of each listed point
/// event key's kind and day (`point`, for the corrections), both with every
/// live row of a group listed whole, ascending. As `take_dedup_work`.
struct ActivationWork {
  std::vector<std::int64_t> stateful;
  std::vector<std::int64_t> point;
};
std::optional<ActivationWork> take_activation_work(core::Connection& conn,
                                                   const std::optional<std::string>& project);

/// The active stateful rows not marked a duplicate of `groups` (as
/// `take_changed` gives them, after it), ascending: every row the
/// projections read of a group.
std::vector<std::int64_t> group_state_rows(core::Connection& conn,
                                           const std::vector<std::pair<std::string, std::string>>& groups);

/// Takes every entry of `list` for `project` (every project without one)
/// off the list: for a pass that walked every row of the scope.
void clear_changed(core::Connection& conn, GroupList list, const std::optional<std::string>& project);

/// Every fact row (ascending) inserted, changed in a column the state
/// projections read, of a session whose day changed, or whose snapshot was
/// deleted, since the last call or the last `clear_changed` of the
/// projections over every project; those entries are taken off. Requires
/// the lists (`has_fact_group_lists`).
std::vector<std::int64_t> take_changed_state_rows(core::Connection& conn);

/// Ids as a JSON array, for "IN (SELECT value FROM json_each(?))".
std::string id_array(const std::vector<std::int64_t>& ids);

}  // namespace engine::memory::fact_ledger
