#include "engine/memory/base/decisions/verification.hpp"

#include <algorithm>
#include <array>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/decisions/contract_rules.hpp"
#include "engine/memory/base/decisions/result_contracts.hpp"

namespace engine::memory::decisions {

namespace {

// Sorted, for binary search.
constexpr std::array<std::string_view, 10> kAnswerMembers{
    "contract_version", "decision",  "decision_id", "engine_revision", "expires_at",
    "input_digest",     "issued_at", "request_id",  "signature",       "watermark"};

bool has_exactly_answer_members(const Json& payload) {
  if (payload.size() != kAnswerMembers.size()) return false;
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (!std::binary_search(kAnswerMembers.begin(), kAnswerMembers.end(), std::string_view(it.key()))) return false;
  return true;
}

bool text_equals(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool decision_shape_ok(const Json& decision, std::string_view operation) {
  return decision.is_object() && decision.size() == 2 && decision.contains("operation") &&
         decision.contains("result") && text_equals(decision["operation"], operation) &&
         decision["result"].is_object();
}

bool watermark_ok(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with("wm1_")) return false;
  std::size_t count = 4;
  for (std::size_t i = 4; i < text.size();) {
    std::size_t len = 0;
    const char32_t cp = common::decode_at(text, i, len);
    if (cp != U'_' && cp != U'-' && !is_alphanumeric_cp(cp)) return false;
    ++count;
    i += len;
  }
  return count == 36;
}

// A service that sends text sends it as is; anything else is shown in its
// canonical JSON form.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : canonical_json(value);
}

// The canonical form of the answer without its "signature" member, cut out
// of the canonical form of the whole answer instead of copying the answer.
// Members are sorted, so the signature (text) is followed only by the
// watermark (checked text); neither holds an unescaped quotation mark, so the
// last `,"signature":` of the text is the top-level member.
std::string signed_bytes(const Json& payload) {
  std::string text = canonical_json(payload);
  const std::string marker = ",\"signature\":";
  const std::size_t at = text.rfind(marker);
  const std::size_t length = marker.size() + canonical_json(payload["signature"]).size();
  text.erase(at, length);
  return text;
}

}  // namespace

common::UtcTime parse_iso(const Json& value, std::string_view label) {
  if (!value.is_string()) refuse(std::string(label) + " is missing");
  std::string text = value.get<std::string>();
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
    text.replace(at, 1, "+00:00");
  // Year 0 has no place in the calendar that ISO texts of this contract use.
  const bool year_zero = text.starts_with("0000");
  if (auto utc = common::parse_iso8601(text, false); utc && !year_zero) {
    const auto year = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*utc)).year());
    if (year < 1 || year > 9999) refuse(std::string(label) + " is not ISO-8601");
    return *utc;
  }
  if (!year_zero && common::parse_iso8601(text, true)) refuse(std::string(label) + " must include a timezone");
  refuse(std::string(label) + " is not ISO-8601");
}

void verify_ed25519(std::string_view public_key_b64, const Json& signature, std::string_view payload) {
  auto fail = [] { refuse("private-engine response signature is invalid"); };
  std::string key;
  if (!common::base64_decode(public_key_b64, key, common::Base64Alphabet::standard, false) || key.size() != 32)
    fail();
  if (!signature.is_string()) fail();
  std::string raw;
  if (!common::base64_decode(signature.get_ref<const std::string&>(), raw, common::Base64Alphabet::url_safe, true))
    fail();
  if (!common::ed25519_verify(key, raw, payload)) fail();
}

PrivateEngineDecision verify_response(const Json& payload, const AnswerBinding& binding) {
  if (!payload.is_object()) refuse("private-engine response must be an object");
  if (!has_exactly_answer_members(payload)) refuse("private-engine response shape drifted");
  if (!text_equals(payload["contract_version"], CONTRACT_VERSION)) refuse("private-engine contract mismatch");
  if (!text_equals(payload["request_id"], binding.request_id)) refuse("private-engine request binding mismatch");
  const Json& decision = payload["decision"];
  if (!decision_shape_ok(decision, binding.operation)) refuse("private-engine decision shape mismatch");
  Json result = validate_result(binding.operation, decision["result"]);

  const std::string digest = base64url(common::sha256_raw(binding.request_body));
  if (!text_equals(payload["input_digest"], digest)) refuse("private-engine input digest mismatch");
  if (!watermark_ok(payload["watermark"])) refuse("private-engine watermark is invalid");

  const common::UtcTime issued = parse_iso(payload["issued_at"], "issued_at");
  const common::UtcTime expires = parse_iso(payload["expires_at"], "expires_at");
  const common::UtcTime now = binding.clock.now();
  if (issued > now + kIssueAllowance || expires <= now)
    refuse("private-engine decision is outside its validity window");
  if (expires <= issued) refuse("private-engine decision has an invalid validity window");

  // A signature that is not text fails whatever the bytes; text holds no
  // unescaped quotation mark, which signed_bytes relies on.
  const Json& signature = payload["signature"];
  verify_ed25519(binding.public_key_b64, signature, signature.is_string() ? signed_bytes(payload) : std::string());

  return PrivateEngineDecision{
      .decision_id = as_text(payload["decision_id"]),
      .operation = std::string(binding.operation),
      .result = std::move(result),
      .engine_revision = as_text(payload["engine_revision"]),
      .issued_at = payload["issued_at"].get<std::string>(),
      .expires_at = payload["expires_at"].get<std::string>(),
      .input_digest = digest,
      .watermark = payload["watermark"].get<std::string>(),
  };
}

}  // namespace engine::memory::decisions
