// Incremental reindex of one file of an opted-in project: brings the file's
// stored chunk rows into line with the file on disk by stable hash, touching
// only chunks whose text changed, and keeps the file's content hash row.
// It is the one writer of chunk rows in the indexing engine: the watcher
// calls it for each settled path, the sweep for each new, modified or
// vanished file.
//
// The work of one file splits in two steps so that passes over many files
// can chunk in parallel and write in order:
//   * prepare_file: everything that needs no database (skip rules, language,
//     one read of the file, its content hash, its chunks); thread-safe;
//   * apply_prepared: the row diff and writes on a connection.
// reindex_file is the two steps with its two commits.
//
// Log lines go to the logger "quillmere.layer3.ingestion.watcher".
#pragma once

#include "core/indexing/chunk_rows.hpp"
#include "core/ingestion/chunker.hpp"
#include "core/ingestion/denylist.hpp"
#include "core/sqlite_compat.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace core::indexing {

/// What one reindex changed for one file.
struct ReindexResult {
  std::string file_path;
  std::int64_t added = 0;             // distinct stable hashes new to the file
  std::int64_t removed = 0;           // chunk rows deleted
  std::int64_t unchanged = 0;         // distinct hashes both stored and produced
  std::int64_t embedded = 0;          // new chunks of a completed embedding batch
  std::int64_t deleted_from_vec = 0;  // chunk ids whose vector rows were deleted
  std::optional<std::string> skipped_reason;
  bool file_missing = false;

  bool operator==(const ReindexResult&) const = default;
};

/// One line of text naming every field (for logs and test failures).
std::string describe(const ReindexResult& result);
/// Lets test frameworks print a result.
inline void PrintTo(const ReindexResult& result, std::ostream* os) { *os << describe(result); }

/// The project path has no `project_opt_in` row in state "opted_in".
class NotOptedIn : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Turns texts into vectors (768 values each, one per text, in order).
class Embedder {
 public:
  virtual ~Embedder() = default;
  /// The base operation throws std::logic_error ("not implemented").
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts);
};

/// Values a vector must have to be stored.
inline constexpr std::size_t EMBEDDING_DIMENSIONS = 768;

/// Reads a whole file: true with its bytes, or false with the error's text.
/// The default is the real file system; tests inject failures through it.
using FileReader = std::function<bool(const std::filesystem::path&, std::string& bytes, std::string& error)>;

/// The named arguments of reindex_file.
struct ReindexOptions {
  Embedder* embedder = nullptr;
  /// None: the default policy.
  const ingestion::ProjectSkipPolicy* skip_policy = nullptr;
  ingestion::GitignoreMatcher gitignore_matcher;
  /// None: not known yet; the call probes the connection.
  std::optional<bool> vec_loaded;
  /// None: the real file system.
  FileReader reader;
};

/// The database-free part of one file's reindex.
struct PreparedFile {
  enum class Kind {
    skipped,   // refused or unreadable: nothing is written, rows stay
    vanished,  // missing or emptied: its rows go
    chunked,   // read: chunks and content hash below
  };
  std::string path_text;
  Kind kind = Kind::skipped;
  std::string reason;  // skip or vanish reason
  std::vector<ingestion::Chunk> chunks;
  std::string content_hash;
};

/// The bytes of chunk text a prepared file holds (its weight while it waits
/// in an ordered pipeline).
std::size_t held_bytes(const PreparedFile& prepared);

/// Decides, reads and chunks `file_path` under `project_root`. When `bytes`
/// is given it is taken as the file's content (already read and found
/// indexable by the caller's walk) and the file is neither examined nor read
/// again. Thread-safe; touches no database; never throws for file-system
/// errors (the chunker's or the policy's own errors propagate). With
/// `bytes`, `content_hash` (when given) is their SHA-256 as the caller
/// computed it, and is not computed again.
PreparedFile prepare_file(const std::filesystem::path& project_root, const std::filesystem::path& file_path,
                          const ingestion::ProjectSkipPolicy& policy, const ingestion::GitignoreMatcher& matcher,
                          const FileReader& reader = nullptr, const std::string* bytes = nullptr,
                          std::string content_hash = {});

/// Writes what `prepared` says on `conn` without committing: the chunk diff
/// and hash row of a chunked file, the removal of a vanished file's rows,
/// the vector deletes (when `vec_loaded`) and the embedding of new chunks
/// (when also an embedder is given). Leaves `prepared` as it was, so that
/// the same writes can be made again. Chunk rows go through `insert` when
/// given (prepared on `conn`). Database errors propagate.
ReindexResult apply_prepared(Connection& conn, const std::string& project_id, PreparedFile& prepared,
                             bool vec_loaded, Embedder* embedder, ChunkInsert* insert = nullptr);

/// Writes what `prepared` says and commits as reindex_file does: after the
/// chunk and hash writes, and again after the vector work. A `vec_loaded`
/// of none probes the connection.
ReindexResult commit_prepared(Connection& conn, const std::string& project_id, PreparedFile&& prepared,
                              std::optional<bool> vec_loaded, Embedder* embedder);

