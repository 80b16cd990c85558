/*
 * Keeps decoded embedding matrices in a process-wide cache and decides whether an entry may still
 * be used. A lookup takes the entry under the lock, computes the project's fingerprint outside it,
 * and returns either the entry or the new fingerprint for the caller's next store. A store checks
 * size and transaction state, fills the slot and evicts from the least recently used end. Slots,
 * use order and running total change together under `_MATRIX_CACHE_LOCK`.
 */
#include "engine/memory/write/proposal/matrix_cache.hpp"

#include <sqlite3.h>

#include <list>
#include <map>
#include <mutex>
#include <utility>

namespace engine::memory::proposal {

using core::Connection;

namespace {

// One statement per table; the (project_id, time) indexes keep them within
// the project's index entries.
constexpr std::array<std::string_view, 3> _FP_QUERIES = {
    "SELECT COUNT(*), MAX(id), MAX(recorded_at) FROM facts WHERE project_id = ?",
    "SELECT COUNT(*), MAX(id), MAX(recorded_at) FROM assertions WHERE project_id = ?",
    "SELECT COUNT(*), MAX(id), MAX(created_at) FROM abstractions WHERE project_id = ?",
};

using CacheKey = std::pair<std::string, std::string>;

struct Slot {
  MatrixHandle entry;
  std::uint64_t admitted = 0;
  // List iterators stay valid while other nodes are added, moved or erased, so one can be kept
  // here.
  std::list<CacheKey>::iterator recency;  // position in the use order
};

// Each slot has exactly one node in `recency`, and `admitted_total` is the sum of the slots'
// `admitted`; every change must keep both true.
struct MatrixCache {
  std::map<CacheKey, Slot> slots;
  std::list<CacheKey> recency;  // front = most recently used
  std::uint64_t admitted_total = 0;
};

std::mutex _MATRIX_CACHE_LOCK;
MatrixCache& _MATRIX_CACHE() {
  static MatrixCache cache;
  return cache;
}

void touch(MatrixCache& cache, Slot& slot) { cache.recency.splice(cache.recency.begin(), cache.recency, slot.recency); }

// A missing row or NULL gives 0 and a database error gives -1, so an unreadable count stays
// distinct from an empty one.
std::int64_t count_or_minus_one(Connection& conn, std::string_view sql, std::string_view project_id) {
  try {
    auto v = conn.scalar(sql, {project_id});
    return v && !v->is_null() ? v->as_int() : 0;
  } catch (const core::Error&) {
    return -1;
  }
}

}  // namespace

std::string _db_file(Connection& conn) {
  try {
    for (const auto& row : conn.query("PRAGMA database_list")) {
      if (row[1].opt_text() != "main") continue;
      return row[2].opt_text().value_or("");
    }
  } catch (const core::Error&) {
  }
  return "";
}

Fingerprint _cache_fingerprint(Connection& conn, std::string_view project_id) {
  Fingerprint fp;
  // A project whose items were never written has no counter row: 0.
  fp.changes = count_or_minus_one(conn, "SELECT changes FROM memory_item_changes WHERE project_id = ?", project_id);
  // The other fields keep their defaults, so two such fingerprints differ only by the change
  // count.
  if (fp.changes >= 0) return fp;
  // No counter: the project's rows themselves, counted.
  for (std::size_t i = 0; i < _FP_QUERIES.size(); ++i) {
    // An aggregate without GROUP BY gives one row even for no matches, so the result can be
    // dereferenced.
    auto row = conn.query_one(_FP_QUERIES[i], {project_id});
    fp.tables[i] = {(*row)[0].as_int(), (*row)[1], (*row)[2]};
  }
  fp.backfilled = count_or_minus_one(
      conn, "SELECT COUNT(*) FROM ingest_envelopes WHERE project_id = ? AND embed_mode = 'backfilled'", project_id);
  return fp;
}

CacheLookup _cached_matrix(Connection& conn, std::string_view project_id, std::size_t dim) {
  const std::string db = _db_file(conn);
  if (db.empty()) return {};
  MatrixHandle held;
  {
    std::lock_guard lock(_MATRIX_CACHE_LOCK);
    MatrixCache& cache = _MATRIX_CACHE();
    auto it = cache.slots.find(CacheKey(db, project_id));
    if (it == cache.slots.end() || it->second.entry->dim != dim) return {};
    // Copying the shared pointer keeps the matrix alive if another thread replaces or evicts the
    // slot once the lock is released.
    held = it->second.entry;
  }
  Fingerprint now = _cache_fingerprint(conn, project_id);
  // The stale entry stays in the map until a store replaces it or it is evicted.
  if (now != held->fp) return {nullptr, std::move(now)};
  {
    std::lock_guard lock(_MATRIX_CACHE_LOCK);
    MatrixCache& cache = _MATRIX_CACHE();
    auto it = cache.slots.find(CacheKey(db, project_id));
    // The lock was released meanwhile, so the slot may be gone or hold another matrix; only the
    // entry actually used is marked recent.
    if (it != cache.slots.end() && it->second.entry == held) touch(cache, it->second);
  }
  return {std::move(held), std::nullopt};
}

std::uint64_t _admitted_bytes(std::size_t rows, std::size_t dim) {
  // 10,000 rows of 384 values count as 30,720,000 bytes, so a limit of 30 refuses them and 31
  // admits them.
  return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(dim) * 8U;
}

void _store_matrix(Connection& conn, std::string_view project_id, const LocalRuntimeConfig& cfg,
                   std::shared_ptr<CachedMatrix> entry) {
  const std::string db = _db_file(conn);
  // A negative limit turns storing off and must be caught before the cast to unsigned, where it
  // would become huge.
  if (db.empty() || cfg.propose_matrix_cache_max_mb < 0) return;
  // Rows this connection wrote and has not committed may be rolled back,
  // and the change count with them, to a value that later commits reach
  // with other rows: only committed states are kept.
  if (sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_WRITE) return;
  const std::uint64_t admitted = _admitted_bytes(entry->keys.size(), entry->dim);
  // size / 1e6 <= max_mb, compared exactly in integers.
  const std::uint64_t bound = static_cast<std::uint64_t>(cfg.propose_matrix_cache_max_mb) * 1000000U;
  if (admitted > bound) return;

  CacheKey key(db, project_id);
  MatrixHandle handle = std::move(entry);
  // Declared before the lock guard, because locals are destroyed in reverse order.
  std::vector<MatrixHandle> released;  // freed after the lock is let go
  std::lock_guard lock(_MATRIX_CACHE_LOCK);
  MatrixCache& cache = _MATRIX_CACHE();
  auto it = cache.slots.find(key);
  if (it == cache.slots.end()) {
    // The node goes in first, so that begin() is this key's own position when the slot is made.
    cache.recency.push_front(key);
    it = cache.slots.emplace(key, Slot{nullptr, 0, cache.recency.begin()}).first;
  } else {
    released.push_back(std::move(it->second.entry));
    cache.admitted_total -= it->second.admitted;
    touch(cache, it->second);
  }
  it->second.entry = std::move(handle);
  it->second.admitted = admitted;
  cache.admitted_total += admitted;
  // The stored key is at the front and fits the bound by itself, so the loop ends at the latest
  // when it alone remains.
  while (cache.admitted_total > bound && cache.recency.back() != key) {
    auto victim = cache.slots.find(cache.recency.back());
    cache.admitted_total -= victim->second.admitted;
    released.push_back(std::move(victim->second.entry));
    cache.slots.erase(victim);
    cache.recency.pop_back();
  }
}

MatrixCacheStats matrix_cache_stats() {
  std::lock_guard lock(_MATRIX_CACHE_LOCK);
  MatrixCacheStats stats;
  for (const auto& [key, slot] : _MATRIX_CACHE().slots) {
    const CachedMatrix& e = *slot.entry;
    ++stats.entries;
    stats.bytes += e.m.size() * sizeof(float) + e.norms.size() * sizeof(double) +
                   e.keys.size() * sizeof(CandidateKey);
    // Only capacities above 15 are added; shorter kinds are taken as lying inside the key, which
    // sizeof already covers.
    for (const auto& k : e.keys) stats.bytes += k.kind.capacity() > 15 ? k.kind.capacity() : 0;
    stats.admitted_bytes += slot.admitted;
  }
  return stats;
}

void _clear_matrix_cache() {
  MatrixCache dropped;
  {
    std::lock_guard lock(_MATRIX_CACHE_LOCK);
    std::swap(dropped, _MATRIX_CACHE());
  }
}

}  // namespace engine::memory::proposal
