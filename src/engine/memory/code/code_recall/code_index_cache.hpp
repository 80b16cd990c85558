// One staleness-gated code index per project in the core process, backed by
// the engine's `code_chunks` table so that indexed scopes outlive a restart.
// A scope is keyed by its file, its qualified name ("Store.save") and its
// ordinal among the file's scopes of that name, and its row keeps its lines:
// same-named scopes of different files or classes each keep their own body.
// The file-change intake re-indexes each changed Python file through
// `index_file`; the context route asks `code_index_fn` for the project's
// code-recall function.
//
// Re-indexing a file makes the index and the table hold what the file holds
// now: its scopes are written, the scopes it no longer has are dropped, and
// rows stored without a file (before files were kept) that share a bare
// name with one of its scopes give way to it.
//
// A project's index is created on first use with the embedding function of
// that call (kept for all later indexing in the process). The first call
// that brings a connection loads the project's stored scopes into it, once:
// concurrent first calls wait for one load, and a later file change before
// the first query still sees every other file's stored scopes. A failed load
// is tried again by the next call with a connection.
//
// Passes over one file of a project take turns (indexing and forgetting
// it): a pass reads the file only when its turn comes, so the pass that
// ends last holds what the file held last, whichever started first.
//
// Loading, indexing and forgetting also split the scopes they brought into
// the words the code recall ranks by (`warm_recall_words`), so that no
// question pays for it.
//
// Failures are absorbed: indexing gives 0, forgetting nothing, the
// code-recall lookup gives an empty function; nothing here logs (the
// callers do).
//
// Thread safety: all functions may be called from any thread; each caller
// brings its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/code/code_recall/scope_index.hpp"

namespace engine::memory::code_recall {

/// The largest file `index_file` reads.
inline constexpr std::size_t MAX_INDEXED_FILE_BYTES = 4 * 1024 * 1024;

using CodeRecallFn = std::function<std::vector<std::string>(const std::string& query)>;

/// Indexes a Python source of `file` for the project (a changed scope
/// replacing its stale record, a scope the file no longer has retired) and,
/// with a connection, writes the file's scopes to the table in one commit.
/// Returns the number of records in the project's index (all files); 0 on
/// any failure. Without a file nothing is retired.
std::int64_t index_source(const std::string& project_id, std::string_view source, const llm::EmbedFn& embed_fn,
                          core::Connection* conn = nullptr, std::string_view file = {});

/// `index_source` of a file: 0 for a path not ending in ".py" (case-
/// sensitive), or a file that is not a regular file of at most
/// MAX_INDEXED_FILE_BYTES, cannot be read or is not UTF-8.
std::int64_t index_file(const std::string& project_id, const std::filesystem::path& path,
                        const llm::EmbedFn& embed_fn, core::Connection* conn = nullptr);

/// Forgets every scope of `file` (as it was indexed) in the project's
/// index and, with a connection, deletes its rows in one commit, also those
/// of an index not loaded yet. Moves the change generation. Returns the
/// number of scopes forgotten (the larger of the records and the rows);
/// nothing when the rows could not be deleted, and then the index keeps
/// them too.
std::optional<std::int64_t> forget_file(const std::string& project_id, std::string_view file,
                                        core::Connection* conn = nullptr);

/// The files named by the project's stored scopes (rows without a file
/// left out), sorted. Throws the driver's errors.
std::vector<std::string> stored_files(core::Connection& conn, std::string_view project_id);

/// The project's code-recall function, or an empty function when `embed_fn`
/// is empty or no scope of the project is indexed (stored scopes are loaded
/// first when a connection is given).
CodeRecallFn code_index_fn(const std::string& project_id, core::Connection* conn = nullptr,
                           const llm::EmbedFn& embed_fn = {}, std::int64_t top_k = 5, bool bands = false);

/// A number that moves whenever the project's index may have changed in
/// this process: after every `index_source` into it (failed ones included)
/// and every `clear` that forgets it; loading the stored scopes into a new
/// index leaves it as it was. 0 while neither happened. Values come from one
/// process-wide sequence, so a number is never given out twice.
std::uint64_t change_generation(const std::string& project_id);

/// Forgets every project's index, or one project's; the table keeps its rows.
void clear(std::optional<std::string> project_id = std::nullopt);

/// The project's index, created (with `embed_fn`) when missing, and loaded
/// from the table when `conn` is given and it has not been loaded yet.
/// Throws what the load throws.
std::shared_ptr<CodeChunkIndex> _get(const std::string& project_id, const llm::EmbedFn& embed_fn,
                                     core::Connection* conn = nullptr);

/// How many passes hold or wait for the turn of the project's `file` (for
/// tests).
int _file_turn_users(const std::string& project_id, std::string_view file);

/// Upserts one record's row (not committed). Throws the driver's errors.
void _persist_chunk(core::Connection& conn, std::string_view project_id, const Chunk& chunk);

}  // namespace engine::memory::code_recall
