// The active project: the enabled project that owns model calls naming no
// project, kept in the core's `settings` under "active_scrivan_project_id".
// The setting is in force only while its project's registry row is enabled;
// nothing here clears it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::projects {

inline constexpr std::string_view ACTIVE_PROJECT_KEY = "active_scrivan_project_id";

/// Stores `project_id` as the active project and commits. Throws
/// common::net::HTTPException(404, "enabled project not found") unless an
/// enabled row holds the id (the setting then stays as it was).
void set_active_project(core::Connection& conn, std::string_view project_id);

/// The registry row of the active project when the setting names an
/// enabled row; none otherwise.
std::optional<ProjectRow> active_project(core::Connection& conn);

}  // namespace engine::projects
