// The ingest store: `codebase_files` (one row per file of a whole-project
// ingest, with its content hash and token count) and `codebase_chunks` (the
// file's text in numbered chunks). The ingest command writes them; this
// module holds the reads the core's code-context block makes. Functions run
// on the caller's connection, commit nothing, and let database errors
// propagate.
#pragma once

#include <utility>

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere/sqlite_compat.hpp"

namespace quillmere::layer3 {

struct CodebaseTotals {
  std::int64_t files = 0;
  std::int64_t tokens = 0;  // sum of token_count, 0 when none
};

/// Number of the project's file rows and the sum of their token counts.
CodebaseTotals codebase_totals(Connection& conn, const std::string& project_id);

struct CodebaseFile {
  std::string path;
  std::string sha1;
  std::int64_t token_count = 0;  // null read as 0
};

/// The project's documentation files (path, lower-cased, ends in ".md",
/// ".rst" or ".txt") or its other files, largest token count first, then by
/// path; at most `limit` rows.
std::vector<CodebaseFile> codebase_candidates(Connection& conn, const std::string& project_id, bool documentation,
                                              int limit);

struct CodebaseChunk {
  std::string text;
  std::int64_t token_count = 0;  // null read as 0
};

/// The file's chunks in chunk order.
std::vector<CodebaseChunk> codebase_file_chunks(Connection& conn, const std::string& project_id,
                                                const std::string& path);

/// The number of `codebase_files` rows per project id value.
std::vector<std::pair<Value, std::int64_t>> file_counts_by_project(Connection& conn);

}  // namespace quillmere::layer3
