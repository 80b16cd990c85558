#include "core/indexing/reindex.hpp"

#include "common/hashing.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "core/ingestion/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

namespace core::indexing {

namespace fs = std::filesystem;
using ingestion::Chunk;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::named_logger("quillmere.layer3.ingestion.watcher"); }

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

PreparedFile skipped(std::string path_text, std::string reason) {
  return {std::move(path_text), PreparedFile::Kind::skipped, std::move(reason), {}, {}};
}

PreparedFile vanished(std::string path_text, std::string reason) {
  return {std::move(path_text), PreparedFile::Kind::vanished, std::move(reason), {}, {}};
}

// The row writes of a chunked file: what the vector step needs next.
struct RowWrites {
  ReindexResult result;
  std::vector<std::int64_t> removed_ids;
  std::vector<std::int64_t> batch_ids;
  std::vector<const Chunk*> batch_chunks;  // owned by the prepared file
};

// One chunk per stable hash, in hash order: of equal hashes the one listed
// last.
std::vector<const Chunk*> distinct_by_hash(const std::vector<Chunk>& chunks) {
  std::vector<const Chunk*> sorted;
  sorted.reserve(chunks.size());
  for (const auto& chunk : chunks) sorted.push_back(&chunk);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Chunk* a, const Chunk* b) { return a->stable_hash < b->stable_hash; });
  std::vector<const Chunk*> out;
  out.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (i + 1 == sorted.size() || sorted[i + 1]->stable_hash != sorted[i]->stable_hash) out.push_back(sorted[i]);
  return out;
}

RowWrites write_rows(Connection& conn, const std::string& project_id, PreparedFile& prepared,
                     ChunkInsert* insert = nullptr) {
  RowWrites w;
  w.result.file_path = prepared.path_text;
  // Every row of a hash, not only one: two writers racing on one file can
  // leave the same text stored at two line ranges, and a leaving hash must
  // take all of its rows along.
  std::map<std::string, std::vector<std::int64_t>> stored;
  for (auto& row : stored_chunks(conn, project_id, prepared.path_text)) stored[row.stable_hash].push_back(row.id);
  const std::vector<const Chunk*> fresh = distinct_by_hash(prepared.chunks);
  const auto by_hash = [](const Chunk* c, const std::string& hash) { return c->stable_hash < hash; };
  for (const auto& [hash, ids] : stored) {
    const auto at = std::lower_bound(fresh.begin(), fresh.end(), hash, by_hash);
    if (at != fresh.end() && (*at)->stable_hash == hash) {
      ++w.result.unchanged;
    } else {
      w.removed_ids.insert(w.removed_ids.end(), ids.begin(), ids.end());
    }
  }
  if (!w.removed_ids.empty()) delete_chunk_rows(conn, w.removed_ids);
  std::vector<const Chunk*> to_add;
  to_add.reserve(fresh.size());
  for (const Chunk* chunk : fresh)
    if (stored.empty() || !stored.contains(chunk->stable_hash)) to_add.push_back(chunk);
  w.result.added = static_cast<std::int64_t>(to_add.size());
  const auto ids = insert ? (*insert)(project_id, to_add) : insert_chunks(conn, project_id, to_add);
  w.batch_ids.reserve(to_add.size());
  w.batch_chunks.reserve(to_add.size());
  for (std::size_t i = 0; i < to_add.size(); ++i) {
    if (!ids[i]) continue;
    w.batch_ids.push_back(*ids[i]);
    w.batch_chunks.push_back(to_add[i]);
  }
  upsert_file_hash(conn, project_id, prepared.path_text, prepared.content_hash);
  w.result.removed = static_cast<std::int64_t>(w.removed_ids.size());
  return w;
}

void write_vectors(Connection& conn, RowWrites& w, bool vec_loaded, Embedder* embedder) {
  if (!vec_loaded) return;
  if (!w.removed_ids.empty()) {
    try {
      delete_vector_rows(conn, w.removed_ids);
      w.result.deleted_from_vec = static_cast<std::int64_t>(w.removed_ids.size());
    } catch (const OperationalError& e) {
      log()->debug("vec0 delete failed: {}", e.what());
    }
  }
  if (w.batch_ids.empty() || embedder == nullptr) return;
  try {
    std::vector<std::string> texts;
    texts.reserve(w.batch_chunks.size());
    for (const Chunk* c : w.batch_chunks) texts.push_back(c->text);
    auto vectors = embedder->embed(texts);
    _persist_embeddings(conn, w.batch_ids, vectors);
    w.result.embedded = static_cast<std::int64_t>(w.batch_ids.size());
  } catch (const std::exception& e) {
    log()->warn("watcher embedding batch failed: {}", e.what());
  }
}

