#include "common/hashing.hpp"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <cstring>
#include <random>
#include <stdexcept>

namespace common {

namespace {

// A digest looked up once for the whole process: naming one by
// EVP_sha256() and the like makes every digest look it up again, under a
// lock that every thread shares.
template <const EVP_MD* (*Named)()>
const EVP_MD* fetched_once() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, EVP_MD_get0_name(Named()), nullptr);
    return fetched != nullptr ? fetched : Named();
  }();
  return md;
}

const EVP_MD* md_of(Hasher::Algorithm a) {
  switch (a) {
    case Hasher::Algorithm::Sha1: return fetched_once<EVP_sha1>();
    case Hasher::Algorithm::Md5: return fetched_once<EVP_md5>();
    case Hasher::Algorithm::Sha256: break;
  }
  return fetched_once<EVP_sha256>();
}

std::string digest_raw(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  std::size_t at = 0;
  for (unsigned char b : bytes) {
    out[at++] = kHex[b >> 4];
    out[at++] = kHex[b & 0xF];
  }
  return out;
}

std::string sha256_raw(std::string_view data) { return digest_raw(fetched_once<EVP_sha256>(), data); }
std::string sha512_raw(std::string_view data) { return digest_raw(fetched_once<EVP_sha512>(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }
std::string sha1_hex(std::string_view data) { return to_hex(digest_raw(fetched_once<EVP_sha1>(), data)); }
std::string md5_hex(std::string_view data) { return to_hex(digest_raw(fetched_once<EVP_md5>(), data)); }

namespace {

// An HMAC context with SHA-256 chosen and no key yet, made once: each call
// duplicates it instead of looking the two algorithms up by name again,
// which costs more than the MAC of a short message. The template is only
// read after it is made, so threads may duplicate it concurrently.
const EVP_MAC_CTX* hmac_sha256_template() {
  static EVP_MAC_CTX* const ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    if (c != nullptr && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  if (ctx == nullptr) throw std::runtime_error("HMAC unavailable");
  return ctx;
}

}  // namespace

std::string hmac_sha256_raw(std::string_view key, std::string_view data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(hmac_sha256_template());
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const unsigned char empty = 0;
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, k, key.size(), nullptr) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha256_raw(key, data));
}

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
};

Hasher::Hasher(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, md_of(algorithm), nullptr) != 1) {
    EVP_MD_CTX_free(impl_->ctx);
    throw std::runtime_error("digest init failed");
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Hasher::update(std::string_view data) {
  if (impl_->finished) throw std::logic_error("Hasher used after hex_digest()");
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("digest update failed");
  }
}

