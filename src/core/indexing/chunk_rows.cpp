#include "core/indexing/chunk_rows.hpp"

#include "common/logging.hpp"
#include "core/storage/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

namespace core::indexing {

namespace {

const std::string& chunks_table() {
  static const std::string name(storage::CODE_CHUNKS_TABLE);
  return name;
}

std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

void delete_ids(Connection& conn, const std::string& head, const std::vector<std::int64_t>& ids) {
  for (std::size_t start = 0; start < ids.size(); start += DELETE_BATCH) {
    const std::size_t n = std::min(DELETE_BATCH, ids.size() - start);
    std::vector<Value> params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                              ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    conn.execute(head + placeholders(n) + ")", Params(std::move(params)));
  }
}

}  // namespace

std::vector<StoredChunk> stored_chunks(Connection& conn, const std::string& project_id, const std::string& file_path) {
  // Sorted here rather than by the statement: asked to order by id, SQLite
  // would walk the whole project's rows in the project index to skip a sort
  // of one file's few rows.
  auto cur = conn.execute("SELECT id, stable_hash FROM " + chunks_table() + " WHERE project_id = ? AND file_path = ?",
                          {project_id, file_path});
  std::vector<StoredChunk> out;
  while (auto row = cur.fetchone()) out.push_back({(*row)[0].as_int(), (*row)[1].as_text()});
  std::sort(out.begin(), out.end(), [](const StoredChunk& a, const StoredChunk& b) { return a.id < b.id; });
  return out;
}

void delete_chunk_rows(Connection& conn, const std::vector<std::int64_t>& ids) {
  delete_ids(conn, "DELETE FROM " + chunks_table() + " WHERE id IN (", ids);
}

void delete_vector_rows(Connection& conn, const std::vector<std::int64_t>& ids) {
  delete_ids(conn, "DELETE FROM " + std::string(storage::CODE_CHUNKS_VEC_TABLE) + " WHERE chunk_id IN (", ids);
}

namespace {

// "<verb> INTO" the chunks table of `rows` rows of eight parameters each, in
// the order chunk_params appends them.
std::string chunk_insert_sql(std::string_view verb, std::size_t rows) {
  std::string sql = std::string(verb) + " INTO " + chunks_table() +
                    " (project_id, file_path, language, line_start, line_end, stable_hash, text, token_estimate)"
                    " VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql += "(?, ?, ?, ?, ?, ?, ?, ?)";
  }
  return sql;
}

void chunk_params(std::vector<Value>& params, const std::string& project_id, const ingestion::Chunk& c) {
  params.insert(params.end(),
                {project_id, c.file_path, c.language, c.line_start, c.line_end, c.stable_hash, c.text, c.token_estimate});
}

}  // namespace

std::vector<std::optional<std::int64_t>> insert_chunks(Connection& conn, const std::string& project_id,
                                                       const std::vector<const ingestion::Chunk*>& chunks) {
  // One row per statement, the connection keeping the statement prepared:
  // inside a transaction SQLite keeps a copy of every page that a statement
  // of many rows changes until the statement ends when a row may fail after
  // others are stored (here the created_at default calls a function); that
  // took more of a pass's writer than the rows did.
  static const std::string sql = chunk_insert_sql("INSERT OR IGNORE", 1);
  std::vector<std::optional<std::int64_t>> ids(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::vector<Value> params;
    params.reserve(8);
    chunk_params(params, project_id, *chunks[i]);
    // A row that the uniqueness rule ignored (its line range is stored, also
    // by an earlier chunk of the list) changes nothing.
    if (conn.execute(sql, Params(std::move(params))).rowcount() == 1) ids[i] = conn.last_insert_rowid();
  }
  return ids;
}

namespace {

[[noreturn]] void raise_from(sqlite3* db, int rc) {
  int code = sqlite3_extended_errcode(db);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  raise_sqlite_error(code, sqlite3_errmsg(db));
}

void bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, const std::string& text) {
  const int rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) raise_from(db, rc);
}

}  // namespace

