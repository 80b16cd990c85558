// What every piece of the decision path stands on: the contract version, the
// operations the decision service answers, the error kinds, the decision
// record, the canonical JSON form of requests, digests and signed bytes, and
// the raw-content guard that keeps content out of inputs and results.
//
// Everything here is a constant or a pure function; any thread may use it.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

#include "engine/errors.hpp"

namespace engine::memory::decisions {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CONTRACT_VERSION = "quillmere/engine/v1";

/// Product ids a client may be built for (the default profile is not one).
inline constexpr std::array<std::string_view, 4> ACCEPTED_PRODUCTS{"scrivan", "dialex", "lattis", "wardel"};

/// The 22 operation ids, in the dispatch order of the result contracts.
inline constexpr std::array<std::string_view, 22> SUPPORTED_OPERATIONS{
    "retrieval.rank.v1",     "retrieval.rank.v2",      "temporal.resolve.v1",     "context.plan.v1",
    "context.plan.v2",       "recall.budget.v1",       "resurrection.select.v1",  "verification.decide.v1",
    "contradiction.select.v1", "governance.decide.v1", "model.route.v1",          "confidence.measure.v1",
    "answer.surface.v1",     "answer.certify.v1",      "plan.select.v1",          "entity.resolve.v1",
    "gate.inferability.v1",  "gate.route.v1",          "consolidation.plan.v1",   "card_loci.plan.v1",
    "state.route.v1",        "state.promote.v1"};

bool is_supported_operation(std::string_view operation);

/// Member names under which content would travel; compared with the
/// lower-cased name.
inline constexpr std::array<std::string_view, 26> RAW_CONTENT_KEYS{
    "anchor_entity", "api_key",  "code",     "content",    "credential", "document", "embedding",
    "entity",        "entity_b", "event_id", "fact_id",    "file_contents", "model_key", "password",
    "path",          "prompt",   "query_text", "question", "quote",      "raw",      "row",
    "secret",        "session_id", "source_code", "text",  "transcript"};

/// Base of every fail-closed error of the decision path.
class PrivateEngineError : public engine::RuntimeError {
 public:
  using engine::RuntimeError::RuntimeError;
};

/// The service gave no usable answer (no key, no connection, time-out, bad
/// status).
class PrivateEngineUnavailable : public PrivateEngineError {
 public:
  using PrivateEngineError::PrivateEngineError;
};

/// The request or the answer breaks the pinned contract.
class PrivateEngineContractError : public PrivateEngineError {
 public:
  using PrivateEngineError::PrivateEngineError;
};

/// One verified decision; the only result of a successful `decide`.
struct PrivateEngineDecision {
  std::string decision_id;
  std::string operation;
  Json result;  // an object that passed the contract of `operation`
  std::string engine_revision;
  std::string issued_at;
  std::string expires_at;
  std::string input_digest;
  std::string watermark;
};

/// Canonical JSON text (UTF-8): members sorted by code point at every depth,
/// no whitespace, only the escapes of the common writers, doubles in their
/// shortest round-trip form, integers digit for digit. Throws ValueError for
/// a NaN or infinite number or text that is not UTF-8, TypeError for a value
/// that has no JSON form (a binary value that is not a big integer).
std::string canonical_json(const Json& value);

/// URL-safe base64 of `bytes` without "=" padding (43 characters for 32 bytes).
std::string base64url(std::string_view bytes);

/// Walks `value` depth first (array items by index, object members in the
/// value's order, each name checked before its value is walked) and throws
/// PrivateEngineContractError "raw customer content field rejected at
/// <location>.<name>" for the first member whose lower-cased name is one of
/// RAW_CONTENT_KEYS. Array items extend the location with "[i]". Names of a
/// parsed JSON object are always text, so the non-text-name rule of the
/// decision path has no case here.
void reject_raw_content(const Json& value, std::string_view location = "request");

}  // namespace engine::memory::decisions
