// Byte encodings and primitives of signed exchanges: base64 (standard and
// URL-safe alphabets), random version-4 UUIDs and Ed25519 signature checks
// (OpenSSL 3).
//
// All functions are pure or draw only from OpenSSL's thread-safe random
// generator; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

enum class Base64Alphabet {
  standard,  ///< RFC 4648 section 4: "+" and "/"
  url_safe,  ///< RFC 4648 section 5: "-" and "_"
};

/// Base64 text of `bytes`; with `pad` the text ends in the "=" padding that
/// makes its length a multiple of four.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          bool pad = true);

/// Strict decoding into `out` (cleared first): only characters of `alphabet`,
/// then the "=" padding that completes the last group of four. With
/// `padding_optional` a text whose padding is missing, or only partly there,
/// is completed with "=" before decoding. Returns false, leaving `out`
/// unspecified, for any other character, a misplaced "=", or a length that no
/// byte string encodes to. Bits beyond the last byte are not checked.
bool base64_decode(std::string_view text, std::string& out,
                   Base64Alphabet alphabet = Base64Alphabet::standard, bool padding_optional = false);

/// The same, returning nullopt where the out-parameter form returns false.
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Alphabet alphabet = Base64Alphabet::standard,
                                         bool padding_optional = false);

/// A new random (version 4, variant 1) UUID in its 36-character lowercase
/// hyphenated form. Throws std::runtime_error when the random generator
/// fails (it does not on a working system).
std::string uuid4();

/// True when `signature` (64 bytes) is a valid pure Ed25519 signature (RFC
/// 8032: no pre-hashing, no context) of `message` under the raw 32-byte
/// public key `public_key`. A key or signature of another length, or a key
/// that is not a curve point, gives false.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message);

/// The raw 32-byte public key of the Ed25519 private key whose 32-byte seed
/// is `seed`. Throws std::invalid_argument for a seed of another length.
std::string ed25519_public_key(std::string_view seed);

/// The 64-byte pure Ed25519 signature of `message` under the private key
/// whose 32-byte seed is `seed`. Throws std::invalid_argument for a seed of
/// another length.
std::string ed25519_sign(std::string_view seed, std::string_view message);

}  // namespace common
