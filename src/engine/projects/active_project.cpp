#include "engine/projects/active_project.hpp"

#include "common/net/http_exception.hpp"

namespace engine::projects {

void set_active_project(core::Connection& conn, std::string_view project_id) {
  auto row = row_for_id(conn, project_id);
  if (!row || !row->enabled) throw common::net::HTTPException(404, "enabled project not found");
  conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {ACTIVE_PROJECT_KEY, project_id});
  conn.commit();
}

std::optional<ProjectRow> active_project(core::Connection& conn) {
  auto row = conn.query_one(
      "SELECT p.project_path, p.project_id, p.enabled, p.source FROM settings s "
      "JOIN managed_code_projects p ON p.project_id = s.value WHERE s.key = ? LIMIT 1",
      {ACTIVE_PROJECT_KEY});
  if (!row || (*row)[2].is_null() || (*row)[2].as_int() == 0) return std::nullopt;
  return ProjectRow{.project_path = (*row)[0].as_text(),
                    .project_id = (*row)[1].as_text(),
                    .enabled = true,
                    .source = (*row)[3].as_text()};
}

}  // namespace engine::projects
