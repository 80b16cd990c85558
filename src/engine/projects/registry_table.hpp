// The table `managed_code_projects`: one row per registered source folder,
// mapping the folder's canonical path to its project id. This module owns
// the table's definition, its row type and every statement on it; other
// modules call these functions instead of writing SQL against the table.
//
// Paths are compared as exact, case-sensitive texts. Functions take the
// caller's open connection, never commit (unless they say so) and let the
// driver's errors through. Stateless; a connection is used by one thread at
// a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::projects {

/// CREATE TABLE and CREATE INDEX of the table (IF NOT EXISTS), as one script.
extern const std::string_view REGISTRY_TABLE_SQL;

struct ProjectRow {
  std::string project_path;
  std::string project_id;
  bool enabled = true;
  std::string source;
  std::string created_at;
  std::string updated_at;
};

/// The id stored for exactly this path (enabled or not).
std::optional<std::string> id_for_path(core::Connection& conn, std::string_view path);
/// The row stored for exactly this path.
std::optional<ProjectRow> row_for_path(core::Connection& conn, std::string_view path);
/// The row holding this id.
std::optional<ProjectRow> row_for_id(core::Connection& conn, std::string_view project_id);
/// The id of the enabled row of exactly this path.
std::optional<std::string> enabled_id_for_path(core::Connection& conn, std::string_view path);
/// The registered folder of an enabled project: the root inside which the
/// project's files lie. Null for an unknown or stopped project.
std::optional<std::string> enabled_project_root(core::Connection& conn, std::string_view project_id);

/// Every row, in the order the table returns them.
std::vector<ProjectRow> all_rows(core::Connection& conn);
/// Every row, enabled first, most recently updated first, then by id
/// ignoring case: the order of the project listing.
std::vector<ProjectRow> listing_rows(core::Connection& conn);

/// Inserts the row enabled, or enables an existing row of the path and sets
/// its source; id and created_at of an existing row stay. Does not commit.
void upsert_enabled(core::Connection& conn, std::string_view path, std::string_view project_id,
                    std::string_view source);
/// Moves the row of `project_id` to `new_path` and enables it (and sets the
/// source when one is given). Does not commit.
void move_row(core::Connection& conn, std::string_view project_id, std::string_view new_path,
              std::optional<std::string_view> source);
/// Sets `enabled` of the row of `project_id`; the number of rows changed.
/// Does not commit.
std::int64_t set_enabled(core::Connection& conn, std::string_view project_id, bool enabled);

}  // namespace engine::projects
