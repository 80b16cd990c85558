// The novelty sketch: a fixed-size summary (the gist) of what a project has
// stored, which the write gate consults beside its nearest-neighbour
// similarities. Each embedding is projected by a fixed pseudo-random
// projection (random indexing) into a bipolar hypervector of `sketch_dim`
// elements; a project's gist is the element-wise sum of the hypervectors of
// the facts written while `sketch_on` was set, kept as saturating signed
// 16-bit counters in one `gist_sketch` row per project. The gist only grows.
//
// Everything is deterministic: the same configuration gives the same
// projection in every process, which keeps a stored gist meaningful.
//
// Stored counters whose count differs from the configured `sketch_dim` (the
// setting changed) count as no sketch: the similarity is 0.0 and the next
// update starts the gist afresh at the configured size.
//
// Errors (engine::ValueError for bad input, the driver's kinds for
// the database) reach the caller; nothing is logged or turned neutral.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/config.hpp"

namespace engine::memory::store {

inline constexpr std::int32_t _INT16_MIN = -32768;
inline constexpr std::int32_t _INT16_MAX = 32767;

/// Entry p = i * k + j is input value i's j-th contribution.
struct Projection {
  std::vector<std::uint32_t> indices;  // in [0, dim)
  std::vector<std::int8_t> signs;      // +1 or -1
};

/// The MT19937 key of the projection for (seed, embed_dim, dim, k): the seed
/// text "seed-embed_dim-dim-k" followed by its SHA-512 digest, read as one
/// big-endian integer and cut into 32-bit words from the least significant
/// end.
std::vector<std::uint32_t> _projection_key(std::int64_t seed, std::int64_t embed_dim, std::int64_t dim,
                                           std::int64_t k);

/// The projection, memoised process-wide (8 entries, least recently used
/// out). Safe to call from any thread; the entry is shared and immutable.
/// Refuses dim <= 0 when embed_dim * k > 0, and dim above 2^32 - 1.
std::shared_ptr<const Projection> _projection(std::int64_t seed, std::int64_t embed_dim, std::int64_t dim,
                                              std::int64_t k);

/// The hypervector (`sketch_dim` elements of +1 / -1) of `embedding`.
std::vector<int> encode_hv(std::span<const double> embedding, const LocalRuntimeConfig& config = {});

std::vector<std::int32_t> new_counters(std::int64_t dim);
/// counters[j] += hv[j] for every position of `hv` (no saturation). Refuses
/// an `hv` longer than `counters`.
void add_hv(std::vector<std::int32_t>& counters, std::span<const int> hv);
/// Mean of sign(counter) * hv over the non-zero counters of the common
/// prefix; 0.0 when there are none.
double gist_similarity(std::span<const std::int32_t> counters, std::span<const int> hv);

/// Counters saturated to the 16-bit range, little-endian, 2 bytes each.
std::string pack_counters(std::span<const std::int32_t> counters);
/// Refuses a blob of odd length.
std::vector<std::int32_t> unpack_counters(std::string_view blob);

/// (dim, counters) of the project's row, or nullopt. Refuses a row whose
/// counters are NULL or of odd length.
std::optional<std::pair<std::int64_t, std::vector<std::int32_t>>> load_sketch(core::Connection& conn,
                                                                             std::string_view project_id);
/// Writes the row (updated_at from the database clock) and commits (left to
/// the batch when a ledger BatchScope holds the connection).
void save_sketch(core::Connection& conn, std::string_view project_id, std::int64_t dim,
                 std::span<const std::int32_t> counters);

/// Bundles the embedding into the project's gist in a transaction of its own
/// (BEGIN IMMEDIATE; a savepoint inside a ledger BatchScope; the hypervector
/// is computed before the lock is taken) and returns the similarity to the
/// gist as it was before: 0.0 for a project without a (matching) sketch. On
/// any error its own writes are rolled back, the row is unchanged and the
/// error propagates. Outside a batch it refuses (OperationalError) a
/// connection with a transaction already open.
double update_sketch_with_embedding(core::Connection& conn, std::string_view project_id,
                                    std::span<const double> embedding, const LocalRuntimeConfig& config = {});

/// The similarity of the embedding to the project's gist; 0.0, without
/// encoding anything, when the project has no (matching) sketch. Reads only.
double sketch_similarity_for(core::Connection& conn, std::string_view project_id,
                             std::span<const double> embedding, const LocalRuntimeConfig& config = {});

}  // namespace engine::memory::store
