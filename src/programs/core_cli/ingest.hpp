// The whole-project ingest: the walked files of one project cut into
// fixed-size chunks, stored in `codebase_files`, `codebase_chunks` and (with
// vectors from the local Ollama server) `codebase_chunks_vec`. Runs are
// incremental: a file whose content hash is the stored one is skipped,
// unless embedding is on and one of its chunks still lacks a vector; a
// changed file has its chunks and vectors replaced in one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "programs/cli/parser.hpp"
#include "programs/core_cli/embed_client.hpp"
#include "core/sqlite_compat.hpp"

namespace programs::core_cli {

struct IngestSummary {
  std::string project_id;
  std::filesystem::path root;
  std::int64_t files_seen;
  std::int64_t files_indexed;
  std::int64_t files_unchanged;
  std::int64_t files_failed;
  std::int64_t chunks_written;
  std::int64_t chunks_embedded;
  std::int64_t tokens_total;
  double duration_s;  // rounded to 2 decimals
};

/// A connection to `db_path` (default: the core database) with a 10 s busy
/// timeout, sqlite-vec loaded when possible, the core schema applied and
/// synchronous NORMAL (WAL commits without a flush each).
core::Connection _open_conn(const std::optional<std::filesystem::path>& db_path = std::nullopt);

/// Inserts the chunk rows (numbered from 0) and, for each chunk whose vector
/// has exactly EMBED_DIM numbers, its vector; a vector the table refuses is
/// logged ("vec0 insert failed (chunk_id=N): ...") and the chunk stays.
/// Returns the sum of the rows' token counts. Commits nothing.
std::int64_t _store_chunks(core::Connection& conn, const std::string& project_id, const std::string& rel,
                           const std::vector<std::string>& chunks, const std::vector<Embedding>* embeddings);

/// One run over `root`. Throws std::filesystem::filesystem_error (no such
/// file) "not a directory: <root>" before touching the database when the
/// resolved root is not a folder; database and read errors stop the run
/// (files committed before stay) and pass through.
IngestSummary ingest_project(const std::filesystem::path& root, const std::optional<std::string>& project_id = std::nullopt,
                             const std::optional<std::filesystem::path>& db_path = std::nullopt, bool embed = true);

/// The `ingest` command: header, run on the default database, summary and
/// the hint when chunks were written without any vector. A missing path or
/// a file ends with status 1 and a line on standard error.
void cmd_ingest(const programs::cli::ParsedArgs& args);

/// 1234567 -> "1,234,567".
std::string with_thousands(std::int64_t n);

}  // namespace programs::core_cli
