// The core's tables in core.db and their idempotent upgrades.
//
// init_db (db.hpp) runs `_SCHEMA` as one script, then the upgrade chain
// _migrate -> _migrate_phase_34 -> _migrate_phase_35 ->
// _migrate_phase_36_codebase -> _migrate_v5_2_a_code_chunks, each step
// committing its own work and calling the next. Every creation is
// "IF NOT EXISTS"; a column addition that fails because the column exists is
// ignored. Inside a "guard", an OperationalError skips the rest of that guard;
// any other error kind ends init_db.
//
// Two upgrades differ from a naive re-run on every start:
//   * The one-time data repairs (the three savings resets) are recorded in
//     `schema_repairs` and never run again, so figures that the proxy records
//     on purpose later (a counterfactual recorded again after a session was
//     evicted or the proxy restarted) are never reset; and a start costs no
//     scan of the telemetry table once they ran.
//   * The embedding-queue backfill remembers the highest telemetry id it has
//     covered and looks only at newer rows.
// Before the unique message index is created over an old file, duplicate
// (session_id, message_id) rows are removed, keeping the earliest, with a
// warning: a duplicate must not make the core unstartable.
//
// The core's file-and-line code chunk table is named `core_code_chunks`; the
// name `code_chunks` belongs to the memory engine's scope table. An old file's
// `code_chunks` of the core's shape is renamed (ids, rows and indexes kept).
#pragma once

#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace core::storage {

/// The core's code chunk table (the ingestion pipeline and watchers write it,
/// the code-context block reads it).
inline constexpr std::string_view CODE_CHUNKS_TABLE = "core_code_chunks";
/// Its vector table, keyed by CODE_CHUNKS_TABLE ids.
inline constexpr std::string_view CODE_CHUNKS_VEC_TABLE = "code_chunks_vec";
/// Its index of (project_id, stable_hash), which a project's large first
/// index leaves out while it writes and builds once at its end; every start
/// (init_db) makes it again should a pass have ended without doing so.
inline constexpr std::string_view CODE_CHUNKS_HASH_INDEX = "idx_core_code_chunks_hash";
/// Records which one-time repairs ran, and the backfill's high-water mark.
inline constexpr std::string_view SCHEMA_REPAIRS_TABLE = "schema_repairs";

/// The chat-turn vector table (sqlite-vec), keyed by telemetry row ids.
inline constexpr std::string_view TIMELINE_VEC_TABLE = "telemetry_timeline_vec";

/// The statement that creates a vector table of 768 float32 values per
/// integer `key` when it is missing (needs sqlite-vec on the connection).
std::string vec_table_sql(std::string_view table, std::string_view key);

/// The base script: foreign keys on, then sessions, chat_sessions,
/// telemetry_session_timeline, rationale_log, provider_pricing, settings.
extern const std::string_view _SCHEMA;

/// The upgrade chain; each step commits and then runs the next.
void _migrate(Connection& conn);
void _migrate_phase_34(Connection& conn);
void _migrate_phase_35(Connection& conn);
void _migrate_phase_36_codebase(Connection& conn);
void _migrate_v5_2_a_code_chunks(Connection& conn);

/// Creates CODE_CHUNKS_HASH_INDEX unless it exists, without committing.
void create_chunk_hash_index(Connection& conn);

/// Renames a `code_chunks` table of the core's old file-chunk shape to
/// CODE_CHUNKS_TABLE when that name is free (the memory engine's scope
/// table takes the name `code_chunks`). Commits an open transaction first and
/// decides again under BEGIN IMMEDIATE. No-op otherwise.
void rename_legacy_code_chunks(Connection& conn);

}  // namespace core::storage