ChunkInsert::ChunkInsert(Connection& conn) : db_(conn.handle()), stmts_(INSERT_ROWS_PER_STATEMENT + 1, nullptr) {}

ChunkInsert::~ChunkInsert() {
  for (sqlite3_stmt* stmt : stmts_) sqlite3_finalize(stmt);
  sqlite3_finalize(latest_);
}

namespace {

sqlite3_stmt* prepare_persistent(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    raise_from(db, rc);
  }
  return stmt;
}

// The values that every row of one statement shares (its rows are of one
// file in one language, stamped at one time).
constexpr int PROJECT_PARAM = 1, FILE_PARAM = 2, LANGUAGE_PARAM = 3, CREATED_AT_PARAM = 4;
// A row's own values follow those: its line range, hash, text and tokens.
constexpr int SHARED_PARAMS = 4, ROW_PARAMS = 5;

// INSERT OR IGNORE of `rows` rows in the column order of chunk_insert_sql,
// each row naming the shared parameters by number: a statement binds them
// once rather than once per row.
std::string shared_insert_sql(std::size_t rows) {
  std::string sql = "INSERT OR IGNORE INTO " + chunks_table() +
                    " (project_id, file_path, language, line_start, line_end, stable_hash, text, token_estimate,"
                    " created_at) VALUES ";
  const std::string shared_head = "(?" + std::to_string(PROJECT_PARAM) + ", ?" + std::to_string(FILE_PARAM) + ", ?" +
                                  std::to_string(LANGUAGE_PARAM);
  const std::string shared_tail = ", ?" + std::to_string(CREATED_AT_PARAM) + ")";
  for (std::size_t k = 0; k < rows; ++k) {
    if (k) sql += ", ";
    sql += shared_head;
    const auto first = static_cast<int>(SHARED_PARAMS + k * ROW_PARAMS) + 1;
    for (int p = 0; p < ROW_PARAMS; ++p) sql += ", ?" + std::to_string(first + p);
    sql += shared_tail;
  }
  return sql;
}

}  // namespace

sqlite3_stmt* ChunkInsert::statement(std::size_t rows) {
  // `created_at` is bound rather than left to its default: a default that
  // calls a function (CURRENT_TIMESTAMP) may fail after earlier rows of the
  // statement are stored, so SQLite would keep a journal of every page that
  // a statement of many rows changes, only to undo it; that journal took
  // more of a pass's writer than the rows did.
  sqlite3_stmt*& stmt = stmts_[rows];
  if (stmt == nullptr) stmt = prepare_persistent(db_, shared_insert_sql(rows));
  return stmt;
}

const std::string& ChunkInsert::now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != now_second_) {
    const auto t = static_cast<std::time_t>(second);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    now_.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc));
    now_second_ = second;
  }
  return now_;
}

