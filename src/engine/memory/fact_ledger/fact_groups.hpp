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
//   * one work list per pass (`flw_dedup_dirty`, `flw_activation_dirty`,
//     `flw_state_dirty`): the (project, stored entity) of every row
//     inserted, changed in a column the pass reads, or deleted (old and new
//     values both), and of every row of a session whose day changed; the
//     state list also takes a removed snapshot's;
//   * `flw_state_rows`: the same for the state projections row by row (the
//     ids of the rows inserted or changed, of a changed session's rows and
//     of a removed snapshot's row), since a snapshot reads only its row;
//   * `flw_dedup_window`: per project, the narrowest day window of the
//     duplicate passes that walked its groups since (a group left alone by
//     a pass of one window may hold a match under a wider one).
// All are filled with every row when first created, so a ledger from
// before them takes one pass over every row.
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
  // Their live rows (verified or active, not marked a duplicate), ascending:
  // every row a pass over the group reads; a row that leaves them (retired,
  // marked) is one no pass compares again.
  std::vector<std::int64_t> rows;
};

/// The groups on `list` for `project` (every project without one) and their
/// rows; those entries are taken off the list, so a pass that writes to a
/// row afterwards puts its group back on. No value, taking off nothing,
/// when the lists are missing (a database not upgraded) or hold so many
/// groups that reading every row of the scope is cheaper: the caller then
/// calls `clear_changed` and walks every row, which leaves the same. Brings
/// the stored entity texts up to date first.
std::optional<ChangedGroups> take_changed(core::Connection& conn, GroupList list,
                                          const std::optional<std::string>& project);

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
