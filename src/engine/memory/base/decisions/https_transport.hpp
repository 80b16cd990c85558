// The remote decision service over HTTPS: one new connection per decision,
// closed after the answer; the peer's certificate and host name are verified
// (SNI, system trust store plus any extra CA a test adds); redirects are not
// followed. Nothing of the request or the answer is logged.
#pragma once

#include <memory>
#include <string>

#include "engine/memory/base/decisions/transport.hpp"

namespace engine::memory::decisions {

class HttpsDecisionTransport final : public DecisionTransport {
 public:
  /// `extra_ca_pem`: certificates to trust besides the system store (tests).
  explicit HttpsDecisionTransport(std::string extra_ca_pem = {});
  DecisionReply exchange(const DecisionExchange& request) const override;

 private:
  std::string extra_ca_pem_;
};

}  // namespace engine::memory::decisions
