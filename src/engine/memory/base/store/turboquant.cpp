/*
 * Turns a vector of doubles into a compact byte string and back. Encoding pads to a power of two,
 * flips signs from a seeded stream, applies a Walsh-Hadamard transform, scales by the largest
 * result and packs the codes behind a 17-byte header. Decoding reads that header and undoes the
 * steps in reverse, so both directions must agree on the header offsets, the bit order and the
 * sign stream. The one shared state is a mutex-guarded cache of sign streams, indexed by seed
 * byte.
 */
#include "engine/memory/base/store/turboquant.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "engine/errors.hpp"
#include "engine/memory/base/store/mt19937.hpp"

// The blob bytes depend on every rounding step: no value-changing
// optimisation may touch this file.
#if defined(__FAST_MATH__)
#error "turboquant.cpp must not be built with -ffast-math"
#endif

namespace engine::memory::store {

namespace {

// Decoded form of the header fields after the magic. It is filled without any checking, so callers
// validate it before using bits or pad as sizes.
struct Header {
  unsigned bits;
  std::uint8_t seed;
  std::uint32_t dim;
  std::uint32_t pad;
  double norm;
  double scale;
};

// Stores only the low 16 bits. The callers' dim and pad fit, because the encoder refuses more than
// 32768 values.
void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put_f32(std::string& out, float f) {
  const std::uint32_t v = std::bit_cast<std::uint32_t>(f);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Each char goes through uint8_t first: where char is signed, a byte such as 0x80 would otherwise
// sign-extend and corrupt the upper bits.
std::uint32_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8);
}

double get_f32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + i])) << (8 * i);
  return static_cast<double>(std::bit_cast<float>(v));
}

// The size check covers every fixed offset read below, up to byte 16.
Header read_header(std::string_view blob) {
  if (blob.size() < TQ1_HEADER_SIZE)
    throw ValueError("quantised blob too short: " + std::to_string(blob.size()) + " bytes, header needs 17");
  return Header{static_cast<std::uint8_t>(blob[3]), static_cast<std::uint8_t>(blob[4]), get_u16(blob, 5),
                get_u16(blob, 7), get_f32(blob, 9), get_f32(blob, 13)};
}

// Rounds up to whole bytes: 3 codes of 3 bits are 9 bits, and (9 + 7) / 8 gives 2 bytes.
std::size_t code_bytes(std::size_t count, unsigned bits) { return (count * bits + 7) / 8; }

// The upper limit also keeps the 64-bit arithmetic of the packers valid: at 32 bits the mask shift
// is defined and the accumulator needs at most 39 bits.
void check_bits(std::int64_t bits) {
  if (bits < 1 || bits > TQ1_MAX_BITS)
    throw ValueError("quantisation width must be 1 to " + std::to_string(TQ1_MAX_BITS) + " bits, got " +
                     std::to_string(bits));
}

// Narrowing to float32: a value above the largest float32 would become
// infinity and decode to garbage.
float narrow(double v, const char* what) {
  // Only the upper bound is tested, since both callers pass non-negative values. A tiny positive
  // value may still become 0.0f; a norm stored that way decodes to zeros.
  if (!std::isfinite(v) || v > static_cast<double>(FLT_MAX))
    throw ValueError(std::string("quantised blob ") + what + " does not fit a float32");
  return static_cast<float>(v);
}

// Accepts any power of two that is at least dim, so dim 3 with pad 8 can be decoded, although
// is_well_formed_tq1 insists on pad 4.
bool header_shape_ok(const Header& h) {
  return h.bits >= 1 && h.bits <= static_cast<unsigned>(TQ1_MAX_BITS) && h.pad != 0 && std::has_single_bit(h.pad) &&
         h.pad >= h.dim;
}

// The sign stream of each seed byte, drawn once and kept as long as the
// longest length asked for so far (a shorter vector is a prefix of a longer
// one). Drawing 1024 signs costs more than the rest of an encoding; the
// values are the same as a fresh draw's.
class SignCache {
 public:
  std::shared_ptr<const std::vector<double>> get(std::uint8_t seed, std::size_t n) {
    {
      std::lock_guard lock(mu_);
      const auto& hit = streams_[seed];
      // The returned shared_ptr is copied while the lock is held, and it keeps the stream alive
      // even if a longer one later replaces it in the slot.
      if (hit && hit->size() >= n) return hit;
    }
    // Drawn without the lock, so a long draw does not block other threads. Two threads may draw
    // the same stream; the second check below keeps whichever is longer.
    auto drawn = std::make_shared<const std::vector<double>>(_signs(n, seed));
    std::lock_guard lock(mu_);
    auto& slot = streams_[seed];
    if (!slot || slot->size() < n) slot = drawn;
    return slot;
  }

 private:
  std::mutex mu_;
  std::array<std::shared_ptr<const std::vector<double>>, 256> streams_;
};

SignCache& sign_cache() {
  static SignCache cache;
  return cache;
}

