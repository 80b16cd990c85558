/*
 * Reads and writes the index rows of a project's files: code chunks, their vectors and the content
 * hash per file. Chunk ids tie the steps together: insert_chunks returns them, upsert_vector
 * stores an embedding under one, and the two delete functions take lists of them. Long lists are
 * sent in batches, which keeps the number of bound parameters per statement limited. Nothing here
 * commits, so a caller can group several of these calls in one transaction.
 */
#include "quillmere/layer3/indexing/chunk_rows.hpp"

#include "quillmere/layer3/schema.hpp"

#include <algorithm>

namespace quillmere::layer3::indexing {

namespace {

const std::string& chunks_table() {
  static const std::string name(CODE_CHUNKS_TABLE);
  return name;
}

// For n = 3 the result is "?,?,?"; two characters per item are reserved, one more than needed.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// `head` has to end with an open parenthesis, as the closing one is added here. An empty list runs
// no statement, and the last batch holds what is left: with DELETE_BATCH + 1 ids, the second
// statement deletes one.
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
  auto cur = conn.execute("SELECT id, stable_hash FROM " + chunks_table() +
                              " WHERE project_id = ? AND file_path = ? ORDER BY id",
                          {project_id, file_path});
  std::vector<StoredChunk> out;
  while (auto row = cur.fetchone()) out.push_back({(*row)[0].as_int(), (*row)[1].as_text()});
  return out;
}

// Removes the chunk rows alone; the vectors of the same ids are a separate call to
// delete_vector_rows.
void delete_chunk_rows(Connection& conn, const std::vector<std::int64_t>& ids) {
  delete_ids(conn, "DELETE FROM " + chunks_table() + " WHERE id IN (", ids);
}

void delete_vector_rows(Connection& conn, const std::vector<std::int64_t>& ids) {
  delete_ids(conn, "DELETE FROM " + std::string(CODE_CHUNKS_VEC_TABLE) + " WHERE chunk_id IN (", ids);
}

// The result lines up with `chunks` by position. An entry stays nullopt when its row was ignored
// as a conflict, so a caller has to test it before storing a vector under that id.
std::vector<std::optional<std::int64_t>> insert_chunks(Connection& conn, const std::string& project_id,
                                                       const std::vector<const ingestion::Chunk*>& chunks) {
  std::vector<std::optional<std::int64_t>> ids(chunks.size());
  for (std::size_t start = 0; start < chunks.size(); start += INSERT_BATCH) {
    const std::size_t n = std::min(INSERT_BATCH, chunks.size() - start);
    std::string sql = "INSERT OR IGNORE INTO " + chunks_table() +
                      " (project_id, file_path, language, line_start, line_end, stable_hash, text, token_estimate)"
                      " VALUES ";
    std::vector<Value> params;
    // Eight values per row, in the order of the column list above and of the placeholders below; a
    // new column needs a change in all of these places.
    params.reserve(n * 8);
    // SQLite returns no row for an ignored insert and promises no order for RETURNING, so returned
    // ids cannot be matched by counting. The line range leads back to the position in `chunks`.
    // The key leaves out the file path, so the chunks of one call need to come from a single file.
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> by_range;
    for (std::size_t i = start; i < start + n; ++i) {
      const auto& c = *chunks[i];
      sql += i == start ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
      params.insert(params.end(), {project_id, c.file_path, c.language, c.line_start, c.line_end, c.stable_hash,
                                   c.text, c.token_estimate});
      by_range.emplace(std::make_pair(c.line_start, c.line_end), i);  // the first of a range is the one stored
    }
    sql += " RETURNING id, line_start, line_end";
    auto cur = conn.execute(sql, Params(std::move(params)));
    while (auto row = cur.fetchone()) {
      auto it = by_range.find({(*row)[1].as_int(), (*row)[2].as_int()});
      if (it != by_range.end()) ids[it->second] = (*row)[0].as_int();
    }
  }
  return ids;
}

void upsert_vector(Connection& conn, std::int64_t chunk_id, const std::string& embedding_bytes) {
  // Replaces the embedding already held for this chunk id, so indexing a chunk again does not fail
  // on its key.
  conn.execute("INSERT OR REPLACE INTO " + std::string(CODE_CHUNKS_VEC_TABLE) + " (chunk_id, embedding) VALUES (?, ?)",
               {chunk_id, Blob{embedding_bytes}});
}

void upsert_file_hash(Connection& conn, const std::string& project_id, const std::string& file_path,
                      const std::string& content_hash) {
  // last_seen is refreshed even when the hash is unchanged, since the update runs on each
  // conflict.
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
  // "src" and "src/" both give the range from "src/" up to "src0". "src/a.c" falls inside;
  // "src-old/a.c" sorts below it and "src2/a.c" above.
  if (low.empty() || low.back() != '/') low += '/';
  std::string high = low;
  high.back() = '0';
  // UNION drops duplicates, so a path in both tables comes back once, and a path found in just one
  // of them is still listed. The three bound values are given twice, once per half.
  auto cur = conn.execute("SELECT file_path FROM file_hashes WHERE project_id = ? AND file_path >= ? AND file_path < ?"
                          " UNION SELECT file_path FROM " + chunks_table() +
                              " WHERE project_id = ? AND file_path >= ? AND file_path < ? ORDER BY 1",
                          {project_id, low, high, project_id, low, high});
  std::vector<std::string> out;
  while (auto row = cur.fetchone()) out.push_back((*row)[0].as_text());
  return out;
}

// Files without chunk rows do not appear, as the sums are grouped from the chunk table alone.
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
    // A null hash becomes the text "None", which keeps it distinct from an empty hash; null text
    // and token counts become empty and 0.
    out.push_back({row[0].is_null() ? std::string() : row[0].as_text(), row[1].is_null() ? 0 : row[1].as_int(),
                   row[3].is_null() ? std::string("None") : row[3].as_text()});
  }
  return out;
}

}  // namespace quillmere::layer3::indexing
