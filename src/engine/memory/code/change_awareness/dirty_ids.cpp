#include "engine/memory/code/change_awareness/dirty_ids.hpp"

namespace engine::memory::change_awareness {

namespace {

std::vector<std::int64_t> ids_of(core::Connection& conn, std::string_view sql, std::string_view project_id) {
  std::vector<std::int64_t> ids;
  for (const auto& row : conn.query(sql, {core::Value(project_id)})) ids.push_back(row[0].as_int());
  return ids;
}

}  // namespace

// "+status" keeps the planner off the (project, status) index, which would
// read every active row (embeddings included) to test the flag; the partial
// index of flagged rows answers at once.
std::vector<std::int64_t> dirty_fact_ids(core::Connection& conn, std::string_view project_id) {
  return ids_of(conn, "SELECT id FROM facts WHERE project_id = ? AND +status = 'active' AND dirty = 1",
                project_id);
}

std::vector<std::int64_t> dirty_assertion_ids(core::Connection& conn, std::string_view project_id) {
  return ids_of(conn, "SELECT id FROM assertions WHERE project_id = ? AND +status = 'active' AND dirty = 1",
                project_id);
}

}  // namespace engine::memory::change_awareness
