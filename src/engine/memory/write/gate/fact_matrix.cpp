#include "engine/memory/write/gate/fact_matrix.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <tuple>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/json_text.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/write/proposal/matrix_cache.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::gate {

namespace {

using core::Connection;

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
constexpr double kUnit = 0x1p-24;  // float32 unit roundoff

// A dense row's float pass is trusted only for norms in this range (no
// overflow, no loss to subnormal products); rows outside it are scored
// exactly every time.
constexpr double kMinDenseNorm = 1e-15;
constexpr double kMaxDenseNorm = 1e15;

// How a row is scored.
enum class Kind : std::uint8_t {
  sparse,  // few non-zero values, all exact in float32: the inverted index
  dense,   // the float pass, then the exact score of the rows that can win
  exact,   // non-finite values or an extreme norm: always the exact score
};

struct Posting {
  std::uint32_t slot;
  float value;
};

struct Slot {
  std::int64_t id = 0;
  std::string text;
  std::string type;
  bool live = true;
  Kind kind = Kind::exact;
  bool whole = false;  // sparse: every value a whole number of magnitude at most kWhole
  std::uint32_t dense_at = kNoSlot;  // dense: the row's place in its group
  std::uint32_t sparse_at = kNoSlot;  // sparse: the row's place in its group's bit planes
  std::vector<double> values;     // exact rows, and dense rows whose values are not exact in float32
};

// Whole numbers up to this magnitude multiply and add exactly in doubles
// across a row (its products below 2^32, fewer than 2^20 of them).
constexpr double kWhole = 65536.0;

bool whole(double x) { return std::abs(x) <= kWhole && std::nearbyint(x) == x; }

// The sparse rows of one dimension count: for each dimension, the rows
// holding a non-zero value there.
constexpr std::size_t kNormChunk = 256;

// A sparse row's kShares largest |value| / norm (of as many dimensions),
// largest first, each rounded up: a row whose few largest values stand out
// (a word the text repeats) is bounded by them alone, the others by the
// last.
constexpr std::size_t kShares = 4;
struct Shares {
  std::array<float, kShares> at{};
};

// Sparse rows go by classes of their shares, so that a run of rows of
// different lengths and repeats is not looked at by the bound of its
// shortest one: class t * kExcessSteps + e holds the rows whose kShares-th
// share is at most 2^(-(t + kFirstTail) / kTailsPerOctave) and whose excess
// (the sum of how much the shares before it pass it) is at most kExcess[e]
// times that; the last class holds the others (rows of fewer than about
// eight values, or of values far apart), bounded by their run's top shares.
// Every row of a class is bounded by the class's two figures (below). The
// steps are an eighth of an octave: rows whose count lies between their
// class's least and their own are looked at for nothing, and in texts of
// many words they are most of those a coarser step looks at.
constexpr std::size_t kFirstTail = 12, kTailSteps = 15;
constexpr std::array<double, 4> kExcess{0.0, 1.5, 3.5, 7.5};
constexpr std::size_t kExcessSteps = kExcess.size();
constexpr std::size_t kClasses = kTailSteps * kExcessSteps + 1;
constexpr std::size_t kOtherClass = kClasses - 1;
static_assert(kClasses <= 64, "a run's classes are one word");

constexpr double kTailsPerOctave = 8.0;
double class_tail(std::size_t k) {
  return std::exp2(-static_cast<double>(k / kExcessSteps + kFirstTail) / kTailsPerOctave);
}
double class_excess(std::size_t k) { return kExcess[k % kExcessSteps] * class_tail(k); }

std::size_t share_class(const Shares& share) {
  const double tail = share.at[kShares - 1];
  if (!(tail > 0.0)) return kOtherClass;
  const double steps = std::floor(-kTailsPerOctave * std::log2(tail));
  if (!(steps >= static_cast<double>(kFirstTail)) || steps >= static_cast<double>(kFirstTail + kTailSteps))
    return kOtherClass;
  std::size_t t = static_cast<std::size_t>(steps) - kFirstTail;
  // The class's tail must be at least the row's, whatever the rounding of
  // the logarithm.
  while (t > 0 && class_tail(t * kExcessSteps) < tail) --t;
  if (class_tail(t * kExcessSteps) < tail) return kOtherClass;
  double excess = 0.0;
  for (std::size_t i = 0; i + 1 < kShares; ++i) excess += static_cast<double>(share.at[i]) - tail;
  for (std::size_t e = 0; e < kExcessSteps; ++e)
    if (excess <= class_excess(t * kExcessSteps + e)) return t * kExcessSteps + e;
  return kOtherClass;
}

struct SparseGroup {
  std::vector<std::vector<Posting>> postings;
  std::vector<std::uint32_t> rows;  // the live sparse rows' slots, ascending
  // Per run of kNormChunk slots: at most the norm of every sparse row there
  // (+inf when none); a row that leaves does not raise it.
  std::vector<double> least_norm;
  // The bit planes below go by places, not slots: after a load the rows sit
  // in order of their share class (then of their number of values, then
  // slot), so that a run holds rows of one or a few classes and a run whose
  // classes cannot reach the floor is passed over whole. Rows written later
  // take the next place; a row that leaves leaves a hole (kNoSlot), and the
  // places are laid out afresh once more than an eighth of them are holes.
  std::vector<std::uint32_t> slot_at;  // per place
  std::size_t holes = 0;
  // Per dimension, which rows hold a positive value there and which a
  // negative one: place p is bit p % 64 of word p / 64 (kWords words per run
  // of kNormChunk places), back to back so that a query streams each of its
  // dimensions' words. A query counts, per row, only the dimensions where
  // the row's sign is its own: the others add nothing or take away.
  std::vector<std::vector<std::uint64_t>> positive;
  std::vector<std::vector<std::uint64_t>> negative;
  // Per run of kNormChunk places: at least each top share (Shares) of every
  // sparse row there (0 when none); a row that leaves does not lower them.
  std::vector<Shares> top_share;
  // Per run of kNormChunk places: which classes hold a row there (bit k for
  // class k), and per class the rows (kWords words per class, kClasses
  // classes per run). A row that leaves is taken out.
  std::vector<std::uint64_t> classes;
  std::vector<std::uint64_t> class_rows;
  // The rows' own values, (dimension, value) by ascending dimension, place
  // after place: those of place p run from first_value[p] to
  // first_value[p + 1], so that the rows a query scores in a run of places
  // are read from one stretch of memory. A row that leaves keeps its values
  // there until the places are laid out afresh.
  std::vector<Posting> values;
  std::vector<std::size_t> first_value{0};
  std::vector<std::uint8_t> whole_at;  // per place: the row's values are all whole (Slot::whole)
};

constexpr std::size_t kWords = kNormChunk / 64;

// The dense rows of one dimension count: their float32 values back to back
// (exact for float32 blobs, for the exact scores), and a compact copy that a
// scan reads (each value as a multiple of a per-row step, in -127..127) in
// blocks of kBlockRows places, dimension by dimension within a block, so
// that a query touches only its own non-zero dimensions and the pass runs
// across rows in vector lanes. A query of a new candidate reaches other
// dimensions than the last one, so what it reads is rarely cached: each
// dimension of a block is one run of kBlockRows bytes, long enough for the
// processor to stream it ahead of the pass (short runs leave the pass
// waiting on memory at each one). The last block starts with room for kFirstStride places
// per dimension and doubles it as it fills, so that a small project does
// not hold a whole block.
constexpr std::size_t kBlockRows = 4096;
constexpr std::size_t kFirstStride = 256;

struct DenseGroup {
  std::vector<float> data;
  std::vector<std::int8_t> codes;
  std::vector<float> scale;            // per place: the row's step over its norm, to the nearest float
  std::vector<float> slack;            // per place: the bound of the compact pass, rounded up
  std::vector<std::uint32_t> slot_at;  // per place; kNoSlot once the row left
  std::size_t holes = 0;
  std::size_t tail_stride = 0;  // places per dimension of the last block; full blocks hold kBlockRows

  // Places per dimension of the block that starts at place `first`.
  std::size_t stride(std::size_t first) const {
    return first + kBlockRows < slot_at.size() ? kBlockRows : tail_stride;
  }
};

// The `kk` best lower bounds seen so far.
class Best {
 public:
  explicit Best(std::size_t kk) : kk_(kk) {}
  void add(double v) {
    if (std::isnan(v)) return;
    if (heap_.size() < kk_) {
      heap_.push(v);
    } else if (v > heap_.top()) {
      heap_.pop();
      heap_.push(v);
    }
  }
  // Every row whose score is below this is outside the best `kk`.
  double floor() const { return heap_.size() < kk_ ? -std::numeric_limits<double>::infinity() : heap_.top(); }

 private:
  std::size_t kk_;
  std::priority_queue<double, std::vector<double>, std::greater<>> heap_;
};

// The compact pass over one block: for each place r below `count` (a
// multiple of 64, at most `stride`), sums[r] is the sum over the query's
// non-zero dimensions `dims` (ascending) of code(d, r) * qd[j], added in that
// order in float32 from 0.0, the code of place r at dimension d being
// block[d * stride + r]. Each compact value is exact as a float. The plain
// form goes dimension by dimension; the AVX2 form keeps 64 places in
// registers across every dimension (so the sums are written once) and reads
// the query's runs side by side, asking each run's bytes a few lines ahead
// and, near the block's end, the first lines of the next block's runs
// (`next`, `next_stride`; none after the last block): the runs are far apart
// and rarely cached, and a pass that waits on each line is bound by the
// memory's latency. Each lane takes the
// same roundings in the same order as the plain form, so both give the same
// sums.
void pass_plain(const std::int8_t* block, std::size_t stride, const std::uint32_t* dims, const float* qd,
                std::size_t m, std::size_t count, float* sums, const std::int8_t*, std::size_t) {
  std::fill(sums, sums + count, 0.0f);
  for (std::size_t j = 0; j < m; ++j) {
    const std::int8_t* c = block + static_cast<std::size_t>(dims[j]) * stride;
    for (std::size_t r = 0; r < count; ++r) sums[r] += static_cast<float>(c[r]) * qd[j];
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256 eight_codes(const std::int8_t* c) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c))));
}