std::vector<std::optional<std::int64_t>> ChunkInsert::operator()(const std::string& project_id,
                                                                 const std::vector<const ingestion::Chunk*>& chunks) {
  if (sqlite3_get_autocommit(db_) != 0) throw Error("chunk rows are inserted inside a transaction");
  std::vector<std::optional<std::int64_t>> ids(chunks.size());
  for (std::size_t start = 0, rows = 0; start < chunks.size(); start += rows) {
    // One file per statement: the ids of a statement that ignored rows are
    // looked up among its file's rows. Its rows share the file's path and
    // language, bound once.
    const ingestion::Chunk& head = *chunks[start];
    rows = 1;
    while (rows < INSERT_ROWS_PER_STATEMENT && start + rows < chunks.size() &&
           chunks[start + rows]->file_path == head.file_path && chunks[start + rows]->language == head.language)
      ++rows;
    sqlite3_stmt* stmt = statement(rows);
    // The texts stay the chunks' own until the statement is reset below.
    bind_text(db_, stmt, PROJECT_PARAM, project_id);
    bind_text(db_, stmt, FILE_PARAM, head.file_path);
    bind_text(db_, stmt, LANGUAGE_PARAM, head.language);
    bind_text(db_, stmt, CREATED_AT_PARAM, now_text());
    for (std::size_t k = 0; k < rows; ++k) {
      const ingestion::Chunk& c = *chunks[start + k];
      const int at = static_cast<int>(SHARED_PARAMS + k * ROW_PARAMS);
      sqlite3_bind_int64(stmt, at + 1, c.line_start);
      sqlite3_bind_int64(stmt, at + 2, c.line_end);
      bind_text(db_, stmt, at + 3, c.stable_hash);
      bind_text(db_, stmt, at + 4, c.text);
      sqlite3_bind_int64(stmt, at + 5, c.token_estimate);
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE) raise_from(db_, rc);
    const auto stored = static_cast<std::size_t>(sqlite3_changes(db_));
    if (stored == rows) {
      // Nothing ignored: the table's ids follow one another in row order
      // (an id is never given twice), ending at the last one stored.
      const std::int64_t last = sqlite3_last_insert_rowid(db_);
      for (std::size_t k = 0; k < rows; ++k) ids[start + k] = last - static_cast<std::int64_t>(rows - 1 - k);
    } else if (stored > 0) {
      find_stored(project_id, chunks, start, rows, stored, ids);
    }
  }
  return ids;
}

void ChunkInsert::find_stored(const std::string& project_id, const std::vector<const ingestion::Chunk*>& chunks,
                              std::size_t start, std::size_t rows, std::size_t stored,
                              std::vector<std::optional<std::int64_t>>& ids) {
  // The rows just stored are the file's newest (ids only grow), one per
  // line range. Of chunks of one range in one statement the first is the
  // one stored (rows go in list order); a chunk whose range was stored
  // before is not, and no new row has its range.
  if (latest_ == nullptr)
    latest_ = prepare_persistent(db_, "SELECT id, line_start, line_end FROM " + chunks_table() +
                                          " WHERE project_id = ? AND file_path = ? ORDER BY id DESC LIMIT ?");
  const ingestion::Chunk& first = *chunks[start];
  bind_text(db_, latest_, 1, project_id);
  bind_text(db_, latest_, 2, first.file_path);
  sqlite3_bind_int64(latest_, 3, static_cast<std::int64_t>(stored));
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> by_range;
  int rc;
  while ((rc = sqlite3_step(latest_)) == SQLITE_ROW)
    by_range.emplace(std::pair(sqlite3_column_int64(latest_, 1), sqlite3_column_int64(latest_, 2)),
                     sqlite3_column_int64(latest_, 0));
  sqlite3_reset(latest_);
  sqlite3_clear_bindings(latest_);
  if (rc != SQLITE_DONE) raise_from(db_, rc);
  for (std::size_t k = start; k < start + rows; ++k) {
    auto it = by_range.find({chunks[k]->line_start, chunks[k]->line_end});
    if (it == by_range.end()) continue;
    ids[k] = it->second;
    by_range.erase(it);  // later chunks of the range were ignored
  }
}

void upsert_vector(Connection& conn, std::int64_t chunk_id, const std::string& embedding_bytes) {
  conn.execute("INSERT OR REPLACE INTO " + std::string(storage::CODE_CHUNKS_VEC_TABLE) + " (chunk_id, embedding) VALUES (?, ?)",
               {chunk_id, Blob{embedding_bytes}});
}

void upsert_file_hash(Connection& conn, const std::string& project_id, const std::string& file_path,
                      const std::string& content_hash) {
  conn.execute(
      "INSERT INTO file_hashes (project_id, file_path, content_hash) VALUES (?, ?, ?) "
      "ON CONFLICT (project_id, file_path) DO UPDATE SET content_hash = excluded.content_hash, "
      "last_seen = CURRENT_TIMESTAMP",
      {project_id, file_path, content_hash});
}

