#include "core/storage/timeline_vectors.hpp"

#include <cstring>

#include "core/storage/schema.hpp"

namespace core::storage {

namespace {

// 1 GiB of address space (the file is mapped only as far as it goes) and
// 16 MiB of cache for the pages the map does not serve (the write-ahead log).
constexpr const char* kMapPragma = "PRAGMA mmap_size = 1073741824";
constexpr const char* kCachePragma = "PRAGMA cache_size = -16384";

void open_transaction(Connection& conn) {
  if (!conn.in_transaction()) conn.execute("BEGIN");
}

}  // namespace

Blob pack_float32(const std::vector<double>& values) {
  static_assert(sizeof(float) == 4);
  Blob out;
  out.bytes.resize(values.size() * sizeof(float));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float f = static_cast<float>(values[i]);
    std::memcpy(out.bytes.data() + i * sizeof(float), &f, sizeof(float));
  }
  return out;
}

std::vector<RankedTurn> rank_chat_turns(Connection& conn, const std::string& chat_session_id,
                                        const std::string& provider_id, const std::vector<double>& query,
                                        int min_chars, int k) {
  conn.execute(kMapPragma).fetchall();
  conn.execute(kCachePragma);
  // CROSS JOIN keeps the session's rows as the outer loop: the planner would
  // otherwise be free to scan every stored vector and join afterwards.
  const auto rows = conn.query(
      "SELECT t.id, t.role, t.text, t.recorded_at, vec_distance_cosine(v.embedding, ?) AS similarity_distance"
      " FROM telemetry_session_timeline t"
      " CROSS JOIN chat_sessions c CROSS JOIN telemetry_timeline_vec v"
      " WHERE t.chat_session_id = ? AND c.id = t.chat_session_id AND c.provider_id = ?"
      " AND length(t.text) >= ? AND v.timeline_id = t.id"
      " ORDER BY similarity_distance LIMIT ?",
      {pack_float32(query), chat_session_id, provider_id, min_chars, k});
  std::vector<RankedTurn> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r[0].as_int(), r[1].opt_text(), r[2].as_text(), r[3].opt_text(),
                                            r[4].as_double()});
  return out;
}

bool timeline_vectors_exist(Connection& conn) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {TIMELINE_VEC_TABLE})
      .has_value();
}

std::int64_t delete_chat_session_vectors(Connection& conn, const std::string& chat_session_id) {
  if (!timeline_vectors_exist(conn)) return 0;
  // One keyed delete per turn: a delete with "IN (subquery)" makes
  // sqlite-vec visit every stored vector.
  std::vector<Params> keys;
  for (const auto& r : conn.query("SELECT id FROM telemetry_session_timeline WHERE chat_session_id = ?",
                                  {chat_session_id})) {
    keys.push_back(Params{r[0].as_int()});
  }
  if (keys.empty()) return 0;
  open_transaction(conn);
  return conn.executemany("DELETE FROM telemetry_timeline_vec WHERE timeline_id = ?", keys);
}

std::int64_t delete_all_vectors(Connection& conn) {
  if (!timeline_vectors_exist(conn)) return 0;
  open_transaction(conn);
  const std::int64_t count = conn.scalar("SELECT COUNT(*) FROM telemetry_timeline_vec")->as_int();
  if (count == 0) return 0;
  conn.execute("DROP TABLE telemetry_timeline_vec");
  conn.execute(vec_table_sql(TIMELINE_VEC_TABLE, "timeline_id"));
  return count;
}

}  // namespace core::storage
