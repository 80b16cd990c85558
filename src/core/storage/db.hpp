// The core database file `core.db`: where it lies, how connections to it are
// opened and configured, and what preparing it at start does.
//
// Connections come from core/sqlite_compat.hpp and follow its
// transaction rules (implicit deferred BEGIN before a row change, explicit
// commit, close discards the rest). Every writer commits itself.
#pragma once


#include <filesystem>
#include <memory>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace core::storage {

/// Busy timeout of every core connection, in seconds.
inline constexpr double CORE_BUSY_TIMEOUT_S = 10.0;

/// Path of the core database file, decided anew on each call:
///   1. $TY_DB_PATH when set and not empty, used as is (no directory made);
///   2. $TY_DATA_DIR/core.db when set and not empty (directory and parents
///      created, 0700);
///   3. ~/.quillmere/core.db (directory created, 0700).
/// Values are not expanded or made absolute. Throws
/// std::filesystem::filesystem_error when the directory cannot be created and
/// std::runtime_error when the home directory is unknown.
std::filesystem::path get_db_path();

/// Opens the core database for one request (or one unit of work): busy
/// timeout 10 s, foreign keys on, synchronous NORMAL (the database is in WAL
/// mode), sqlite-vec loaded when possible (a warning
/// otherwise; the connection is usable for ordinary tables either way).
/// Usable from any thread, one at a time. Closing (or destroying) it discards
/// what was not committed. Throws what get_db_path throws and
/// OperationalError when the file cannot be opened.
Connection get_conn();

/// Opens `path` with the core's busy timeout, creating a missing file with
/// owner-only permissions first (SQLite gives its -wal/-shm files the same).
/// No pragmas, no extension. Throws OperationalError when it cannot open.
Connection open_core_file(const std::filesystem::path& path);

/// Loads sqlite-vec into `conn`; true on success. On any failure logs
/// "sqlite-vec not loadable: <error> — install with: ..." at warning level,
/// leaves extension loading switched off and returns false. Never throws.
bool _load_vec_extension(Connection& conn);

/// Page size of a database that init_db creates: one writer stored the rows
/// of a first index of a source tree 1.2 to 1.7 times as fast as with
/// SQLite's 4 KiB pages (fewer pages to split and log per row of chunk
/// text, a shallower hash index).
inline constexpr int NEW_DATABASE_PAGE_SIZE = 16384;

/// Prepares the database on the caller's connection: the page size of a new
/// file (NEW_DATABASE_PAGE_SIZE; a file that has pages keeps its own),
/// journal mode WAL, sqlite-vec, the base schema and the upgrade chain (see
/// schema.hpp). Safe at every start and any number of times. Errors outside
/// the guarded upgrade statements reach the caller as the database's error
/// kinds.
void init_db(Connection& conn);

/// Bytes kept allocated beside the database (its "-reserve" file) so that
/// erasing memory still works on a full disk: the erasure hands them back
/// to the file system before it writes.
inline constexpr std::uintmax_t DISK_RESERVE_BYTES = 8u << 20;
/// The file of a database connection ("" for an in-memory one).
std::filesystem::path database_file(Connection& conn);
/// Allocates the reserve beside `db` when it is missing or short; false when
/// there is no room for it (nothing is left behind then). Never throws.
bool ensure_disk_reserve(const std::filesystem::path& db);
/// Deletes the reserve beside `db`; true when there was one.
bool release_disk_reserve(const std::filesystem::path& db);

}  // namespace core::storage