// How far ahead of the pass each run is asked for, in bytes, into the
// second-level cache: a query's runs side by side so far ahead would crowd
// the first-level one.
constexpr std::size_t kAhead = 512;

__attribute__((target("avx2"))) void pass_avx2(const std::int8_t* block, std::size_t stride,
                                               const std::uint32_t* dims, const float* qd, std::size_t m,
                                               std::size_t count, float* sums, const std::int8_t* next,
                                               std::size_t next_stride) {
  for (std::size_t r = 0; r < count; r += 64) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const bool ahead = r + kAhead < count;
    const std::size_t next_at = r + kAhead - count;  // in the next block's runs, when not ahead
    const bool next_ahead = !ahead && next != nullptr && next_at < next_stride;
    for (std::size_t j = 0; j < m; ++j) {
      const std::int8_t* c = block + static_cast<std::size_t>(dims[j]) * stride + r;
      if (ahead)
        _mm_prefetch(reinterpret_cast<const char*>(c + kAhead), _MM_HINT_T1);
      else if (next_ahead)
        _mm_prefetch(reinterpret_cast<const char*>(next + static_cast<std::size_t>(dims[j]) * next_stride + next_at),
                     _MM_HINT_T1);
      const __m256 y = _mm256_set1_ps(qd[j]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(eight_codes(c), y));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(eight_codes(c + 8), y));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(eight_codes(c + 16), y));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(eight_codes(c + 24), y));
      a4 = _mm256_add_ps(a4, _mm256_mul_ps(eight_codes(c + 32), y));
      a5 = _mm256_add_ps(a5, _mm256_mul_ps(eight_codes(c + 40), y));
      a6 = _mm256_add_ps(a6, _mm256_mul_ps(eight_codes(c + 48), y));
      a7 = _mm256_add_ps(a7, _mm256_mul_ps(eight_codes(c + 56), y));
    }
    _mm256_store_ps(sums + r, a0);
    _mm256_store_ps(sums + r + 8, a1);
    _mm256_store_ps(sums + r + 16, a2);
    _mm256_store_ps(sums + r + 24, a3);
    _mm256_store_ps(sums + r + 32, a4);
    _mm256_store_ps(sums + r + 40, a5);
    _mm256_store_ps(sums + r + 48, a6);
    _mm256_store_ps(sums + r + 56, a7);
  }
}

bool use_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

std::atomic<bool> g_plain_lanes{false};
std::atomic<bool> g_always_count{false};


void compact_pass(const std::int8_t* block, std::size_t stride, const std::uint32_t* dims, const float* qd,
                  std::size_t m, std::size_t count, float* sums, const std::int8_t* next, std::size_t next_stride) {
#if defined(__x86_64__)
  if (use_avx2() && !g_plain_lanes.load(std::memory_order_relaxed))
    return pass_avx2(block, stride, dims, qd, m, count, sums, next, next_stride);
#endif
  pass_plain(block, stride, dims, qd, m, count, sums, next, next_stride);
}

// The sum of value * q[dimension] over `n` postings, in any order: exact
// where the values and q are whole numbers up to kWhole, so that it is the
// sum in dimension order, bit for bit (and +0.0 where it is zero: a sum of
// exact terms that cancel is +0.0, and each lane starts at +0.0). The AVX2
// form takes four postings a lane and gathers their q.
double whole_dot_plain(const Posting* p, std::size_t n, const double* q) {
  double dot = 0.0;
  for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(p[i].value) * q[p[i].slot];
  return dot;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) double whole_dot_avx2(const Posting* p, std::size_t n, const double* q) {
  static_assert(sizeof(Posting) == 8, "a posting is a dimension and a value, four bytes each");
  const __m256i slots_first = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256d every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  __m256d sum = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i four = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
                                                     slots_first);
    const __m256d at = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), q, _mm256_castsi256_si128(four), every, 8);
    const __m256d values = _mm256_cvtps_pd(_mm_castsi128_ps(_mm256_extracti128_si256(four, 1)));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(values, at));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum);
  double dot = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < n; ++i) dot += static_cast<double>(p[i].value) * q[p[i].slot];
  return dot;
}
#endif

double whole_dot(const Posting* p, std::size_t n, const double* q) {
#if defined(__x86_64__)
  if (use_avx2() && !g_plain_lanes.load(std::memory_order_relaxed)) return whole_dot_avx2(p, n, q);
#endif
  return whole_dot_plain(p, n, q);
}

// A sparse row's dot product `sum` is surely below the floor's `bar` (the
// floor times the row's and the query's norms): a margin far above the
// rounding of both sides, so that the division is skipped.
bool surely_below(double sum, double bar) { return sum < bar - std::abs(bar) * 1e-12; }

// The largest of `count` sums (-inf when none), for a test that a whole
// block of sparse sums lies below the floor. The AVX2 form takes the same
// maximum (the sums are finite).
double largest_plain(const double* sums, std::uint32_t count) {
  double top = -std::numeric_limits<double>::infinity();
  for (std::uint32_t i = 0; i < count; ++i) top = std::max(top, sums[i]);
  return top;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) double largest_avx2(const double* sums, std::uint32_t count) {
  const __m256d low = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
  __m256d a = low, b = low, c = low, d = low;
  std::uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    a = _mm256_max_pd(a, _mm256_loadu_pd(sums + i));
    b = _mm256_max_pd(b, _mm256_loadu_pd(sums + i + 4));
    c = _mm256_max_pd(c, _mm256_loadu_pd(sums + i + 8));
    d = _mm256_max_pd(d, _mm256_loadu_pd(sums + i + 12));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_max_pd(_mm256_max_pd(a, b), _mm256_max_pd(c, d)));
  double top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; i < count; ++i) top = std::max(top, sums[i]);
  return top;
}
#endif

double largest(const double* sums, std::uint32_t count) {
#if defined(__x86_64__)
  if (use_avx2() && !g_plain_lanes.load(std::memory_order_relaxed)) return largest_avx2(sums, count);
#endif
  return largest_plain(sums, count);
}

// The first place at or after `i` (`count` when none) of a block of sparse
// sums that the scan must look at: a non-zero sum not surely below the floor
// `f` (the sums of 0.0 are taken apart). `norms` runs beside `sums`. The AVX2 form tests four places at a time
// with the same operations, so both find the same place.
std::uint32_t next_look_plain(const double* sums, const double* norms, std::uint32_t i, std::uint32_t count, double f,
                              double qnorm) {
  for (; i < count; ++i)
    if (sums[i] != 0.0 && !surely_below(sums[i], f * (norms[i] * qnorm))) break;
  return i;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint32_t next_look_avx2(const double* sums, const double* norms,
                                                             std::uint32_t i, std::uint32_t count, double f,
                                                             double qnorm) {
  const __m256d vf = _mm256_set1_pd(f), vq = _mm256_set1_pd(qnorm), margin = _mm256_set1_pd(1e-12);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  for (; i + 4 <= count; i += 4) {
    const __m256d sum = _mm256_loadu_pd(sums + i);
    const __m256d bar = _mm256_mul_pd(vf, _mm256_mul_pd(_mm256_loadu_pd(norms + i), vq));
    const __m256d lim = _mm256_sub_pd(bar, _mm256_mul_pd(_mm256_and_pd(bar, magnitude), margin));
    const int below = _mm256_movemask_pd(_mm256_cmp_pd(sum, lim, _CMP_LT_OQ));
    const int zero = _mm256_movemask_pd(_mm256_cmp_pd(sum, _mm256_setzero_pd(), _CMP_EQ_OQ));
    const int look = ~below & ~zero & 0xF;
    if (look != 0) return i + static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(look)));
  }
  return next_look_plain(sums, norms, i, count, f, qnorm);
}
#endif

std::uint32_t next_look(const double* sums, const double* norms, std::uint32_t i, std::uint32_t count, double f,
                        double qnorm) {
#if defined(__x86_64__)
  if (use_avx2() && !g_plain_lanes.load(std::memory_order_relaxed))
    return next_look_avx2(sums, norms, i, count, f, qnorm);
#endif
  return next_look_plain(sums, norms, i, count, f, qnorm);
}

// The first place at or after `r` (`count` when none) of a block of the
// compact pass whose upper bound, scale * sum + slack, reaches the floor `f`
// (a left row's slack is not-a-number and never does). The AVX2 form tests
// four places at a time with the same operations, so both find the same
// place.
std::size_t next_reach_plain(const float* sums, const float* scale, const float* slack, std::size_t r,
                             std::size_t count, double f) {
  for (; r < count; ++r)
    if (static_cast<double>(scale[r]) * static_cast<double>(sums[r]) + static_cast<double>(slack[r]) >= f) break;
  return r;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t next_reach_avx2(const float* sums, const float* scale,
                                                            const float* slack, std::size_t r, std::size_t count,
                                                            double f) {
  const __m256d vf = _mm256_set1_pd(f);
  for (; r + 4 <= count; r += 4) {
    const __m256d upper = _mm256_add_pd(
        _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(scale + r)), _mm256_cvtps_pd(_mm_loadu_ps(sums + r))),
        _mm256_cvtps_pd(_mm_loadu_ps(slack + r)));
    const int reach = _mm256_movemask_pd(_mm256_cmp_pd(upper, vf, _CMP_GE_OQ));
    if (reach != 0) return r + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(reach)));
  }
  return next_reach_plain(sums, scale, slack, r, count, f);
}
#endif

