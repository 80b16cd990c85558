// The stored code of a project, file by file: the rows of `core_code_chunks`
// (one per chunk of an indexed file), their vectors in `code_chunks_vec`, and
// one `file_hashes` row per indexed file. This module owns every statement
// the indexing engine runs against those three tables.
//
// Every key is the project id and the file's path text (the absolute path
// under the resolved project root). Functions run on the caller's connection
// and follow its implicit transactions: none of them commits.
#pragma once

#include <string_view>

#include <functional>

#include "core/ingestion/chunker.hpp"
#include "core/sqlite_compat.hpp"

struct sqlite3;
struct sqlite3_stmt;

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core::indexing {

/// One stored chunk row as the diff needs it.
struct StoredChunk {
  std::int64_t id = 0;
  std::string stable_hash;
};

/// `id` and `stable_hash` of every chunk row of the file, in row-id order.
std::vector<StoredChunk> stored_chunks(Connection& conn, const std::string& project_id, const std::string& file_path);

/// Deletes the chunk rows with these ids. Any number of ids: they are sent in
/// statements of at most DELETE_BATCH ids each.
void delete_chunk_rows(Connection& conn, const std::vector<std::int64_t>& ids);

/// Deletes the vector rows of these chunk ids (same batching). Throws
/// OperationalError when the vector table is unusable.
void delete_vector_rows(Connection& conn, const std::vector<std::int64_t>& ids);

/// Inserts the chunks (of one file), in list order; a chunk whose line range
/// is already stored (also by an earlier chunk of the list) is ignored (the
/// table's uniqueness rule). Returns, for each chunk, its new row id or none
/// when it was ignored.
std::vector<std::optional<std::int64_t>> insert_chunks(Connection& conn, const std::string& project_id,
                                                       const std::vector<const ingestion::Chunk*>& chunks);

/// Chunk rows one statement of ChunkInsert stores at most.
inline constexpr std::size_t INSERT_ROWS_PER_STATEMENT = 16;

/// insert_chunks kept prepared on one connection for the length of a pass,
/// binding the chunks' own bytes: the same rows with the same ids, without
/// copying each text twice and running the wrapper's per-statement work for
/// every row. The rows go in statements of up to INSERT_ROWS_PER_STATEMENT
/// rows (each statement opens the table and its indexes once and updates
/// the id sequence once, which cost a pass's writer more than the rows did
/// with one row per statement); a statement's rows are of one file and
/// language, whose values it binds once. Each row's `created_at` is the
/// time of its statement, as the column's default would make it. Must be
/// destroyed before its connection closes; used by one thread.
class ChunkInsert {
 public:
  /// Prepares nothing yet: the statements are made as they are first needed.
  explicit ChunkInsert(Connection& conn);
  ~ChunkInsert();
  ChunkInsert(const ChunkInsert&) = delete;
  ChunkInsert& operator=(const ChunkInsert&) = delete;

  /// As insert_chunks. Throws Error unless a transaction is open (each row
  /// would commit on its own), and the mapped error kind when a statement
  /// cannot be prepared or a row fails. A statement that fails is not undone
  /// on its own: the rows it stored before the failing one may stay in the
  /// open transaction, or SQLite may have rolled the whole transaction back
  /// (a full disk, an I/O error); the caller rolls back what is open.
  std::vector<std::optional<std::int64_t>> operator()(const std::string& project_id,
                                                      const std::vector<const ingestion::Chunk*>& chunks);

 private:
  // The statement of `rows` rows (1 to INSERT_ROWS_PER_STATEMENT).
  sqlite3_stmt* statement(std::size_t rows);
  // The ids of the rows that the last statement stored out of
  // chunks[start, start + rows) when it ignored some of them.
  void find_stored(const std::string& project_id, const std::vector<const ingestion::Chunk*>& chunks,
                   std::size_t start, std::size_t rows, std::size_t stored,
                   std::vector<std::optional<std::int64_t>>& ids);

  // The current time as SQLite's CURRENT_TIMESTAMP writes it.
  const std::string& now_text();

  sqlite3* db_;
  std::vector<sqlite3_stmt*> stmts_;  // by row count; index 0 unused
  std::int64_t now_second_ = -1;      // the second now_ shows
  std::string now_;
  sqlite3_stmt* latest_ = nullptr;    // the newest rows of one file
};

/// Writes one vector (768 little-endian float32 values) for a chunk id,
/// replacing an existing one. Throws OperationalError when the vector table
/// is unusable.
void upsert_vector(Connection& conn, std::int64_t chunk_id, const std::string& embedding_bytes);

/// Inserts the file's hash row, or sets its hash and refreshes `last_seen`.
void upsert_file_hash(Connection& conn, const std::string& project_id, const std::string& file_path,
                      const std::string& content_hash);

/// Deletes the file's hash row (if any).
void delete_file_hash(Connection& conn, const std::string& project_id, const std::string& file_path);

/// Every stored (file path, content hash) of the project.
std::map<std::string, std::string> stored_file_hashes(Connection& conn, const std::string& project_id);

/// The distinct file paths of the project stored below `directory` (hash
/// rows or chunk rows whose path starts with `directory` followed by "/"),
/// in ascending order.
std::vector<std::string> stored_paths_under(Connection& conn, const std::string& project_id,
                                            const std::string& directory);

/// Token total of one stored file (sum of its chunks' token estimates).
struct FileTokenSum {
  std::string file_path;
  std::int64_t tokens = 0;  // null read as 0
};

/// One row per distinct file path of the project (in no particular order).
std::vector<FileTokenSum> file_token_sums(Connection& conn, const std::string& project_id);

/// Per project: the number of distinct files with stored chunks and the
/// latest chunk `created_at` (as stored). One grouped read of the table.
struct IndexSummary {
  std::int64_t files = 0;
  std::optional<std::string> last_indexed;
};
std::map<std::string, IndexSummary> index_summaries(Connection& conn);

/// A chunk as the code-context block emits it.
struct BlockChunk {
  std::string text;  // null read as ""
  std::int64_t token_estimate = 0;  // null read as 0
  std::string stable_hash;
};

/// The file's chunks ordered by first line.
std::vector<BlockChunk> chunks_in_line_order(Connection& conn, const std::string& project_id,
                                             const std::string& file_path);

/// The id of some chunk row of the project with this stable hash (the
/// project-wide de-duplication lookup of a backfill), or none.
std::optional<std::int64_t> chunk_id_with_hash(Connection& conn, const std::string& project_id,
                                               const std::string& stable_hash);

/// Inserts one chunk row and returns its id. Throws IntegrityError when the
/// file and line range are already stored for the project.
std::int64_t insert_chunk(Connection& conn, const std::string& project_id, const ingestion::Chunk& chunk);

/// Stores, in list order, each chunk whose stable hash the project does not
/// hold yet (also not from an earlier chunk of the list); a chunk whose file
/// and line range are taken is skipped. Returns how many were inserted. The
/// result and the row order are those of one lookup and one insert per
/// chunk; the common case (no taken range) runs as a few batched
/// statements.
std::int64_t insert_new_chunks(Connection& conn, const std::string& project_id,
                               const std::vector<ingestion::Chunk>& chunks);

/// A stored chunk without a vector row.
struct PendingChunk {
  std::int64_t id = 0;
  std::string text;

  bool operator==(const PendingChunk&) const = default;
};

/// Every chunk of the project without a vector row, in ascending id order.
/// Throws OperationalError when the vector table is unusable.
std::vector<PendingChunk> chunks_without_vector(Connection& conn, const std::string& project_id);

/// How many chunks of the project have no vector row (same condition).
std::int64_t count_chunks_without_vector(Connection& conn, const std::string& project_id);

/// Up to `limit` chunk ids of the project in random order.
std::vector<std::int64_t> sample_chunk_ids(Connection& conn, const std::string& project_id, std::int64_t limit);

/// The text of chunk `id`, or none when there is no such row.
std::optional<std::string> chunk_text(Connection& conn, std::int64_t id);

/// Whether chunk `id` has a vector row. Throws OperationalError when the
/// vector table is unusable.
bool has_vector(Connection& conn, std::int64_t id);

/// Ids per delete statement: far below SQLite's parameter limit.
inline constexpr std::size_t DELETE_BATCH = 500;
/// Rows per insert statement of insert_new_chunks (eight parameters each).
inline constexpr std::size_t INSERT_BATCH = 100;

// --- Reads for the MCP code pack ---------------------------------------------

/// A chunk row without its text, as the code pack ranks it.
struct ChunkKeyRow {
  std::int64_t id = 0;
  std::string file_path;  // NULL reads as ""
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::string stable_hash;  // NULL reads as ""
  std::int64_t token_estimate = 0;  // NULL reads as 0
};

/// Every chunk row of the project without its text, in the table's key
/// order (file path, start line, end line). Read from the table's indexes
/// alone in three statements, never from its rows, whose texts make them many
/// times larger: call it inside a transaction for one consistent view.
/// Database errors propagate (OperationalError when the table is missing).
std::vector<ChunkKeyRow> project_chunk_keys(Connection& conn, const std::string& project_id);

/// Visits the id and text (NULL as "") of every chunk row of the project in
/// ascending id order, in one statement. `text` is valid only during the
/// visit.
void scan_project_chunk_texts(Connection& conn, const std::string& project_id,
                              const std::function<void(std::int64_t id, std::string_view text)>& visit);

/// The chunk table's change token: replaced by every insert, update or
/// delete of a chunk row (in any process); nullopt when the database keeps
/// none (then nothing worked out from the rows can be trusted as current).
std::optional<std::string> chunk_change_stamp(Connection& conn);

/// Whether the triggers (of the database or of this connection) on the
/// tables that the indexing writes touch (chunks, vectors, hash rows) are
/// exactly the chunk table's three change-token triggers: a writer that
/// switches triggers off on its connection then only has to replace the
/// token itself.
bool only_stamp_triggers_on_chunk_writes(Connection& conn);

/// Whether the connection has its temporary database open. While it is not,
/// the connection holds no temporary table, index or trigger, and switching
/// `temp_store` costs nothing; once it is open (any read of
/// sqlite_temp_master opens it), that switch makes SQLite drop and read
/// again the connection's whole schema.
bool temporary_database_open(Connection& conn);

/// Replaces the chunk table's change token, as its triggers do on every row
/// change (without committing).
void replace_chunk_change_stamp(Connection& conn);

// --- The hash index during a large first index ------------------------------

/// Files a first index must list before it writes without the hash index.
/// A smaller pass writes into the index as it goes: its writer waits for
/// the pool for much of the pass, and the index's inserts fit in that wait,
/// whereas the build at the end sorts every row on one thread while the
/// pool idles (a tenth of a pass of a few thousand files) and changes the
/// schema twice, which every open connection reads again. From about this
/// many files the writer itself gets busy enough that the build is cheaper.
inline constexpr std::size_t DEFER_HASH_INDEX_MIN_FILES = 4096;
/// Rows per listed file that the table may already hold for the pass to
/// write without the hash index: building it at the end reads every row of
/// the table while holding the write lock, so other projects' rows must not
/// outweigh the ones the pass adds (a file gives about ten).
inline constexpr std::size_t DEFER_HASH_INDEX_ROWS_PER_FILE = 8;

/// Whether a pass over `files` listed files of a project that stores no
/// chunk row yet should leave the (project_id, stable_hash) index out while
/// it writes and build it once at its end (see DeferredHashIndex): its rows
/// land all over that index, and each commit wrote most of its pages again.
/// False when the project has chunk rows, when fewer than
/// DEFER_HASH_INDEX_MIN_FILES files are listed, and when the table holds
/// more than DEFER_HASH_INDEX_ROWS_PER_FILE rows per listed file.
bool defer_hash_index_for(Connection& conn, const std::string& project_id, std::size_t files);

/// Keeps the chunk table's hash index out while it lives. Readers on any
/// connection read the same rows meanwhile (through the project index, more
/// slowly); a connection that runs storage::init_db makes the index again at once,
/// and the passes then go on writing into it. Should the process die first,
/// the next storage::init_db makes it. Used on the thread that owns `conn`.
class DeferredHashIndex {
 public:
  /// Commits what `conn` has open, then drops the index in a write
  /// transaction of its own. Throws the database's errors.
  explicit DeferredHashIndex(Connection& conn);
  /// Builds the index unless restore() did; an error is logged (the next
  /// storage::init_db builds it).
  ~DeferredHashIndex();
  DeferredHashIndex(const DeferredHashIndex&) = delete;
  DeferredHashIndex& operator=(const DeferredHashIndex&) = delete;

  /// Builds the index from the stored rows (unless another connection made
  /// it meanwhile) in a write transaction of its own and commits. Throws the
  /// database's errors; the destructor then tries again.
  void restore();

 private:
  Connection& conn_;
  bool restored_ = false;
};

/// The texts of the chunk rows with these ids (missing ids are absent).
std::map<std::int64_t, std::string> chunk_texts(Connection& conn, const std::vector<std::int64_t>& ids);

/// The number of chunk rows per project id value (NULL ids included, as the
/// database groups them).
std::vector<std::pair<Value, std::int64_t>> chunk_counts_by_project(Connection& conn);

}  // namespace core::indexing
