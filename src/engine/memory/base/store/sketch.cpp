/*
 * Keeps one running sketch per project that tells how closely a new embedding agrees with those
 * added before. A seeded pseudo-random projection, cached for the whole process, turns an
 * embedding into a vector of +1 and -1, which is added to per-position counters stored in
 * `gist_sketch`. An update loads the counters, measures the similarity, adds the vector and writes
 * the row back; the similarity query takes the same path without writing. Vectors and counters are
 * comparable only under the same seed, dimension, `k` and embedding length.
 */
#include "engine/memory/base/store/sketch.hpp"

#include <algorithm>
#include <bit>
#include <list>
#include <mutex>
#include <tuple>

#include "common/hashing.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/store/mt19937.hpp"

#if defined(__FAST_MATH__)
#error "sketch.cpp must not be built with -ffast-math"
#endif

namespace engine::memory::store {

using core::Connection;

namespace {

// The conflict clause relies on `project_id` being the table's primary key; `excluded` is the row
// that failed to insert, so one statement serves both the first write and later ones.
constexpr std::string_view kUpsert =
    "INSERT INTO gist_sketch (project_id, dim, counters, updated_at) VALUES (?, ?, ?, datetime('now')) "
    "ON CONFLICT(project_id) DO UPDATE SET dim = excluded.dim, counters = excluded.counters, "
    "updated_at = excluded.updated_at";

constexpr std::size_t kCacheEntries = 8;

using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// Least recently used at the back.
struct ProjectionCache {
  // Guards `entries`, including lookups, because a hit reorders the list.
  std::mutex mu;
  std::list<std::pair<Key, std::shared_ptr<const Projection>>> entries;

  std::shared_ptr<const Projection> find(const Key& key) {
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first != key) continue;
      // Splicing relinks the node without copying it, so `it` stays valid for the return.
      entries.splice(entries.begin(), entries, it);
      return it->second;
    }
    return nullptr;
  }

  std::shared_ptr<const Projection> insert(const Key& key, std::shared_ptr<const Projection> built) {
    std::lock_guard lock(mu);
    // Another thread may have built the same (identical) entry meanwhile.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first != key) continue;
      entries.splice(entries.begin(), entries, it);
      return it->second;
    }
    entries.emplace_front(key, std::move(built));
    // The new entry is at the front, so the one dropped is another. Callers still using a dropped
    // projection keep it alive through their shared pointer.
    if (entries.size() > kCacheEntries) entries.pop_back();
    return entries.front().second;
  }
};

ProjectionCache& cache() {
  static ProjectionCache c;
  return c;
}

// The draw order is part of the result: all indices first, then all signs, from one generator.
// Interleaving them would give other projections, and counters already stored would no longer
// match new vectors.
Projection build_projection(std::int64_t seed, std::int64_t embed_dim, std::int64_t dim, std::int64_t k) {
  const std::int64_t n = embed_dim > 0 && k > 0 ? embed_dim * k : 0;
  Projection p;
  // An empty embedding or a `k` of zero or less returns here, before the dimension is checked.
  if (n == 0) return p;
  if (dim <= 0) throw ValueError("sketch dimension must be positive, got " + std::to_string(dim));
  if (dim > 0xffffffffLL) throw ValueError("sketch dimension too large: " + std::to_string(dim));
  const auto key = _projection_key(seed, embed_dim, dim, k);
  Mt19937 gen(key);
  // Keeps just enough high bits to cover `dim`; larger draws are repeated, since a modulo would
  // favour low indices. For `dim` 1000 the shift is 22, draws run from 0 to 1023, and 1000 to 1023
  // are redrawn. The upper limit on `dim` keeps the shift from going negative.
  const int shift = 32 - std::bit_width(static_cast<std::uint64_t>(dim));
  p.indices.resize(static_cast<std::size_t>(n));
  p.signs.resize(static_cast<std::size_t>(n));
  for (auto& index : p.indices) {
    std::uint32_t r;
    do {
      r = gen.next_u32() >> shift;
    } while (r >= static_cast<std::uint64_t>(dim));
    index = r;
  }
  for (auto& sign : p.signs) sign = gen.random() >= 0.5 ? 1 : -1;
  return p;
}

}  // namespace

