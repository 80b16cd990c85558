#include "engine/memory/base/store/embeddings.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/errors.hpp"
#include "engine/memory/base/store/turboquant.hpp"

namespace engine::memory::store {

namespace {

// Half a unit in the last place above FLT_MAX: values from here on round
// to infinity (the tie goes to the even neighbour, which is infinity).
const double FLOAT_OVERFLOW = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);

float to_float32(double v) {
  const double magnitude = std::fabs(v);
  if (std::isfinite(v) && magnitude > static_cast<double>(FLT_MAX)) {
    if (magnitude >= FLOAT_OVERFLOW) throw OverflowError("float too large to pack with f format");
    return v > 0 ? FLT_MAX : -FLT_MAX;  // within half an ulp: rounds down to the largest float
  }
  return static_cast<float>(v);
}

std::uint32_t load_le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void check_float32_length(std::string_view blob) {
  if (blob.size() % 4 != 0)
    throw ValueError("embedding blob of " + std::to_string(blob.size()) + " bytes is not a float32 array");
}

// The order of operations is part of the contract: each product is formed,
// then added to its running sum, index by index. This file is built with
// -ffp-contract=off so no multiply-add is fused. `a_at(i)` gives a[i].
template <typename ValueAt>
double cosine_loop(std::size_t n, ValueAt a_at, std::span<const double> b) {
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a_at(i), y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

std::string pack_embedding(std::span<const double> vec, bool quantize, int bits) {
  if (quantize) return store::quantize_blob(vec, bits, 0);
  std::string out(vec.size() * 4, '\0');
  for (std::size_t i = 0; i < vec.size(); ++i) {
    const std::uint32_t v = std::bit_cast<std::uint32_t>(to_float32(vec[i]));
    out[4 * i] = static_cast<char>(v & 0xFF);
    out[4 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
    out[4 * i + 2] = static_cast<char>((v >> 16) & 0xFF);
    out[4 * i + 3] = static_cast<char>(v >> 24);
  }
  return out;
}

std::vector<double> unpack_embedding(std::string_view blob) {
  if (store::is_well_formed_tq1(blob)) return store::dequantize_blob(blob);
  check_float32_length(blob);
  const std::size_t n = blob.size() / 4;
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(std::bit_cast<float>(load_le32(blob.data() + 4 * i)));
  return out;
}

std::vector<double> unpack_stored_embedding(const core::Value& value) {
  if (value.is_null()) throw ValueError("embedding is NULL");
  if (value.type() != core::Value::Type::blob) throw ValueError("embedding is not a BLOB");
  return unpack_embedding(std::string_view(value.as_blob().bytes));
}


double cosine(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return 0.0;
  return cosine_loop(a.size(), [&](std::size_t i) { return a[i]; }, b);
}

double cosine_blob(std::string_view blob, std::span<const double> vec) {
  if (store::is_well_formed_tq1(blob)) return cosine(store::dequantize_blob(blob), vec);
  // The float32 form is read in place: the same values in the same order as
  // cosine(unpack_embedding(blob), vec), without building the list.
  check_float32_length(blob);
  const std::size_t n = blob.size() / 4;
  if (n != vec.size()) return 0.0;
  return cosine_loop(
      n, [&](std::size_t i) { return static_cast<double>(std::bit_cast<float>(load_le32(blob.data() + 4 * i))); }, vec);
}

}  // namespace engine::memory::store