std::size_t next_reach(const float* sums, const float* scale, const float* slack, std::size_t r, std::size_t count,
                       double f) {
#if defined(__x86_64__)
  if (use_avx2() && !g_plain_lanes.load(std::memory_order_relaxed))
    return next_reach_avx2(sums, scale, slack, r, count, f);
#endif
  return next_reach_plain(sums, scale, slack, r, count, f);
}

// Per slot of the runs of kNormChunk sparse rows from `first` to `runs`, how
// many of the query's `m` dimensions the row holds, as bit planes (plane p
// of run r holds bit p of every count of the run, kWords words at
// ((r - first) * planes + p) * kWords): run by run, the words of each
// dimension (`words[j]`, which covers `sizes[j]` runs) added with a ripple
// carry. Integer work on whole words, the same counts in both forms; the
// AVX2 form keeps a run's planes in registers and adds the dimensions eight
// at a time through a tree of full adders (the carries of two pairs make
// one pair a plane up), so that a carry ripples through the upper planes
// once per eight dimensions instead of once for each.
constexpr std::size_t kMaxPlanes = 12;  // counts up to 4095 dimensions
constexpr std::size_t kMaxLanePlanes = 8;

void count_runs_plain(const std::uint64_t* const* words, const std::size_t* sizes, std::size_t m, std::size_t first,
                      std::size_t runs, std::size_t planes, std::uint64_t* plane) {
  for (std::size_t run = first; run < runs; ++run) {
    std::uint64_t* at = plane + (run - first) * planes * kWords;
    std::fill(at, at + planes * kWords, 0);
    for (std::size_t j = 0; j < m; ++j) {
      if (run >= sizes[j]) continue;
      std::uint64_t carry[kWords];
      for (std::size_t k = 0; k < kWords; ++k) carry[k] = words[j][run * kWords + k];
      for (std::size_t p = 0; p < planes; ++p)
        for (std::size_t k = 0; k < kWords; ++k) {
          const std::uint64_t t = at[p * kWords + k] & carry[k];
          at[p * kWords + k] ^= carry[k];
          carry[k] = t;
        }
    }
  }
}

#if defined(__x86_64__)
static_assert(kWords == 4, "one run is one 256-bit lane");
constexpr std::size_t kCountAhead = 8;  // runs

// Adds `carry` to the count at plane `from` and up.
template <std::size_t P>
__attribute__((target("avx2"), always_inline)) inline void ripple(__m256i* at, std::size_t from, __m256i carry) {
  for (std::size_t p = from; p < P; ++p) {
    const __m256i t = _mm256_and_si256(at[p], carry);
    at[p] = _mm256_xor_si256(at[p], carry);
    carry = t;
  }
}

// Plane `x` plus `a` plus `b`: the sum bit stays in `x`, the carry is
// returned.
__attribute__((target("avx2"), always_inline)) inline __m256i full_add(__m256i& x, __m256i a, __m256i b) {
  const __m256i u = _mm256_xor_si256(a, b);
  const __m256i carry = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, x));
  x = _mm256_xor_si256(u, x);
  return carry;
}

// A run's words of one dimension (of `size` runs; none past them), the
// words kCountAhead runs on asked for: each dimension's words are one
// stream, and there are more of them than the processor follows on its own.
__attribute__((target("avx2"), always_inline)) inline __m256i load_words(const std::uint64_t* words,
                                                                          std::size_t size, std::size_t run) {
  if (run >= size) return _mm256_setzero_si256();
  _mm_prefetch(reinterpret_cast<const char*>(words + (run + kCountAhead) * kWords), _MM_HINT_T0);
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + run * kWords));
}
template <std::size_t P>
__attribute__((target("avx2"))) void count_runs_avx2(const std::uint64_t* const* words, const std::size_t* sizes,
                                                     std::size_t m, std::size_t first, std::size_t runs,
                                                     std::uint64_t* plane) {
  for (std::size_t run = first; run < runs; ++run) {
    __m256i at[P];
    for (std::size_t p = 0; p < P; ++p) at[p] = _mm256_setzero_si256();
    std::size_t j = 0;
    if constexpr (P >= 3) {
      for (; j + 8 <= m; j += 8) {
        const __m256i c0 = full_add(at[0], load_words(words[j], sizes[j], run), load_words(words[j + 1], sizes[j + 1], run));
        const __m256i c1 = full_add(at[0], load_words(words[j + 2], sizes[j + 2], run), load_words(words[j + 3], sizes[j + 3], run));
        const __m256i d0 = full_add(at[1], c0, c1);
        const __m256i c2 = full_add(at[0], load_words(words[j + 4], sizes[j + 4], run), load_words(words[j + 5], sizes[j + 5], run));
        const __m256i c3 = full_add(at[0], load_words(words[j + 6], sizes[j + 6], run), load_words(words[j + 7], sizes[j + 7], run));
        const __m256i d1 = full_add(at[1], c2, c3);
        ripple<P>(at, 3, full_add(at[2], d0, d1));
      }
    }
    for (; j < m; ++j) ripple<P>(at, 0, load_words(words[j], sizes[j], run));
    auto* out = reinterpret_cast<__m256i*>(plane + (run - first) * P * kWords);
    for (std::size_t p = 0; p < P; ++p) _mm256_storeu_si256(out + p, at[p]);
  }
}

template <std::size_t... P>
bool count_runs_lanes(std::index_sequence<P...>, const std::uint64_t* const* words, const std::size_t* sizes,
                      std::size_t m, std::size_t first, std::size_t runs, std::size_t planes, std::uint64_t* plane) {
  return ((planes == P + 1 ? (count_runs_avx2<P + 1>(words, sizes, m, first, runs, plane), true) : false) || ...);
}
#endif

void count_runs(const std::uint64_t* const* words, const std::size_t* sizes, std::size_t m, std::size_t first,
                std::size_t runs, std::size_t planes, std::uint64_t* plane) {
#if defined(__x86_64__)
  if (use_avx2() && !g_plain_lanes.load(std::memory_order_relaxed) &&
      count_runs_lanes(std::make_index_sequence<kMaxLanePlanes>(), words, sizes, m, first, runs, planes, plane))
    return;
#endif
  count_runs_plain(words, sizes, m, first, runs, planes, plane);
}

// The slots of one run (its `planes` bit planes of counts) whose count is at
// least that of their class: `n` classes, class i holding the slots
// `rows[i]` (kWords words) and asking `least[i]` (below 2^planes). The
// classes' asks are laid out as bit planes beside the counts, then the two
// are compared from the top plane down; a slot of no class is not taken.
// The AVX2 form takes a run's words in one lane, with the same operations.
void reach_least_plain(const std::uint64_t* counts, std::size_t planes, const std::uint64_t* const* rows,
                       const std::size_t* least, std::size_t n, std::uint64_t* out) {
  std::uint64_t asks[kMaxPlanes][kWords] = {}, any[kWords] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < kWords; ++k) {
      any[k] |= rows[i][k];
      for (std::size_t p = 0; p < planes; ++p)
        if ((least[i] >> p) & 1) asks[p][k] |= rows[i][k];
    }
  for (std::size_t k = 0; k < kWords; ++k) {
    std::uint64_t above = 0, equal = ~std::uint64_t{0};
    for (std::size_t p = planes; p-- > 0;) {
      const std::uint64_t c = counts[p * kWords + k], a = asks[p][k];
      above |= equal & c & ~a;
      equal &= ~(c ^ a);
    }
    out[k] = (above | equal) & any[k];
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void reach_least_avx2(const std::uint64_t* counts, std::size_t planes,
                                                      const std::uint64_t* const* rows, const std::size_t* least,
                                                      std::size_t n, std::uint64_t* out) {
  __m256i asks[kMaxPlanes], any = _mm256_setzero_si256();
  for (std::size_t p = 0; p < planes; ++p) asks[p] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < n; ++i) {
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i]));
    any = _mm256_or_si256(any, r);
    for (std::size_t left = least[i]; left != 0; left &= left - 1) {
      const std::size_t p = static_cast<std::size_t>(__builtin_ctzll(left));
      asks[p] = _mm256_or_si256(asks[p], r);
    }
  }
  __m256i above = _mm256_setzero_si256(), equal = _mm256_set1_epi64x(-1);
  for (std::size_t p = planes; p-- > 0;) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + p * kWords));
    above = _mm256_or_si256(above, _mm256_andnot_si256(asks[p], _mm256_and_si256(equal, c)));
    equal = _mm256_andnot_si256(_mm256_xor_si256(c, asks[p]), equal);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_and_si256(_mm256_or_si256(above, equal), any));
}
#endif

void reach_least(const std::uint64_t* counts, std::size_t planes, const std::uint64_t* const* rows,
                 const std::size_t* least, std::size_t n, std::uint64_t* out) {
#if defined(__x86_64__)
  if (use_avx2() && !g_plain_lanes.load(std::memory_order_relaxed))
    return reach_least_avx2(counts, planes, rows, least, n, out);
#endif
  reach_least_plain(counts, planes, rows, least, n, out);
}

