#include "engine/memory/write/proposal/vector_arm.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <utility>

#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::proposal {

using core::Connection;
using store::Routable;

static_assert(std::endian::native == std::endian::little, "stored embeddings are read as little-endian floats");

namespace {

struct HydrateSource {
  std::string_view kind;
  std::string_view head;  // the query up to the id list
  Routable (*build)(const core::Row&);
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

// The one summation order of every dot product and sum of squares (see
// `_row_sums`): eight partial sums, held as four pairs here, combined in a
// fixed order, then the tail. The same bits for the same row in every build
// and on every machine; no serial dependency chain within the eight.
using Pair = double __attribute__((vector_size(16)));

inline Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void load_quad(const double* p, Pair& lo, Pair& hi) {
  lo = load_pair(p);
  hi = load_pair(p + 2);
}

// A stored row's floats read where they lie (a blob need not be aligned for
// floats): a + i and a[i] as for a float pointer.
struct FloatBytes {
  const char* p;
  FloatBytes operator+(std::size_t i) const { return {p + i * sizeof(float)}; }
  float operator[](std::size_t i) const {
    float x;
    std::memcpy(&x, p + i * sizeof(float), sizeof x);
    return x;
  }
};
inline void load_quad(FloatBytes a, Pair& lo, Pair& hi) {
#if defined(__x86_64__)
  // Two widening conversions; the generic form below compiles to four
  // scalar ones.
  const __m128 f = _mm_loadu_ps(reinterpret_cast<const float*>(a.p));
  lo = reinterpret_cast<Pair>(_mm_cvtps_pd(f));
  hi = reinterpret_cast<Pair>(_mm_cvtps_pd(_mm_movehl_ps(f, f)));
#else
  using FloatQuad = float __attribute__((vector_size(16)));
  FloatQuad f;
  std::memcpy(&f, a.p, sizeof f);
  lo = __builtin_convertvector(__builtin_shufflevector(f, f, 0, 1), Pair);
  hi = __builtin_convertvector(__builtin_shufflevector(f, f, 2, 3), Pair);
#endif
}

// The eight partial sums s0..s7 (element i of the eight-wide part feeds
// s[i % 8]) and the tail, combined in the fixed order.
double combine(const double (&s)[8], double tail) {
  return (((s[0] + s[2]) + (s[4] + s[6])) + ((s[1] + s[3]) + (s[5] + s[7]))) + tail;
}

template <bool Dot, bool Squares, class T>
RowSums sums_portable(T a, const double* b, std::size_t n) {
  Pair d0 = {0.0, 0.0}, d1 = d0, d2 = d0, d3 = d0;
  Pair n0 = d0, n1 = d0, n2 = d0, n3 = d0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Pair x0, x1, x2, x3;
    load_quad(a + i, x0, x1);
    load_quad(a + i + 4, x2, x3);
    if constexpr (Dot) {
      d0 += x0 * load_pair(b + i);
      d1 += x1 * load_pair(b + i + 2);
      d2 += x2 * load_pair(b + i + 4);
      d3 += x3 * load_pair(b + i + 6);
    }
    if constexpr (Squares) {
      n0 += x0 * x0;
      n1 += x1 * x1;
      n2 += x2 * x2;
      n3 += x3 * x3;
    }
  }
  double dot_tail = 0.0, sq_tail = 0.0;
  for (; i < n; ++i) {
    const double x = static_cast<double>(a[i]);
    if constexpr (Dot) dot_tail += x * b[i];
    if constexpr (Squares) sq_tail += x * x;
  }
  const double ds[8] = {d0[0], d0[1], d1[0], d1[1], d2[0], d2[1], d3[0], d3[1]};
  const double ns[8] = {n0[0], n0[1], n1[0], n1[1], n2[0], n2[1], n3[0], n3[1]};
  return {combine(ds, dot_tail), combine(ns, sq_tail)};
}

#if defined(__x86_64__)
// The same sums four lanes at a time: lanes 0-3 of the low register are
// s0..s3, of the high one s4..s7, each formed by the same multiplications
// and additions in the same order (no fused multiply-add: the target does
// not enable it), so the results are the portable kernel's bits.
template <bool Dot, bool Squares>
__attribute__((target("avx2"))) RowSums sums_avx2(const char* a, const double* b, std::size_t n) {
  __m256d d_lo = _mm256_setzero_pd(), d_hi = d_lo, n_lo = d_lo, n_hi = d_lo;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(a + i * sizeof(float))));
    const __m256d hi = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(a + (i + 4) * sizeof(float))));
    if constexpr (Dot) {
      d_lo = _mm256_add_pd(d_lo, _mm256_mul_pd(lo, _mm256_loadu_pd(b + i)));
      d_hi = _mm256_add_pd(d_hi, _mm256_mul_pd(hi, _mm256_loadu_pd(b + i + 4)));
    }
    if constexpr (Squares) {
      n_lo = _mm256_add_pd(n_lo, _mm256_mul_pd(lo, lo));
      n_hi = _mm256_add_pd(n_hi, _mm256_mul_pd(hi, hi));
    }
  }
  double dot_tail = 0.0, sq_tail = 0.0;
  for (; i < n; ++i) {
    float f;
    std::memcpy(&f, a + i * sizeof(float), sizeof f);
    const double x = static_cast<double>(f);
    if constexpr (Dot) dot_tail += x * b[i];
    if constexpr (Squares) sq_tail += x * x;
  }
  double ds[8], ns[8];
  _mm256_storeu_pd(ds, d_lo);
  _mm256_storeu_pd(ds + 4, d_hi);
  _mm256_storeu_pd(ns, n_lo);
  _mm256_storeu_pd(ns + 4, n_hi);
  return {combine(ds, dot_tail), combine(ns, sq_tail)};
}
#endif

