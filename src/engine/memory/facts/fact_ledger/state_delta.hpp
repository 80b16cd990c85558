// The state-delta stream: the numeric facts users state about a quantity,
// turned into an ordered stream per state key (the normalised entity, within
// the project) of SET rows (the level: "I have three cats") and DELTA rows
// (a signed change: "I bought two more"), linked by state-transition edges.
// Balance and roll-up arithmetic read a key's rows in the stream's order
// (valid time, undated first, then insertion). Rows and edges only grow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ledger {

/// One classified fact: "set" or "delta", and the amount.
using DeltaShape = std::pair<std::string, double>;

/// The shape of one fact: a SET of `value` for a stateful event type or a
/// habitual row; else, for unit exactly "count", a DELTA of `value` when the
/// predicate and quote hold an increase cue (added, bought, received ...) and
/// of -`value` when they hold a decrease cue (used, sold, gave away ...);
/// nullopt when neither or both cues are found, or for any other unit. Pure.
std::optional<DeltaShape> _delta_shape(std::optional<std::string_view> event_type,
                                       std::optional<std::string_view> aspect, std::string_view predicate,
                                       std::string_view quote, double value, std::string_view unit);

/// Adds a delta row for every active, non-duplicate fact with a number,
/// stated in a user turn as having happened (`event_status` "realized": a
/// negated, planned or hypothetical statement changes no level), that has a
/// shape; a fact already in the stream is not read again. With a non-empty
/// `session_id` only that session's facts are read. Every key touched is
/// then linked: an edge between every two neighbours of its stream in the
/// project (existing edges kept). Only the pairs at a row this pass added
/// are written, the others being there since the pass that made them
/// neighbours, unless the key's stream lost or moved a row or lost an edge
/// since (`flw_delta_relink`): then every pair once more. A key none of
/// whose facts is new keeps its edges until then.
/// Commits through `ledger::commit_write` and returns the number of rows
/// newly inserted. Errors propagate, leaving the inserts pending.
std::int64_t materialize_state_deltas(core::Connection& conn,
                                      std::optional<std::string_view> session_id = std::nullopt);

/// One row of the stream as the balance arithmetic reads it.
struct StateStreamRow {
  std::int64_t delta_id = 0;
  /// The fact row the state row was made from.
  std::int64_t event_id = 0;
  /// "set" or "delta".
  std::string delta_kind;
  double amount = 0.0;
  std::string unit;
  std::optional<std::string> t_valid;
  std::string precision;
};

/// The rows of one state key within a project (a row without a project
/// counts as "default"), in stream order: undated rows first, then by valid
/// time, then insertion. Each non-empty bound keeps the rows valid on or
/// before `asof`, on or after `t0`, on or before `t1`, comparing calendar
/// days (the row's valid time and the bound each cut to 10 characters);
/// undated rows pass every bound. `key` and `project_id` are compared as
/// given: callers pass the normalised key and a checked project. Only reads;
/// database errors propagate.
std::vector<StateStreamRow> read_state_stream(core::Connection& conn, std::string_view key,
                                              std::string_view project_id, std::optional<std::string_view> asof,
                                              std::optional<std::string_view> t0,
                                              std::optional<std::string_view> t1);

}  // namespace engine::memory::fact_ledger
