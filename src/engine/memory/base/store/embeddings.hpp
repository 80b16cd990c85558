// Embedding blobs as the memory tables store them: 768 little-endian
// float32 values, or the quantised "TQ1" form (store/turboquant.hpp). Both
// forms live side by side in the same columns; readers decode either.
//
// Pure functions; any thread. Refusals raise engine::ValueError (an
// undecodable blob) or engine::OverflowError (a value too large to
// pack).
//
// Similarity is a plain scalar loop in a fixed order of operations, built
// without floating-point contraction, so results are bit-identical on
// every machine.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::store {

/// The values as consecutive little-endian float32 (4 bytes each, each
/// rounded to nearest, ties to even), or with `quantize` the TQ1 blob of
/// `bits` bits and seed 0. A finite value that rounds beyond the float32
/// range raises OverflowError; infinities and NaN are stored as such. When
/// quantising, refuses what the codec refuses.
std::string pack_embedding(std::span<const double> vec, bool quantize = false, int bits = 4);

/// Decodes a blob: a well-formed TQ1 blob through the codec, anything else
/// as float32 values. A blob that merely begins with "TQ1" but whose header
/// or length does not match (a float32 blob whose first value starts with
/// those bytes) reads as float32. Refuses a length that is not a multiple of
/// 4 for the float32 form.
std::vector<double> unpack_embedding(std::string_view blob);

/// `unpack_embedding` of a stored column value. Refuses NULL and values that are not
/// BLOBs.
std::vector<double> unpack_stored_embedding(const core::Value& value);

/// Cosine similarity in double precision: 0.0 when the lengths differ or
/// either vector has a zero norm; otherwise dot / (sqrt(na) * sqrt(nb)),
/// each sum accumulated in index order, not clamped to [-1, 1].
double cosine(std::span<const double> a, std::span<const double> b);

/// `cosine(unpack_embedding(blob), vec)`: the stored vector is the first
/// operand. A blob that cannot be unpacked raises, whatever the lengths.
double cosine_blob(std::string_view blob, std::span<const double> vec);

/// Anything that turns texts into vectors in one call (one vector per
/// text, in order), such as the local model server's client.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::vector<std::vector<double>> embed(const std::vector<std::string>& texts) = 0;
};

}  // namespace engine::memory::store