// How many slots of a run `words` holds.
std::size_t ones_plain(const std::uint64_t* words) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < kWords; ++k) n += static_cast<std::size_t>(__builtin_popcountll(words[k]));
  return n;
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) std::size_t ones_popcnt(const std::uint64_t* words) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < kWords; ++k) n += static_cast<std::size_t>(__builtin_popcountll(words[k]));
  return n;
}
#endif

std::size_t ones(const std::uint64_t* words) {
#if defined(__x86_64__)
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  if (popcnt) return ones_popcnt(words);
#endif
  return ones_plain(words);
}

// The largest count of a run from its bit planes: from the top plane down,
// the slots whose count agrees with it so far.
std::size_t largest_count(const std::uint64_t* plane, std::size_t planes) {
  std::uint64_t with[kWords];
  for (std::size_t k = 0; k < kWords; ++k) with[k] = ~std::uint64_t{0};
  std::size_t c = 0;
  for (std::size_t p = planes; p-- > 0;) {
    std::uint64_t both[kWords], any = 0;
    for (std::size_t k = 0; k < kWords; ++k) {
      both[k] = with[k] & plane[p * kWords + k];
      any |= both[k];
    }
    if (any == 0) continue;
    c |= std::size_t{1} << p;
    for (std::size_t k = 0; k < kWords; ++k) with[k] = both[k];
  }
  return c;
}

// The compact copy of a dense row `x` (its norm `norm`) and the bound on
// |step * compact pass / norm - exact cosine| against a unit float32 query:
// x = step * c + e holds with the rounding residue e measured here
// (|e . q| <= |e|), the query's rounding to float32 adds at most
// u * step * |c|, every sum of the pass (a product and an addition per
// non-zero dimension of the query) takes fewer than n + 16 roundings (gamma
// bound, Cauchy-Schwarz), the step over the norm kept to the nearest
// float32 moves the estimate by at most u * step * |c| / norm times the
// sum's own small excess over |c| (two units cover both), and the exact
// cosine itself carries double rounding far below the last term. The
// caller keeps the bound rounded up to a float32.
double compact_row(std::span<const double> x, double norm, std::int8_t* out, double& step) {
  double top = 0.0;
  for (const double v : x) top = std::max(top, std::abs(v));
  step = top / 127.0;
  double residue = 0.0, codes = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double c = std::clamp(std::nearbyint(x[i] / step), -127.0, 127.0);
    out[i] = static_cast<std::int8_t>(c);
    const double e = x[i] - step * c;
    residue += e * e;
    codes += c * c;
  }
  const double m = static_cast<double>(x.size() + 16) * kUnit;
  const double gamma = m / (1.0 - m);
  const double bound = std::sqrt(residue) * (1 + 1e-9) + top * 1e-13 * static_cast<double>(x.size()) +
                       step * std::sqrt(codes) * (gamma + 4 * kUnit);
  return 1.001 * bound / norm + 1e-10;
}

// The least float32 at or above `v`.
float float_at_least(double v) {
  const float f = static_cast<float>(v);
  return static_cast<double>(f) >= v ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// Makes room in the last block of `group` (which starts at place `first`,
// `n` values per row) for one more place per dimension: a new block starts
// with kFirstStride places, a full one of fewer than kBlockRows doubles, its
// runs moved apart from the last dimension down (each run lands at or above
// where it was, past every run not yet moved) and their new room zeroed.
void widen_tail(DenseGroup& group, std::size_t first, std::size_t n) {
  const bool fresh = first + 1 == group.slot_at.size();
  const std::size_t old_stride = fresh ? 0 : group.tail_stride;
  const std::size_t stride = fresh ? kFirstStride : old_stride * 2;
  group.codes.resize(first * n + stride * n, 0);
  std::int8_t* block = group.codes.data() + first * n;
  for (std::size_t d = n; d-- > 0 && old_stride > 0;) {
    std::memmove(block + d * stride, block + d * old_stride, old_stride);
    std::memset(block + d * stride + old_stride, 0, stride - old_stride);
  }
  group.tail_stride = stride;
}

// Best first, not-a-number last, ties in id order.
bool ranks_before(double a_sim, std::int64_t a_id, double b_sim, std::int64_t b_id) {
  const bool a_nan = std::isnan(a_sim), b_nan = std::isnan(b_sim);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a_sim != b_sim) return a_sim > b_sim;
  return a_id < b_id;
}

// The stored vectors of one table's active rows of one project, in id
// order, indexed for exact nearest-row scans.
class VectorSet {
 public:
  std::size_t live() const { return slots_.size() - dead_; }

  // Ids must grow.
  bool add(std::int64_t id, std::string text, std::string type, std::span<const double> vec) {
    if (!slots_.empty() && slots_.back().id >= id) return false;
    if (slots_.size() >= kNoSlot - 1 || vec.size() >= kGone) return false;
    slots_.push_back({.id = id, .text = std::move(text), .type = std::move(type)});
    norms_.push_back(0.0);
    shares_.push_back({});
    dims_.push_back(static_cast<std::uint32_t>(vec.size()));
    ++lengths_[dims_.back()];
    index(static_cast<std::uint32_t>(slots_.size() - 1), vec);
    return true;
  }

  // An id not held is ignored.
  void remove(std::int64_t id) {
    const std::uint32_t s = find(id);
    if (s == kNoSlot) return;
    unindex(s);
    slots_[s].live = false;
    slots_[s].text = std::string();
    slots_[s].type = std::string();
    --lengths_[dims_[s]];
    dims_[s] = kGone;
    ++dead_;
    maybe_compact();
  }

  bool replace(std::int64_t id, const std::string& text, std::span<const double> vec) {
    if (vec.size() >= kGone) return false;
    const std::uint32_t s = find(id);
    if (s == kNoSlot) return true;
    unindex(s);
    slots_[s].text = text;
    --lengths_[dims_[s]];
    dims_[s] = static_cast<std::uint32_t>(vec.size());
    ++lengths_[dims_[s]];
    index(s, vec);
    maybe_compact();
    return true;
  }

  // Gives back what the lists reserved beyond their rows (after a load),
  // keeping an eighth more: the gate's next writes then append in place
  // instead of copying each list they reach once more.
  void shrink() {
    const auto trim = [](auto& list) {
      const std::size_t want = list.size() + list.size() / 8 + 8;
      if (list.capacity() <= want) return;
      std::remove_reference_t<decltype(list)> kept;
      kept.reserve(want);
      kept.assign(list.begin(), list.end());
      list.swap(kept);
    };
    for (auto& [dims, group] : sparse_) {
      lay_out(group);
      for (auto& list : group.postings) trim(list);
      trim(group.values);
      for (auto& words : group.positive) trim(words);
      for (auto& words : group.negative) trim(words);
    }
    for (auto& [dims, group] : dense_) {
      group.data.shrink_to_fit();
      group.codes.shrink_to_fit();
    }
  }

  const Slot& slot(std::uint32_t s) const { return slots_[s]; }

