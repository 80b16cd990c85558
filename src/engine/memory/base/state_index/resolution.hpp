// How the append-only events of one state key become one answer, and the
// projection row that holds that answer. The latest valid time decides;
// among the events at that time, differing (operation, value) signatures
// are a conflict, and otherwise the one observed last wins. An explicit
// correction hides the event it names, but only from reads whose bounds
// include the correction.
//
// None of these opens, commits or rolls back a transaction; they run inside
// the caller's. Database errors propagate unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/state_index/records.hpp"

namespace engine::memory::state_index {

/// The WHERE clause that binds a state key's seven parts, in key order.
inline constexpr std::string_view kStateKeyWhere =
    "tenant_id=? AND project_id=? AND subject_principal_id=? AND channel_id=? AND namespace=? AND entity_key=? "
    "AND predicate_key=?";

/// Checks an explicit correction before it is appended: nothing to check
/// without `supersedes_event_id`; otherwise StateSupersessionError
/// "supersedes_event_id does not exist", "supersedes_event_id belongs to a
/// different state key", or (when the request carries its own observation
/// time, not later than the corrected event's) "a correction must be
/// observed after the event it supersedes".
void _validate_supersession(core::Connection& conn, const EventRequest& request);

/// The key's events with `valid_from` <= `valid_at` and `observed_at` <=
/// `known_at` (each bound only when given; canonical timestamps compared
/// as text), ordered by valid_from, observed_at, event_id, less every event
/// that one of them supersedes. Rows carry every column by name.
std::vector<core::Row> _eligible_rows(core::Connection& conn, const StateKey& key,
                                           const std::optional<std::string>& valid_at = std::nullopt,
                                           const std::optional<std::string>& known_at = std::nullopt);

/// The rows of `_eligible_rows` whose `valid_from` is the latest among them
/// (the only rows `_resolve_rows` looks at), found by one statement that
/// reads the full columns of those rows alone: a key's whole history is not
/// brought into memory to resolve it.
std::vector<core::Row> _latest_eligible_rows(core::Connection& conn, const StateKey& key,
                                                  const std::optional<std::string>& valid_at = std::nullopt,
                                                  const std::optional<std::string>& known_at = std::nullopt);

/// Resolves eligible rows (reads no database): "unknown" without rows,
/// "conflicted" when the events at the latest valid time disagree, else
/// "active" or "deleted" after the winner.
StateResolution _resolve_rows(const std::vector<core::Row>& rows);

/// Re-resolves the key over all its events (its latest eligible rows) and writes its projection row
/// (stamped `updated_at`), or deletes the row when the key is unknown.
/// Returns the resolution written. Does not commit.
StateResolution _refresh_key(core::Connection& conn, const StateKey& key, std::string_view updated_at);

}  // namespace engine::memory::state_index
