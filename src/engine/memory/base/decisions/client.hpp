// The one client of the decision service. `decide` checks that the request
// is content-free, sends one canonical JSON request, and returns the answer
// only when verification accepts it (verification.hpp); every failure is an
// error, never a guess, and nothing is retried, cached or logged.
//
// A client is immutable after construction: one client may serve several
// threads at once. `decide` blocks for the whole exchange (bounded by the
// time-out for connecting and for each read), so callers run it on worker
// threads, never on an I/O loop.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/timefmt.hpp"
#include "engine/memory/base/decisions/pins.hpp"
#include "engine/memory/base/decisions/transport.hpp"
#include "engine/memory/base/decisions/wire.hpp"

namespace engine::memory::decisions {

inline constexpr std::string_view PRIVATE_ENGINE_USER_AGENT = "Quillmere-PrivateEngineClient/1.0";
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;
/// Largest answer body accepted, in bytes.
inline constexpr std::size_t RESPONSE_LIMIT = 262'144;

struct ClientSettings {
  /// The only endpoint a client accepts (the build's pin unless a test pins
  /// its fake).
  std::string pinned_endpoint = build_pins().endpoint;
  /// The endpoint asked for; trailing "/" are dropped. Default: the pin.
  std::optional<std::string> endpoint;
  double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
  /// Clock of `sent_at` and of the validity window; must outlive the client.
  /// Default: the system clock.
  const common::Clock* clock = nullptr;
  /// Default: HttpsDecisionTransport with the system trust store.
  std::shared_ptr<const DecisionTransport> transport;
};

class PrivateEngineClient {
 public:
  /// Throws ValueError, checked in this order: "unsupported product",
  /// "invalid client revision" (empty or over 96 code points),
  /// "private-engine endpoint is pinned", "timeout_seconds must be between 0
  /// and 30" (also for NaN).
  PrivateEngineClient(std::string product, std::string client_revision, std::string response_public_key_b64,
                      ClientSettings settings = {});

  /// One verified decision for `operation` with `decision_input` (a JSON
  /// object of bounded numbers, booleans, closed labels and opaque ids).
  /// Throws, before anything is sent: PrivateEngineContractError
  /// "unsupported private-engine operation" or a raw-content message;
  /// TypeError when the input is not an object; ValueError when it holds a
  /// NaN or infinite number. Then PrivateEngineUnavailable ("private engine
  /// is unavailable", "private engine returned HTTP <status>") or
  /// PrivateEngineContractError (too large, not valid JSON, any check of the
  /// answer).
  PrivateEngineDecision decide(std::string_view operation, const Json& decision_input) const;

  const std::string& product() const { return product_; }
  const std::string& client_revision() const { return client_revision_; }
  const std::string& endpoint() const { return endpoint_; }
  double timeout_seconds() const { return timeout_; }

 private:
  std::string product_;
  std::string client_revision_;
  std::string public_key_;
  std::string endpoint_;
  double timeout_;
  const common::Clock* clock_;
  std::shared_ptr<const DecisionTransport> transport_;
};

/// A new client with the pinned key and endpoint of `pins`, the default
/// time-out and the system clock; `transport` defaults to HTTPS. When the
/// build pins no service (empty endpoint and key) and no transport is given,
/// the client is pinned to the local decision engine instead: the install
/// key's public half, LOCAL_ENGINE_ENDPOINT and the in-process transport; a
/// pinned remote service is never replaced by the local engine. Throws
/// PrivateEngineUnavailable "private-engine response key is not provisioned"
/// when the pinned key is empty, or the install key cannot be had; the
/// constructor's ValueErrors pass through.
PrivateEngineClient create_private_engine_client(std::string product, std::string client_revision,
                                                 const DecisionPins& pins = build_pins(),
                                                 std::shared_ptr<const DecisionTransport> transport = {});

/// Whether `create_private_engine_client` with these arguments takes the
/// local decision engine.
bool pins_choose_local_engine(const DecisionPins& pins, const DecisionTransport* transport);

/// The local deny decision for "governance.decide.v1", used when no
/// decision can be had; never sent to or verified against the service.
PrivateEngineDecision conservative_governance_outage_decision();

}  // namespace engine::memory::decisions
