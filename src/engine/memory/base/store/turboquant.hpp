// The quantised embedding codec ("TQ1"): a float vector becomes a compact,
// self-describing blob and back. The vector is padded with zeros to a power
// of two, rotated by a seeded random sign flip and a normalised
// Walsh-Hadamard transform, and each rotated value is quantised uniformly to
// `bits` bits against the largest absolute rotated value.
//
// Blob (little-endian, no gaps): "TQ1", bits (u8), seed (u8), dim (u16),
// pad (u16), norm (f32), scale (f32), then ceil(pad * bits / 8) code bytes
// (none when norm is 0). A 768-value vector at 4 bits takes 529 bytes.
//
// Every result depends only on the arguments, and any thread may call any
// operation. The encoder and decoder draw each seed's sign stream once and
// share it (immutable) between threads; `_signs` draws afresh. The
// arithmetic is IEEE double in the written order, so every implementation
// produces the same bytes; these sources must not be built with fast-math or
// floating contraction.
//
// Refusals raise engine::ValueError and produce nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::store {

inline constexpr std::string_view _MAGIC = "TQ1";
/// Bytes in front of the codes.
inline constexpr std::size_t TQ1_HEADER_SIZE = 17;
/// Largest vector the 16-bit `pad` field can describe.
inline constexpr std::size_t TQ1_MAX_VALUES = 32768;
/// Widest code this implementation carries (the format allows up to 255;
/// the system uses 4).
inline constexpr int TQ1_MAX_BITS = 32;

/// Encodes `vec`. `seed` is reduced to its low 8 bits (256 -> 0, -1 -> 255),
/// which go to the header and seed the sign vector.
/// Refuses: more than 32768 values; a NaN or infinite value; a norm or scale
/// that is not finite or exceeds the largest float32; `bits` outside 1..32.
std::string quantize_blob(std::span<const double> vec, int bits = 4, std::int64_t seed = 0);

/// Decodes a blob into `dim` doubles. Reads the header at offset 3 whatever
/// the first three bytes hold (test the magic first). A stored norm of 0
/// gives `dim` zeros. Refuses: fewer than 17 bytes; with a non-zero norm,
/// `bits` outside 1..32, `pad` 0, not a power of two or smaller than `dim`,
/// or fewer than ceil(pad * bits / 8) code bytes.
std::vector<double> dequantize_blob(std::string_view blob);

/// True exactly when the blob's first three bytes are "TQ1".
bool is_quantized(std::string_view blob);

/// True when `blob` is a TQ1 blob that `dequantize_blob` decodes as
/// written: the magic, a consistent header (bits 1..32, pad the power of
/// two that `dim` gives, finite norm and scale) and exactly the length the
/// header announces: 17 + ceil(pad * bits / 8), or, when the norm is 0,
/// that or 17 (a norm that vanishes only as float32 keeps its codes).
/// A float32 blob whose first value happens to start with "TQ1" fails it.
bool is_well_formed_tq1(std::string_view blob);

/// Smallest power of two >= n; 1 for n <= 1.
std::int64_t _next_pow2(std::int64_t n);
/// The first `n` signs (+1.0 / -1.0) of the stream seeded by `seed`.
std::vector<double> _signs(std::size_t n, std::uint8_t seed);
/// Unnormalised Walsh-Hadamard transform in place (size a power of two).
void _wht(std::span<double> a);
/// Forward rotation: sign flip, transform, times 1/sqrt(n).
std::vector<double> _rotate(std::span<const double> vec, std::span<const double> signs);
/// Inverse rotation: transform, times 1/sqrt(n), sign flip.
std::vector<double> _irotate(std::span<const double> r, std::span<const double> signs);
/// The code bit stream (little-endian at the bit level).
std::string _pack(std::span<const std::uint64_t> codes, int bits);
/// Reads `count` codes from the front of `data`; bytes after them are
/// ignored. Refuses data shorter than ceil(count * bits / 8).
std::vector<std::uint64_t> _unpack(std::string_view data, int bits, std::size_t count);

}  // namespace engine::memory::store
