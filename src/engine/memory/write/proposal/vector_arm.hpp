// The vector arm of candidate proposal: every active fact, assertion and
// abstraction of a project scored by cosine similarity with the query's
// embedding, exhaustively (no approximate index), the n best returned as
// `Routable` records, best first.
//
// The vectorised path (the default) reads only ids and embedding bytes and
// scores each row as it is read (no matrix is held), selects the n best and
// builds records for those winners only. With `propose_matrix_cache` on, it
// builds the whole matrix of 32-bit floats instead and keeps it between
// queries (matrix_cache.hpp); both ways score with one kernel, so a cached
// query returns exactly what an uncached one does. The item-by-item path
// loads every active item and scores it with the shared `cosine`.
//
// Uniform build (every blob a plain vector of the query's dimension):
// values that are not finite count as 0. Mixed build (any quantised blob or
// other length): values as decoded, so a NaN gives the score 0.0 and an
// infinity a score that is not a number; rows of another dimension score
// 0.0; nothing is cached.
//
// Candidate order (ties): facts by ascending id, then assertions, then
// abstractions; equal scores keep that order, a score that is not a number
// ranks last.
//
// Only reads. Database errors and undecodable quantised blobs propagate.
// Any thread, one connection per thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/write/proposal/matrix_cache.hpp"
#include "engine/memory/base/store/routable.hpp"

namespace engine::memory::proposal {

/// Tables visited, in candidate order, with the kind of their rows.
struct BlobSource {
  std::string_view table;
  std::string_view kind;
};
inline constexpr std::array<BlobSource, 3> _BLOB_SOURCES = {{
    {"facts", "fact"},
    {"assertions", "assertion"},
    {"abstractions", "abstraction"},
}};

/// The arm's entry: the vectorised path when `cfg.propose_vectorized`,
/// else the item-by-item path. At most n records, best first.
std::vector<store::Routable> _vector_top_n(core::Connection& conn, std::string_view project_id,
                                           std::span<const double> query_vec, std::size_t n,
                                           const LocalRuntimeConfig& cfg);

/// The vectorised path.
std::vector<store::Routable> _vector_top_n_blobs(core::Connection& conn, std::string_view project_id,
                                                 std::span<const double> query_vec, std::size_t n,
                                                 const LocalRuntimeConfig& cfg);

/// Records for the n best positions of `cos` (parallel to `keys`), in that
/// order; a chosen key whose row is no longer active in the project is
/// left out, so the result may be shorter.
std::vector<store::Routable> _select_and_hydrate(core::Connection& conn, std::string_view project_id,
                                                 std::span<const CandidateKey> keys, std::span<const double> cos,
                                                 std::size_t n);

/// Positions of the min(n, size) best scores, best first: score descending,
/// not-a-number last, then position ascending. Sorts everything up to
/// max(64, 4k) scores, selects partially above.
std::vector<std::size_t> _top_n_indices(std::span<const double> cos, std::size_t n);

/// Scores of the rows of one matrix against the query (qn its norm):
/// dot(row, q) / (norm × qn), 0.0 where that denominator is not > 0.
/// The one scoring kernel of the cached and uncached builds.
void _score_rows(std::span<const float> m, std::size_t dim, std::span<const double> norms,
                 std::span<const double> q, double qn, std::span<double> out);

/// Euclidean norm of each row.
std::vector<double> _row_norms(std::span<const float> m, std::size_t dim);

/// A stored row's dot product with the query and its sum of squares, each
/// formed in the arm's one summation order: eight partial sums s0..s7 over
/// the first 8 × floor(dim / 8) values (value i adds its product to
/// s[i % 8]), combined as ((s0 + s2) + (s4 + s6)) + ((s1 + s3) + (s5 + s7)),
/// plus the remaining products summed one by one from 0.0. Every kernel
/// gives these same bits; the scan uses the fastest the processor has.
struct RowSums {
  double dot = 0.0;
  double squares = 0.0;
};
enum class Kernel { portable, avx2 };

/// The kernels this processor runs, `portable` first.
std::vector<Kernel> _kernels();

/// `row` holds dim little-endian 32-bit floats, not necessarily aligned.
RowSums _row_sums(const char* row, std::span<const double> q, Kernel kernel);

}  // namespace engine::memory::proposal