// The vanished-file removal without its commit.
ReindexResult remove_vanished(Connection& conn, const std::string& project_id, const std::string& file_path,
                              const std::string& reason, bool vec_loaded) {
  ReindexResult result{.file_path = file_path, .skipped_reason = reason, .file_missing = true};
  std::vector<std::int64_t> ids;
  for (const auto& row : stored_chunks(conn, project_id, file_path)) ids.push_back(row.id);
  if (ids.empty()) return result;
  delete_chunk_rows(conn, ids);
  if (vec_loaded) {
    try {
      delete_vector_rows(conn, ids);
      result.deleted_from_vec = static_cast<std::int64_t>(ids.size());
    } catch (const OperationalError& e) {
      log()->debug("vec0 delete on missing file failed: {}", e.what());
    }
  }
  delete_file_hash(conn, project_id, file_path);
  result.removed = static_cast<std::int64_t>(ids.size());
  return result;
}

}  // namespace

std::string describe(const ReindexResult& r) {
  return "ReindexResult(file_path=" + common::py_repr(r.file_path) + ", added=" + std::to_string(r.added) +
         ", removed=" + std::to_string(r.removed) + ", unchanged=" + std::to_string(r.unchanged) +
         ", embedded=" + std::to_string(r.embedded) + ", deleted_from_vec=" + std::to_string(r.deleted_from_vec) +
         ", skipped_reason=" + (r.skipped_reason ? common::py_repr(*r.skipped_reason) : "None") +
         ", file_missing=" + (r.file_missing ? "True" : "False") + ")";
}

std::vector<std::vector<float>> Embedder::embed(const std::vector<std::string>&) {
  throw std::logic_error("Embedder.embed is not implemented");
}

std::size_t held_bytes(const PreparedFile& prepared) {
  std::size_t bytes = 0;
  for (const auto& chunk : prepared.chunks) bytes += chunk.text.size();
  return bytes;
}

PreparedFile prepare_file(const fs::path& project_root, const fs::path& file_path,
                          const ingestion::ProjectSkipPolicy& policy, const ingestion::GitignoreMatcher& matcher,
                          const FileReader& reader, const std::string* bytes, std::string content_hash) {
  if (bytes == nullptr) content_hash.clear();  // only bytes the caller gives have a hash it computed
  std::string path_text = ingestion::text::path_text(file_path);
  if (!common::valid_utf8(path_text)) {
    // Such a name cannot be stored as text or shown; leave the file alone.
    log()->warn("skipping file whose name is not valid UTF-8: {}", common::py_repr(ingestion::text::decode_utf8_replace(path_text)));
    return skipped(std::move(path_text), "invalid-utf8-path");
  }
  if (bytes == nullptr) {
    auto decision = ingestion::should_index(file_path, project_root, policy, matcher);
    if (!decision.indexed) {
      if (decision.reason == "empty-file") return vanished(std::move(path_text), "empty-file");
      if (!file_exists(file_path)) return vanished(std::move(path_text), "missing");
      return skipped(std::move(path_text), decision.reason);
    }
  }
  if (!ingestion::detect_language(file_path)) return skipped(std::move(path_text), "unsupported-language");
  std::string own_bytes;
  if (bytes == nullptr) {
    if (!file_exists(file_path)) return vanished(std::move(path_text), "missing");
    std::string error;
    bool ok = reader ? reader(file_path, own_bytes, error) : ingestion::text::read_file(file_path, own_bytes, error);
    if (!ok) {
      if (!file_exists(file_path)) return vanished(std::move(path_text), "missing");
      // Rows stay as they are: an empty chunk list here would wipe them
      // while nothing marks the file for another try.
      log()->debug("reindex: read failed for {}: {}", path_text, error);
      return skipped(std::move(path_text), "read-failed");
    }
    bytes = &own_bytes;
  }
  if (content_hash.empty()) content_hash = common::sha256_hex(*bytes);
  PreparedFile out{std::move(path_text), PreparedFile::Kind::chunked, {}, {}, std::move(content_hash)};
  out.chunks = ingestion::chunk_bytes(file_path, *bytes);
  return out;
}

ReindexResult apply_prepared(Connection& conn, const std::string& project_id, PreparedFile& prepared,
                             bool vec_loaded, Embedder* embedder, ChunkInsert* insert) {
  switch (prepared.kind) {
    case PreparedFile::Kind::skipped:
      return {.file_path = prepared.path_text, .skipped_reason = prepared.reason};
    case PreparedFile::Kind::vanished:
      return remove_vanished(conn, project_id, prepared.path_text, prepared.reason, vec_loaded);
    case PreparedFile::Kind::chunked:
      break;
  }
  RowWrites w = write_rows(conn, project_id, prepared, insert);
  write_vectors(conn, w, vec_loaded, embedder);
  return w.result;
}

