// The memory engine's tables inside the core database: episodes, facts,
// abstractions, bi-temporal assertions with their full-text indexes and the
// triggers that keep them in step, the novelty sketch, audit and telemetry
// tables, the scope-level code chunks and the file-change events. Each
// table's statements belong to the module that reads and writes it; this
// module only creates and upgrades them.
//
// The schema is additive and idempotent: every statement is IF NOT EXISTS,
// the three later `facts` columns are added when missing, and nothing is
// dropped or renamed, except that a scope table of the first shape (keyed by
// project and bare name) is rebuilt, rows kept, in the current one (keyed by
// project, file, qualified name and ordinal). No version is stored in the
// database.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "core/sqlite_compat.hpp"

namespace engine::memory::store {

/// Published for callers; nothing writes or compares it.
inline constexpr int V6_SCHEMA_VERSION = 1;

/// The creation statements, in order (tables, their indexes, full-text
/// tables, triggers, vocabulary tables). Each is one statement.
extern const std::array<std::string_view, 39> _V6_SCHEMA;

/// Per-project change count of the three memory-item tables, read by the
/// read path to tell whether a project's stored items may have changed:
/// `memory_item_changes` (project_id, changes), bumped by triggers on every
/// insert and delete of a fact, assertion or abstraction, on every update
/// that sets its `status` or `embedding`, on every update that sets a
/// fact's `text` and on every update that sets an item's `project_id` or
/// `id` (the old and the new project both);
/// so an unchanged count over committed states means unchanged rows, apart
/// from use counts and other bookkeeping columns. Plus indexes on each table's
/// (project_id, time column) so that the newest time of a project is found
/// without reading its rows. Applied after everything else.
extern const std::array<std::string_view, 16> _CHANGE_TRACKING_SCHEMA;

/// Columns added to an older `facts`, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _FACTS_ADDED_COLUMNS = {{
    {"referenced_symbols", "TEXT"},
    {"referenced_files", "TEXT"},
    {"dirty", "INTEGER NOT NULL DEFAULT 0"},
}};

/// Creates whatever of the schema is missing, adds the missing `facts`
/// columns, the partial index on `facts.dirty` and the index of the gate's
/// exact-duplicate probe (text hash, project, status), and commits; on return
/// no transaction is open. A transaction open on `conn` is committed first.
///
/// The core's old file-chunk table, when it still carries the name
/// `code_chunks`, is first renamed by the core's upgrade (it becomes
/// `core_code_chunks`). All creations run in one BEGIN IMMEDIATE
/// transaction, so concurrent appliers (threads or processes) wait for each
/// other within the busy timeout instead of racing on the column additions,
/// and a failure applies nothing. A full-text table created over rows that
/// already exist is rebuilt in that transaction, so those rows are indexed.
///
/// Throws the driver's error kinds (OperationalError when the lock is held
/// beyond the busy timeout or FTS5 is missing), and OperationalError when a
/// table named `code_chunks` still has the core's file-chunk shape.
void apply_v6_schema(core::Connection& conn);

/// Adds each of `columns` (name, declaration) that `table` lacks, in order;
/// does not commit. `table` and the names must be program constants: they
/// are placed into the statement text.
void _ensure_columns(core::Connection& conn, std::string_view table,
                     std::span<const std::pair<std::string_view, std::string_view>> columns);

}  // namespace engine::memory::store