Kernel best_kernel() {
#if defined(__x86_64__)
  static const Kernel best = __builtin_cpu_supports("avx2") ? Kernel::avx2 : Kernel::portable;
  return best;
#else
  return Kernel::portable;
#endif
}

// Sums of a stored row (raw little-endian floats) with the kernel given.
template <bool Dot, bool Squares>
RowSums float_sums(const char* a, const double* b, std::size_t n, Kernel kernel = best_kernel()) {
#if defined(__x86_64__)
  if (kernel == Kernel::avx2) return sums_avx2<Dot, Squares>(a, b, n);
#endif
  return sums_portable<Dot, Squares>(FloatBytes{a}, b, n);
}

const char* bytes_of(const float* row) { return reinterpret_cast<const char*>(row); }

double dot(const float* a, const double* b, std::size_t n) { return float_sums<true, false>(bytes_of(a), b, n).dot; }
double norm(const float* a, std::size_t n) {
  return std::sqrt(float_sums<false, true>(bytes_of(a), nullptr, n).squares);
}
double dot(const double* a, const double* b, std::size_t n) { return sums_portable<true, false>(a, b, n).dot; }
double norm(const double* a, std::size_t n) { return std::sqrt(sums_portable<false, true>(a, nullptr, n).squares); }

double score_of(double d, double row_norm, double qn) {
  const double denom = row_norm * qn;
  return denom > 0.0 ? d / denom : 0.0;
}

// What the scan read: candidate keys in canonical order and, when scoring,
// either the whole matrix (to be stored: one row per key, zeros for a blob
// that is not a plain vector of the query's dimension) or, streaming, the
// uniform build's score of each row, with a raw copy of the rare rows that
// hold values that are not finite (the mixed build scores them as they
// are). Both ways score with the same kernel, so they agree to the bit.
struct Scan {
  std::vector<CandidateKey> keys;
  std::vector<float> m;
  std::vector<double> scores;
  std::vector<std::pair<std::size_t, std::vector<float>>> non_finite;
  std::vector<std::pair<std::size_t, std::vector<double>>> quantised;
  bool uniform = true;
};

bool begins_with_magic(const char* blob, std::size_t size) { return size >= 3 && std::memcmp(blob, "TQ1", 3) == 0; }

std::size_t active_rows(Connection& conn, std::string_view project_id) {
  std::size_t rows = 0;
  for (const auto& [table, kind] : _BLOB_SOURCES)
    rows += static_cast<std::size_t>(
        conn.scalar("SELECT COUNT(*) FROM " + std::string(table) + " WHERE project_id = ? AND status = 'active'",
                    {project_id})
            ->as_int());
  return rows;
}

