// The 32-bit Mersenne Twister (MT19937) of Matsumoto and Nishimura, seeded
// by the array seeding of its reference code (init_by_array), with the
// reference 53-bit fraction of two consecutive outputs. The embedding codec
// and the novelty sketch draw from it; both must reproduce the same streams
// in every process and in the stored blobs of other implementations, which
// std::mt19937 (single-integer seeding only) cannot.
//
// A generator is a plain value: not thread-safe, cheap to copy.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace engine::memory::store {

class Mt19937 {
 public:
  /// Seeds with init_by_array over `key` (least significant word first).
  /// Throws std::invalid_argument for an empty key.
  explicit Mt19937(std::span<const std::uint32_t> key);

  /// Next 32-bit output.
  std::uint32_t next_u32();
  /// ((a >> 5) * 2^26 + (b >> 6)) / 2^53 of the next two outputs a, b: a
  /// double in [0, 1).
  double random();

 private:
  void init_genrand(std::uint32_t s);
  void twist();

  static constexpr int kN = 624;
  std::array<std::uint32_t, kN> mt_{};
  int mti_ = kN + 1;
};

}  // namespace engine::memory::store