  // The best `kk` live rows against `q` as (exact cosine, slot): the
  // store's cosine of every row, ranked by `ranks_before`.
  std::vector<std::pair<double, std::uint32_t>> best(std::span<const double> q, std::size_t kk) {
    std::vector<std::pair<double, std::uint32_t>> out;
    if (live() == 0) return out;
    double nb = 0.0;
    bool finite = true;
    for (const double y : q) {
      nb += y * y;
      finite = finite && std::isfinite(y);
    }
    if (!finite || !(nb == 0.0 || (nb >= 1e-280 && nb <= 1e280))) {
      // Rare (a non-finite or extreme query): every row scored in full.
      for (std::uint32_t s = 0; s < slots_.size(); ++s)
        if (slots_[s].live) out.emplace_back(store::cosine(values_of(s), q), s);
      return ranked(std::move(out), kk);
    }
    if (nb == 0.0) {
      // Every cosine against a zero vector is 0.0: the first rows win.
      for (std::uint32_t s = 0; s < slots_.size() && out.size() < kk; ++s)
        if (slots_[s].live) out.emplace_back(0.0, s);
      return out;
    }
    const double qnorm = std::sqrt(nb);
    const std::size_t n = q.size();
    Best floor(kk);
    // Scores below the floor so far can never be among the best.
    const auto keep = [&](double sim, std::uint32_t s) {
      floor.add(sim);
      if (!(sim < floor.floor())) out.emplace_back(sim, s);
    };

    // Sparse rows: the exact dot product through the query's non-zero
    // dimensions, in dimension order, so each sum is the full loop's sum
    // without its zero terms (which leave a sum that starts at +0.0
    // unchanged, and that sum is never -0.0). A sum of 0.0 scores 0.0 like
    // a row with no shared dimension: only the first `kk` of those can win.
    // Rows go by blocks so that the sums stay in the first-level cache.
    if (const auto g = sparse_.find(n); g != sparse_.end()) {
      std::vector<Walk> walks;
      for (std::size_t d = 0; d < n; ++d) {
        const auto& list = g->second.postings[d];
        if (q[d] != 0.0 && !list.empty())
          walks.push_back({list.data(), list.data() + list.size(), q[d], static_cast<std::uint32_t>(d)});
      }
      std::size_t zeros = 0;
      const std::vector<std::uint32_t>& rows = g->second.rows;
      std::size_t next_row = 0;  // the next sparse row that may score 0.0 and win
      std::array<double, kBlock> sums;
      // The walk over the slots from `from` to `limit`.
      // Slots whose rows were scored already (by the count, before it handed
      // the rest back to the walk).
      std::vector<bool> done;
      const auto walk = [&](std::uint32_t from, std::uint32_t limit) {
      for (std::uint32_t start = from; start < limit; start += kBlock) {
        // The scan goes on at the next row that a walk reaches, or while a
        // sum of 0.0 can still win, at the next sparse row (the rows between
        // may be dense ones).
        std::uint32_t next = zeros < kk && next_row < rows.size() ? rows[next_row] : kNoSlot;
        for (const Walk& w : walks)
          if (w.at != w.end) next = std::min(next, w.at->slot);
        if (next >= limit) break;
        start = std::max(start, next);
        const std::uint32_t end = std::min(limit, start + static_cast<std::uint32_t>(kBlock));
        std::fill(sums.begin(), sums.begin() + (end - start), 0.0);
        // The loops run on locals, so that the sums' stores do not make them
        // reload the walk; a walk that goes past the block stops at its first
        // posting there, so it needs no test of its own end.
        for (Walk& w : walks) {
          const Posting* at = w.at;
          const Posting* const last = w.end;
          if (at == last) continue;
          const double y = w.y;
          if ((last - 1)->slot < end) {
            for (; at != last; ++at) sums[at->slot - start] += static_cast<double>(at->value) * y;
          } else {
            for (; at->slot < end; ++at) sums[at->slot - start] += static_cast<double>(at->value) * y;
          }
          w.at = at;
        }
        for (; zeros < kk && next_row < rows.size() && rows[next_row] < end; ++next_row)
          if (sums[rows[next_row] - start] == 0.0) {
            keep(0.0, rows[next_row]);
            ++zeros;
          }
        // A block whose largest sum is surely below the floor even over the
        // least norm of its sparse rows holds no row to look at: every row's
        // own bar is at least that one.
        const double f = floor.floor();
        bool below = false;
        if (f > 0.0) {
          const std::vector<double>& least_norm = g->second.least_norm;
          double least = std::numeric_limits<double>::infinity();
          for (std::size_t c = start / kNormChunk; c <= (end - 1) / kNormChunk && c < least_norm.size(); ++c)
            least = std::min(least, least_norm[c]);
          below = least == std::numeric_limits<double>::infinity() ||
                  surely_below(largest(sums.data(), end - start), f * (least * qnorm));
        }
        for (std::uint32_t s = start; !below; ++s) {
          s = start + next_look(sums.data(), norms_.data() + start, s - start, end - start, floor.floor(), qnorm);
          if (s >= end) break;
          if (!done.empty() && done[s]) continue;
          const double denominator = norms_[s] * qnorm;
          if (!surely_below(sums[s - start], floor.floor() * denominator)) keep(sums[s - start] / denominator, s);
        }
      }
      };
      const std::uint32_t total = static_cast<std::uint32_t>(slots_.size());
      const std::uint32_t first = total > kWalkAll ? static_cast<std::uint32_t>(kWalkFirst) : total;
      walk(0, first);
      if (first < total) {
        // While a sum of 0.0 may still win, or where counting would look at
        // more rows than the walk costs, the walk goes on.
        if (!(floor.floor() > 0.0 && counted(g->second, walks, q, qnorm, first, floor, keep, done))) walk(first, total);
      }
    }
    // Rows of another length score exactly 0.0: the first `kk` of them.
    const auto same_length = lengths_.find(static_cast<std::uint32_t>(n));
    const bool others = live() > (same_length == lengths_.end() ? 0 : same_length->second);
    for (std::uint32_t s = 0, zeros = 0; others && s < slots_.size() && zeros < kk; ++s) {
      if (dims_[s] == n || dims_[s] == kGone) continue;
      keep(0.0, s);
      ++zeros;
    }
    // Exact rows of this length.
    for (const std::uint32_t s : exact_)
      if (dims_[s] == n) keep(store::cosine(slots_[s].values, q), s);
    // Dense rows: a pass over the compact copy with a proven bound per row,
    // then the exact score of each row whose bound reaches the floor.
    if (const auto g = dense_.find(n); g != dense_.end()) {
      const DenseGroup& group = g->second;
      std::vector<std::uint32_t> dims;
      std::vector<float> qd;
      for (std::size_t i = 0; i < n; ++i)
        if (q[i] != 0.0) {
          dims.push_back(static_cast<std::uint32_t>(i));
          qd.push_back(static_cast<float>(q[i] / qnorm));
        }
      const std::size_t places = group.slot_at.size();
      // Rows whose upper bound reached the floor when they were passed; the
      // floor only rises, so every row that can win is among them.
      std::vector<std::pair<std::size_t, double>> reached;
      alignas(32) std::array<float, kBlockRows> sums;
      for (std::size_t first = 0; first < places; first += kBlockRows) {
        const std::size_t count = std::min(places - first, kBlockRows);
        const std::size_t after = first + kBlockRows;
        compact_pass(group.codes.data() + first * n, group.stride(first), dims.data(), qd.data(), dims.size(),
                     (count + 63) / 64 * 64, sums.data(), after < places ? group.codes.data() + after * n : nullptr,
                     after < places ? group.stride(after) : 0);
        for (std::size_t r = 0;; ++r) {
          r = next_reach(sums.data(), group.scale.data() + first, group.slack.data() + first, r, count,
                         floor.floor());
          if (r >= count) break;
          const std::size_t at = first + r;
          const double approx = static_cast<double>(group.scale[at]) * static_cast<double>(sums[r]);
          const double slack = group.slack[at];
          floor.add(approx - slack);
          reached.emplace_back(at, approx + slack);
        }
      }
      // The exact scores of the rows that can still win: the store's cosine
      // from the row's values at the query's non-zero dimensions only. The
      // dot product without its zero terms is the full loop's (the values are
      // finite, and a sum that starts at +0.0 is never -0.0), and the two
      // norms are those the full loop forms, in its order.
      for (const auto& [at, upper] : reached) {
        if (upper < floor.floor()) continue;
        const std::uint32_t s = group.slot_at[at];
        double dot = 0.0;
        if (!slots_[s].values.empty()) {
          const double* x = slots_[s].values.data();
          for (const std::uint32_t d : dims) dot += x[d] * q[d];
        } else {
          const float* x = group.data.data() + at * n;
          for (const std::uint32_t d : dims) dot += static_cast<double>(x[d]) * q[d];
        }
        out.emplace_back(dot / (norms_[s] * qnorm), s);
      }
    }
    const double low = floor.floor();
    std::erase_if(out, [&](const auto& entry) { return entry.first < low; });
    return ranked(std::move(out), kk);
  }

  // The row's values as stored.
  std::vector<double> values_of(std::uint32_t s) const {
    const Slot& row = slots_[s];
    if (!row.values.empty() || row.kind == Kind::exact) return row.values;
    std::vector<double> out(dims_[s], 0.0);
    if (row.kind == Kind::sparse) {
      for (const Posting& p : nonzero_of(s)) out[p.slot] = p.value;
    } else {
      const float* at = dense_.at(dims_[s]).data.data() + static_cast<std::size_t>(row.dense_at) * dims_[s];
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = at[i];
    }
    return out;
  }

 private:
  static constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();  // dims_ of a left row
  static constexpr std::size_t kBlock = 2048;
  // Sets of more slots than kWalkAll walk the first kWalkFirst (a multiple
  // of kNormChunk) for a floor, then count the rest.
  static constexpr std::size_t kWalkAll = 8192;
  static constexpr std::size_t kWalkFirst = 256;
  static constexpr std::size_t kProbeRuns = 4;

  struct Walk {
    const Posting* at;
    const Posting* end;
    double y;
    std::uint32_t dim;
  };

  // A sparse row's dot product with a finite `q` as the walk forms it: its
  // products in dimension order, those at the query's zero dimensions being
  // zeros that leave the sum as it is (it starts at +0.0 and is never -0.0).
  static double sparse_dot(std::span<const Posting> row, std::span<const double> q) {
    return whole_dot_plain(row.data(), row.size(), q.data());
  }

  // The same, where `whole_query` says the query's values are whole numbers
  // up to kWhole: for a row of such values too (`whole_row`), in any order.
  static double sparse_dot(std::span<const Posting> row, bool whole_row, std::span<const double> q,
                           bool whole_query) {
    if (whole_query && whole_row) return whole_dot(row.data(), row.size(), q.data());
    return sparse_dot(row, q);
  }

  // A sparse row's values (dimension, value) by ascending dimension, from
  // its place `at` in `group`.
  static std::span<const Posting> nonzero_of(const SparseGroup& group, std::size_t at) {
    return {group.values.data() + group.first_value[at], group.first_value[at + 1] - group.first_value[at]};
  }
  std::span<const Posting> nonzero_of(std::uint32_t s) const {
    return nonzero_of(sparse_.at(dims_[s]), slots_[s].sparse_at);
  }

