/*
 * Rewrites the embeddings of assertions that are not active in quantized form and returns how many
 * rows changed. The new blobs are all computed before the first update, so an embedding that fails
 * to convert leaves the table untouched.
 */
#include "tessary_orvo/memory/store/history_compression.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tessary_orvo/memory/code_recall/embeddings.hpp"
#include "tessary_orvo/memory/store/turboquant.hpp"

namespace tessary_orvo::memory::store {

std::int64_t compress_history_embeddings(quillmere::Connection& conn, int bits) {
  std::vector<std::pair<std::int64_t, std::string>> rewrites;
  auto cursor = conn.execute("SELECT id, embedding FROM assertions WHERE status != 'active' AND embedding IS NOT NULL");
  for (const auto& row : cursor.fetchall()) {
    const std::string& blob = row[1].as_text();
    // Skipping quantized blobs lets a repeated run pass over earlier results.
    if (blob.empty() || is_quantized(blob)) continue;
    rewrites.emplace_back(row[0].as_int(), quantize_blob(code_recall::unpack_embedding(blob), bits, 0));
  }
  for (auto& [id, blob] : rewrites)
    conn.execute("UPDATE assertions SET embedding = ? WHERE id = ?", {quillmere::Blob{std::move(blob)}, id});
  conn.commit();
  return static_cast<std::int64_t>(rewrites.size());
}

}  // namespace tessary_orvo::memory::store
