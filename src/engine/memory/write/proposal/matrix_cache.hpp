// The vector arm's process-wide cache of embedding matrices: per (database
// file, project), the decoded embeddings of the project's active items in
// candidate order, kept between queries so that a query on an unchanged
// store skips reading the embeddings.
//
// An entry is immutable once stored and shared: a reader takes hold of the
// entry under `_MATRIX_CACHE_LOCK` and then scores without the lock while a
// later store replaces the map's entry. The lock is never held during a
// query, a decode or arithmetic.
//
// Freshness: an entry carries the fingerprint of the project's rows taken
// before those rows were read; a lookup recomputes the fingerprint and uses
// the entry only when both are equal. The fingerprint is the project's
// change count, kept by the store's triggers on every insert and delete,
// every update of status or embedding and every change of owner, so it
// moves whenever the matrix would (one indexed read instead of counting the
// project's rows); only a store without the count falls back to counting.
// Entries are kept only for committed states, so a hit always holds exactly
// what a fresh read would.
//
// Memory: values are held as 32-bit floats (what the store holds) and
// widened while scoring. An entry is admitted when rows × dim × 8 bytes is
// at most `propose_matrix_cache_max_mb` × 1,000,000; the sum of the admitted
// sizes of all entries stays within the same bound, least recently used
// entry out.
//
// Thread-safe. Database errors of the fingerprint's table queries propagate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/candidate_keys.hpp"
#include "engine/memory/config.hpp"

namespace engine::memory::proposal {

using CandidateKey = bridges::CandidateKey;

/// COUNT(*), MAX(id) and MAX(time column) of one table's rows of the project.
struct TableStamp {
  std::int64_t count = 0;
  core::Value max_id;
  core::Value max_time;
  bool operator==(const TableStamp&) const = default;
};

/// What a cache entry is checked against.
struct Fingerprint {
  /// The project's change count; -1 when it cannot be read.
  std::int64_t changes = -1;
  /// Only without a change count: facts (recorded_at), assertions
  /// (recorded_at), abstractions (created_at), and the project's audited
  /// envelopes whose embeddings were rewritten in place ("backfilled"; -1
  /// when that count cannot be read).
  std::array<TableStamp, 3> tables;
  std::int64_t backfilled = -1;
  bool operator==(const Fingerprint&) const = default;
};

/// One stored matrix.
struct CachedMatrix {
  Fingerprint fp;
  std::size_t dim = 0;
  /// Candidate keys in canonical order, one per row of `m`.
  std::vector<CandidateKey> keys;
  /// rows × dim values, row-major; values that were not finite are 0.
  std::vector<float> m;
  /// Euclidean norm of each row, in the arm's summation order.
  std::vector<double> norms;
};
using MatrixHandle = std::shared_ptr<const CachedMatrix>;

/// The path of the connection's main database file; empty for an
/// in-memory or temporary database or when it cannot be read. An empty
/// path bypasses the cache.
std::string _db_file(core::Connection& conn);

/// The fingerprint of the project's rows (all statuses). Errors of the
/// three table queries (read only without a change count) propagate.
Fingerprint _cache_fingerprint(core::Connection& conn, std::string_view project_id);

/// What a lookup found: the fresh entry, or none together with the
/// fingerprint it computed (when it computed one) for the caller to store
/// with the matrix it builds next.
struct CacheLookup {
  MatrixHandle entry;
  std::optional<Fingerprint> fingerprint;
};

/// The entry stored for (database file, project) when it was built for
/// `dim` and the fingerprint is unchanged.
CacheLookup _cached_matrix(core::Connection& conn, std::string_view project_id, std::size_t dim);

/// The admitted size of a matrix: rows × dim × 8 bytes.
std::uint64_t _admitted_bytes(std::size_t rows, std::size_t dim);

/// Stores the entry under (database file, project), replacing any previous
/// one, when the database file is known and its admitted size is at most
/// `cfg.propose_matrix_cache_max_mb` units of 1,000,000 bytes (else leaves
/// the map as it is); then evicts least recently used entries of other
/// keys while the total admitted size exceeds that bound. Stores nothing
/// while the connection has uncommitted writes. `entry.fp` must have been
/// taken before its rows were read.
void _store_matrix(core::Connection& conn, std::string_view project_id, const LocalRuntimeConfig& cfg,
                   std::shared_ptr<CachedMatrix> entry);

struct MatrixCacheStats {
  std::size_t entries = 0;
  /// Bytes held by the entries' matrices, norms and keys.
  std::uint64_t bytes = 0;
  /// Sum of the entries' admitted sizes.
  std::uint64_t admitted_bytes = 0;
};
MatrixCacheStats matrix_cache_stats();

/// Drops every entry (the entries themselves are released outside the
/// lock). For tests, which share one process-wide cache.
void _clear_matrix_cache();

}  // namespace engine::memory::proposal