  // The sparse rows from slot `from` on, once the floor is above zero
  // (the count goes over every place; the rows before `from` are the
  // walk's): a row holding c of the query's dimensions with
  // the query's sign there (only those products are positive) has a cosine
  // of at most a bound of c and of its top shares (below), so
  // only the rows whose count lets that bound reach the floor are scored,
  // each from its own values to the walk's sum. The runs of kNormChunk
  // places go by the bound of their largest count at their top shares, most
  // first, so that the floor rises early, and the scan ends at the first
  // run whose bound cannot reach it. Bounds are taken with a margin far
  // above the roundings of both sides.
  //
  // Returns false where, once the kProbeRuns most likely runs are scored,
  // the rows left to look at would cost more than walking the lists; `done`
  // then marks the slots of the runs scored, which the walk passes over.
  template <class Keep>
  bool counted(const SparseGroup& group, const std::vector<Walk>& walks, std::span<const double> q, double qnorm,
               std::uint32_t from, const Best& floor, const Keep& keep, std::vector<bool>& done) const {
    std::vector<double> top_first;
    bool whole_query = true;  // the query's other values are 0.0
    for (const Walk& w : walks) {
      whole_query = whole_query && whole(w.y);
      top_first.push_back(std::abs(w.y) / qnorm * (1 + 1e-12));
    }
    std::sort(top_first.begin(), top_first.end(), std::greater<>());
    // most[c]: the sum of the c largest; most_squared[c]: of their squares.
    std::vector<double> most(top_first.size() + 1, 0.0), most_squared(top_first.size() + 1, 0.0);
    for (std::size_t c = 0; c < top_first.size(); ++c) {
      most[c + 1] = most[c] + top_first[c];
      most_squared[c + 1] = most_squared[c] + top_first[c] * top_first[c];
    }
    // The bound of a row of top shares `share` holding c of the dimensions:
    // the c largest shares against the c largest |y| / |q| (each product is
    // at most its share of the row's norm times |y| / |q|; the pairing that
    // sorts both sides alike gives the largest sum, and every share past the
    // kShares-th is at most the last), or the norm of the query's part at
    // those dimensions (Cauchy-Schwarz: the row's part there has a norm of
    // at most 1).
    const auto bound = [&](const Shares& share, std::size_t c) {
      if (c == 0) return 0.0;
      const std::size_t lead = std::min(c, kShares);
      double sum = 0.0;
      for (std::size_t i = 0; i < lead; ++i) sum += static_cast<double>(share.at[i]) * top_first[i];
      if (c > kShares) sum += static_cast<double>(share.at[kShares - 1]) * (most[c] - most[kShares]);
      return std::min(sum, std::sqrt(most_squared[c]));
    };
    const auto reach = [](double bound) { return bound * (1 + 1e-9) + 1e-9; };
    const std::size_t m = walks.size();
    std::size_t planes = 1;
    while ((std::size_t{1} << planes) <= m) ++planes;
    if (m == 0 || planes > kMaxPlanes) {
      // Never with the dimension counts in use; scored in full all the same.
      for (const std::uint32_t s : group.rows)
        if (s >= from) {
          const double dot = sparse_dot(nonzero_of(group, slots_[s].sparse_at), q);
          if (dot != 0.0) keep(dot / (norms_[s] * qnorm), s);
        }
      return true;
    }
    const std::size_t first = 0, runs = group.top_share.size();
    if (first >= runs) return true;
    std::vector<const std::uint64_t*> words;
    std::vector<std::size_t> sizes;
    for (const Walk& w : walks) {
      const std::vector<std::uint64_t>& same_sign = w.y > 0.0 ? group.positive[w.dim] : group.negative[w.dim];
      words.push_back(same_sign.data());
      sizes.push_back(same_sign.size() / kWords);
    }
    // The least count whose bound at a run's top shares reaches the floor
    // `f` (the bound grows with the count).
    const auto least_for = [&](const Shares& top, double f) {
      std::size_t lo = 1, hi = m;
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (reach(bound(top, mid)) < f)
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo;
    };
    std::uint64_t look[kWords];
    // The least count of each class at the floor `f`, kept while the floor
    // stays: a class's bound is its tail times the sum of the c largest
    // |y| / |q| plus its excess times the largest (each row's own bound is at
    // most that: its shares before the kShares-th pass the tail by no more
    // than the excess, against the largest |y| / |q| at most), taken a
    // little high so that the class's least count is never above a row's.
    std::array<std::size_t, kClasses> class_least{};
    std::array<double, kClasses> class_floor;
    class_floor.fill(std::numeric_limits<double>::quiet_NaN());
    // The floor only rises, and a class's least with it: once found, it
    // is moved up from where it was.
    const auto least_of_class = [&](std::size_t k, double f) {
      if (class_floor[k] == f) return class_least[k];
      const double tail = class_tail(k), excess = class_excess(k) * top_first[0];
      const auto below = [&](std::size_t c) {
        return reach(std::min(tail * most[c] + excess, std::sqrt(most_squared[c])) * (1 + 1e-12)) < f;
      };
      std::size_t lo = 1;
      if (std::isnan(class_floor[k])) {
        std::size_t hi = m;
        while (lo < hi) {
          const std::size_t mid = (lo + hi) / 2;
          if (below(mid))
            lo = mid + 1;
          else
            hi = mid;
        }
      } else {
        for (lo = class_least[k]; lo < m && below(lo); ++lo) {
        }
      }
      class_floor[k] = f;
      return class_least[k] = lo;
    };
    // The rows of a run whose count lets their class's bound reach `f`.
    std::array<const std::uint64_t*, kClasses> class_rows;
    std::array<std::size_t, kClasses> asks;
    // A class asking more than the run's largest count holds no row to
    // look at.
    std::vector<std::size_t> largest(runs - first, 0);
    const auto look_at = [&](std::size_t run, const std::uint64_t* counts, double f, std::uint64_t* out) {
      std::size_t n = 0;
      for (std::uint64_t present = group.classes[run]; present != 0; present &= present - 1) {
        const std::size_t k = static_cast<std::size_t>(__builtin_ctzll(present));
        std::size_t ask;
        if (k != kOtherClass)
          ask = least_of_class(k, f);
        else if (reach(bound(group.top_share[run], largest[run - first])) < f)
          continue;
        else
          ask = least_for(group.top_share[run], f);
        if (ask > largest[run - first]) continue;
        class_rows[n] = group.class_rows.data() + (run * kClasses + k) * kWords;
        asks[n++] = ask;
      }
      if (n == 0) {
        std::fill(out, out + kWords, 0);
        return;
      }
      reach_least(counts, planes, class_rows.data(), asks.data(), n, out);
    };
    std::unique_ptr<std::uint64_t[]> counted_planes(new std::uint64_t[(runs - first) * planes * kWords]);
    std::uint64_t* const plane = counted_planes.get();
    count_runs(words.data(), sizes.data(), m, first, runs, planes, plane);
    // Each run's most: its bound at its top shares and its largest count.
    // The runs go most first, so that the floor rises early, and the scan
    // ends at the first run whose most cannot reach the floor.
    std::vector<std::pair<double, std::size_t>> order;
    for (std::size_t run = first; run < runs; ++run) {
      const Shares& top = group.top_share[run];
      if (top.at[0] == 0.0f) continue;
      const std::size_t c = largest[run - first] = largest_count(plane + (run - first) * planes * kWords, planes);
      const double most_here = bound(top, std::min(c, m));
      if (!(reach(most_here) < floor.floor())) order.emplace_back(most_here, run);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // Whether the rows the runs from order[i] on would look at, against the
    // floor as it is, cost less than the walk's postings past `from`, in
    // rough instructions each (a posting; a row looked at, about half of
    // them scored, taken low: the floor rises as the runs go, so fewer rows
    // are looked at than counted here).
    // Every kSampleStep-th run stands for the runs beside it.
    constexpr std::size_t kSampleStep = 8;
    const auto worth_counting = [&](std::size_t i) {
      std::size_t postings = 0, looked = 0;
      for (const Walk& w : walks) postings += static_cast<std::size_t>(w.end - w.at);
      std::uint64_t mask[kWords];
      const double f = floor.floor();
      for (; i < order.size() && !(reach(order[i].first) < f); i += kSampleStep) {
        const std::size_t run = order[i].second;
        look_at(run, plane + (run - first) * planes * kWords, f, mask);
        looked += ones(mask) * kSampleStep;
      }
      return static_cast<double>(looked) * 50.0 < static_cast<double>(postings) * 8.0;
    };
    std::array<std::uint32_t, kNormChunk> scored;  // places
    std::array<std::uint16_t, kNormChunk> count_of;
    // `bound` of a row of kShares or more of the dimensions, from tables
    // of the query's: the same bound but for the roundings of its sums,
    // which the margin of `reach` covers many times over.
    std::vector<double> past_lead(m + 1, 0.0), root(m + 1, 0.0);
    for (std::size_t c = 0; c <= m; ++c) {
      past_lead[c] = c > kShares ? most[c] - most[kShares] : 0.0;
      root[c] = std::sqrt(most_squared[c]);
    }
    std::array<double, kShares> lead_top{};
    for (std::size_t i = 0; i < std::min(kShares, top_first.size()); ++i) lead_top[i] = top_first[i];
    static_assert(kShares == 4, "row_bound writes out the sum of the four shares");
    const auto row_bound = [&](const Shares& share, std::size_t c) {
      if (c < kShares) return bound(share, c);
      const double sum = static_cast<double>(share.at[0]) * lead_top[0] + static_cast<double>(share.at[1]) * lead_top[1] +
                         static_cast<double>(share.at[2]) * lead_top[2] +
                         static_cast<double>(share.at[3]) * (lead_top[3] + past_lead[c]);
      return std::min(sum, root[c]);
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto& [most_here, run] = order[i];
      const double f = floor.floor();
      if (reach(most_here) < f) break;
      if (i == kProbeRuns && !g_always_count.load(std::memory_order_relaxed) && !worth_counting(i)) {
        done.assign(slots_.size(), false);
        for (std::size_t j = 0; j < i; ++j)
          for (std::size_t at = order[j].second * kNormChunk;
               at < std::min(group.slot_at.size(), (order[j].second + 1) * kNormChunk); ++at)
            if (group.slot_at[at] != kNoSlot) done[group.slot_at[at]] = true;
        return false;
      }
      const std::uint64_t* counts = plane + (run - first) * planes * kWords;
      look_at(run, counts, f, look);
      // The counts of the rows looked at, read from the planes a set bit at
      // a time (most counts have few).
      for (std::size_t k = 0; k < kWords; ++k)
        for (std::uint64_t left = look[k]; left != 0; left &= left - 1)
          count_of[k * 64 + static_cast<std::size_t>(__builtin_ctzll(left))] = 0;
      for (std::size_t p = 0; p < planes; ++p)
        for (std::size_t k = 0; k < kWords; ++k)
          for (std::uint64_t left = look[k] & counts[p * kWords + k]; left != 0; left &= left - 1)
            count_of[k * 64 + static_cast<std::size_t>(__builtin_ctzll(left))] |= static_cast<std::uint16_t>(1u << p);
      // The rows to score, their rows asked for ahead of the scores: they
      // lie far apart in memory and are rarely cached.
      std::size_t n_scored = 0;
      const double bar = floor.floor();
      for (std::size_t k = 0; k < kWords; ++k)
        for (std::uint64_t left = look[k]; left != 0; left &= left - 1) {
          const std::size_t at = k * 64 + static_cast<std::size_t>(__builtin_ctzll(left));
          const std::size_t place = run * kNormChunk + at;
          const std::uint32_t s = group.slot_at[place];
          if (s < from || s == kNoSlot) continue;
          if (reach(row_bound(shares_[s], count_of[at])) < bar) continue;
          __builtin_prefetch(group.values.data() + group.first_value[place]);
          scored[n_scored++] = static_cast<std::uint32_t>(place);
        }
      for (std::size_t i = 0; i < n_scored; ++i) {
        const std::size_t place = scored[i];
        const std::uint32_t s = group.slot_at[place];
        const double dot = sparse_dot(nonzero_of(group, place), group.whole_at[place] != 0, q, whole_query);
        const double denominator = norms_[s] * qnorm;
        if (!surely_below(dot, floor.floor() * denominator)) keep(dot / denominator, s);
      }
    }
    return true;
  }

  std::vector<std::pair<double, std::uint32_t>> ranked(std::vector<std::pair<double, std::uint32_t>> all,
                                                       std::size_t kk) const {
    const auto before = [&](const auto& a, const auto& b) {
      return ranks_before(a.first, slots_[a.second].id, b.first, slots_[b.second].id);
    };
    const std::size_t keep = std::min(kk, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), before);
    all.resize(keep);
    return all;
  }

