/*
 * Keeps the registry of projects, one row per path, and reads and changes it through single SQL
 * statements. Lookups by path or id differ in whether they accept disabled rows, and a caller has
 * to choose the variant accordingly. Full rows are built by one conversion from a shared column
 * list. Nothing here commits, so the caller groups these writes with its own.
 */
#include "engine/projects/registry_table.hpp"

namespace engine::projects {

using core::Connection;
using core::Row;

// The primary key on the path and the unique id together keep path and project one to one; a write
// that would break this fails with a database error.
const std::string_view REGISTRY_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS managed_code_projects ("
    " project_path TEXT PRIMARY KEY,"
    " project_id TEXT NOT NULL UNIQUE,"
    " enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),"
    " source TEXT NOT NULL DEFAULT 'dashboard',"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
    "CREATE INDEX IF NOT EXISTS idx_managed_code_projects_enabled"
    " ON managed_code_projects (enabled, project_id);\n";

namespace {

// to_row reads these by position, so both must change together.
constexpr std::string_view COLUMNS = "project_path, project_id, enabled, source, created_at, updated_at";

std::string text_of(const core::Value& v) {
  if (v.is_null()) return {};
  if (v.type() == core::Value::Type::integer) return std::to_string(v.as_int());
  if (v.type() == core::Value::Type::real) return std::to_string(v.as_double());
  return v.as_text();
}

// A null enabled value is read as disabled.
ProjectRow to_row(const Row& row) {
  return ProjectRow{.project_path = text_of(row[0]),
                    .project_id = text_of(row[1]),
                    .enabled = !row[2].is_null() && row[2].as_int() != 0,
                    .source = text_of(row[3]),
                    .created_at = text_of(row[4]),
                    .updated_at = text_of(row[5])};
}

// The where text becomes part of the SQL, so it must be a fixed condition with one placeholder;
// the value itself is bound. Both callers test a unique column, so at most one row can match.
std::optional<ProjectRow> one(Connection& conn, const std::string& where, std::string_view value) {
  auto row = conn.query_one("SELECT " + std::string(COLUMNS) + " FROM managed_code_projects WHERE " + where,
                            {value});
  if (!row) return std::nullopt;
  return to_row(*row);
}

// The order text is appended straight after the table name and therefore has to begin with a
// space. An empty one leaves the order to the database.
std::vector<ProjectRow> many(Connection& conn, std::string_view order) {
  std::vector<ProjectRow> out;
  for (const auto& row : conn.query("SELECT " + std::string(COLUMNS) + " FROM managed_code_projects" +
                                    std::string(order)))
    out.push_back(to_row(row));
  return out;
}

}  // namespace

std::optional<std::string> id_for_path(Connection& conn, std::string_view path) {
  // Disabled rows count too, so a path stays taken after its project has been stopped.
  auto v = conn.scalar("SELECT project_id FROM managed_code_projects WHERE project_path = ?", {path});
  if (!v) return std::nullopt;
  return text_of(*v);
}

std::optional<ProjectRow> row_for_path(Connection& conn, std::string_view path) {
  return one(conn, "project_path = ?", path);
}

std::optional<ProjectRow> row_for_id(Connection& conn, std::string_view project_id) {
  return one(conn, "project_id = ?", project_id);
}

std::optional<std::string> enabled_id_for_path(Connection& conn, std::string_view path) {
  // Unlike id_for_path, treats a stopped project as absent.
  auto v = conn.scalar("SELECT project_id FROM managed_code_projects WHERE project_path = ? AND enabled = 1", {path});
  if (!v) return std::nullopt;
  return text_of(*v);
}

std::optional<std::string> enabled_project_root(Connection& conn, std::string_view project_id) {
  auto v =
      conn.scalar("SELECT project_path FROM managed_code_projects WHERE project_id = ? AND enabled = 1", {project_id});
  if (!v) return std::nullopt;
  return text_of(*v);
}

std::vector<ProjectRow> all_rows(Connection& conn) { return many(conn, ""); }

std::vector<ProjectRow> listing_rows(Connection& conn) {
  // Enabled projects come first, the latest updated ahead within each group; ids break ties
  // without regard to ASCII case.
  return many(conn, " ORDER BY enabled DESC, updated_at DESC, project_id COLLATE NOCASE");
}

void upsert_enabled(Connection& conn, std::string_view path, std::string_view project_id, std::string_view source) {
  // On a known path the stored project_id and created_at survive and the id passed in is not
  // written. The conflict clause covers the path only: an id already used by another path raises
  // an error.
  conn.execute(
      "INSERT INTO managed_code_projects (project_path, project_id, enabled, source, updated_at) "
      "VALUES (?, ?, 1, ?, datetime('now')) "
      "ON CONFLICT(project_path) DO UPDATE SET enabled = 1, source = excluded.source, updated_at = datetime('now')",
      {path, project_id, source});
}

void move_row(Connection& conn, std::string_view project_id, std::string_view new_path,
              std::optional<std::string_view> source) {
  // Two statements are used so that a missing source leaves the stored one alone. Both also enable
  // the row, so moving a stopped project turns it on again.
  if (source) {
    conn.execute(
        "UPDATE managed_code_projects SET project_path = ?, enabled = 1, source = ?, updated_at = datetime('now') "
        "WHERE project_id = ?",
        {new_path, *source, project_id});
  } else {
    conn.execute(
        "UPDATE managed_code_projects SET project_path = ?, enabled = 1, updated_at = datetime('now') "
        "WHERE project_id = ?",
        {new_path, project_id});
  }
}

// Returns the number of rows matched by the id: 0 for an unknown project, 1 otherwise, even if the
// flag already had that value.
std::int64_t set_enabled(Connection& conn, std::string_view project_id, bool enabled) {
  return conn
      .execute("UPDATE managed_code_projects SET enabled = ?, updated_at = datetime('now') WHERE project_id = ?",
               {enabled ? 1 : 0, project_id})
      .rowcount();
}

}  // namespace engine::projects
