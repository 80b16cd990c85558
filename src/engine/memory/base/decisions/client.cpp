/*
 * Turns one question into one verified answer. The constructor fixes and checks the settings;
 * `decide` then writes the envelope and the input as separate canonical texts, joins them, hands
 * the body to the transport, and filters the reply by status, size and JSON syntax before
 * verification compares it with that same request. The factory picks the pins, key and transport
 * that a client is built from, either the in-process engine or a pinned service. The outage
 * decision is built on the spot, without a client or an exchange.
 */
#include "engine/memory/base/decisions/client.hpp"

#include <algorithm>
#include <cmath>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/decisions/https_transport.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/base/decisions/local_transport.hpp"
#include "engine/memory/base/decisions/verification.hpp"

namespace engine::memory::decisions {

namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The function-local static is built on first use, thread-safely, and then shared by every client
// that was given no transport of its own.
std::shared_ptr<const DecisionTransport> default_transport() {
  static const auto transport = std::make_shared<const HttpsDecisionTransport>();
  return transport;
}

// The envelope's text with the input's text in the place of its null
// member: an input of thousands of candidates is written once instead of
// being copied into the envelope first. Every other member is text, whose
// quotes are escaped, so the placeholder occurs exactly once.
std::string with_input(std::string envelope, std::string_view input) {
  // The match needs canonical text without a space after the colon. The placeholder is 12
  // characters long, so the replacement starts 8 past its beginning and covers just `null`: with
  // the input {"a":1} the member becomes "input":{"a":1}.
  static constexpr std::string_view kPlaceholder = "\"input\":null";
  const std::size_t at = envelope.find(kPlaceholder);
  envelope.replace(at + kPlaceholder.size() - 4, 4, input);
  return envelope;
}

}  // namespace

PrivateEngineClient::PrivateEngineClient(std::string product, std::string client_revision,
                                         std::string response_public_key_b64, ClientSettings settings)
    : product_(std::move(product)),
      client_revision_(std::move(client_revision)),
      public_key_(std::move(response_public_key_b64)) {
  // The checks read the members, because the parameters they came from have already been moved
  // from.
  if (std::find(ACCEPTED_PRODUCTS.begin(), ACCEPTED_PRODUCTS.end(), product_) == ACCEPTED_PRODUCTS.end())
    throw ValueError("unsupported product");
  const std::size_t revision_length = common::cp_len(client_revision_);
  if (revision_length == 0 || revision_length > 96) throw ValueError("invalid client revision");
  endpoint_ = without_trailing_slashes(settings.endpoint.value_or(settings.pinned_endpoint));
  if (endpoint_ != without_trailing_slashes(settings.pinned_endpoint))
    throw ValueError("private-engine endpoint is pinned");
  // Written so that NaN fails as well.
  if (!(settings.timeout_seconds > 0 && settings.timeout_seconds <= 30))
    throw ValueError("timeout_seconds must be between 0 and 30");
  timeout_ = settings.timeout_seconds;
  clock_ = settings.clock ? settings.clock : &common::system_clock();
  transport_ = settings.transport ? std::move(settings.transport) : default_transport();
}