void delete_file_hash(Connection& conn, const std::string& project_id, const std::string& file_path) {
  conn.execute("DELETE FROM file_hashes WHERE project_id = ? AND file_path = ?", {project_id, file_path});
}

std::map<std::string, std::string> stored_file_hashes(Connection& conn, const std::string& project_id) {
  auto cur = conn.execute("SELECT file_path, content_hash FROM file_hashes WHERE project_id = ?", {project_id});
  std::map<std::string, std::string> out;
  while (auto row = cur.fetchone()) out[(*row)[0].as_text()] = (*row)[1].as_text();
  return out;
}

std::vector<std::string> stored_paths_under(Connection& conn, const std::string& project_id,
                                            const std::string& directory) {
  // The half-open text range ["dir/", "dir0") holds exactly the paths that
  // start with "dir/" ('0' follows '/'), and it can use the key indexes.
  std::string low = directory;
  if (low.empty() || low.back() != '/') low += '/';
  std::string high = low;
  high.back() = '0';
  auto cur = conn.execute("SELECT file_path FROM file_hashes WHERE project_id = ? AND file_path >= ? AND file_path < ?"
                          " UNION SELECT file_path FROM " + chunks_table() +
                              " WHERE project_id = ? AND file_path >= ? AND file_path < ? ORDER BY 1",
                          {project_id, low, high, project_id, low, high});
  std::vector<std::string> out;
  while (auto row = cur.fetchone()) out.push_back((*row)[0].as_text());
  return out;
}

std::vector<FileTokenSum> file_token_sums(Connection& conn, const std::string& project_id) {
  std::vector<FileTokenSum> out;
  for (const auto& row : conn.query("SELECT file_path, COALESCE(SUM(token_estimate), 0) FROM " + chunks_table() +
                                        " WHERE project_id = ? GROUP BY file_path",
                                    {project_id})) {
    out.push_back({row[0].as_text(), row[1].is_null() ? 0 : row[1].as_int()});
  }
  return out;
}

std::vector<BlockChunk> chunks_in_line_order(Connection& conn, const std::string& project_id,
                                             const std::string& file_path) {
  std::vector<BlockChunk> out;
  for (const auto& row : conn.query("SELECT text, token_estimate, line_start, stable_hash FROM " + chunks_table() +
                                        " WHERE project_id = ? AND file_path = ? ORDER BY line_start",
                                    {project_id, file_path})) {
    out.push_back({row[0].is_null() ? std::string() : row[0].as_text(), row[1].is_null() ? 0 : row[1].as_int(),
                   row[3].is_null() ? std::string("None") : row[3].as_text()});
  }
  return out;
}

std::optional<std::int64_t> chunk_id_with_hash(Connection& conn, const std::string& project_id,
                                               const std::string& stable_hash) {
  auto v = conn.scalar("SELECT id FROM " + chunks_table() + " WHERE project_id=? AND stable_hash=? LIMIT 1",
                       {project_id, stable_hash});
  if (!v || v->is_null()) return std::nullopt;
  return v->as_int();
}

std::int64_t insert_chunk(Connection& conn, const std::string& project_id, const ingestion::Chunk& chunk) {
  static const std::string sql = chunk_insert_sql("INSERT", 1);
  std::vector<Value> params;
  chunk_params(params, project_id, chunk);
  return conn.execute(sql, Params(std::move(params))).lastrowid();
}

namespace {

// The hashes among `hashes` that the project holds, in statements of at most
// DELETE_BATCH parameters.
std::set<std::string> stored_hashes(Connection& conn, const std::string& project_id,
                                    const std::vector<std::string>& hashes) {
  std::set<std::string> out;
  for (std::size_t start = 0; start < hashes.size(); start += DELETE_BATCH) {
    const std::size_t n = std::min(DELETE_BATCH, hashes.size() - start);
    std::vector<Value> params{project_id};
    params.insert(params.end(), hashes.begin() + static_cast<std::ptrdiff_t>(start),
                  hashes.begin() + static_cast<std::ptrdiff_t>(start + n));
    auto cur = conn.execute("SELECT DISTINCT stable_hash FROM " + chunks_table() +
                                " WHERE project_id = ? AND stable_hash IN (" + placeholders(n) + ")",
                            Params(std::move(params)));
    while (auto row = cur.fetchone()) out.insert((*row)[0].as_text());
  }
  return out;
}

}  // namespace

