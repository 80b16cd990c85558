/*
 * Converts bytes to and from base64 text, formats random UUIDs and wraps OpenSSL's one-shot
 * Ed25519 calls. Decoding checks the length and padding first, then looks characters up in a table
 * built once per alphabet. Signing and public key derivation both get their key from a one-entry
 * cache guarded by a mutex, the only state here that changes between calls; verification builds
 * its key anew each time. Bad base64 or a failed verification comes back as a result value, while
 * a bad seed, a failed signature or a failed random draw throws.
 */
#include "common/crypto.hpp"

#include "common/hashing.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace common {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in the alphabet, -1 elsewhere.
struct DecodeTable {
  // A signed element type is needed for -1; the largest real value, 63, fits easily.
  std::array<std::int8_t, 256> value{};
  explicit DecodeTable(const char* alphabet) {
    value.fill(-1);
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
};

const DecodeTable& table_for(Base64Alphabet alphabet) {
  // Function-local statics are initialised once even when threads race here, and the tables are
  // only read afterwards.
  static const DecodeTable standard(kStandard);
  static const DecodeTable url_safe(kUrlSafe);
  return alphabet == Base64Alphabet::standard ? standard : url_safe;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const char* chars = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // The inner cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
    // otherwise sign-extend and overwrite the bits of its neighbours.
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two leave three, with the missing low bits zero:
    // "M" (0x4D) splits into 19 and 16, so "TQ==", and "Ma" becomes "TWE=".
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    if (rest == 2) out += chars[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

bool base64_decode(std::string_view text, std::string& out, Base64Alphabet alphabet, bool padding_optional) {
  out.clear();
  // Data characters first, then at most two "=".
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t padding = text.size() - data_len;
  const std::size_t tail = data_len % 4;
  // A single character past the last full group carries 6 bits, too few for a byte, so no input
  // encodes to that length.
  if (tail == 1 || padding > 2) return false;
  const std::size_t needed = tail == 0 ? 0 : 4 - tail;
  // Even when padding is optional, too much of it is refused: "TWE" and "TWE=" then both pass, but
  // "TWE==" does not. In strict mode only "TWE=" does.
  if (padding_optional ? padding > needed : padding != needed) return false;

  const auto& values = table_for(alphabet).value;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = values[static_cast<unsigned char>(text[i])];
    // An "=" in the middle of the text ends up here too, since only trailing ones were stripped
    // and the table holds -1 for it.
    if (v < 0) return false;
    // At most 12 low bits are still unread at this point, so the mask drops only bits already
    // written out.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    // For "TWE=" the count runs 6, 12 (writes 'M', 4 left), 10 (writes 'a', 2 left). The leftover
    // bits are dropped unchecked.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return true;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, bool padding_optional) {
  std::string out;
  if (!base64_decode(text, out, alphabet, padding_optional)) return std::nullopt;
  return out;
}

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random generator failed");
  // The high nibble of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10: 0xFF turns into 0x4F and 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 hashes internally and OpenSSL accepts no separate
  // digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL may report errors as negative values, which would count as
  // true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

namespace {

// Loading a key from its seed derives the public point: it costs more than
// the signature itself, and a process signs with one key for its life
// (every decision of the local engine). The last key loaded is kept, found
// by the digest of its seed so that no further copy of the seed is held.
// A loaded key is only read, by any number of threads at once.
std::shared_ptr<EVP_PKEY> private_key(std::string_view seed) {
  if (seed.size() != 32) throw std::invalid_argument("an Ed25519 seed has 32 bytes");
  static std::mutex lock;
  static std::string last_digest;
  static std::shared_ptr<EVP_PKEY> last;
  const std::string digest = sha256_raw(seed);
  {
    // The lock is released before the costly load below. Two threads that miss together may each
    // load a key; both keys work and the later one stays cached.
    std::lock_guard guard(lock);
    if (last && digest == last_digest) return last;
  }
  std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      &EVP_PKEY_free);
  if (!key) throw std::runtime_error("OpenSSL cannot load an Ed25519 key");
  std::lock_guard guard(lock);
  // Digest and key change under one lock, so a reader never pairs one seed's digest with another's
  // key. A replaced key lives on until the last caller holding its shared_ptr is done.
  last_digest = digest;
  last = key;
  return key;
}

}  // namespace

std::string ed25519_public_key(std::string_view seed) {
  auto key = private_key(seed);
  std::string out(32, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
    throw std::runtime_error("OpenSSL cannot derive an Ed25519 public key");
  return out;
}

std::string ed25519_sign(std::string_view seed, std::string_view message) {
  auto key = private_key(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string out(64, '\0');
  // Passed in as the buffer's capacity and overwritten with the signature's length, hence the
  // check against 64 afterwards.
  std::size_t len = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    throw std::runtime_error("OpenSSL cannot make an Ed25519 signature");
  return out;
}

}  // namespace common
