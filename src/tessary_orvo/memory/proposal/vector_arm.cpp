/*
 * Ranks a project's active items by cosine similarity to a query vector and returns the best n as
 * Routable values. The vectorised path first gets keys and scores, from a cached matrix or a scan
 * of the stored blobs, and loads full rows only for the chosen keys. The other path loads every
 * active item and scores them one by one. Both choose through _top_n_indices, so equal scores fall
 * to the earlier candidate. A scanned matrix is cached only if it holds nothing but plain vectors
 * of the query's dimension.
 */
#include "tessary_orvo/memory/proposal/vector_arm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <utility>

#include "tessary_orvo/memory/code_recall/embeddings.hpp"

namespace tessary_orvo::memory::proposal {

using quillmere::Connection;
using store::Routable;

static_assert(std::endian::native == std::endian::little, "stored embeddings are read as little-endian floats");

namespace {

// `head` ends inside an open "IN (", which the caller completes with placeholders and a bracket.
// `build` receives rows of exactly this select, so the column list and the builder must change
// together.
struct HydrateSource {
  std::string_view kind;
  std::string_view head;  // the query up to the id list
  Routable (*build)(const quillmere::Row&);
};

const std::array<HydrateSource, 3> _HYDRATE_SQL = {{
    {"fact",
     "SELECT id, text, embedding, importance, uses, last_accessed, created_at, status, source_episode_ids, "
     "referenced_symbols FROM facts WHERE project_id = ? AND status = 'active' AND id IN (",
     store::routable_from_fact_row},
    {"assertion",
     "SELECT id, text, embedding, importance, uses, last_accessed, created_at, status, source_episode_ids, subject, "
     "relation, object, referenced_symbols FROM assertions WHERE project_id = ? AND status = 'active' AND id IN (",
     store::routable_from_assertion_row},
    {"abstraction",
     "SELECT id, text, embedding, uses, last_accessed, created_at, status, confidence, evidence_count, "
     "source_fact_ids FROM abstractions WHERE project_id = ? AND status = 'active' AND id IN (",
     store::routable_from_abstraction_row},
}};

// Eight independent partial sums, combined in a fixed order: the same
// bits for the same row in every build, and no serial dependency chain.
constexpr std::size_t kLanes = 8;

// Floating-point addition depends on grouping, so another order could change the last bits of a
// score and with them the ranking of near ties.
double lane_sum(const double (&s)[kLanes]) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

template <class T>
double dot(const T* a, const double* b, std::size_t n) {
  double s[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) s[j] += static_cast<double>(a[i + j]) * b[i + j];
  // The tail goes on filling lanes from 0: with n = 10, elements 8 and 9 go to lanes 0 and 1.
  for (; i < n; ++i) s[i % kLanes] += static_cast<double>(a[i]) * b[i];
  return lane_sum(s);
}

template <class T>
double norm(const T* a, std::size_t n) {
  double s[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) {
      const double x = static_cast<double>(a[i + j]);
      s[j] += x * x;
    }
  for (; i < n; ++i) {
    const double x = static_cast<double>(a[i]);
    s[i % kLanes] += x * x;
  }
  return std::sqrt(lane_sum(s));
}

// A zero norm scores 0.0 instead of dividing by zero. A NaN denominator fails the comparison and
// scores 0.0 too.
double score_of(double d, double row_norm, double qn) {
  const double denom = row_norm * qn;
  return denom > 0.0 ? d / denom : 0.0;
}

// What the scan read: candidate keys in canonical order and, when decoding,
// one matrix row per key (zeros for a blob that is not a plain vector of the
// query's dimension) plus the decoded quantised vectors of that dimension.
struct Scan {
  // Key i belongs to the matrix row that starts at m[i * dim]; the first member of a `quantised`
  // pair is that same i.
  std::vector<CandidateKey> keys;
  std::vector<float> m;
  std::vector<std::pair<std::size_t, std::vector<double>>> quantised;
  // Cleared by the first quantised or wrongly sized blob; only a uniform scan may be cached.
  bool uniform = true;
};

bool begins_with_magic(const std::string& blob) { return blob.size() >= 3 && blob.compare(0, 3, "TQ1") == 0; }

Scan scan_rows(Connection& conn, std::string_view project_id, std::size_t dim, bool decode) {
  Scan s;
  const std::size_t plain_bytes = dim * sizeof(float);
  for (const auto& [table, kind] : _BLOB_SOURCES) {
    auto cursor = conn.execute("SELECT id, embedding FROM " + std::string(table) +
                                   " WHERE project_id = ? AND status = 'active' ORDER BY id",
                               {project_id});
    while (auto row = cursor.fetchone()) {
      s.keys.push_back({std::string(kind), (*row)[0].as_int()});
      // Without decoding only the keys are collected, which is enough when every score will be 0.
      if (!decode) continue;
      const std::string& blob = (*row)[1].as_text();
      const std::size_t at = s.m.size();
      // The zero row is added before the blob is examined, so keys and rows stay aligned whatever
      // the blob holds. A row left at zero has norm 0 and scores 0.0.
      s.m.resize(at + dim, 0.0f);
      if (begins_with_magic(blob)) {
        s.uniform = false;
        std::vector<double> v = code_recall::unpack_embedding(blob);
        // The key was pushed above, so size() - 1 is this row. A vector of another dimension is
        // not kept, and its row stays zero.
        if (v.size() == dim) s.quantised.emplace_back(s.keys.size() - 1, std::move(v));
      } else if (blob.size() == plain_bytes) {
        std::memcpy(s.m.data() + at, blob.data(), plain_bytes);
      } else {
        s.uniform = false;
      }
    }
  }
  return s;
}

std::vector<Routable> item_by_item(Connection& conn, std::string_view project_id, std::span<const double> q,
                                   std::size_t n) {
  std::vector<Routable> items = store::load_active_routables(conn, project_id);
  std::vector<double> scores;
  scores.reserve(items.size());
  for (const auto& item : items) scores.push_back(code_recall::cosine(q, item.embedding));
  std::vector<Routable> out;
  // The indices are distinct, so no item is moved from twice.
  for (std::size_t i : _top_n_indices(scores, n)) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

// Needs dim values in `m` for each norm, and room in `out` for as many scores as there are norms.
void _score_rows(std::span<const float> m, std::size_t dim, std::span<const double> norms,
                 std::span<const double> q, double qn, std::span<double> out) {
  for (std::size_t r = 0; r < norms.size(); ++r) out[r] = score_of(dot(m.data() + r * dim, q.data(), dim), norms[r], qn);
}

std::vector<double> _row_norms(std::span<const float> m, std::size_t dim) {
  // Dimension 0 yields no rows instead of a division by zero.
  const std::size_t rows = dim ? m.size() / dim : 0;
  std::vector<double> out(rows);
  for (std::size_t r = 0; r < rows; ++r) out[r] = norm(m.data() + r * dim, dim);
  return out;
}

// Returns min(n, count) positions, best first, with NaN after all numbers and ties by lower index.
// For scores 0.2, NaN, 0.9, 0.9 and n = 3 the result is 2, 3, 0.
std::vector<std::size_t> _top_n_indices(std::span<const double> cos, std::size_t n) {
  const std::size_t count = cos.size();
  const std::size_t k = std::min(n, count);
  // Returns early because k - 1 below would wrap around for k = 0.
  if (k == 0) return {};
  // One strict total order, so the full sort and the partial selection agree
  // on ties, also across the cut.
  const auto better = [&](std::size_t i, std::size_t j) {
    const double a = cos[i];
    const double b = cos[j];
    const bool na = std::isnan(a);
    const bool nb = std::isnan(b);
    // NaN compares false with everything, which would break the strict ordering that the sort
    // functions require, so it gets a fixed place at the end.
    if (na || nb) return na == nb ? i < j : nb;
    if (a != b) return a > b;
    return i < j;
  };
  std::vector<std::size_t> idx(count);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // Sorts everything when there are few rows or k is a large share of them: for n = 10 up to 64
  // rows, for n = 32 up to 128.
  if (count <= std::max<std::size_t>(64, 4 * k)) {
    std::sort(idx.begin(), idx.end(), better);
  } else {
    // Brings the k best to the front in no particular order; the sort after it orders just those.
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k - 1), idx.end(), better);
    std::sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), better);
  }
  idx.resize(k);
  return idx;
}

