// The project registry's schema in the core database: `managed_code_projects`
// and `project_operations` with their indexes. Every entry point that uses
// the registry applies it right after the core schema (layer3::init_db).
#pragma once

#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::projects {

/// Commits what is open on `conn`, creates both tables and their indexes
/// when missing (an existing table keeps its definition and rows), commits.
/// Driver errors reach the caller.
void apply_orvo_schema(quillmere::Connection& conn);

}  // namespace tessary_orvo::projects