  std::uint32_t find(std::int64_t id) const {
    const auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                                     [](const Slot& row, std::int64_t v) { return row.id < v; });
    if (it == slots_.end() || it->id != id || !it->live) return kNoSlot;
    return static_cast<std::uint32_t>(it - slots_.begin());
  }

  void index(std::uint32_t s, std::span<const double> vec) {
    Slot& row = slots_[s];
    row.values.clear();
    row.whole = false;
    row.dense_at = kNoSlot;
    shares_[s] = {};
    double na = 0.0;
    bool finite = true, in_float = true;
    std::size_t nonzero = 0;
    for (const double x : vec) {
      na += x * x;
      finite = finite && std::isfinite(x);
      in_float = in_float && std::abs(x) <= std::numeric_limits<float>::max() &&
                 static_cast<double>(static_cast<float>(x)) == x;
      nonzero += x != 0.0;
    }
    const double norm = norms_[s] = std::sqrt(na);
    if (!finite) {
      row.kind = Kind::exact;
    } else if (in_float && nonzero * 8 <= vec.size()) {
      row.kind = Kind::sparse;
      row.whole = std::all_of(vec.begin(), vec.end(), whole);
      SparseGroup& group = sparse_[vec.size()];
      group.postings.resize(vec.size());
      group.rows.insert(std::upper_bound(group.rows.begin(), group.rows.end(), s), s);
      const std::size_t chunk = s / kNormChunk;
      if (nonzero > 0) {
        if (group.least_norm.size() <= chunk)
          group.least_norm.resize(chunk + 1, std::numeric_limits<double>::infinity());
        group.least_norm[chunk] = std::min(group.least_norm[chunk], norm);
        std::array<double, kShares> top{};  // largest first
        for (const double x : vec) {
          double a = std::abs(x);
          for (std::size_t i = 0; i < kShares && a > 0.0; ++i)
            if (a > top[i]) std::swap(a, top[i]);
        }
        Shares share;
        for (std::size_t i = 0; i < kShares; ++i) share.at[i] = float_at_least(top[i] / norm * (1 + 1e-12));
        shares_[s] = share;
      }
      group.positive.resize(vec.size());
      group.negative.resize(vec.size());
      std::vector<Posting> own;
      for (std::size_t d = 0; d < vec.size(); ++d) {
        if (vec[d] == 0.0) continue;
        const Posting p{s, static_cast<float>(vec[d])};
        own.push_back({static_cast<std::uint32_t>(d), p.value});
        // Each list stays in slot order (a replaced row keeps its slot).
        auto& list = group.postings[d];
        list.insert(std::upper_bound(list.begin(), list.end(), s,
                                     [](std::uint32_t v, const Posting& q) { return v < q.slot; }),
                    p);
      }
      place(group, s, own);
    } else if (norm >= kMinDenseNorm && norm <= kMaxDenseNorm) {
      row.kind = Kind::dense;
      DenseGroup& group = dense_[vec.size()];
      row.dense_at = static_cast<std::uint32_t>(group.slot_at.size());
      group.slot_at.push_back(s);
      for (const double x : vec) group.data.push_back(static_cast<float>(x));
      std::vector<std::int8_t> code(vec.size());
      double step = 0.0;
      group.slack.push_back(float_at_least(compact_row(vec, norm, code.data(), step)));
      group.scale.push_back(static_cast<float>(step / norm));
      const std::size_t at = row.dense_at, first = at - at % kBlockRows;
      if (at == first || at - first == group.tail_stride) widen_tail(group, first, vec.size());
      std::int8_t* block = group.codes.data() + first * vec.size();
      for (std::size_t d = 0; d < vec.size(); ++d) block[d * group.tail_stride + (at - first)] = code[d];
      if (!in_float) row.values.assign(vec.begin(), vec.end());
    } else {
      row.kind = Kind::exact;
    }
    if (row.kind == Kind::exact) {
      row.values.assign(vec.begin(), vec.end());
      exact_.insert(std::upper_bound(exact_.begin(), exact_.end(), s), s);
    }
  }

  // Gives sparse row `s` (indexed in `group`, its values `nonzero`) the
  // group's next place.
  void place(SparseGroup& group, std::uint32_t s, std::span<const Posting> nonzero) {
    Slot& row = slots_[s];
    const std::uint32_t at = row.sparse_at = static_cast<std::uint32_t>(group.slot_at.size());
    group.slot_at.push_back(s);
    group.values.insert(group.values.end(), nonzero.begin(), nonzero.end());
    group.first_value.push_back(group.values.size());
    group.whole_at.push_back(row.whole ? 1 : 0);
    const std::size_t chunk = at / kNormChunk;
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    const Shares& share = shares_[s];
    if (share.at[0] > 0.0f) {
      if (group.top_share.size() <= chunk) group.top_share.resize(chunk + 1);
      for (std::size_t i = 0; i < kShares; ++i)
        group.top_share[chunk].at[i] = std::max(group.top_share[chunk].at[i], share.at[i]);
      const std::size_t k = share_class(share);
      if (group.classes.size() <= chunk) {
        group.classes.resize(chunk + 1, 0);
        group.class_rows.resize((chunk + 1) * kClasses * kWords, 0);
      }
      group.classes[chunk] |= std::uint64_t{1} << k;
      group.class_rows[(chunk * kClasses + k) * kWords + at % kNormChunk / 64] |= bit;
    }
    for (const Posting& p : nonzero) {
      std::vector<std::uint64_t>& words = p.value > 0.0f ? group.positive[p.slot] : group.negative[p.slot];
      if (words.size() <= at / 64) words.resize((chunk + 1) * kWords, 0);
      words[at / 64] |= bit;
    }
  }

  // Lays the group's bit planes out afresh: its live rows by share class,
  // then by their number of values (rows of a run then hold about as many
  // of a query's dimensions, so that its largest count speaks for more of
  // them), then by slot, with no holes.
  void lay_out(SparseGroup& group) {
    std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>> order;
    order.reserve(group.rows.size());
    for (const std::uint32_t s : group.rows)
      order.emplace_back(share_class(shares_[s]), nonzero_of(group, slots_[s].sparse_at).size(), s);
    std::sort(order.begin(), order.end());
    for (auto& words : group.positive) words.clear();
    for (auto& words : group.negative) words.clear();
    SparseGroup was;
    was.values.swap(group.values);
    was.first_value.swap(group.first_value);
    group.values.reserve(was.values.size());
    group.first_value = {0};
    group.first_value.reserve(group.rows.size() + 1);
    group.whole_at.clear();
    group.slot_at.clear();
    group.holes = 0;
    group.top_share.clear();
    group.classes.clear();
    group.class_rows.clear();
    for (const auto& [k, length, s] : order) place(group, s, nonzero_of(was, slots_[s].sparse_at));
  }

  void unindex(std::uint32_t s) {
    Slot& row = slots_[s];
    if (row.kind == Kind::sparse) {
      SparseGroup& group = sparse_[dims_[s]];
      group.rows.erase(std::lower_bound(group.rows.begin(), group.rows.end(), s));
      const std::uint32_t at = row.sparse_at;
      const std::uint64_t bit = std::uint64_t{1} << (at % 64);
      if (shares_[s].at[0] > 0.0f) {
        const std::size_t k = share_class(shares_[s]);
        group.class_rows[(at / kNormChunk * kClasses + k) * kWords + at % kNormChunk / 64] &= ~bit;
      }
      group.slot_at[at] = kNoSlot;
      ++group.holes;
      row.sparse_at = kNoSlot;
      for (const Posting& p : nonzero_of(group, at)) {
        auto& words = p.value > 0.0f ? group.positive[p.slot] : group.negative[p.slot];
        words[at / 64] &= ~bit;
        auto& list = group.postings[p.slot];
        const auto it = std::lower_bound(list.begin(), list.end(), s,
                                         [](const Posting& q, std::uint32_t v) { return q.slot < v; });
        if (it != list.end() && it->slot == s) list.erase(it);
      }
    } else if (row.kind == Kind::dense) {
      DenseGroup& group = dense_[dims_[s]];
      group.slot_at[row.dense_at] = kNoSlot;
      group.slack[row.dense_at] = std::numeric_limits<float>::quiet_NaN();  // never reaches a floor
      ++group.holes;
    } else {
      std::erase(exact_, s);
    }
    row.kind = Kind::exact;
    row.values = {};
    row.dense_at = kNoSlot;
  }

  // Rebuilds the index over the live rows once more than half of the slots
  // or of a dense group's places are left over.
  void maybe_compact() {
    bool wasted = dead_ > 64 && dead_ * 2 > slots_.size();
    for (const auto& [dims, group] : dense_)
      wasted = wasted || (group.holes > 64 && group.holes * 2 > group.slot_at.size());
    if (!wasted) {
      for (auto& [dims, group] : sparse_)
        if (group.holes > 64 && group.holes * 8 > group.slot_at.size()) lay_out(group);
      return;
    }
    std::vector<std::tuple<std::int64_t, std::string, std::string, std::vector<double>>> rows;
    for (std::uint32_t s = 0; s < slots_.size(); ++s)
      if (slots_[s].live)
        rows.emplace_back(slots_[s].id, std::move(slots_[s].text), std::move(slots_[s].type), values_of(s));
    *this = VectorSet();
    for (auto& [id, text, type, vec] : rows) add(id, std::move(text), std::move(type), vec);
    shrink();
  }

  std::vector<Slot> slots_;
  std::vector<double> norms_;        // per slot, apart so that a pass over many rows stays in cache
  std::vector<Shares> shares_;       // per slot: a sparse row's top shares (else 0)
  std::vector<std::uint32_t> dims_;  // per slot; kGone once the row left
  std::map<std::uint32_t, std::size_t> lengths_;  // live rows per length
  std::size_t dead_ = 0;
  std::map<std::size_t, SparseGroup> sparse_;
  std::map<std::size_t, DenseGroup> dense_;
  std::vector<std::uint32_t> exact_;  // ascending
};