std::int64_t insert_new_chunks(Connection& conn, const std::string& project_id,
                               const std::vector<ingestion::Chunk>& chunks) {
  std::vector<std::string> hashes;
  for (const auto& c : chunks) hashes.push_back(c.stable_hash);
  std::set<std::string> taken = stored_hashes(conn, project_id, hashes);
  std::vector<std::size_t> fresh;  // positions in `chunks`
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (taken.insert(chunks[i].stable_hash).second) fresh.push_back(i);

  std::int64_t inserted = 0;
  std::size_t resume_at = chunks.size();
  for (std::size_t start = 0; start < fresh.size(); start += INSERT_BATCH) {
    const std::size_t n = std::min(INSERT_BATCH, fresh.size() - start);
    std::vector<Value> params;
    params.reserve(n * 8);
    for (std::size_t k = start; k < start + n; ++k) chunk_params(params, project_id, chunks[fresh[k]]);
    try {
      conn.execute(chunk_insert_sql("INSERT", n), Params(std::move(params)));
      inserted += static_cast<std::int64_t>(n);
    } catch (const IntegrityError&) {
      // A taken range: SQLite backed this statement out; the rest goes one
      // chunk at a time from its first chunk, so that a later copy of a
      // skipped chunk's hash is stored as the one-by-one rule stores it.
      resume_at = fresh[start];
      break;
    }
  }
  for (std::size_t i = resume_at; i < chunks.size(); ++i) {
    if (chunk_id_with_hash(conn, project_id, chunks[i].stable_hash)) continue;
    try {
      insert_chunk(conn, project_id, chunks[i]);
      ++inserted;
    } catch (const IntegrityError&) {
    }
  }
  return inserted;
}

namespace {
const std::string& pending_join() {
  static const std::string join = " FROM " + chunks_table() + " c LEFT JOIN " + std::string(storage::CODE_CHUNKS_VEC_TABLE) +
                                  " v ON v.chunk_id = c.id WHERE c.project_id = ? AND v.chunk_id IS NULL";
  return join;
}
}  // namespace

std::vector<PendingChunk> chunks_without_vector(Connection& conn, const std::string& project_id) {
  auto cur = conn.execute("SELECT c.id, c.text" + pending_join() + " ORDER BY c.id", {project_id});
  std::vector<PendingChunk> out;
  while (auto row = cur.fetchone())
    out.push_back({(*row)[0].as_int(), (*row)[1].is_null() ? std::string() : (*row)[1].as_text()});
  return out;
}

std::int64_t count_chunks_without_vector(Connection& conn, const std::string& project_id) {
  auto v = conn.scalar("SELECT COUNT(*)" + pending_join(), {project_id});
  return v && !v->is_null() ? v->as_int() : 0;
}

std::vector<std::int64_t> sample_chunk_ids(Connection& conn, const std::string& project_id, std::int64_t limit) {
  std::vector<std::int64_t> out;
  for (const auto& row : conn.query("SELECT id, stable_hash FROM " + chunks_table() +
                                        " WHERE project_id = ? ORDER BY RANDOM() LIMIT ?",
                                    {project_id, limit}))
    out.push_back(row[0].as_int());
  return out;
}

