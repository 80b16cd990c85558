// The project registry's schema in the core database: `managed_code_projects`
// and `project_operations` with their indexes. Every entry point that uses
// the registry applies it right after the core schema (layer3::init_db).
#pragma once

#include "core/sqlite_compat.hpp"

namespace engine::projects {

/// Commits what is open on `conn`, creates both tables and their indexes
/// when missing (an existing table keeps its definition and rows), commits.
/// Driver errors reach the caller.
void apply_orvo_schema(core::Connection& conn);

}  // namespace engine::projects