// What is cached: the active facts, or the active abstractions.
enum class Table : std::uint8_t { facts, abstractions };

struct Entry {
  std::mutex mutex;
  std::int64_t changes = -1;
  std::uint64_t generation = 0;  // the ledger's rollback generation when read
  bool loaded = false;
  VectorSet rows;
};

std::mutex g_mutex;  // guards g_entries only
std::map<std::tuple<std::string, std::string, Table>, std::shared_ptr<Entry>> g_entries;
std::atomic<std::size_t> g_loads{0};

std::int64_t change_count(Connection& conn, std::string_view project_id) {
  const auto v = conn.scalar("SELECT changes FROM memory_item_changes WHERE project_id = ?", {project_id});
  return v && !v->is_null() ? v->as_int() : 0;
}

void drop(Entry& entry) {
  entry.loaded = false;
  entry.rows = VectorSet();
}

void load(Connection& conn, std::string_view project_id, Table table, Entry& entry) {
  ++g_loads;
  drop(entry);
  entry.generation = ledger::rollback_generation();
  entry.changes = change_count(conn, project_id);
  // Read order is id order: the gate's own writes append.
  // Row by row, so that the read holds one stored row at a time.
  if (table == Table::facts) {
    auto rows = conn.execute(
        "SELECT id, embedding, text, type FROM facts WHERE project_id = ? AND status = 'active' ORDER BY id",
        {project_id});
    while (const auto r = rows.fetchone())
      if (!entry.rows.add((*r)[0].as_int(), (*r)[2].opt_text().value_or(""), (*r)[3].opt_text().value_or(""),
                          store::unpack_stored_embedding((*r)[1])))
        throw std::length_error("too many stored facts to scan");
  } else {
    auto rows = conn.execute(
        "SELECT id, embedding FROM abstractions WHERE project_id = ? AND status = 'active' ORDER BY id",
        {project_id});
    while (const auto r = rows.fetchone())
      if (!entry.rows.add((*r)[0].as_int(), {}, {}, store::unpack_stored_embedding((*r)[1])))
        throw std::length_error("too many stored abstractions to scan");
  }
  entry.rows.shrink();
  entry.loaded = true;
}

// The entry of a file database's project; nullptr for a private (in-memory)
// database, which is read afresh every time.
std::shared_ptr<Entry> entry_for(Connection& conn, std::string_view project_id, Table table, bool create) {
  const std::string db = proposal::_db_file(conn);
  if (db.empty()) return nullptr;
  std::lock_guard lock(g_mutex);
  auto key = std::make_tuple(db, std::string(project_id), table);
  auto it = g_entries.find(key);
  if (it != g_entries.end()) return it->second;
  if (!create) return nullptr;
  return g_entries.emplace(std::move(key), std::make_shared<Entry>()).first->second;
}

// Runs `scan` over the table's current rows, from the entry when it is
// still current.
template <class Scan>
auto with_rows(Connection& conn, std::string_view project_id, Table table, Scan scan) {
  const auto entry = entry_for(conn, project_id, table, true);
  if (!entry) {
    Entry fresh;
    load(conn, project_id, table, fresh);
    return scan(fresh.rows);
  }
  std::lock_guard lock(entry->mutex);
  if (!entry->loaded || entry->generation != ledger::rollback_generation() ||
      change_count(conn, project_id) != entry->changes)
    load(conn, project_id, table, *entry);
  return scan(entry->rows);
}

// After an own write that moved the count by exactly `bumps`: the facts'
// entry applies it, the abstractions' entry (which the write did not touch)
// moves its count along; an entry whose count does not match drops its rows
// so that the next scan reads afresh.
template <class Apply>
void note(Connection& conn, std::string_view project_id, std::int64_t bumps, Apply apply) {
  for (const Table table : {Table::facts, Table::abstractions}) {
    const auto entry = entry_for(conn, project_id, table, false);
    if (!entry) continue;
    std::lock_guard lock(entry->mutex);
    if (!entry->loaded) continue;
    const std::int64_t now = change_count(conn, project_id);
    if (now != entry->changes + bumps || entry->generation != ledger::rollback_generation() ||
        (table == Table::facts && !apply(entry->rows))) {
      drop(*entry);
      continue;
    }
    entry->changes = now;
  }
}

}  // namespace

std::vector<Match> _top_matches(Connection& conn, std::string_view project_id, std::span<const double> vec,
                                std::int64_t k) {
  const std::size_t kk = static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(k, 32)));
  return with_rows(conn, project_id, Table::facts, [&](VectorSet& rows) {
    std::vector<Match> out;
    for (const auto& [sim, s] : rows.best(vec, kk)) {
      const Slot& row = rows.slot(s);
      out.push_back({row.id, sim, row.text, row.type});
    }
    return out;
  });
}

std::pair<std::optional<std::int64_t>, double> _best_abstraction(Connection& conn, std::string_view project_id,
                                                                 std::span<const double> vec) {
  return with_rows(conn, project_id, Table::abstractions, [&](VectorSet& rows) {
    const auto top = rows.best(vec, 1);
    // The first row strictly above -1.0 in read order; not-a-number never wins.
    if (top.empty() || !(top.front().first > -1.0))
      return std::pair<std::optional<std::int64_t>, double>{std::nullopt, -1.0};
    return std::pair<std::optional<std::int64_t>, double>{rows.slot(top.front().second).id, top.front().first};
  });
}

void note_fact_created(Connection& conn, std::string_view project_id, std::int64_t id, const std::string& text,
                       const std::string& type, std::string_view blob) {
  const auto vec = store::unpack_embedding(blob);
  note(conn, project_id, 1, [&](VectorSet& rows) { return rows.add(id, text, type, vec); });
}

void note_fact_merged(Connection& conn, std::string_view project_id, std::int64_t id, const std::string& text,
                      std::string_view blob) {
  const auto vec = store::unpack_embedding(blob);
  // The update sets the text and the embedding: one bump for each.
  note(conn, project_id, 2, [&](VectorSet& rows) { return rows.replace(id, text, vec); });
}

void note_fact_superseded(Connection& conn, std::string_view project_id, std::int64_t old_id, std::int64_t new_id,
                          const std::string& text, const std::string& type, std::string_view blob) {
  const auto vec = store::unpack_embedding(blob);
  note(conn, project_id, 2, [&](VectorSet& rows) {
    rows.remove(old_id);
    return rows.add(new_id, text, type, vec);
  });
}

void note_assertions_written(Connection& conn, std::string_view project_id, std::int64_t bumps) {
  note(conn, project_id, bumps, [](VectorSet&) { return true; });
}

void PrintTo(const Match& match, std::ostream* out) {
  *out << "{" << match.id << ", " << common::float_repr(match.similarity) << ", " << match.text << ", " << match.type << "}";
}

std::size_t _fact_matrix_loads() { return g_loads.load(); }

void _use_plain_lanes(bool on) { g_plain_lanes.store(on); }

void _always_count(bool on) { g_always_count.store(on); }

void clear_fact_matrices() {
  std::lock_guard lock(g_mutex);
  g_entries.clear();
}

}  // namespace engine::memory::gate