ReindexResult reindex_file(Connection& conn, const std::string& project_id, const fs::path& project_root,
                           const fs::path& file_path, const ReindexOptions& options) {
  const auto& policy = options.skip_policy ? *options.skip_policy : ingestion::default_skip_policy();
  return commit_prepared(conn, project_id,
                         prepare_file(project_root, file_path, policy, options.gitignore_matcher, options.reader),
                         options.vec_loaded, options.embedder);
}

ReindexResult commit_prepared(Connection& conn, const std::string& project_id, PreparedFile&& prepared,
                              std::optional<bool> vec_loaded, Embedder* embedder) {
  switch (prepared.kind) {
    case PreparedFile::Kind::skipped:
      return {.file_path = prepared.path_text, .skipped_reason = prepared.reason};
    case PreparedFile::Kind::vanished:
      if (vec_loaded) {
        auto result = remove_vanished(conn, project_id, prepared.path_text, prepared.reason, *vec_loaded);
        conn.commit();
        return result;
      }
      return _handle_file_disappeared(conn, project_id, prepared.path_text, prepared.reason);
    case PreparedFile::Kind::chunked:
      break;
  }
  RowWrites w = write_rows(conn, project_id, prepared);
  conn.commit();
  write_vectors(conn, w, vec_loaded ? *vec_loaded : _try_load_vec(conn), embedder);
  conn.commit();
  return w.result;
}

namespace {

// Pages a pass's writer keeps in memory (KiB): the hash index of a project
// of a couple of hundred thousand chunks, whose rows land anywhere in it,
// beside the pages being appended (on a 30 MB tree 16 MiB did as well as
// 64, and the process held 50 MB less).
constexpr std::int64_t PASS_CACHE_KIB = 32 * 1024;

// Whether the connection's temporary storage holds nothing. Asked without
// opening it where it is closed (then it holds nothing): opened, it would
// make the temp_store switch drop and read again the whole schema.
bool temporary_storage_empty(Connection& conn) {
  if (!temporary_database_open(conn)) return true;
  auto temporary = conn.scalar("SELECT COUNT(*) FROM sqlite_temp_master");
  return temporary && temporary->as_int() == 0;
}

void set_triggers(Connection& conn, bool on) {
  int now = 0;
  // Changing the switch expires the connection's prepared statements, which
  // SQLite prepares again (with or without the trigger programs) at their
  // next run.
  if (sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now) != SQLITE_OK)
    throw OperationalError("cannot switch triggers " + std::string(on ? "on" : "off"));
}

}  // namespace

GroupedWrites::GroupedWrites(Connection& conn, bool commit_each_file, Apply apply, Committed committed)
    : conn_(conn), commit_each_file_(commit_each_file), apply_(std::move(apply)), committed_(std::move(committed)) {
  // As the core's request connections do: in write-ahead-log mode a commit
  // then no longer waits for the disk, and the database stays consistent
  // after any crash (a power loss may take back the last commits, which the
  // next sweep makes again).
  conn_.execute("PRAGMA synchronous = NORMAL");
  insert_.emplace(conn_);
  // With SQLite's default cache (2 MiB) the hash index's pages were read
  // back from the log again and again while a first index wrote them.
  if (auto own = conn_.scalar("PRAGMA cache_size"); own && own->type() == Value::Type::integer) {
    const std::int64_t kib = own->as_int() < 0 ? -own->as_int() : own->as_int() * 4;
    if (kib < PASS_CACHE_KIB) {
      cache_size_ = own->as_int();
      conn_.execute("PRAGMA cache_size = -" + std::to_string(PASS_CACHE_KIB));
    }
  }
  if (conn_.in_transaction()) return;
  // A statement's journal keeps the first version of every page that it
  // changes; in a temporary file (SQLite's default past 64 KiB) that is
  // several times the bytes of the rows themselves. The switch drops
  // what temporary storage holds, so it is made only while that is empty.
  if (temporary_storage_empty(conn_)) {
    if (auto own = conn_.scalar("PRAGMA temp_store"); own && own->type() == Value::Type::integer && own->as_int() != 2) {
      temp_store_ = own->as_int();
      conn_.execute("PRAGMA temp_store = MEMORY");
    }
  }
  if (only_stamp_triggers_on_chunk_writes(conn_)) {
    set_triggers(conn_, false);
    stamps_itself_ = true;
  }
}