std::vector<std::uint32_t> _projection_key(std::int64_t seed, std::int64_t embed_dim, std::int64_t dim,
                                           std::int64_t k) {
  // The separators keep different parameters apart: seed 1 with length 23 and seed 12 with length
  // 3 would otherwise both begin "123".
  const std::string text =
      std::to_string(seed) + "-" + std::to_string(embed_dim) + "-" + std::to_string(dim) + "-" + std::to_string(k);
  std::string bytes = text + common::sha512_raw(text);
  // The big-endian integer's words from the least significant end: reverse,
  // pad to whole words, read little-endian. The text never starts with a
  // zero byte, so no leading word is dropped.
  std::reverse(bytes.begin(), bytes.end());
  // After the reversal, zeros at the end are the most significant bytes and leave the value
  // unchanged. "42-384-1000-3" has 13 bytes, 77 with the digest, padded to 80, which gives 20
  // words.
  bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t w = 0; w < words.size(); ++w)
    for (int b = 0; b < 4; ++b)
      words[w] |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[4 * w + b])) << (8 * b);
  return words;
}

std::shared_ptr<const Projection> _projection(std::int64_t seed, std::int64_t embed_dim, std::int64_t dim,
                                              std::int64_t k) {
  const Key key{seed, embed_dim, dim, k};
  if (auto hit = cache().find(key)) return hit;
  // Built outside the lock: the result is deterministic, so two threads
  // building the same entry at once only waste work.
  auto built = std::make_shared<const Projection>(build_projection(seed, embed_dim, dim, k));
  return cache().insert(key, std::move(built));
}

std::vector<int> encode_hv(std::span<const double> embedding, const LocalRuntimeConfig& config) {
  const std::int64_t dim = config.sketch_dim;
  const std::int64_t k = config.sketch_k;
  const auto proj = _projection(config.sketch_seed, static_cast<std::int64_t>(embedding.size()), dim, k);
  std::vector<double> acc(static_cast<std::size_t>(std::max<std::int64_t>(dim, 0)), 0.0);
  std::size_t p = 0;
  if (!proj->indices.empty()) {
    for (double v : embedding) {
      // `p` runs on across the embedding, so element i uses entries i*k to i*k+k-1. Indices may
      // repeat, and their contributions then add up.
      for (std::int64_t j = 0; j < k; ++j, ++p) acc[proj->indices[p]] += static_cast<double>(proj->signs[p]) * v;
    }
  }
  std::vector<int> hv(acc.size());
  // A NaN sum fails the comparison and gives -1; an untouched or exactly
  // zero accumulator gives +1.
  for (std::size_t j = 0; j < acc.size(); ++j) hv[j] = acc[j] >= 0.0 ? 1 : -1;
  return hv;
}

std::vector<std::int32_t> new_counters(std::int64_t dim) {
  // A negative dimension gives no counters; cast directly to an unsigned size it would become
  // enormous.
  return std::vector<std::int32_t>(static_cast<std::size_t>(std::max<std::int64_t>(dim, 0)), 0);
}

void add_hv(std::vector<std::int32_t>& counters, std::span<const int> hv) {
  // Checked before the first addition, so a throw leaves the counters unchanged. A shorter vector
  // leaves the remaining counters as they were.
  if (hv.size() > counters.size())
    throw ValueError("hypervector of " + std::to_string(hv.size()) + " elements is longer than the " +
                     std::to_string(counters.size()) + " counters");
  for (std::size_t j = 0; j < hv.size(); ++j) counters[j] += hv[j];
}

