/*
 * Keeps the decision rows of `project_opt_in` and refuses a backfill without an opted-in row. Only
 * record_opt_in normalises the path it is given; the other functions that take a path look the row
 * up by the text as passed, so callers must hand over the result of normalize_project_path or the
 * row is missed. record_opt_in also commits, while set_opt_in_state, set_opted_in_keeping_scope
 * and move_opt_in leave that to the caller, who can join them with other writes in one
 * transaction.
 */
#include "core/ingestion/opt_in.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/ingestion/text.hpp"

#include <string>
#include <vector>

namespace core::ingestion {

namespace fs = std::filesystem;

namespace {

// A missing list and an empty one give the same null, so the stored row no longer tells them
// apart.
std::optional<std::string> encode_dirs(const std::optional<std::vector<std::string>>& dirs) {
  if (!dirs || dirs->empty()) return std::nullopt;
  nlohmann::json array = nlohmann::json::array();
  for (const auto& dir : *dirs) array.push_back(dir);
  return common::dumps(array, common::json_style::standard);
}

}  // namespace

std::string normalize_project_path(const fs::path& project_path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(project_path, ec);
  // Joining with "/" yields `project_path` itself when that is absolute, so the current directory
  // only matters for relative paths.
  if (ec) absolute = fs::current_path() / project_path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // The fallback works on the text alone: "a/./b/../c" becomes "a/c", but links stay unresolved.
  if (ec) resolved = absolute.lexically_normal();
  // The trimming stops at one character so that the root "/" survives; "/a/b/" becomes "/a/b".
  std::string out = resolved.native();
  while (out.size() > 1 && out.back() == fs::path::preferred_separator) out.pop_back();
  return out;
}

void record_opt_in(core::Connection& conn, const fs::path& project_path, const OptInChoice& choice) {
  const std::string path = normalize_project_path(project_path);
  if (choice.state != OPT_IN_STATE_OPTED_IN && choice.state != OPT_IN_STATE_OPTED_OUT &&
      choice.state != OPT_IN_STATE_PENDING)
    throw std::invalid_argument("invalid opt-in state: " + choice.state);
  // Both lists are encoded before the statement runs, so an encoding error leaves the table
  // untouched.
  auto added = encode_dirs(choice.user_added_dirs);
  auto excluded = encode_dirs(choice.user_excluded_dirs);
  // In the conflict branch `excluded.` is SQLite's name for the row that could not be inserted; it
  // has nothing to do with the column user_excluded_dirs.
  conn.execute(
      "INSERT INTO project_opt_in (project_path, state, user_added_dirs, user_excluded_dirs) "
      "VALUES (?, ?, ?, ?) "
      "ON CONFLICT (project_path) DO UPDATE SET "
      "state = excluded.state, "
      "decided_at = CURRENT_TIMESTAMP, "
      "user_added_dirs = excluded.user_added_dirs, "
      "user_excluded_dirs = excluded.user_excluded_dirs",
      {path, choice.state, added, excluded});
  conn.commit();
}

void require_opt_in(core::Connection& conn, const std::string& normalized_project_path) {
  auto row = conn.query_one("SELECT state FROM project_opt_in WHERE project_path = ?", {normalized_project_path});
  if (!row)
    throw OptInRequired("project_opt_in row missing for " + normalized_project_path +
                        "; call `record_opt_in(...)` first.");
  const auto& state = (*row)[0];
  // Null and type are tested before the text is read, so a state of an unexpected type blocks the
  // backfill like a wrong one.
  if (state.is_null() || state.type() != core::Value::Type::text || state.as_text() != OPT_IN_STATE_OPTED_IN) {
    std::string shown = state.is_null() ? "None"
                        : state.type() == core::Value::Type::text ? common::py_repr(state.as_text())
                                                                        : "<non-text state>";
    throw OptInRequired("project_opt_in.state == " + shown + " for " + normalized_project_path +
                        "; backfill blocked.");
  }
}

std::optional<std::string> opt_in_state(core::Connection& conn, const std::string& normalized_project_path) {
  // The cast turns a number into text but keeps NULL as NULL, which then reads as "None" and stays
  // distinct from a missing row.
  auto row = conn.query_one("SELECT CAST(state AS TEXT) FROM project_opt_in WHERE project_path = ?",
                            {normalized_project_path});
  if (!row) return std::nullopt;
  return (*row)[0].is_null() ? std::string("None") : (*row)[0].as_text();
}

std::vector<std::string> opted_in_paths(core::Connection& conn) {
  std::vector<std::string> paths;
  // The literal must stay equal to OPT_IN_STATE_OPTED_IN, which require_opt_in compares with.
  for (const auto& row : conn.execute("SELECT project_path FROM project_opt_in WHERE state = 'opted_in'").fetchall())
    paths.push_back(row[0].as_text());
  return paths;
}

std::optional<StoredScope> stored_scope(core::Connection& conn, const std::string& path) {
  auto row = conn.query_one("SELECT user_added_dirs, user_excluded_dirs FROM project_opt_in WHERE project_path = ?",
                            {path});
  if (!row) return std::nullopt;
  return StoredScope{(*row)[0].opt_text(), (*row)[1].opt_text()};
}

bool set_opted_in_keeping_scope(core::Connection& conn, const std::string& path) {
  return set_opt_in_state(conn, path, OPT_IN_STATE_OPTED_IN);
}

void move_opt_in(core::Connection& conn, const std::string& old_path, const std::string& new_path,
                 const StoredScope& scope) {
  // REPLACE removes an existing row of `new_path` first, so its own lists are lost, not merged.
  conn.execute(
      "INSERT OR REPLACE INTO project_opt_in (project_path, state, decided_at, user_added_dirs, user_excluded_dirs) "
      "VALUES (?, 'opted_in', CURRENT_TIMESTAMP, ?, ?)",
      {new_path, scope.user_added_dirs, scope.user_excluded_dirs});
  conn.execute("DELETE FROM project_opt_in WHERE project_path = ?", {old_path});
}

bool set_opt_in_state(core::Connection& conn, const std::string& path, const std::string& state) {
  // SQLite counts the rows the WHERE clause meets, even if the state was the same before, so false
  // means that no row has this path.
  return conn
             .execute("UPDATE project_opt_in SET state = ?, decided_at = CURRENT_TIMESTAMP WHERE project_path = ?",
                      {state, path})
             .rowcount() > 0;
}

}  // namespace core::ingestion