// `keys` and `cos` are parallel. Each kind with chosen ids gets one query, and the results are
// gathered in a map because an IN list does not return rows in ranking order.
std::vector<Routable> _select_and_hydrate(Connection& conn, std::string_view project_id,
                                          std::span<const CandidateKey> keys, std::span<const double> cos,
                                          std::size_t n) {
  const std::vector<std::size_t> chosen = _top_n_indices(cos, n);
  std::map<CandidateKey, Routable> found;
  for (const auto& source : _HYDRATE_SQL) {
    std::vector<quillmere::Value> params{project_id};
    for (std::size_t i : chosen)
      if (keys[i].kind == source.kind) params.emplace_back(keys[i].id);
    // Only the project id is bound, so no chosen key is of this kind; going on would build an
    // empty IN list.
    if (params.size() == 1) continue;
    std::string sql(source.head);
    // Three ids give "?,?,?"; index 0 is the project id, whose placeholder is already in the head.
    for (std::size_t i = 1; i < params.size(); ++i) sql += i == 1 ? "?" : ",?";
    sql += ")";
    auto cursor = conn.execute(sql, quillmere::Params(std::move(params)));
    while (auto row = cursor.fetchone()) {
      Routable r = source.build(*row);
      CandidateKey key{std::string(source.kind), r.id};
      found.insert_or_assign(std::move(key), std::move(r));
    }
  }
  std::vector<Routable> out;
  out.reserve(chosen.size());
  for (std::size_t i : chosen) {
    auto it = found.find(keys[i]);
    // A chosen key whose row is no longer active is left out and not replaced by the next best, so
    // fewer than n items may come back.
    if (it != found.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<Routable> _vector_top_n_blobs(Connection& conn, std::string_view project_id,
                                          std::span<const double> query_vec, std::size_t n,
                                          const LocalRuntimeConfig& cfg) {
  const std::size_t dim = query_vec.size();
  const double qn = norm(query_vec.data(), dim);
  // A query of norm zero or NaN scores every row 0, so a matrix would be of no use to it.
  const bool use_cache = cfg.propose_matrix_cache && qn > 0.0;

  std::optional<Fingerprint> fp;
  if (use_cache) {
    CacheLookup hit = _cached_matrix(conn, project_id, dim);
    if (hit.entry) {
      const CachedMatrix& e = *hit.entry;
      // A cached entry without keys records that the project has no candidates, which saves the
      // scan.
      if (e.keys.empty()) return {};
      std::vector<double> scores(e.keys.size());
      _score_rows(e.m, dim, e.norms, query_vec, qn, scores);
      return _select_and_hydrate(conn, project_id, e.keys, scores, n);
    }
    // Taken before the rows are read, so a stored entry never claims a
    // newer state than its matrix holds.
    fp = hit.fingerprint;
    if (!fp && !_db_file(conn).empty()) fp = _cache_fingerprint(conn, project_id);
  }

  Scan s = scan_rows(conn, project_id, dim, qn > 0.0);
  if (s.keys.empty()) return {};
  std::vector<double> scores(s.keys.size(), 0.0);
  // All scores are 0.0 here, so the tie rule picks the first n keys in scan order.
  if (!(qn > 0.0)) return _select_and_hydrate(conn, project_id, s.keys, scores, n);

  if (s.uniform) {
    // Values that are not finite count as 0 in the uniform build.
    for (float& x : s.m)
      if (!std::isfinite(x)) x = 0.0f;
    // Computed after the replacement above, so that norms and matrix describe the same values,
    // also in the cached entry.
    std::vector<double> norms = _row_norms(s.m, dim);
    _score_rows(s.m, dim, norms, query_vec, qn, scores);
    if (use_cache && fp) {
      auto entry = std::make_shared<CachedMatrix>();
      entry->fp = *fp;
      entry->dim = dim;
      // Copied, because the selection below still needs the keys; matrix and norms can be moved
      // since scoring is finished.
      entry->keys = s.keys;
      entry->m = std::move(s.m);
      entry->norms = std::move(norms);
      _store_matrix(conn, project_id, cfg, std::move(entry));
    }
    return _select_and_hydrate(conn, project_id, s.keys, scores, n);
  }

  // Mixed build: values as decoded, nothing replaced, nothing cached. A
  // NaN makes the denominator NaN (score 0.0); an infinity makes the score
  // not a number.
  std::vector<double> norms = _row_norms(s.m, dim);
  _score_rows(s.m, dim, norms, query_vec, qn, scores);
  // Overwrites the 0.0 that the placeholder row received with the score of the decoded vector.
  for (const auto& [row, v] : s.quantised)
    scores[row] = score_of(dot(v.data(), query_vec.data(), dim), norm(v.data(), dim), qn);
  return _select_and_hydrate(conn, project_id, s.keys, scores, n);
}

std::vector<Routable> _vector_top_n(Connection& conn, std::string_view project_id, std::span<const double> query_vec,
                                    std::size_t n, const LocalRuntimeConfig& cfg) {
  if (cfg.propose_vectorized) return _vector_top_n_blobs(conn, project_id, query_vec, n, cfg);
  return item_by_item(conn, project_id, query_vec, n);
}

}  // namespace tessary_orvo::memory::proposal
