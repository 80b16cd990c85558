/*
 * Takes one leased outbox row through a single delivery attempt and records how it ended. run_once
 * claims a row, checks the payload against its stored digest, hands it to the transport and stores
 * the outcome. The transport reports failure by exception type alone, and that type decides
 * whether the row may be tried again or goes dead.
 */
#include "engine/governance_outbox/relay.hpp"

#include <chrono>
#include <cmath>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/pytext.hpp"

namespace engine::governance_outbox {

namespace {

using Json = nlohmann::ordered_json;

// Answers that end delivery at the first occurrence. A status outside the list, such as 429 or
// 503, leaves the row retryable.
bool permanent_status(int status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
    case 413:
    case 422:
      return true;
    default:
      return false;
  }
}

}  // namespace

VEPHttpTransport::VEPHttpTransport(const std::string& endpoint, std::function<std::string()> token_provider,
                                   Options options)
    : token_provider_(std::move(token_provider)), options_(std::move(options)) {
  const std::string lower = common::ascii_lower(endpoint);
  if (!lower.starts_with("https://") && !lower.starts_with("http://"))
    throw ValueError("evidence service endpoint must be HTTP(S)");
  if (lower.starts_with("http://") && !options_.allow_insecure_http)
    throw ValueError("plain HTTP evidence service endpoint requires explicit development opt-in");
  // The negated comparison also refuses NaN, which a plain "<= 0" test would let through.
  if (!(options_.timeout_seconds > 0)) throw ValueError("timeout_seconds must be positive");
  // Trailing slashes are dropped before the path is added, so a base ending in "/api//" gives
  // "/api/v1/observations".
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  endpoint_ = base + "/v1/observations";
}

std::string _observation_body(const OutboxMessage& message) {
  Json body = Json::object();
  body["idempotency_key"] = message.idempotency_key;
  body["payload_b64url"] = common::base64_encode(message.payload_json, common::Base64Alphabet::url_safe, false);
  body["stream_id"] = message.stream_id;
  return _canonical(body);
}

Json VEPHttpTransport::send(const OutboxMessage& message) {
  // Read afresh at each send, so a rotated token is used at once; it goes
  // into the header only, never into a message.
  const std::string token(common::strip(token_provider_ ? token_provider_() : std::string()));
  // A plain RuntimeError, so run_once counts this as a retryable failure and the row is not killed
  // while attempts remain.
  if (token.empty()) throw RuntimeError("VEP_BEARER_TOKEN_MISSING");
  common::net::ClientRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers.add("Authorization", "Bearer " + token);
  request.headers.add("Content-Type", "application/json");
  request.body = _observation_body(message);
  // Rounded up so that a tiny limit such as 0.0004 s becomes 1 ms, not 0. Connect, read and write
  // each get the full limit.
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(options_.timeout_seconds * 1000)));
  request.timeouts = common::net::Timeouts{.connect = limit, .read = limit, .write = limit};
  // The cut lies one byte past the maximum, so the size check below can tell a body of exactly
  // 1,000,000 bytes, which is accepted, from a longer one.
  const common::net::ClientResponse response = common::net::fetch_blocking(
      std::move(request), common::net::BlockingFetchOptions{.body_limit = VEP_MAX_RESPONSE_BYTES + 1,
                                                            .cut_at_limit = true,
                                                            .extra_ca_pem = options_.extra_ca_pem});
  const int status = response.status;
  const std::string code = "VEP_HTTP_" + std::to_string(status);
  // A success status still needs a JSON object as its body; anything else is permanent and the row
  // is not sent again.
  if (status == 200 || status == 202) {
    if (response.body.size() > VEP_MAX_RESPONSE_BYTES) throw PermanentDeliveryError("VEP_RESPONSE_TOO_LARGE");
    if (!common::valid_utf8(response.body)) throw PermanentDeliveryError("VEP_RESPONSE_INVALID");
    Json receipt;
    try {
      receipt = common::parse_json(response.body);
    } catch (const std::exception&) {
      throw PermanentDeliveryError("VEP_RESPONSE_INVALID");
    }
    if (!receipt.is_object()) throw PermanentDeliveryError("VEP_RESPONSE_INVALID");
    return receipt;
  }
  if (status >= 300 && permanent_status(status)) throw PermanentDeliveryError(code);
  throw RuntimeError(code);
}

std::string GovernanceRelay::run_once(std::optional<common::UtcTime> now,
                                      const std::function<void(const OutboxMessage&)>& after_send) {
  const auto message =
      claim_one(conn_, worker_id_, {.lease_seconds = lease_seconds_, .max_attempts = max_attempts_, .now = now});
  if (!message) return "idle";
  // The claim has already raised attempts to at least 1, so passing 1 as the limit makes
  // mark_failed choose "dead" at once.
  if (common::sha256_hex(message->payload_json) != message->payload_sha256)
    return mark_failed(conn_, *message, worker_id_, "PAYLOAD_HASH_MISMATCH", 1, now);
  Json receipt;
  try {
    receipt = transport_.send(*message);
  } catch (const PermanentDeliveryError& e) {
    return mark_failed(conn_, *message, worker_id_, e.what(), 1, now);
  } catch (const std::exception& e) {
    // Must follow the narrower handler, or permanent errors would be retried. With a limit of 8,
    // the third failure is due again after 8 seconds and the eighth is dead.
    return mark_failed(conn_, *message, worker_id_, e.what(), max_attempts_, now);
  }
  // Outside the try, so an error from the hook is not recorded as a failed delivery. The row stays
  // leased, and after expiry a claim may send it again under the same idempotency key.
  if (after_send) after_send(*message);
  mark_delivered(conn_, *message, worker_id_, receipt, now);
  return "delivered";
}

}  // namespace engine::governance_outbox
