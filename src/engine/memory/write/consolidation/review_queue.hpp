// The conflict review queue: conflicts that the read path's verification
// found between candidate memories and the project's locked rules, kept per
// project across restarts until a consolidation run resolves them. This
// module owns the `review_queue` table; rows are never deleted.
//
// Every operation works on the caller's connection and lets database errors
// reach the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::consolidation {

struct ConflictEntry {
  std::string candidate_text;
  /// Null when absent.
  std::optional<std::int64_t> fact_id;
  /// Stored unchanged; the empty text when none is given.
  std::string reason;
};

/// Inserts one open row stamped with the current UTC time to the second
/// ("...Z"), commits the connection (and so whatever the caller had pending
/// on it) and returns the new row's id.
std::int64_t enqueue_conflict(core::Connection& conn, std::string_view project_id, const ConflictEntry& entry);

/// Every open row of the project, ascending id; each row carries all eight
/// columns by name. Reads only.
std::vector<core::Row> open_conflicts(core::Connection& conn, std::string_view project_id);

/// Marks the listed rows resolved by `run_id`; an id without a row changes
/// nothing. Does not commit: the change belongs to the caller's transaction.
void _resolve_conflicts(core::Connection& conn, const std::vector<std::int64_t>& ids, std::int64_t run_id);

}  // namespace engine::memory::consolidation
