// Delivery of outbox observations to the evidence service: one leased row
// per `run_once`, sent as one authenticated HTTPS POST to
// "<base>/v1/observations" with the body {"idempotency_key",
// "payload_b64url", "stream_id"} (canonical JSON). Nothing loops, waits or
// schedules here: back-off lives in the rows' `available_at`.
//
// The request follows no redirect (a 3xx is a retryable "VEP_HTTP_3xx"),
// takes no proxy from the environment, and verifies the peer's chain and
// host name (with SNI) against the system trust store; plain HTTP only with
// the explicit development opt-in. The bearer token is asked of its
// provider at each send and never written into an error text, a stored
// error or a receipt.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"
#include "engine/governance_outbox/outbox.hpp"

namespace engine::governance_outbox {

/// No retry can make this row acceptable to the service: dead at once.
class PermanentDeliveryError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

/// Anything that sends one message and returns the service's receipt
/// (raises PermanentDeliveryError, or any other error for a retry).
class DeliveryTransport {
 public:
  virtual ~DeliveryTransport() = default;
  virtual nlohmann::ordered_json send(const OutboxMessage& message) = 0;
};

/// The most answer bytes accepted as a receipt.
inline constexpr std::size_t VEP_MAX_RESPONSE_BYTES = 1'000'000;

struct VEPTransportOptions {
  double timeout_seconds = 10.0;
  bool allow_insecure_http = false;
  /// Extra PEM certificates to trust besides the system store (tests).
  std::string extra_ca_pem;
};

class VEPHttpTransport : public DeliveryTransport {
 public:
  using Options = VEPTransportOptions;

  /// ValueError: "VEP endpoint must be HTTP(S)", "plain HTTP VEP endpoint
  /// requires explicit development opt-in", "timeout_seconds must be
  /// positive". Sends nothing.
  VEPHttpTransport(const std::string& endpoint, std::function<std::string()> token_provider,
                   Options options = {});

  nlohmann::ordered_json send(const OutboxMessage& message) override;
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::function<std::string()> token_provider_;
  Options options_;
};

/// The request body of a message (canonical JSON).
std::string _observation_body(const OutboxMessage& message);

class GovernanceRelay {
 public:
  GovernanceRelay(core::Connection& conn, DeliveryTransport& transport, std::string worker_id,
                  std::int64_t lease_seconds = 30, std::int64_t max_attempts = 8)
      : conn_(conn),
        transport_(transport),
        worker_id_(std::move(worker_id)),
        lease_seconds_(lease_seconds),
        max_attempts_(max_attempts) {}

  /// "idle", "delivered", "retry" or "dead". A payload whose hash no longer
  /// matches is dead unsent ("PAYLOAD_HASH_MISMATCH"). `after_send` runs
  /// between a successful send and its record; its error leaves the row
  /// leased. OUTBOX_LEASE_LOST and database errors pass through.
  std::string run_once(std::optional<common::UtcTime> now = std::nullopt,
                       const std::function<void(const OutboxMessage&)>& after_send = {});

 private:
  core::Connection& conn_;
  DeliveryTransport& transport_;
  std::string worker_id_;
  std::int64_t lease_seconds_;
  std::int64_t max_attempts_;
};

}  // namespace engine::governance_outbox
