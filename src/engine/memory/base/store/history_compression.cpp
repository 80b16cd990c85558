#include "engine/memory/base/store/history_compression.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/turboquant.hpp"

namespace engine::memory::store {

namespace {

constexpr std::string_view kRewrite = "UPDATE assertions SET embedding = ? WHERE id = ?";

[[noreturn]] void raise_from(sqlite3* db, int rc) {
  int code = sqlite3_extended_errcode(db);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  core::raise_sqlite_error(code, sqlite3_errmsg(db));
}

// One UPDATE statement prepared once for the whole pass: each rewrite fires
// the full-text triggers, which make preparing it anew per row a quarter of
// the pass's cost. The connection wrapper prepares per call, so this uses
// the raw handle.
class RewriteStatement {
 public:
  explicit RewriteStatement(core::Connection& conn) : db_(conn.handle()) {
    const int rc = sqlite3_prepare_v2(db_, kRewrite.data(), static_cast<int>(kRewrite.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) raise_from(db_, rc);
  }
  ~RewriteStatement() { sqlite3_finalize(stmt_); }
  RewriteStatement(const RewriteStatement&) = delete;
  RewriteStatement& operator=(const RewriteStatement&) = delete;

  void run(std::int64_t id, const std::string& blob) {
    sqlite3_reset(stmt_);
    sqlite3_bind_blob64(stmt_, 1, blob.data(), blob.size(), SQLITE_STATIC);
    sqlite3_bind_int64(stmt_, 2, id);
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
      sqlite3_reset(stmt_);
      raise_from(db_, rc);
    }
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::int64_t compress_history_embeddings(core::Connection& conn, int bits) {
  std::vector<std::pair<std::int64_t, std::string>> rewrites;
  for (const auto& row :
       conn.query("SELECT id, embedding FROM assertions WHERE status != 'active' AND embedding IS NOT NULL")) {
    const std::string& blob = row[1].as_text();
    if (blob.empty() || is_quantized(blob)) continue;
    rewrites.emplace_back(row[0].as_int(), quantize_blob(store::unpack_embedding(blob), bits, 0));
  }
  if (!rewrites.empty()) {
    // Opens the connection's ordinary deferred transaction (or joins the
    // caller's), as the wrapper does before any row change.
    conn.execute(kRewrite, {core::Blob{rewrites.front().second}, rewrites.front().first});
    RewriteStatement rewrite(conn);
    for (std::size_t i = 1; i < rewrites.size(); ++i) rewrite.run(rewrites[i].first, rewrites[i].second);
  }
  conn.commit();
  return static_cast<std::int64_t>(rewrites.size());
}

}  // namespace engine::memory::store
