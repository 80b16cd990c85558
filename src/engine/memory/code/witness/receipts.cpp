/*
 * Builds, signs and checks the receipts that tie an edit to the bytes on disk. Signing and
 * verification share sign_bytes, which runs the key check and computes the HMAC over the canonical
 * form of the fields without the signature. receipt_matches_repository verifies the signature
 * first, then compares both files with the digests in the receipt. Path, key and digest helpers
 * here also serve the edit itself.
 */
#include "engine/memory/code/witness/receipts.hpp"

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "engine/memory/code/witness/paths.hpp"

#include <openssl/crypto.h>

#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace engine::memory::witness {

namespace {

// The signature field is left out of the signed bytes, so an unsigned receipt and its signed copy
// give the same result under one key.
std::string sign_bytes(const AppliedFactUseReceiptV1& receipt, std::string_view key) {
  return common::hmac_sha256_hex(_key(key), _canonical(receipt.unsigned_dict()));
}

std::string file_sha(const fs::path& path) {
  return _sha(settings::read_file_bytes(path, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

nlohmann::ordered_json AppliedFactUseReceiptV1::unsigned_dict() const {
  // Member by member: an initializer list would build each pair as an
  // array first, which is most of the cost of signing.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Ten members are added here; the eleventh place is for the signature that to_dict appends,
  // which spares a reallocation.
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(11);
  out.emplace("version", version);
  out.emplace("event_id", event_id);
  out.emplace("actor_principal_id", actor_principal_id);
  out.emplace("relative_path", relative_path);
  out.emplace("before_sha256", before_sha256);
  out.emplace("after_sha256", after_sha256);
  out.emplace("fact_ids", fact_ids);
  out.emplace("facts_sha256", facts_sha256);
  out.emplace("witness_relative_path", witness_relative_path);
  out.emplace("witness_sha256", witness_sha256);
  return out;
}

nlohmann::ordered_json AppliedFactUseReceiptV1::to_dict() const {
  nlohmann::ordered_json out = unsigned_dict();
  out["signature"] = signature;
  return out;
}

std::string _sha(std::string_view data) { return common::sha256_hex(data); }

std::string _canonical(const nlohmann::ordered_json& value) {
  try {
    // Keys are sorted while writing, so the order in which members were inserted has no effect on
    // digests or signatures.
    return common::dumps(value, common::json_style::compact_sorted);
  } catch (const common::JsonEncodeError& e) {
    throw TypeError(std::string("value is not JSON serializable: ") + e.what());
  }
}

std::string_view _key(std::string_view authentication_key) {
  // Bytes are counted, not characters: 31 are refused and 32 pass. The returned view points into
  // the caller's storage and is valid just as long as that storage.
  if (authentication_key.size() < MIN_KEY_BYTES) throw ValueError("authentication_key must contain at least 32 bytes");
  return authentication_key;
}

fs::path _target(const fs::path& root, std::string_view relative_path) {
  const PosixPath path = parse_posix(relative_path);
  if (!path.relative_non_traversing()) throw ValueError("relative_path must be relative and non-traversing");
  if (!path.names_package_python_file()) throw ValueError("relative_path must name a Python file under tessary_orvo");
  // The text rules come first, then links are followed. The containment test needs the resolved
  // path, since a harmless-looking name can pass through a link that leads out of the root.
  fs::path target = resolve_path(join_parts(root, path.parts));
  if (!inside(target, root)) throw ValueError("relative_path resolves outside repo_root");
  return target;
}

AppliedFactUseReceiptV1 sign_applied_fact_use_receipt(const AppliedFactUseReceiptV1& receipt,
                                                      std::string_view authentication_key) {
  AppliedFactUseReceiptV1 signed_receipt = receipt;
  // Any signature already on the input is ignored and replaced in the copy.
  signed_receipt.signature = sign_bytes(receipt, authentication_key);
  return signed_receipt;
}

bool verify_applied_fact_use_receipt(const AppliedFactUseReceiptV1& receipt, std::string_view authentication_key) {
  // The length must be checked before the comparison, which reads 64 bytes from both sides and
  // would run past the end of a shorter signature.
  if (receipt.version != RECEIPT_VERSION || receipt.signature.size() != SIGNATURE_LENGTH) return false;
  try {
    const std::string expected = sign_bytes(receipt, authentication_key);
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // show how much of a signature was right.
    return CRYPTO_memcmp(expected.data(), receipt.signature.data(), SIGNATURE_LENGTH) == 0;
  } catch (const std::invalid_argument&) {
    return false;  // a short key, a field with no JSON form
  }
}

bool receipt_matches_repository(const fs::path& repo_root, const AppliedFactUseReceiptV1& receipt,
                                std::string_view authentication_key) {
  try {
    // canonical requires an existing path, so a missing root throws and ends as false below.
    const fs::path root = fs::canonical(fs::absolute(repo_root));
    // Verification precedes the use of the receipt's paths, so a receipt with a bad signature
    // causes no read of the files it names.
    if (!verify_applied_fact_use_receipt(receipt, authentication_key)) return false;
    const fs::path source = _target(root, receipt.relative_path);
    const fs::path witness = resolve_path(join_parts(root, parse_posix(receipt.witness_relative_path).parts));
    if (!inside(witness, root)) return false;
    if (!fs::is_regular_file(source) || !fs::is_regular_file(witness)) return false;
    // The digests cover whole files, so changing one byte in either after signing gives false. The
    // witness is not read when the source already differs.
    return file_sha(source) == receipt.after_sha256 && file_sha(witness) == receipt.witness_sha256;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::system_error&) {
    return false;  // std::filesystem::filesystem_error included
  }
}

}  // namespace engine::memory::witness