// Kept out of line: inlined, the running maximum was kept in memory.
[[gnu::noinline]] double largest_abs(std::span<const double> v) {
  double largest = 0.0;
  for (double x : v) {
    const double a = std::fabs(x);
    largest = a > largest ? a : largest;
  }
  return largest;
}

// A cached stream may be longer than the vector. The caller must keep the stream alive while it
// uses the view.
std::span<const double> prefix(const std::vector<double>& v, std::size_t n) { return {v.data(), n}; }

// Round half to even of 0 <= t < 2^52: adding 2^52 leaves no fraction bits,
// so the addition itself rounds (to nearest, ties to even; 2^52 is even, so
// the parity of the integer part is kept). Exact in IEEE double arithmetic,
// which this file requires anyway.
double round_half_even_nonneg(double t) {
  constexpr double kTwo52 = 4503599627370496.0;
  const double shifted = t + kTwo52;
  return shifted - kTwo52;
}

}  // namespace

std::int64_t _next_pow2(std::int64_t n) {
  std::int64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

std::vector<double> _signs(std::size_t n, std::uint8_t seed) {
  const std::uint32_t key[1] = {seed};
  Mt19937 gen(key);
  std::vector<double> out(n);
  for (auto& s : out) s = gen.random() < 0.5 ? 1.0 : -1.0;
  return out;
}

// Each level replaces pairs at distance h by their sum and difference. For 1, 2, 3, 4 the first
// level gives 3, -1, 7, -1 and the second 10, -2, -4, 0.
void _wht(std::span<double> a) {
  const std::size_t n = a.size();
  double* d = a.data();
  if (n >= 2) {
    for (std::size_t i = 0; i < n; i += 2) {
      const double x = d[i];
      const double y = d[i + 1];
      d[i] = x + y;
      d[i + 1] = x - y;
    }
  }
  // From h = 2 on, two neighbouring butterflies at a time. Within one level
  // no value takes part in two butterflies, so the pairing changes no result.
  using Pair = double __attribute__((vector_size(16)));
  for (std::size_t h = 2; h < n; h *= 2) {
    for (std::size_t i = 0; i < n; i += 2 * h) {
      for (std::size_t j = i; j < i + h; j += 2) {
        Pair x, y;
        // memcpy serves as an unaligned load, because the span guarantees only the alignment of
        // double and not the 16 bytes of Pair.
        std::memcpy(&x, d + j, sizeof x);
        std::memcpy(&y, d + j + h, sizeof y);
        const Pair sum = x + y;
        const Pair diff = x - y;
        std::memcpy(d + j, &sum, sizeof sum);
        std::memcpy(d + j + h, &diff, sizeof diff);
      }
    }
  }
}

std::vector<double> _rotate(std::span<const double> vec, std::span<const double> signs) {
  const std::size_t n = vec.size();
  std::vector<double> a(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = vec[i] * signs[i];
  _wht(a);
  // With this factor the transform preserves the vector's length and becomes its own inverse,
  // which is why _irotate uses the same one.
  const double s = 1.0 / std::sqrt(static_cast<double>(n));
  for (auto& x : a) x = x * s;
  return a;
}

std::vector<double> _irotate(std::span<const double> r, std::span<const double> signs) {
  std::vector<double> a(r.begin(), r.end());
  _wht(a);
  const double s = 1.0 / std::sqrt(static_cast<double>(a.size()));
  // The signs come last here because _rotate applied them first; multiplying twice by +1 or -1
  // restores the value.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = (a[i] * s) * signs[i];
  return a;
}

// The first code takes the lowest bits of the first byte. Codes 1, 2, 3 at 4 bits give the bytes
// 0x21 and 0x03, the last one padded with zero bits.
std::string _pack(std::span<const std::uint64_t> codes, int bits) {
  check_bits(bits);
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::string out(code_bytes(codes.size(), static_cast<unsigned>(bits)), '\0');
  std::size_t at = 0;
  std::uint64_t acc = 0;  // never holds more than bits + 7 bits
  int nbits = 0;
  for (std::uint64_t c : codes) {
    // Masking keeps an oversized code from spilling into its neighbours.
    acc |= (c & mask) << nbits;
    nbits += bits;
    while (nbits >= 8) {
      out[at++] = static_cast<char>(acc & 0xff);
      acc >>= 8;
      nbits -= 8;
    }
  }
  if (nbits > 0) out[at] = static_cast<char>(acc & 0xff);
  return out;
}

std::vector<std::uint64_t> _unpack(std::string_view data, int bits, std::size_t count) {
  check_bits(bits);
  const std::size_t need = code_bytes(count, static_cast<unsigned>(bits));
  // This check is what keeps data[idx++] in range, as the loop fetches a byte only when the
  // current code still lacks bits.
  if (data.size() < need)
    throw ValueError("quantised codes truncated: " + std::to_string(data.size()) + " bytes, need " +
                     std::to_string(need));
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::vector<std::uint64_t> out(count);
  std::uint64_t acc = 0;
  int nbits = 0;
  std::size_t idx = 0;
  for (auto& code : out) {
    while (nbits < bits) {
      acc |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[idx++])) << nbits;
      nbits += 8;
    }
    code = acc & mask;
    acc >>= bits;
    nbits -= bits;
  }
  return out;
}