std::string Hasher::hex_digest() {
  if (impl_->finished) throw std::logic_error("Hasher used after hex_digest()");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out, &len) != 1) throw std::runtime_error("digest failed");
  impl_->finished = true;
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  const std::string da = sha256_raw(a);
  const std::string db = sha256_raw(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
// Odd and below 2^32: a lane's product then needs two 32-bit multiplies,
// which vector units have, where a full 64-bit one has none.
constexpr std::uint64_t kLaneMultiplier = 0x9E3779B1ULL;

// Words of one block: word j of each block goes to lane j.
constexpr std::size_t kLanes = 16;
constexpr std::size_t kBlock = kLanes * 8;

// For a fixed lane value this is a bijection of `word`, and for a fixed word
// a bijection of the lane (an add, an invertible xor-shift, a multiply by an
// odd number): a lane whose words differ in exactly one place ends
// different.
std::uint64_t absorb(std::uint64_t lane, std::uint64_t word) {
  lane += word;
  lane ^= lane >> 32;
  return lane * kLaneMultiplier;
}

std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A bijection that spreads every input bit over the whole result.
std::uint64_t avalanche(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

// The whole blocks of `p`, one lane at a time.
void absorb_blocks_plain(std::uint64_t* lane, const unsigned char* p, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, p += kBlock)
    for (std::size_t l = 0; l < kLanes; ++l) lane[l] = absorb(lane[l], load_word(p + 8 * l));
}

#if defined(__x86_64__)
// absorb() of four lanes in one register and the four words at `p`: the
// product of a lane and the multiplier is the low half's full product plus
// the high half's, shifted.
__attribute__((target("avx2"), always_inline)) inline __m256i absorb4(__m256i acc, const unsigned char* p,
                                                                       __m256i multiplier) {
  __m256i v = _mm256_add_epi64(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  v = _mm256_xor_si256(v, _mm256_srli_epi64(v, 32));
  const __m256i low = _mm256_mul_epu32(v, multiplier);
  const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(v, 32), multiplier);
  return _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
}

// The same lanes four to a register, each register named: kept in an array
// they go through memory at every block, which lengthens each lane's chain
// of dependent steps.
__attribute__((target("avx2"))) void absorb_blocks_avx2(std::uint64_t* lane, const unsigned char* p,
                                                         std::size_t blocks) {
  static_assert(kLanes == 16, "four registers of four lanes");
  __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane));
  __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane + 4));
  __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane + 8));
  __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane + 12));
  const __m256i multiplier = _mm256_set1_epi64x(static_cast<long long>(kLaneMultiplier));
  for (std::size_t b = 0; b < blocks; ++b, p += kBlock) {
    a0 = absorb4(a0, p, multiplier);
    a1 = absorb4(a1, p + 32, multiplier);
    a2 = absorb4(a2, p + 64, multiplier);
    a3 = absorb4(a3, p + 96, multiplier);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane + 4), a1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane + 8), a2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane + 12), a3);
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Folds the lanes into one word; each step is a bijection of the running
// value for a fixed lane and of the lane for a fixed running value, so one
// lane that differs gives a different result.
std::uint64_t fold(const std::uint64_t* lane, std::uint64_t start, std::uint64_t multiplier) {
  std::uint64_t h = start;
  for (std::size_t l = 0; l < kLanes; ++l) h = std::rotl((h ^ lane[l]) * multiplier, 29);
  return h;
}

Hash128 hash_with(std::string_view data, std::uint64_t key, bool vector_blocks) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::uint64_t lane[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) lane[l] = key + kPrime2 * (l + 1);
  const std::size_t blocks = n / kBlock;
#if defined(__x86_64__)
  if (vector_blocks) absorb_blocks_avx2(lane, p, blocks);
  else absorb_blocks_plain(lane, p, blocks);
#else
  (void)vector_blocks;
  absorb_blocks_plain(lane, p, blocks);
#endif
  // The tail's whole words go to the first lanes, its last bytes
  // (zero-padded: the length is mixed in at the end) to the last lane, which
  // no whole tail word reaches.
  std::size_t i = blocks * kBlock;
  std::size_t l = 0;
  for (; i + 8 <= n; i += 8, ++l) lane[l] = absorb(lane[l], load_word(p + i));
  if (i < n) {
    unsigned char last[8] = {};
    std::memcpy(last, p + i, n - i);
    lane[kLanes - 1] = absorb(lane[kLanes - 1], load_word(last));
  }
  const std::uint64_t size = n;
  Hash128 out;
  out.high = avalanche(fold(lane, key + size * kPrime3, kPrime1));
  out.low = avalanche(fold(lane, (key ^ size) + kPrime1, kPrime2));
  return out;
}

}  // namespace

Hash128 fast_hash128(std::string_view data, std::uint64_t key) {
#if defined(__x86_64__)
  return hash_with(data, key, data.size() >= kBlock && has_avx2());
#else
  return hash_with(data, key, false);
#endif
}

namespace detail {
Hash128 fast_hash128_plain(std::string_view data, std::uint64_t key) { return hash_with(data, key, false); }
}  // namespace detail

std::uint64_t process_hash_key() {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }();
  return key;
}

}  // namespace common
