/*
 * Records each requested project operation as a row that moves from 'queued' through 'running' to
 * a final state. insert_queued creates the row, mark_running and mark_finished advance it by
 * operation id, and requeue_pending_after_restart sends unfinished rows back to the start. Reads
 * share one column list and one row conversion. Insertion order is judged by rowid, and no
 * function here commits, so the caller decides which changes become visible together.
 */
#include "engine/projects/operations_table.hpp"

namespace engine::projects {

using core::Connection;

// The CHECK lists bind the callers: an action or state outside them makes the statement fail. A
// new action must therefore be added here, and IF NOT EXISTS leaves the constraint of a table that
// already exists as it was.
const std::string_view OPERATIONS_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS project_operations ("
    " operation_id TEXT PRIMARY KEY,"
    " project_id TEXT NOT NULL,"
    " action TEXT NOT NULL CHECK (action IN ('attach', 'rescan', 'watch', 'relocate', 'stop')),"
    " state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'succeeded', 'failed')),"
    " project_path TEXT NOT NULL,"
    " previous_path TEXT,"
    " watcher_started INTEGER CHECK (watcher_started IN (0, 1)),"
    " error_message TEXT,"
    " requested_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " started_at TEXT,"
    " completed_at TEXT);\n"
    "CREATE INDEX IF NOT EXISTS idx_project_operations_project_time"
    " ON project_operations (project_id, requested_at DESC, operation_id DESC);\n";

namespace {

// The order is tied to the indexes in to_row: project_path is r[4], watcher_started r[6]. Changing
// one means changing the other.
constexpr std::string_view COLUMNS =
    "operation_id, project_id, action, state, project_path, previous_path, watcher_started, error_message, "
    "requested_at, started_at, completed_at";

// Null turns into an empty string, so columns where null has a meaning go through opt_text
// instead. An integer such as 42 is returned as "42".
std::string text(const core::Value& v) {
  if (v.is_null()) return {};
  if (v.type() == core::Value::Type::integer) return std::to_string(v.as_int());
  return v.as_text();
}
std::optional<std::string> opt_text(const core::Value& v) {
  if (v.is_null()) return std::nullopt;
  return text(v);
}

OperationRow to_row(const core::Row& r) {
  OperationRow row{.operation_id = text(r[0]),
                   .project_id = text(r[1]),
                   .action = text(r[2]),
                   .state = text(r[3]),
                   .project_path = text(r[4]),
                   .previous_path = opt_text(r[5]),
                   .watcher_started = std::nullopt,
                   .error_message = opt_text(r[7]),
                   .requested_at = text(r[8]),
                   .started_at = opt_text(r[9]),
                   .completed_at = opt_text(r[10])};
  // Three outcomes are kept apart: 0 gives false, 1 gives true, and null leaves the field without
  // a value.
  if (!r[6].is_null()) row.watcher_started = r[6].as_int() != 0;
  return row;
}

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void insert_queued(Connection& conn, std::string_view operation_id, std::string_view project_id,
                   std::string_view action, std::string_view project_path,
                   std::optional<std::string_view> previous_path) {
  core::Value previous;
  if (previous_path) previous = core::Value(*previous_path);
  conn.execute(
      "INSERT INTO project_operations (operation_id, project_id, action, state, project_path, previous_path) "
      "VALUES (?, ?, ?, 'queued', ?, ?)",
      {operation_id, project_id, action, project_path, previous});
}

std::optional<OperationRow> operation(Connection& conn, std::string_view operation_id) {
  auto row = conn.query_one("SELECT " + std::string(COLUMNS) + " FROM project_operations WHERE operation_id = ?",
                            {operation_id});
  if (!row) return std::nullopt;
  return to_row(*row);
}

std::optional<OperationRow> latest_operation(Connection& conn, std::string_view project_id) {
  // Sorts by rowid because datetime('now') counts whole seconds: two operations queued within one
  // second have equal requested_at, while the later insert has the larger rowid.
  auto row = conn.query_one("SELECT " + std::string(COLUMNS) +
                                " FROM project_operations WHERE project_id = ? ORDER BY rowid DESC LIMIT 1",
                            {project_id});
  if (!row) return std::nullopt;
  return to_row(*row);
}

std::map<std::string, OperationRow> latest_operations(Connection& conn) {
  std::map<std::string, OperationRow> out;
  // The subquery yields the largest rowid per project, so each project contributes one row and no
  // map entry is overwritten. With rowids 1 and 3 for one project and 2 for another, rows 3 and 2
  // are returned.
  for (const auto& row : conn.query("SELECT " + std::string(COLUMNS) +
                                    " FROM project_operations WHERE rowid IN "
                                    "(SELECT MAX(rowid) FROM project_operations GROUP BY project_id)")) {
    auto op = to_row(row);
    out[op.project_id] = std::move(op);
  }
  return out;
}

std::vector<OperationRow> requeue_pending_after_restart(Connection& conn) {
  std::vector<OperationRow> rows;
  // Read before the update so that the caller gets the affected rows in insertion order. Both
  // statements use the same state condition and must keep doing so, or the returned list and the
  // changed rows differ.
  for (const auto& row : conn.query("SELECT " + std::string(COLUMNS) +
                                    " FROM project_operations WHERE state IN ('queued', 'running') ORDER BY rowid"))
    rows.push_back(to_row(row));
  conn.execute(
      "UPDATE project_operations SET state = 'queued', started_at = NULL, completed_at = NULL, error_message = NULL "
      "WHERE state IN ('queued', 'running')");
  // The rows were read before the update, so the copies are brought in line with the table by
  // hand.
  for (auto& row : rows) {
    row.state = "queued";
    row.started_at.reset();
  }
  return rows;
}

void mark_running(Connection& conn, std::string_view operation_id) {
  // Matches on the id alone, without looking at the current state; an unknown id changes no row
  // and raises no error.
  conn.execute("UPDATE project_operations SET state = 'running', started_at = datetime('now') WHERE operation_id = ?",
               {operation_id});
}

void mark_finished(Connection& conn, std::string_view operation_id, std::string_view state,
                   std::optional<bool> watcher_started, std::optional<std::string_view> error_message) {
  // A value left out overwrites whatever the column held, so finishing an operation replaces both
  // watcher_started and error_message.
  core::Value started;
  if (watcher_started) started = core::Value(*watcher_started ? 1 : 0);
  core::Value error;
  if (error_message) error = core::Value(*error_message);
  conn.execute(
      "UPDATE project_operations SET state = ?, watcher_started = ?, error_message = ?, "
      "completed_at = datetime('now') WHERE operation_id = ?",
      {state, started, error, operation_id});
}

// Leaves out project_id and both paths, unlike the full answer of the operation route.
nlohmann::ordered_json operation_summary(const OperationRow& row) {
  nlohmann::ordered_json out;
  out["operation_id"] = row.operation_id;
  out["action"] = row.action;
  out["state"] = row.state;
  out["watcher_started"] = row.watcher_started ? nlohmann::ordered_json(*row.watcher_started) : nullptr;
  out["error_message"] = opt_json(row.error_message);
  out["requested_at"] = row.requested_at;
  out["started_at"] = opt_json(row.started_at);
  out["completed_at"] = opt_json(row.completed_at);
  return out;
}

}  // namespace engine::projects