// substr shortens the view for a blob under three bytes, so the comparison is false and nothing
// throws.
bool is_quantized(std::string_view blob) { return blob.substr(0, 3) == _MAGIC; }

std::string quantize_blob(std::span<const double> vec, int bits, std::int64_t seed) {
  check_bits(bits);
  if (vec.size() > TQ1_MAX_VALUES)
    throw ValueError("cannot quantise " + std::to_string(vec.size()) + " values (at most 32768)");
  const auto seed_byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(seed) & 0xff);
  const auto dim = static_cast<std::uint32_t>(vec.size());
  const auto pad = static_cast<std::uint32_t>(_next_pow2(dim));

  double sum = 0.0;
  for (double v : vec) {
    if (!std::isfinite(v)) throw ValueError("cannot quantise a NaN or infinite value");
    sum += v * v;
  }
  const double norm = std::sqrt(sum);

  std::string out(_MAGIC);
  out.push_back(static_cast<char>(bits));
  out.push_back(static_cast<char>(seed_byte));
  put_u16(out, dim);
  put_u16(out, pad);
  // Also taken when the squares underflow to zero. The blob then ends after the header, and the
  // division by scale is never reached.
  if (norm == 0.0) {
    put_f32(out, 0.0f);
    put_f32(out, 1.0f);
    return out;
  }
  const float norm32 = narrow(norm, "norm");

  std::vector<double> padded(pad, 0.0);
  std::copy(vec.begin(), vec.end(), padded.begin());
  // Signs cover the padded length, since the transform spreads the input over all pad positions.
  const auto signs = sign_cache().get(seed_byte, pad);
  const std::vector<double> rotated = _rotate(padded, prefix(*signs, pad));

  const double largest = largest_abs(rotated);
  const double scale = largest == 0.0 ? 1.0 : largest;
  const float scale32 = narrow(scale, "scale");

  const std::uint64_t levels = (std::uint64_t{1} << bits) - 1;
  const double half = static_cast<double>(levels) / 2.0;
  std::vector<std::uint64_t> codes(pad);
  for (std::size_t i = 0; i < pad; ++i) {
    // At 4 bits levels is 15 and half is 7.5: -scale maps to 0, +scale to 15, and 0.5 * scale to
    // 11.25, hence code 11, which decodes to about 0.467 * scale. The division uses the double
    // scale, not the float32 in the header; switching would change the bytes.
    const double t = (rotated[i] / scale) * half + half;  // in [0, levels]: |rotated| <= scale
    const double r = round_half_even_nonneg(t);
    codes[i] = r <= 0.0 ? 0 : (r >= static_cast<double>(levels) ? levels : static_cast<std::uint64_t>(r));
  }
  put_f32(out, norm32);
  put_f32(out, scale32);
  out += _pack(codes, bits);
  return out;
}

std::vector<double> dequantize_blob(std::string_view blob) {
  const Header h = read_header(blob);
  // Tested before the shape check, so with a zero norm neither bits nor pad matters.
  if (h.norm == 0.0) return std::vector<double>(h.dim, 0.0);
  if (!header_shape_ok(h))
    throw ValueError("quantised blob header is inconsistent (bits " + std::to_string(h.bits) + ", dim " +
                     std::to_string(h.dim) + ", pad " + std::to_string(h.pad) + ")");
  const int bits = static_cast<int>(h.bits);
  const std::vector<std::uint64_t> codes = _unpack(blob.substr(TQ1_HEADER_SIZE), bits, h.pad);
  const double levels = static_cast<double>((std::uint64_t{1} << bits) - 1);
  const double half = levels / 2.0;
  std::vector<double> r(h.pad);
  for (std::size_t i = 0; i < h.pad; ++i) r[i] = ((static_cast<double>(codes[i]) - half) / half) * h.scale;
  const auto signs = sign_cache().get(h.seed, h.pad);
  std::vector<double> out = _irotate(r, prefix(*signs, h.pad));
  // Drops the padding positions, which only the full-length inverse could separate from the real
  // values.
  out.resize(h.dim);
  return out;
}

bool is_well_formed_tq1(std::string_view blob) {
  if (!is_quantized(blob) || blob.size() < TQ1_HEADER_SIZE) return false;
  const Header h = read_header(blob);
  if (h.bits < 1 || h.bits > static_cast<unsigned>(TQ1_MAX_BITS)) return false;
  // A dim above 32768 gives 65536 here, which a 16-bit pad can never equal, so such headers are
  // rejected.
  if (h.pad != static_cast<std::uint32_t>(_next_pow2(h.dim))) return false;
  if (!std::isfinite(h.norm) || !std::isfinite(h.scale)) return false;
  const std::size_t full = TQ1_HEADER_SIZE + code_bytes(h.pad, h.bits);
  if (h.norm == 0.0) return blob.size() == TQ1_HEADER_SIZE || blob.size() == full;
  return blob.size() == full;
}

}  // namespace engine::memory::store
