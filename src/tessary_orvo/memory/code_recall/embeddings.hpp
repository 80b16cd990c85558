// Embedding blobs as the memory tables store them: 768 little-endian
// float32 values, or the quantised "TQ1" form (store/turboquant.hpp). Both
// forms live side by side in the same columns; readers decode either.
//
// Pure functions; any thread. Refusals raise tessary_orvo::ValueError.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::memory::code_recall {

/// The values as consecutive little-endian float32 (4 bytes each), or with
/// `quantize` the TQ1 blob of `bits` bits and seed 0. Refuses a finite value
/// too large for a float32 and, when quantising, what the codec refuses.
std::string pack_embedding(std::span<const double> vec, bool quantize = false, int bits = 4);

/// Decodes a blob: a well-formed TQ1 blob through the codec, anything else
/// as float32 values. A blob that merely begins with "TQ1" but whose header
/// or length does not match (a float32 blob whose first value starts with
/// those bytes) reads as float32. Refuses a length that is not a multiple of
/// 4 for the float32 form.
std::vector<double> unpack_embedding(std::string_view blob);

/// `unpack_embedding` of a stored column value. Refuses NULL and values that are not
/// BLOBs.
std::vector<double> unpack_stored_embedding(const quillmere::Value& value);

}  // namespace tessary_orvo::memory::code_recall
