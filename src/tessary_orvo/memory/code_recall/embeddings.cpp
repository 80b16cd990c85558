/*
 * Converts embedding vectors to and from the byte strings kept in the database. Packing writes
 * either plain float32 values or the quantised form, and unpacking tells the two apart from the
 * bytes alone, so a reader passes no flag.
 */
#include "tessary_orvo/memory/code_recall/embeddings.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/memory/store/turboquant.hpp"

namespace tessary_orvo::memory::code_recall {

std::string pack_embedding(std::span<const double> vec, bool quantize, int bits) {
  if (quantize) return store::quantize_blob(vec, bits, 0);
  std::string out(vec.size() * 4, '\0');
  for (std::size_t i = 0; i < vec.size(); ++i) {
    const double v = vec[i];
    const float f = static_cast<float>(v);
    // Only a finite input that overflows is refused: 1e39 becomes infinity as a float and throws,
    // while an infinity or NaN already in the vector is stored as such.
    if (std::isinf(f) && std::isfinite(v)) throw ValueError("embedding value too large to pack as float32");
    std::uint32_t bitsv = std::bit_cast<std::uint32_t>(f);
    if constexpr (std::endian::native == std::endian::big) bitsv = __builtin_bswap32(bitsv);
    std::memcpy(out.data() + 4 * i, &bitsv, 4);
  }
  return out;
}

std::vector<double> unpack_embedding(std::string_view blob) {
  // The quantised form is tested first, since its bytes would otherwise be read as floats whenever
  // the length divides by 4.
  if (store::is_well_formed_tq1(blob)) return store::dequantize_blob(blob);
  if (blob.size() % 4 != 0)
    throw ValueError("embedding blob of " + std::to_string(blob.size()) + " bytes is not a float32 array");
  const std::size_t n = blob.size() / 4;
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, blob.data() + 4 * i, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    out[i] = static_cast<double>(std::bit_cast<float>(v));
  }
  return out;
}

std::vector<double> unpack_stored_embedding(const quillmere::Value& value) {
  if (value.is_null()) throw ValueError("embedding is NULL");
  if (value.type() != quillmere::Value::Type::blob) throw ValueError("embedding is not a BLOB");
  return unpack_embedding(std::string_view(value.as_blob().bytes));
}

}  // namespace tessary_orvo::memory::code_recall
