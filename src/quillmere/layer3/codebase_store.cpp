/*
 * Answers read queries over the ingested files and chunks of a project, turning rows into plain
 * structs. Null counts and texts become 0 and empty strings, so callers need no null checks. A
 * project without rows gives zero totals or an empty list, not an error.
 */
#include "quillmere/layer3/codebase_store.hpp"

namespace quillmere::layer3 {

namespace {
std::int64_t int_or_zero(const Value& v) { return v.is_null() ? 0 : v.as_int(); }
}  // namespace

CodebaseTotals codebase_totals(Connection& conn, const std::string& project_id) {
  auto row = conn.query_one("SELECT COUNT(*), COALESCE(SUM(token_count), 0) FROM codebase_files WHERE project_id = ?",
                            {project_id});
  if (!row) return {};
  return {int_or_zero((*row)[0]), int_or_zero((*row)[1])};
}

std::vector<CodebaseFile> codebase_candidates(Connection& conn, const std::string& project_id, bool documentation,
                                              int limit) {
  // The path is lower-cased, so "README.MD" counts as documentation. The outer parentheses matter:
  // the NOT placed in front below has to negate all three tests, not just the first.
  const std::string docs = "(lower(path) LIKE '%.md' OR lower(path) LIKE '%.rst' OR lower(path) LIKE '%.txt')";
  // Ordering by path after the token count settles ties, so the rows kept by LIMIT do not vary
  // between runs. The joined parts are fixed text; project id and limit are bound.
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
  // chunk_idx gives the order of the pieces within the file; without the ORDER BY, SQLite promises
  // none.
  for (const auto& row : conn.query(
           "SELECT text, token_count FROM codebase_chunks WHERE project_id = ? AND path = ? ORDER BY chunk_idx",
           {project_id, path})) {
    out.push_back({row[0].is_null() ? std::string() : row[0].as_text(), int_or_zero(row[1])});
  }
  return out;
}

// The id stays a Value because GROUP BY puts rows with a null project_id in a group of their own,
// which a string could not tell from an empty id.
std::vector<std::pair<Value, std::int64_t>> file_counts_by_project(Connection& conn) {
  std::vector<std::pair<Value, std::int64_t>> out;
  for (const Row& r : conn.query("SELECT project_id, COUNT(*) AS n FROM codebase_files GROUP BY project_id"))
    out.emplace_back(r[0], r[1].opt_int().value_or(0));
  return out;
}

}  // namespace quillmere::layer3