GroupedWrites::~GroupedWrites() {
  try {
    flush();
  } catch (...) {
    abandon();
  }
  insert_.reset();
  try {
    if (stamps_itself_) set_triggers(conn_, true);
    if (cache_size_) conn_.execute("PRAGMA cache_size = " + std::to_string(*cache_size_));
    // Switching back drops what temporary storage holds: only while it is empty.
    if (temp_store_ && !conn_.in_transaction() && temporary_storage_empty(conn_))
      conn_.execute("PRAGMA temp_store = " + std::to_string(*temp_store_));
  } catch (...) {  // NOLINT(bugprone-empty-catch): a closed connection keeps nothing
  }
}

void GroupedWrites::begin() {
  conn_.commit();
  // Taken at once: a deferred transaction that read first could not
  // upgrade to writing after another connection wrote meanwhile.
  conn_.execute("BEGIN IMMEDIATE");
  open_ = true;
  chunks_changed_ = false;
  opened_ = std::chrono::steady_clock::now();
}

void GroupedWrites::write(PreparedFile&& file) {
  if (!open_) begin();
  group_.push_back({std::move(file), {}});
  try {
    group_.back().result = apply_(group_.back().file, *insert_);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    group_.pop_back();
    redo_earlier();
    std::rethrow_exception(error);
  }
  const ReindexResult& r = group_.back().result;
  if (r.added > 0 || r.removed > 0) chunks_changed_ = true;
  if (commit_each_file_ || std::chrono::steady_clock::now() - opened_ >= COMMIT_INTERVAL) flush();
}

void GroupedWrites::redo_earlier() {
  std::vector<Written> earlier = std::exchange(group_, {});
  abandon();
  if (earlier.empty()) return;
  try {
    begin();
    for (auto& w : earlier) {
      w.result = apply_(w.file, *insert_);
      if (w.result.added > 0 || w.result.removed > 0) chunks_changed_ = true;
      group_.push_back(std::move(w));
    }
    flush();
  } catch (...) {
    abandon();
  }
}

void GroupedWrites::flush() {
  if (!open_) return;
  try {
    if (stamps_itself_ && chunks_changed_) replace_chunk_change_stamp(conn_);
    conn_.commit();
  } catch (...) {
    abandon();
    throw;
  }
  open_ = false;
  std::vector<Written> done = std::exchange(group_, {});
  for (auto& w : done) committed_(std::move(w.result), std::move(w.file));
}

void GroupedWrites::abandon() {
  group_.clear();
  open_ = false;
  try {
    conn_.rollback();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left open to undo
  }
}

std::chrono::nanoseconds GroupedWrites::remaining() const {
  if (!open_) return std::chrono::nanoseconds(0);
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0),
                                            COMMIT_INTERVAL - (std::chrono::steady_clock::now() - opened_));
}

ReindexResult _handle_file_disappeared(Connection& conn, const std::string& project_id, const std::string& file_path,
                                       const std::string& reason) {
  if (stored_chunks(conn, project_id, file_path).empty())
    return {.file_path = file_path, .skipped_reason = reason, .file_missing = true};
  auto result = remove_vanished(conn, project_id, file_path, reason, _try_load_vec(conn));
  conn.commit();
  return result;
}

void _require_opt_in(Connection& conn, const std::string& project_path) {
  auto row = conn.query_one("SELECT state FROM project_opt_in WHERE project_path = ?", {project_path});
  if (!row)
    throw NotOptedIn("watcher refused \u2014 project_opt_in row missing for " +
                     common::py_repr(project_path));
  const auto& state = (*row)[0];
  if (state.type() == Value::Type::text && state.as_text() == "opted_in") return;
  std::string shown = state.type() == Value::Type::text ? common::py_repr(state.as_text()) : "None";
  throw NotOptedIn("watcher refused \u2014 project_opt_in.state=" + shown + " for " +
                   common::py_repr(project_path));
}

std::optional<std::string> _file_content_hash(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  common::Hasher hasher;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.hex_digest();
}

bool _try_load_vec(Connection& conn) {
  try {
    load_sqlite_vec(conn);
    return true;
  } catch (...) {
    try {
      conn.enable_load_extension(false);
    } catch (...) {
    }
    return false;
  }
}

std::string serialize_embedding(const std::vector<float>& vector) {
  std::string out;
  out.reserve(vector.size() * 4);
  for (float v : vector) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  return out;
}

void _persist_embeddings(Connection& conn, const std::vector<std::int64_t>& chunk_ids,
                         const std::vector<std::vector<float>>& vectors) {
  const std::size_t n = std::min(chunk_ids.size(), vectors.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (vectors[i].size() != EMBEDDING_DIMENSIONS) continue;
    try {
      upsert_vector(conn, chunk_ids[i], serialize_embedding(vectors[i]));
    } catch (const OperationalError& e) {
      log()->warn("vec0 insert failed for chunk {}: {}", chunk_ids[i], e.what());
    }
  }
}

}  // namespace core::indexing