Scan scan_rows(Connection& conn, std::string_view project_id, std::span<const double> q, double qn, bool whole) {
  Scan s;
  const bool score = qn > 0.0;
  const std::size_t dim = q.size();
  const std::size_t plain_bytes = dim * sizeof(float);
  if (score && whole) {
    // One allocation for the whole matrix instead of repeated growth.
    const std::size_t expected = active_rows(conn, project_id);
    s.keys.reserve(expected);
    s.m.reserve(expected * dim);
  }
  std::vector<float> row_buf(score && !whole ? dim : 0);
  // The scan reads every vector's page: mapped, the pages are read where
  // the file cache holds them instead of being copied out one by one (such
  // copies cost a third of the scan). 1 GiB of address space; a larger file
  // is mapped as far as that goes and read through the cache past it.
  if (score) conn.execute("PRAGMA mmap_size = 1073741824").fetchall();
  for (const auto& [table, kind] : _BLOB_SOURCES) {
    // The arm's bulk read, every embedding of the project: each blob is read
    // in place and copied once, into the matrix.
    core::RawRows query(conn,
                        "SELECT id, embedding FROM " + std::string(table) +
                            " WHERE project_id = ? AND status = 'active' ORDER BY id",
                        {project_id});
    while (query.next()) {
      const std::size_t row = s.keys.size();
      s.keys.push_back({std::string(kind), query.integer(0)});
      if (!score) continue;
      const std::string_view blob = query.bytes(1);
      const bool quantised = begins_with_magic(blob.data(), blob.size());
      const bool plain = !quantised && blob.size() == plain_bytes;
      if (!plain) {
        s.uniform = false;
        if (quantised) {
          std::vector<double> v = store::unpack_embedding(blob);
          if (v.size() == dim) s.quantised.emplace_back(row, std::move(v));
        }
      }
      if (whole) {
        const std::size_t at = s.m.size();
        s.m.resize(at + dim, 0.0f);
        if (plain) std::memcpy(s.m.data() + at, blob.data(), plain_bytes);
        continue;
      }
      if (!plain) {
        s.scores.push_back(0.0);
        continue;
      }
      // The squares of finite floats cannot overflow a double, so the norm
      // is finite exactly when every value is: one pass in the usual case.
      const RowSums sums = float_sums<true, true>(blob.data(), q.data(), dim);
      double d = sums.dot;
      double row_norm = std::sqrt(sums.squares);
      if (!std::isfinite(row_norm)) {
        std::memcpy(row_buf.data(), blob.data(), plain_bytes);
        s.non_finite.emplace_back(row, row_buf);
        for (float& x : row_buf)
          if (!std::isfinite(x)) x = 0.0f;
        d = dot(row_buf.data(), q.data(), dim);
        row_norm = norm(row_buf.data(), dim);
      }
      s.scores.push_back(score_of(d, row_norm, qn));
    }
  }
  return s;
}

std::vector<Routable> item_by_item(Connection& conn, std::string_view project_id, std::span<const double> q,
                                   std::size_t n) {
  std::vector<Routable> items = store::load_active_routables(conn, project_id);
  std::vector<double> scores;
  scores.reserve(items.size());
  for (const auto& item : items) scores.push_back(store::cosine(q, item.embedding));
  std::vector<Routable> out;
  for (std::size_t i : _top_n_indices(scores, n)) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

void _score_rows(std::span<const float> m, std::size_t dim, std::span<const double> norms,
                 std::span<const double> q, double qn, std::span<double> out) {
  for (std::size_t r = 0; r < norms.size(); ++r) out[r] = score_of(dot(m.data() + r * dim, q.data(), dim), norms[r], qn);
}

std::vector<double> _row_norms(std::span<const float> m, std::size_t dim) {
  const std::size_t rows = dim ? m.size() / dim : 0;
  std::vector<double> out(rows);
  for (std::size_t r = 0; r < rows; ++r) out[r] = norm(m.data() + r * dim, dim);
  return out;
}

std::vector<Kernel> _kernels() {
  std::vector<Kernel> out{Kernel::portable};
  if (best_kernel() != Kernel::portable) out.push_back(best_kernel());
  return out;
}

RowSums _row_sums(const char* row, std::span<const double> q, Kernel kernel) {
  return float_sums<true, true>(row, q.data(), q.size(), kernel);
}

std::vector<std::size_t> _top_n_indices(std::span<const double> cos, std::size_t n) {
  const std::size_t count = cos.size();
  const std::size_t k = std::min(n, count);
  if (k == 0) return {};
  // One strict total order, so the full sort and the partial selection agree
  // on ties, also across the cut.
  const auto better = [&](std::size_t i, std::size_t j) {
    const double a = cos[i];
    const double b = cos[j];
    const bool na = std::isnan(a);
    const bool nb = std::isnan(b);
    if (na || nb) return na == nb ? i < j : nb;
    if (a != b) return a > b;
    return i < j;
  };
  std::vector<std::size_t> idx(count);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  if (count <= std::max<std::size_t>(64, 4 * k)) {
    std::sort(idx.begin(), idx.end(), better);
  } else {
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k - 1), idx.end(), better);
    std::sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), better);
  }
  idx.resize(k);
  return idx;
}