/// Longest time a pass keeps one write transaction open. Each commit writes
/// every page that the transaction changed, and the rows of the chunk
/// table's hash index land on pages all over it: at a shorter interval a
/// first index wrote that index out again and again.
inline constexpr std::chrono::milliseconds COMMIT_INTERVAL{250};

/// Groups the writes of consecutive files of one pass into short write
/// transactions (BEGIN IMMEDIATE; committed once COMMIT_INTERVAL has passed,
/// on flush, and after each file when `commit_each_file`). A file's result
/// is handed on once the transaction that holds its writes has committed.
/// Used on one thread with one connection, which it sets up for the pass
/// and gives back as it found it.
class GroupedWrites {
 public:
  /// The writes of one file (apply_prepared without a commit), with the
  /// writer's chunk insert. Called again for the files of an open
  /// transaction when a later file fails.
  using Apply = std::function<ReindexResult(PreparedFile&, ChunkInsert&)>;
  /// Takes each committed file with its result, in the order written.
  using Committed = std::function<void(ReindexResult&&, PreparedFile&&)>;

  /// Sets the connection up for a writer: commits that do not wait for the
  /// disk (synchronous NORMAL); a page cache that holds the indexes a pass
  /// writes to; temporary storage in memory (PRAGMA temp_store) unless a
  /// transaction is open or temporary objects exist; and, when the chunk
  /// table's change-token triggers are the only triggers on what it writes,
  /// triggers off (SQLite copies every page a statement changes while
  /// triggers may fire), the token being replaced once per transaction.
  GroupedWrites(Connection& conn, bool commit_each_file, Apply apply, Committed committed);
  /// Commits what is open (errors swallowed: call flush to see them) and
  /// puts the connection's settings back.
  ~GroupedWrites();
  GroupedWrites(const GroupedWrites&) = delete;
  GroupedWrites& operator=(const GroupedWrites&) = delete;

  /// Writes `file` in the open transaction (opening one when none is). When
  /// its writes throw, the transaction is rolled back, the files written
  /// before it in that transaction are written again and committed (their
  /// results handed on), and the exception propagates; `file` writes
  /// nothing. Should writing them again fail too, they are dropped
  /// uncommitted (the next pass finds them unwritten) and the first
  /// exception propagates.
  void write(PreparedFile&& file);
  /// Commits the open transaction, if any, and hands its results on.
  void flush();
  /// How long the open transaction may still stay open (zero when none is).
  std::chrono::nanoseconds remaining() const;

 private:
  struct Written {
    PreparedFile file;
    ReindexResult result;
  };
  void begin();
  // After a failed file: the files before it, written again and committed.
  void redo_earlier();
  // Rolls back and drops the open transaction's files.
  void abandon();

  Connection& conn_;
  bool commit_each_file_;
  Apply apply_;
  Committed committed_;
  std::vector<Written> group_;  // the files of the open transaction
  bool open_ = false;
  bool chunks_changed_ = false;
  bool stamps_itself_ = false;  // triggers are off on the connection
  std::optional<std::int64_t> cache_size_;  // the connection's own, to put back
  std::optional<std::int64_t> temp_store_;  // likewise
  std::optional<ChunkInsert> insert_;       // prepared once the triggers are set
  std::chrono::steady_clock::time_point opened_;
};

/// Brings the stored rows of `file_path` in line with the file. Commits
/// after the chunk and hash writes and again after the vector work.
/// A file that exists but cannot be read keeps its rows and is reported
/// with `skipped_reason` "read-failed"; a file name that is not valid UTF-8
/// is reported with "invalid-utf8-path" (logged) and nothing is written.
/// Errors other than the handled vector failures propagate.
ReindexResult reindex_file(Connection& conn, const std::string& project_id, const std::filesystem::path& project_root,
                           const std::filesystem::path& file_path, const ReindexOptions& options = {});

/// Removes the chunk rows, vector rows and hash row of a vanished file and
/// commits; a file without chunk rows is only reported (its hash row stays).
ReindexResult _handle_file_disappeared(Connection& conn, const std::string& project_id, const std::string& file_path,
                                       const std::string& reason);

/// The watcher's opt-in gate: returns when `project_path` (compared exactly)
/// is opted in, throws NotOptedIn otherwise. Writes nothing.
void _require_opt_in(Connection& conn, const std::string& project_path);

/// SHA-256 of the file's bytes (64 lowercase hex digits), streamed in
/// 65536-byte blocks; none when the file cannot be opened or read.
std::optional<std::string> _file_content_hash(const std::filesystem::path& path);

/// Loads the vector extension into `conn`; false (nothing logged) when that
/// fails for any reason.
bool _try_load_vec(Connection& conn);

/// Writes one vector per chunk id, paired by position up to the shorter
/// list; vectors without exactly 768 values are skipped; a failed write is
/// logged and the rest go on. Does not commit.
void _persist_embeddings(Connection& conn, const std::vector<std::int64_t>& chunk_ids,
                         const std::vector<std::vector<float>>& vectors);

/// Bytes stored for one vector: little-endian float32 values, no header.
std::string serialize_embedding(const std::vector<float>& vector);

}  // namespace core::indexing
