// Applied-edit receipts: the signed proof of an authenticated edit. A
// receipt binds the edited file's bytes before and after the edit, the ids
// and the digest of the memory facts the edit relied on, and the bytes of
// the witness module written for them, under HMAC-SHA256 with a key the
// caller supplies for each call (one per deployment). No function keeps,
// copies, logs or shows the key.
//
// Also the small pieces the receipt and the edit share: the digest, the
// canonical JSON form, the key check and the edited-file path rule.
//
// Pure apart from the file reads of `receipt_matches_repository`;
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::witness {

inline constexpr std::string_view RECEIPT_VERSION = "quillmere.fact-use-edit.v1";  // `_VERSION`
inline constexpr std::size_t MIN_KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_LENGTH = 64;

/// Immutable once signed; `signature` is empty in an unsigned receipt.
struct AppliedFactUseReceiptV1 {
  std::string version;
  std::string event_id;
  std::string actor_principal_id;
  std::string relative_path;          // normalised, "tessary_orvo/..."
  std::string before_sha256;
  std::string after_sha256;
  std::vector<std::string> fact_ids;  // in the caller's order
  std::string facts_sha256;
  std::string witness_relative_path;  // "tests/_quillmere_witness/test_memory_facts_<16 hex>.py"
  std::string witness_sha256;
  std::string signature;              // 64 lowercase hex digits

  /// The ten fields other than `signature`.
  nlohmann::ordered_json unsigned_dict() const;
  /// All eleven fields, in declaration order.
  nlohmann::ordered_json to_dict() const;

  bool operator==(const AppliedFactUseReceiptV1&) const = default;
};

/// Lowercase hex SHA-256 of `data`.
std::string _sha(std::string_view data);

/// Canonical bytes: keys sorted, "," and ":", non-ASCII as itself, only
/// `"`, `\` and control characters escaped, NaN and the infinities written
/// bare. Throws engine::TypeError for a value with no JSON form (text
/// that is not UTF-8, a binary value).
std::string _canonical(const nlohmann::ordered_json& value);

/// The key itself when it has at least 32 bytes; otherwise throws
/// engine::ValueError "authentication_key must contain at least 32
/// bytes". Makes no copy.
std::string_view _key(std::string_view authentication_key);

/// The edited-file rule: `relative_path` read POSIX-style must be relative
/// without ".." ("relative_path must be relative and non-traversing") and
/// name a ".py" file whose first component is tessary_orvo ("relative_path
/// must name a Python file under tessary_orvo"); the file (which need not
/// exist) is resolved below the resolved `root` and must stay inside it
/// (another ValueError). Returns the resolved path.
std::filesystem::path _target(const std::filesystem::path& root, std::string_view relative_path);

/// A copy of `receipt` signed under the key. Throws ValueError for a key
/// shorter than 32 bytes and TypeError for a field with no JSON form.
AppliedFactUseReceiptV1 sign_applied_fact_use_receipt(const AppliedFactUseReceiptV1& receipt,
                                                      std::string_view authentication_key);

/// True only for the fixed version and a 64-character signature equal, in
/// constant time, to the HMAC of the other fields. Never throws for a bad
/// receipt or key.
bool verify_applied_fact_use_receipt(const AppliedFactUseReceiptV1& receipt, std::string_view authentication_key);

/// True only when the receipt verifies and the edited file and the witness
/// module under `repo_root` are regular files still holding the bound
/// bytes. Never throws for a bad receipt, key or path, or a file-system
/// failure.
bool receipt_matches_repository(const std::filesystem::path& repo_root, const AppliedFactUseReceiptV1& receipt,
                                std::string_view authentication_key);

}  // namespace engine::memory::witness