PrivateEngineDecision PrivateEngineClient::decide(std::string_view operation, const Json& decision_input) const {
  if (!is_supported_operation(operation)) throw PrivateEngineContractError("unsupported private-engine operation");
  reject_raw_content(decision_input, "input");
  if (!decision_input.is_object()) throw TypeError("decision input must be an object");

  // A fresh id for each call; it goes into the envelope and again into the verification, which
  // ties the answer to this one request.
  const std::string request_id = common::uuid4();
  Json envelope = Json::object();
  envelope["contract_version"] = CONTRACT_VERSION;
  envelope["request_id"] = request_id;
  envelope["sent_at"] = common::iso_utc_z(clock_->now());
  envelope["product"] = product_;
  envelope["client_build_id"] = client_revision_;
  envelope["operation"] = operation;
  // Holds the place that `with_input` fills; the member has to be null here, or the placeholder is
  // not found.
  envelope["input"] = nullptr;

  DecisionExchange request;
  request.url = endpoint_ + "/v1/decisions";
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", std::string(PRIVATE_ENGINE_USER_AGENT)},
                     {"Quillmere-Client-Revision", client_revision_},
                     {"Quillmere-Contract", std::string(CONTRACT_VERSION)}};
  // The input is serialised on its own and spliced in. These exact bytes are both sent and later
  // given to verification, so the body must not change after this line.
  request.body = with_input(canonical_json(envelope), canonical_json(decision_input));
  // Rounding up keeps a tiny time-out from becoming zero: 0.0004 s is 0.4 ms and is sent as 1 ms.
  // The constructor's upper limit of 30 s keeps the value at 30000 or less, well inside the
  // integer type.
  request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout_ * 1000.0)));
  request.read_limit = RESPONSE_LIMIT + 1;  // one byte more tells an oversized answer

  const DecisionReply reply = transport_->exchange(request);
  // Success codes other than 200 carry no usable answer, but their number is named, as in "private
  // engine returned HTTP 204". Everything else, such as 302 or 503, gets the general message
  // below.
  if (reply.status >= 201 && reply.status <= 299)
    throw PrivateEngineUnavailable("private engine returned HTTP " + std::to_string(reply.status));
  if (reply.status != 200) throw PrivateEngineUnavailable("private engine is unavailable");
  // A body of exactly 262144 bytes passes and one of 262145 is refused. The status was tested
  // first, so an oversized error page counts as unavailable, not as a contract error.
  if (reply.body.size() > RESPONSE_LIMIT) throw PrivateEngineContractError("private-engine response is too large");

  Json payload;
  // Only the decoder's own error is translated, so callers see malformed JSON as a contract error;
  // other exceptions pass through unchanged.
  try {
    payload = common::parse_json(reply.body, common::json_parse::strict);
  } catch (const common::JsonDecodeError&) {
    throw PrivateEngineContractError("private-engine response is not valid JSON");
  }
  return verify_response(payload, AnswerBinding{.request_id = request_id,
                                                .operation = operation,
                                                .request_body = request.body,
                                                .public_key_b64 = public_key_,
                                                .clock = *clock_});
}

PrivateEngineClient create_private_engine_client(std::string product, std::string client_revision,
                                                 const DecisionPins& pins,
                                                 std::shared_ptr<const DecisionTransport> transport) {
  ClientSettings settings;
  // The choice looks at `transport` before it is moved further down.
  if (pins_choose_local_engine(pins, transport.get())) {
    // No service pinned: this machine decides, signing with its own key.
    const InstallKeyState& state = process_install_key();
    if (!state.key) throw PrivateEngineUnavailable("private-engine response key is not provisioned");
    settings.pinned_endpoint = std::string(LOCAL_ENGINE_ENDPOINT);
    // The transport receives the whole key and the client below only its public half. Both must
    // come from the same `state.key`, or the local answers would fail verification.
    settings.transport = std::make_shared<const LocalDecisionTransport>(*state.key);
    return PrivateEngineClient(std::move(product), std::move(client_revision), state.key->public_b64,
                               std::move(settings));
  }
  // Reached as soon as an endpoint, a key or a transport is present. An endpoint pinned without a
  // key therefore ends here as an error and does not fall back to the local engine.
  if (pins.public_key_b64.empty())
    throw PrivateEngineUnavailable("private-engine response key is not provisioned");
  settings.pinned_endpoint = pins.endpoint;
  // A null transport stays null here; the constructor replaces it with the shared HTTPS one.
  settings.transport = std::move(transport);
  return PrivateEngineClient(std::move(product), std::move(client_revision), pins.public_key_b64,
                             std::move(settings));
}

// All three conditions must hold. A caller that passes its own transport with empty pins gets the
// missing-key error, not the local engine.
bool pins_choose_local_engine(const DecisionPins& pins, const DecisionTransport* transport) {
  return pins.endpoint.empty() && pins.public_key_b64.empty() && transport == nullptr;
}

// One clock reading serves as both issue and expiry time, so the decision has a validity window of
// no length and cannot be kept for later use. The decision id is a constant, so it does not tell
// one outage from another.
PrivateEngineDecision conservative_governance_outage_decision() {
  const std::string now = common::iso_utc_z(common::system_clock().now());
  Json result = Json::object();
  result["disposition"] = "deny";
  result["constraints"] = Json::array({"block_action", "record_denial"});
  result["reason_code"] = "decision_service_unavailable";
  return PrivateEngineDecision{.decision_id = "local-conservative-deny",
                               .operation = "governance.decide.v1",
                               .result = std::move(result),
                               .engine_revision = "local-safety-only/1",
                               .issued_at = now,
                               .expires_at = now,
                               .input_digest = "",
                               .watermark = "local-safety-only"};
}

}  // namespace engine::memory::decisions