double gist_similarity(std::span<const std::int32_t> counters, std::span<const int> hv) {
  const std::size_t n = std::min(counters.size(), hv.size());
  std::int64_t total = 0;
  std::int64_t count = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // Only a counter's sign votes, not its size, and zero counters are left out of the average.
    // Counters {3, -2, 0, 1} against all +1 give (1 - 1 + 1) / 3, about 0.33.
    if (counters[j] > 0) {
      total += hv[j];
      ++count;
    } else if (counters[j] < 0) {
      total -= hv[j];
      ++count;
    }
  }
  return count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count);
}

std::string pack_counters(std::span<const std::int32_t> counters) {
  std::string out;
  out.reserve(counters.size() * 2);
  for (std::int32_t c : counters) {
    // Clamping must precede the narrowing, which would wrap 40000 to -25536 and flip its vote. The
    // low byte goes first: -2 is stored as fe ff.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(c, _INT16_MIN, _INT16_MAX)));
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

std::vector<std::int32_t> unpack_counters(std::string_view blob) {
  if (blob.size() % 2 != 0)
    throw ValueError("sketch counters of odd length (" + std::to_string(blob.size()) + " bytes)");
  std::vector<std::int32_t> out(blob.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(blob[2 * i]) |
                                              (static_cast<std::uint8_t>(blob[2 * i + 1]) << 8));
    // The signed 16-bit cast restores negative values: bytes fe ff read as 65534 and become -2.
    out[i] = static_cast<std::int16_t>(v);
  }
  return out;
}

std::optional<std::pair<std::int64_t, std::vector<std::int32_t>>> load_sketch(Connection& conn,
                                                                             std::string_view project_id) {
  auto row = conn.query_one("SELECT dim, counters FROM gist_sketch WHERE project_id = ?", {project_id});
  // No row is an ordinary result, while NULL counters or an odd byte length throw.
  if (!row) return std::nullopt;
  const core::Value& counters = (*row)[1];
  if (counters.is_null()) throw ValueError("sketch counters are NULL");
  return std::make_pair((*row)[0].as_int(), unpack_counters(counters.as_text()));
}

void save_sketch(Connection& conn, std::string_view project_id, std::int64_t dim,
                 std::span<const std::int32_t> counters) {
  conn.execute(kUpsert, {project_id, dim, core::Blob{pack_counters(counters)}});
  ledger::commit_write(conn);
}

double update_sketch_with_embedding(Connection& conn, std::string_view project_id, std::span<const double> embedding,
                                    const LocalRuntimeConfig& config) {
  const std::vector<int> hv = encode_hv(embedding, config);
  // Its own transaction outside a ledger batch, a savepoint inside one.
  ledger::OwnTransaction tx(conn);
  std::vector<std::int32_t> counters;
  double similarity = 0.0;
  // Read after the transaction opens, so that the load and the write below belong to the same one.
  auto stored = load_sketch(conn, project_id);
  if (stored && stored->second.size() == hv.size()) {
    counters = std::move(stored->second);
    // Measured before the vector is added; otherwise the embedding would be compared partly with
    // itself.
    similarity = gist_similarity(counters, hv);
  } else {
    // With no row, or with counters of another length after a dimension change, counting restarts
    // from zero and 0.0 is returned.
    counters = new_counters(config.sketch_dim);
  }
  add_hv(counters, hv);
  conn.execute(kUpsert, {project_id, config.sketch_dim, core::Blob{pack_counters(counters)}});
  tx.commit();
  return similarity;
}

double sketch_similarity_for(Connection& conn, std::string_view project_id, std::span<const double> embedding,
                             const LocalRuntimeConfig& config) {
  const auto stored = load_sketch(conn, project_id);
  // Compares the actual counter count, not the stored `dim`, and skips the encoding when nothing
  // comparable is stored.
  if (!stored || static_cast<std::int64_t>(stored->second.size()) != std::max<std::int64_t>(config.sketch_dim, 0))
    return 0.0;
  return gist_similarity(stored->second, encode_hv(embedding, config));
}

}  // namespace engine::memory::store
