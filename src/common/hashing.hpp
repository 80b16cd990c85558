// Digests as stored records and signatures carry them: lowercase hex of
// SHA-256, SHA-1 and MD5 (OpenSSL 3 EVP), raw SHA-256 and SHA-512, and
// HMAC-SHA256; and a fast non-cryptographic 128-bit hash for in-memory keys.
//
// All functions are thread-safe and throw std::runtime_error only when
// OpenSSL itself fails (which a working installation never does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace common {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string md5_hex(std::string_view data);

/// Raw 32-byte SHA-256 digest.
std::string sha256_raw(std::string_view data);
/// Raw 64-byte SHA-512 digest.
std::string sha512_raw(std::string_view data);

/// HMAC-SHA256 of `data` under `key`: raw 32 bytes, or lowercase hex.
std::string hmac_sha256_raw(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

/// Whether two secrets are equal, in time that depends on neither's content
/// nor on where they differ (their SHA-256 digests are compared with
/// CRYPTO_memcmp), for checking keys that a client presents.
bool constant_time_equals(std::string_view a, std::string_view b);

/// A 128-bit hash of bytes under `key`, read once at memory speed (vector
/// instructions where the processor has them, with the same result as
/// without): a key for this process's caches and trackers (pair it with the
/// length). Equal texts always give equal values; texts that differ in one
/// aligned eight-byte word (or in the last few bytes) always give different
/// values;
/// any other two texts of one length collide with a chance of about 2^-64.
/// Not cryptographic: collisions can be made on purpose, so it never stands
/// for a digest that is stored, sent or trusted.
struct Hash128 {
  std::uint64_t low = 0, high = 0;
  bool operator==(const Hash128&) const = default;
};
Hash128 fast_hash128(std::string_view data, std::uint64_t key = 0);

namespace detail {
/// fast_hash128 without vector instructions: the same values, for tests
/// that check the two ways agree.
Hash128 fast_hash128_plain(std::string_view data, std::uint64_t key = 0);
}  // namespace detail

/// A key for fast_hash128 drawn at random once per process: the one key of
/// the in-memory caches that key one text in several places, so that a text
/// hashed for one of them need not be hashed again for another.
std::uint64_t process_hash_key();

/// Lowercase hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);

/// Incremental digest for data that arrives in pieces (files, streams).
/// One object per thread; not copyable.
class Hasher {
 public:
  enum class Algorithm { Sha256, Sha1, Md5 };
  explicit Hasher(Algorithm algorithm = Algorithm::Sha256);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view data);
  /// The digest as lowercase hex; the object cannot be updated afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common
