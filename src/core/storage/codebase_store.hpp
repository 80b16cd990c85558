// The ingest store: `codebase_files` (one row per file of a whole-project
// ingest, with its content hash and token count), `codebase_chunks` (the
// file's text in numbered chunks) and `codebase_chunks_vec` (one vector per
// chunk, where sqlite-vec is loaded). The ingest command writes them through
// the writes below; the reads are those of the core's code-context block.
// Functions run on the caller's connection, commit nothing, and let database
// errors propagate unless said otherwise.
#pragma once

#include <utility>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace core::storage {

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

/// The id of the newest chunk row of any project, 0 when none is stored. Ids
/// are never reused, so it grows with every chunk an ingest writes (a file
/// whose chunks are only dropped leaves it as it was). One look-up of the
/// table's last row.
std::int64_t last_codebase_chunk_id(Connection& conn);

/// The number of `codebase_files` rows per project id value.
std::vector<std::pair<Value, std::int64_t>> file_counts_by_project(Connection& conn);

// --- Writes of the whole-project ingest ------------------------------------

/// The stored `sha1` of (project, path), or nullopt when the file has no row.
std::optional<std::string> _existing_sha(Connection& conn, const std::string& project_id, const std::string& path);

/// Whether one of the file's chunks has no vector while the vector table can
/// be read on this connection (false when it cannot).
bool chunks_missing_vectors(Connection& conn, const std::string& project_id, const std::string& path);

/// Deletes the file's chunk rows and their vectors (no statement when it has
/// none). A vector delete that fails with OperationalError (table or module
/// missing) is ignored; the chunk rows go all the same.
void _drop_old_chunks(Connection& conn, const std::string& project_id, const std::string& path);

/// Inserts one chunk row and returns its new id.
std::int64_t insert_codebase_chunk(Connection& conn, const std::string& project_id, const std::string& path,
                                   std::int64_t chunk_idx, const std::string& text, std::int64_t token_count);

/// Inserts or replaces the vector of `chunk_id`, given as the text of a JSON
/// array. Throws OperationalError when the vector table cannot take it.
void insert_chunk_vector(Connection& conn, std::int64_t chunk_id, const std::string& embedding_json);

/// Inserts the file row, or replaces sha1, size, token count and
/// `last_indexed` (the database's datetime('now')) of the existing one.
void _upsert_file(Connection& conn, const std::string& project_id, const std::string& path, const std::string& sha1,
                  std::int64_t size_bytes, std::int64_t token_count);

}  // namespace core::storage
