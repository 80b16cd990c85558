/*
 * Keeps a project's files, their text chunks and the chunk vectors in step across three tables.
 * File and chunk rows are found by project id and path, while vectors are reached only through the
 * chunk id. A rewrite of one file therefore drops the old chunks first, passes each id returned by
 * the chunk insert on to the vector insert, and upserts the file row. The functions share no state
 * except the caller's connection, so the caller decides which of these steps form one transaction.
 */
#include "core/storage/codebase_store.hpp"

namespace core::storage {

namespace {
std::int64_t int_or_zero(const Value& v) { return v.is_null() ? 0 : v.as_int(); }
}  // namespace

CodebaseTotals codebase_totals(Connection& conn, const std::string& project_id) {
  // The aggregate yields one row even for an unknown project, where COALESCE turns the null sum
  // into 0. Two files with 120 and null tokens give {2, 120}.
  auto row = conn.query_one("SELECT COUNT(*), COALESCE(SUM(token_count), 0) FROM codebase_files WHERE project_id = ?",
                            {project_id});
  if (!row) return {};
  return {int_or_zero((*row)[0]), int_or_zero((*row)[1])};
}

std::vector<CodebaseFile> codebase_candidates(Connection& conn, const std::string& project_id, bool documentation,
                                              int limit) {
  // The outer parentheses let NOT below negate the whole group instead of its first LIKE.
  // "README.MD" counts as documentation, "notes.txt.bak" does not.
  const std::string docs = "(lower(path) LIKE '%.md' OR lower(path) LIKE '%.rst' OR lower(path) LIKE '%.txt')";
  // Only fixed text is joined here; the values are bound. SQLite sorts nulls last under DESC, and
  // path breaks ties so that the limit cuts at a repeatable place.
  const std::string sql = "SELECT path, sha1, token_count FROM codebase_files WHERE project_id = ? AND " +
                          (documentation ? docs : "NOT " + docs) +
                          " ORDER BY token_count DESC, path ASC LIMIT ?";
  std::vector<CodebaseFile> out;
  for (const auto& row : conn.query(sql, {project_id, limit})) {
    out.push_back({row[0].as_text(), row[1].is_null() ? std::string() : row[1].as_text(), int_or_zero(row[2])});
  }
  return out;
}

std::vector<CodebaseChunk> codebase_file_chunks(Connection& conn, const std::string& project_id,
                                                const std::string& path) {
  std::vector<CodebaseChunk> out;
  for (const auto& row : conn.query(
           "SELECT text, token_count FROM codebase_chunks WHERE project_id = ? AND path = ? ORDER BY chunk_idx",
           {project_id, path})) {
    // A null text becomes an empty string, so the chunk keeps its place in the sequence.
    out.push_back({row[0].is_null() ? std::string() : row[0].as_text(), int_or_zero(row[1])});
  }
  return out;
}

std::vector<std::pair<Value, std::int64_t>> file_counts_by_project(Connection& conn) {
  // The key stays a Value because GROUP BY gives null project ids a group of their own.
  std::vector<std::pair<Value, std::int64_t>> out;
  for (const Row& r : conn.query("SELECT project_id, COUNT(*) AS n FROM codebase_files GROUP BY project_id"))
    out.emplace_back(r[0], r[1].opt_int().value_or(0));
  return out;
}

std::optional<std::string> _existing_sha(Connection& conn, const std::string& project_id, const std::string& path) {
  auto row = conn.query_one("SELECT sha1 FROM codebase_files WHERE project_id = ? AND path = ?", {project_id, path});
  if (!row) return std::nullopt;
  return (*row)[0].opt_text();
}

bool chunks_missing_vectors(Connection& conn, const std::string& project_id, const std::string& path) {
  try {
    // One hit is enough: with chunks 7, 8 and 9 and vectors for 7 and 9, chunk 8 makes this true.
    // A file without chunks gives false.
    auto row = conn.query_one(
        "SELECT 1 FROM codebase_chunks c WHERE c.project_id = ? AND c.path = ? AND NOT EXISTS "
        "(SELECT 1 FROM codebase_chunks_vec v WHERE v.chunk_id = c.id) LIMIT 1",
        {project_id, path});
    return row.has_value();
  } catch (const OperationalError&) {
    return false;  // no usable vector table: nothing could be added anyway
  }
}

void _drop_old_chunks(Connection& conn, const std::string& project_id, const std::string& path) {
  // The ids must be read before the chunk rows go, since they are the only link to the vectors.
  std::vector<Value> ids;
  for (const Row& r : conn.query("SELECT id FROM codebase_chunks WHERE project_id = ? AND path = ?", {project_id, path}))
    ids.push_back(r[0]);
  if (ids.empty()) return;
  std::string marks;
  // One mark per id, so three ids give "?,?,?"; both deletes bind the same list.
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
  Params params(ids);
  try {
    conn.execute("DELETE FROM codebase_chunks_vec WHERE chunk_id IN (" + marks + ")", params);
  } catch (const OperationalError&) {
    // The vector table is missing or its module is not loaded here.
  }
  conn.execute("DELETE FROM codebase_chunks WHERE id IN (" + marks + ")", params);
}

std::int64_t last_codebase_chunk_id(Connection& conn) {
  // MAX over an empty table returns a row holding null, hence the second check below.
  const auto id = conn.scalar("SELECT MAX(id) FROM codebase_chunks");
  return id && !id->is_null() ? id->as_int() : 0;
}

std::int64_t insert_codebase_chunk(Connection& conn, const std::string& project_id, const std::string& path,
                                   std::int64_t chunk_idx, const std::string& text, std::int64_t token_count) {
  return conn
      .execute("INSERT INTO codebase_chunks (project_id, path, chunk_idx, text, token_count) VALUES (?, ?, ?, ?, ?)",
               {project_id, path, chunk_idx, text, token_count})
      .lastrowid();
}

void insert_chunk_vector(Connection& conn, std::int64_t chunk_id, const std::string& embedding_json) {
  conn.execute("INSERT OR REPLACE INTO codebase_chunks_vec (chunk_id, embedding) VALUES (?, ?)",
               {chunk_id, embedding_json});
}

void _upsert_file(Connection& conn, const std::string& project_id, const std::string& path, const std::string& sha1,
                  std::int64_t size_bytes, std::int64_t token_count) {
  // The conflict clause relies on (project_id, path) being unique; "excluded" names the values
  // this insert tried to store.
  conn.execute(
      "INSERT INTO codebase_files (project_id, path, sha1, size_bytes, token_count, last_indexed) "
      "VALUES (?, ?, ?, ?, ?, datetime('now')) "
      "ON CONFLICT (project_id, path) DO UPDATE SET sha1 = excluded.sha1, size_bytes = excluded.size_bytes, "
      "token_count = excluded.token_count, last_indexed = excluded.last_indexed",
      {project_id, path, sha1, size_bytes, token_count});
}

}  // namespace core::storage
