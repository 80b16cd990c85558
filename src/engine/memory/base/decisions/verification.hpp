// Acceptance of a decision service's answer: exactly the pinned shape, bound
// to the request that was sent (contract version, request id, operation,
// digest of the request bytes), a well-formed watermark, inside its validity
// window by the client's clock, a result that passes its contract, and an
// Ed25519 signature under the pinned key over the canonical form of the
// answer without its signature. The first failing check decides the message;
// the signature is checked last.
//
// Pure apart from reading the clock; thread-safe.
#pragma once

#include <string_view>

#include "common/timefmt.hpp"
#include "engine/memory/base/decisions/wire.hpp"

namespace engine::memory::decisions {

/// Largest allowance by which `issued_at` may lie ahead of the client's clock.
inline constexpr std::chrono::seconds kIssueAllowance{5};

/// What an answer is checked against.
struct AnswerBinding {
  std::string_view request_id;
  std::string_view operation;
  /// The exact bytes sent as the request body (canonical JSON of the envelope).
  std::string_view request_body;
  /// The pinned key: standard base64 (with padding) of 32 raw bytes.
  std::string_view public_key_b64;
  const common::Clock& clock;
};

/// Returns the decision built from `payload` (the parsed answer) or throws
/// PrivateEngineContractError with the fixed message of the first failing
/// check (including the messages of the result contracts).
PrivateEngineDecision verify_response(const Json& payload, const AnswerBinding& binding);

/// The UTC time of an ISO-8601 text with a "Z" or a UTC offset. Throws
/// PrivateEngineContractError "<label> is missing" (not text), "<label> is not
/// ISO-8601" (does not parse, or leaves years 1 to 9999 in UTC) or "<label>
/// must include a timezone".
common::UtcTime parse_iso(const Json& value, std::string_view label);

/// Throws PrivateEngineContractError "private-engine response signature is
/// invalid" unless `signature` is text holding URL-safe base64 (padding
/// optional) of a valid Ed25519 signature of `payload` under the key whose
/// strict standard base64 is `public_key_b64`.
void verify_ed25519(std::string_view public_key_b64, const Json& signature, std::string_view payload);

}  // namespace engine::memory::decisions