std::vector<Routable> _select_and_hydrate(Connection& conn, std::string_view project_id,
                                          std::span<const CandidateKey> keys, std::span<const double> cos,
                                          std::size_t n) {
  const std::vector<std::size_t> chosen = _top_n_indices(cos, n);
  std::map<CandidateKey, Routable> found;
  for (const auto& source : _HYDRATE_SQL) {
    std::vector<core::Value> params{project_id};
    for (std::size_t i : chosen)
      if (keys[i].kind == source.kind) params.emplace_back(keys[i].id);
    if (params.size() == 1) continue;
    std::string sql(source.head);
    for (std::size_t i = 1; i < params.size(); ++i) sql += i == 1 ? "?" : ",?";
    sql += ")";
    auto cursor = conn.execute(sql, core::Params(std::move(params)));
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
    if (it != found.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<Routable> _vector_top_n_blobs(Connection& conn, std::string_view project_id,
                                          std::span<const double> query_vec, std::size_t n,
                                          const LocalRuntimeConfig& cfg) {
  const std::size_t dim = query_vec.size();
  const double qn = norm(query_vec.data(), dim);
  const bool use_cache = cfg.propose_matrix_cache && qn > 0.0;

  std::optional<Fingerprint> fp;
  if (use_cache) {
    CacheLookup hit = _cached_matrix(conn, project_id, dim);
    if (hit.entry) {
      const CachedMatrix& e = *hit.entry;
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

  // The whole matrix is built only to be stored; otherwise each row is
  // scored as it is read and no matrix is held.
  Scan s = scan_rows(conn, project_id, query_vec, qn, use_cache);
  if (s.keys.empty()) return {};
  if (!(qn > 0.0)) return _select_and_hydrate(conn, project_id, s.keys, std::vector<double>(s.keys.size(), 0.0), n);

  std::vector<double> scores;
  if (use_cache) {
    scores.resize(s.keys.size());
    if (s.uniform)  // values that are not finite count as 0 in the uniform build
      for (float& x : s.m)
        if (!std::isfinite(x)) x = 0.0f;
    std::vector<double> norms = _row_norms(s.m, dim);
    _score_rows(s.m, dim, norms, query_vec, qn, scores);
    if (s.uniform && fp) {
      auto entry = std::make_shared<CachedMatrix>();
      entry->fp = *fp;
      entry->dim = dim;
      entry->keys = s.keys;
      entry->m = std::move(s.m);
      entry->norms = std::move(norms);
      _store_matrix(conn, project_id, cfg, std::move(entry));
    }
  } else {
    scores = std::move(s.scores);
  }
  if (!s.uniform) {
    // Mixed build: values as decoded, nothing replaced, nothing cached. A
    // NaN makes the denominator NaN (score 0.0); an infinity makes the
    // score not a number.
    for (const auto& [row, v] : s.non_finite)
      scores[row] = score_of(dot(v.data(), query_vec.data(), dim), norm(v.data(), dim), qn);
    for (const auto& [row, v] : s.quantised)
      scores[row] = score_of(dot(v.data(), query_vec.data(), dim), norm(v.data(), dim), qn);
  }
  return _select_and_hydrate(conn, project_id, s.keys, scores, n);
}

std::vector<Routable> _vector_top_n(Connection& conn, std::string_view project_id, std::span<const double> query_vec,
                                    std::size_t n, const LocalRuntimeConfig& cfg) {
  if (cfg.propose_vectorized) return _vector_top_n_blobs(conn, project_id, query_vec, n, cfg);
  return item_by_item(conn, project_id, query_vec, n);
}

}  // namespace engine::memory::proposal
