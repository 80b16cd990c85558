/*
 * Keeps conflicts as database rows that go from open to resolved, with no state held in memory
 * between calls. Adding a conflict commits at once, whereas resolving only issues updates, so a
 * run can store its own row and close its conflicts in a single transaction.
 */
#include "engine/memory/write/consolidation/review_queue.hpp"

#include "common/timefmt.hpp"

namespace engine::memory::consolidation {

using core::Value;

std::int64_t enqueue_conflict(core::Connection& conn, std::string_view project_id, const ConflictEntry& entry) {
  const std::string detected_at = common::iso_utc_z(common::system_clock().now(), common::TimeSpec::Seconds);
  auto cur = conn.execute(
      "INSERT INTO review_queue (project_id, fact_id, candidate_text, conflict_reason, detected_at, status) "
      "VALUES (?, ?, ?, ?, ?, 'open')",
      {Value(project_id), Value(entry.fact_id), Value(entry.candidate_text), Value(entry.reason), Value(detected_at)});
  const std::int64_t id = cur.lastrowid();
  conn.commit();
  return id;
}

std::vector<core::Row> open_conflicts(core::Connection& conn, std::string_view project_id) {
  return conn.execute("SELECT * FROM review_queue WHERE project_id = ? AND status = 'open' ORDER BY id",
                      {Value(project_id)})
      .fetchall();
}

void _resolve_conflicts(core::Connection& conn, const std::vector<std::int64_t>& ids, std::int64_t run_id) {
  std::vector<core::Params> pairs;
  pairs.reserve(ids.size());
  // The run id goes first because the placeholder in SET precedes the one in WHERE. Both are
  // integers, so the compiler would not notice a swap.
  for (std::int64_t id : ids) pairs.push_back(core::Params{Value(run_id), Value(id)});
  if (!pairs.empty()) conn.executemany("UPDATE review_queue SET status = 'resolved', run_id = ? WHERE id = ?", pairs);
}

}  // namespace engine::memory::consolidation
