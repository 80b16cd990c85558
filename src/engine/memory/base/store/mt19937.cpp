/*
 * Turns a seed of key words into a repeatable stream of 32-bit words and 53-bit fractions. Seeding
 * fills the state array and leaves the index at its end, so the first draw regenerates the whole
 * block before reading it. Each draw then scrambles one state word and advances the index.
 */
#include "engine/memory/base/store/mt19937.hpp"

#include <algorithm>
#include <stdexcept>

namespace engine::memory::store {

namespace {
constexpr int kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;
}  // namespace

void Mt19937::init_genrand(std::uint32_t s) {
  mt_[0] = s;
  for (int i = 1; i < kN; ++i)
    mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  mti_ = kN;
}

Mt19937::Mt19937(std::span<const std::uint32_t> key) {
  if (key.empty()) throw std::invalid_argument("MT19937 array seeding needs at least one key word");
  init_genrand(19650218U);
  const int len = static_cast<int>(std::min<std::size_t>(key.size(), 0x7fffffff));
  int i = 1;
  int j = 0;
  // Runs max(624, len) rounds so that each key word is mixed in: a 2-word key is cycled 312 times,
  // a 1000-word key is read once.
  for (int k = std::max(kN, len); k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      // Slot 1 mixes in slot 0 next, so the last word must be carried over first.
      mt_[0] = mt_[kN - 1];
      i = 1;
    }
    if (j >= len) j = 0;
  }
  for (int k = kN - 1; k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= kN) {
      mt_[0] = mt_[kN - 1];
      i = 1;
    }
  }
  mt_[0] = 0x80000000U;  // non-zero initial state guaranteed
  mti_ = kN;
}

void Mt19937::twist() {
  int kk = 0;
  auto mix = [&](int a, int b, int c) {
    std::uint32_t y = (mt_[a] & kUpperMask) | (mt_[b] & kLowerMask);
    mt_[a] = mt_[c] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
  };
  for (; kk < kN - kM; ++kk) mix(kk, kk + 1, kk + kM);
  // The offset is now -227, reading words this pass has already replaced, so the ascending order
  // matters.
  for (; kk < kN - 1; ++kk) mix(kk, kk + 1, kk + (kM - kN));
  mix(kN - 1, 0, kM - 1);
  mti_ = 0;
}

std::uint32_t Mt19937::next_u32() {
  if (mti_ >= kN) twist();
  std::uint32_t y = mt_[mti_++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

double Mt19937::random() {
  // Keeps 27 and 26 high bits; the combined integer stays below 2^53, so the double is exact and
  // the result below 1.
  const std::uint32_t a = next_u32() >> 5;
  const std::uint32_t b = next_u32() >> 6;
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * (1.0 / 9007199254740992.0);
}

}  // namespace engine::memory::store
