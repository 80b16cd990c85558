#include "engine/memory/facts/fact_ledger/active_entities.hpp"

namespace engine::memory::fact_ledger {

std::vector<core::Row> active_entities(core::Connection& conn, std::string_view project_id,
                                            std::optional<std::string_view> event_type) {
  // The view's conditions written against the fact table alone: the first
  // three are the partial index's own, and a session outside fl_sessions
  // counts as not degraded there, as it does in the view's outer join. The
  // list of degraded sessions is read once; its NULL guard keeps NOT IN
  // from failing every row should a NULL key ever be stored.
  std::string sql =
      "SELECT DISTINCT entity FROM fl_fact_events WHERE COALESCE(project_id,'default')=? AND row_state = 'active' "
      "AND superseded_by IS NULL AND dedup_of IS NULL AND session_id NOT IN (SELECT session_id FROM fl_sessions "
      "WHERE COALESCE(degraded, 0) != 0 AND session_id IS NOT NULL)";
  if (event_type) sql += " AND event_type = ?";
  sql += " ORDER BY entity";
  return conn.query(sql, event_type ? core::Params{project_id, *event_type} : core::Params{project_id});
}

}  // namespace engine::memory::fact_ledger