std::optional<std::string> chunk_text(Connection& conn, std::int64_t id) {
  auto row = conn.query_one("SELECT id, text FROM " + chunks_table() + " WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return (*row)[1].is_null() ? std::string() : (*row)[1].as_text();
}

bool has_vector(Connection& conn, std::int64_t id) {
  return conn.query_one("SELECT chunk_id FROM " + std::string(storage::CODE_CHUNKS_VEC_TABLE) + " WHERE chunk_id = ?", {id})
      .has_value();
}

std::vector<ChunkKeyRow> project_chunk_keys(Connection& conn, const std::string& project_id) {
  // Each statement is answered by one of the table's indexes (the key, the
  // hash and the token index), which hold the row id beside their columns.
  std::vector<ChunkKeyRow> out;
  std::unordered_map<std::int64_t, std::size_t> at;
  {
    Cursor cur = conn.execute("SELECT id, file_path, line_start, line_end FROM " + chunks_table() +
                                  " WHERE project_id = ? ORDER BY file_path, line_start, line_end",
                              {project_id});
    while (auto row = cur.fetchone()) {
      const Row& r = *row;
      at.emplace(r[0].opt_int().value_or(0), out.size());
      out.push_back({r[0].opt_int().value_or(0), r[1].opt_text().value_or(""), r[2].opt_int().value_or(0),
                     r[3].opt_int().value_or(0), "", 0});
    }
  }
  {
    Cursor cur = conn.execute("SELECT id, stable_hash FROM " + chunks_table() + " WHERE project_id = ?", {project_id});
    while (auto row = cur.fetchone())
      if (auto it = at.find((*row)[0].opt_int().value_or(0)); it != at.end())
        out[it->second].stable_hash = (*row)[1].opt_text().value_or("");
  }
  {
    Cursor cur = conn.execute("SELECT id, token_estimate FROM " + chunks_table() + " WHERE project_id = ?", {project_id});
    while (auto row = cur.fetchone())
      if (auto it = at.find((*row)[0].opt_int().value_or(0)); it != at.end())
        out[it->second].token_estimate = (*row)[1].opt_int().value_or(0);
  }
  return out;
}

void scan_project_chunk_texts(Connection& conn, const std::string& project_id,
                              const std::function<void(std::int64_t id, std::string_view text)>& visit) {
  Cursor cur = conn.execute("SELECT id, text FROM " + chunks_table() + " WHERE project_id = ? ORDER BY id",
                            {project_id});
  while (auto row = cur.fetchone()) {
    const Row& r = *row;
    visit(r[0].opt_int().value_or(0), r[1].is_null() ? std::string_view() : std::string_view(r[1].as_text()));
  }
}

namespace {

const std::string& stamp_trigger_prefix() {
  static const std::string prefix = "trg_" + chunks_table() + "_stamp_";
  return prefix;
}

}  // namespace

bool temporary_database_open(Connection& conn) { return sqlite3_db_filename(conn.handle(), "temp") != nullptr; }

bool only_stamp_triggers_on_chunk_writes(Connection& conn) {
  const std::string& prefix = stamp_trigger_prefix();
  // The three of the database, on the chunk table, and nothing else. The
  // connection's own triggers are read only when it has temporary storage
  // open: reading them would open it.
  const std::string temporary = temporary_database_open(conn)
                                    ? " UNION ALL SELECT 'temp', name, tbl_name FROM sqlite_temp_master WHERE type = 'trigger'"
                                    : "";
  auto row = conn.query_one(
      "SELECT COALESCE(SUM(db = 'main' AND tbl_name = ? AND name IN (?, ?, ?)), 0), COUNT(*) FROM"
      " (SELECT 'main' AS db, name, tbl_name FROM sqlite_master WHERE type = 'trigger'" + temporary + ")"
      " WHERE tbl_name IN (?, 'file_hashes', ?)",
      {chunks_table(), prefix + "insert", prefix + "update", prefix + "delete", chunks_table(),
       std::string(storage::CODE_CHUNKS_VEC_TABLE)});
  return row && (*row)[0].as_int() == 3 && (*row)[1].as_int() == 3;
}

void replace_chunk_change_stamp(Connection& conn) {
  conn.execute("UPDATE " + chunks_table() + "_stamp SET token = randomblob(16) WHERE id = 1");
}

std::optional<std::string> chunk_change_stamp(Connection& conn) {
  try {
    // Trusted only while the table has its three triggers (a dropped table
    // takes them along; a table made again gets them with a new token).
    const std::string& trigger = stamp_trigger_prefix();
    auto token = conn.scalar("SELECT token FROM " + chunks_table() +
                                 "_stamp WHERE id = 1 AND (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"
                                 " AND tbl_name = ? AND name IN (?, ?, ?)) = 3",
                             {chunks_table(), trigger + "insert", trigger + "update", trigger + "delete"});
    if (!token || token->type() != Value::Type::blob) return std::nullopt;
    return token->as_text();
  } catch (const OperationalError&) {
    return std::nullopt;
  }
}

bool defer_hash_index_for(Connection& conn, const std::string& project_id, std::size_t files) {
  if (files < DEFER_HASH_INDEX_MIN_FILES) return false;
  if (conn.scalar("SELECT 1 FROM " + chunks_table() + " WHERE project_id = ? LIMIT 1", {project_id})) return false;
  // Counted only up to the bound: the answer is the same and the count of a
  // large table is not paid for.
  const auto bound = static_cast<std::int64_t>(files * DEFER_HASH_INDEX_ROWS_PER_FILE);
  auto rows = conn.scalar("SELECT COUNT(*) FROM (SELECT 1 FROM " + chunks_table() + " LIMIT ?)", {bound + 1});
  return rows && rows->as_int() <= bound;
}

DeferredHashIndex::DeferredHashIndex(Connection& conn) : conn_(conn) {
  // A schema change in a write transaction of its own, taken in turn with
  // this process's other writers.
  conn_.commit();
  Transaction tx(conn_, TransactionMode::immediate);
  conn_.execute("DROP INDEX IF EXISTS " + std::string(storage::CODE_CHUNKS_HASH_INDEX));
  tx.commit();
}

DeferredHashIndex::~DeferredHashIndex() {
  if (restored_) return;
  try {
    // Only an interrupted pass gets here; its writer has closed what it
    // wrote, so anything still open is not the pass's to keep.
    if (conn_.in_transaction()) conn_.rollback();
    restore();
  } catch (const std::exception& e) {
    common::named_logger("quillmere.layer3.ingestion.branch_switch")
        ->warn("the chunk hash index is built at the next start: {}", e.what());
  }
}

void DeferredHashIndex::restore() {
  if (restored_) return;
  conn_.commit();
  Transaction tx(conn_, TransactionMode::immediate);
  storage::create_chunk_hash_index(conn_);
  tx.commit();
  restored_ = true;
}

std::map<std::int64_t, std::string> chunk_texts(Connection& conn, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, std::string> out;
  for (std::size_t start = 0; start < ids.size(); start += DELETE_BATCH) {
    const std::size_t n = std::min(DELETE_BATCH, ids.size() - start);
    std::vector<Value> params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                              ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    for (const Row& r : conn.query("SELECT id, text FROM " + chunks_table() + " WHERE id IN (" + placeholders(n) + ")",
                                   Params(std::move(params))))
      out[r[0].as_int()] = r[1].opt_text().value_or("");
  }
  return out;
}

std::vector<std::pair<Value, std::int64_t>> chunk_counts_by_project(Connection& conn) {
  std::vector<std::pair<Value, std::int64_t>> out;
  for (const Row& r : conn.query("SELECT project_id, COUNT(*) AS n FROM " + chunks_table() + " GROUP BY project_id"))
    out.emplace_back(r[0], r[1].opt_int().value_or(0));
  return out;
}

std::map<std::string, IndexSummary> index_summaries(Connection& conn) {
  std::map<std::string, IndexSummary> out;
  for (const auto& row : conn.query("SELECT project_id, COUNT(DISTINCT file_path), MAX(created_at) FROM " +
                                    std::string(storage::CODE_CHUNKS_TABLE) + " GROUP BY project_id"))
    out[row[0].as_text()] = IndexSummary{row[1].as_int(), row[2].opt_text()};
  return out;
}

}  // namespace core::indexing
