// The table `code_index_files`: which content of each file the memory
// engine's code-recall index holds, one row per project and file with the
// SHA-256 of the bytes last indexed. The background fill reads it to index
// only files that changed since (an attach at every start costs one read
// and one hash per file, no embedding). This module owns the table's
// definition and every statement on it.
//
// Functions take the caller's open connection and let the driver's errors
// through; the writers commit. Stateless.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::projects {

/// Creates the table when it is missing.
void apply_code_index_files_schema(core::Connection& conn);

/// File path -> content hash of every file recorded for the project.
std::map<std::string, std::string, std::less<>> indexed_file_hashes(core::Connection& conn,
                                                                    std::string_view project_id);

/// Records that the file's content with this hash is indexed; commits.
void record_indexed_file(core::Connection& conn, std::string_view project_id, std::string_view file_path,
                         std::string_view content_sha256);

/// Forgets the file (it was removed, or must be indexed again); commits.
void forget_indexed_file(core::Connection& conn, std::string_view project_id, std::string_view file_path);

}  // namespace engine::projects
