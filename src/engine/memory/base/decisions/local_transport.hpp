// The in-process road of the decision client: each request's canonical bytes
// and headers go to the local decision engine (local_engine.hpp), whose
// signed answer comes back as status and body for the client to verify like
// any remote answer.
#pragma once

#include <memory>
#include <string_view>

#include "common/timefmt.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/base/decisions/transport.hpp"

namespace engine::memory::decisions {

/// The endpoint a client of the local engine is pinned to; no network
/// address, only a name.
inline constexpr std::string_view LOCAL_ENGINE_ENDPOINT = "local://decision-engine";

class LocalDecisionTransport final : public DecisionTransport {
 public:
  /// `clock` stamps the answers (the client's clock); it must outlive the
  /// transport.
  explicit LocalDecisionTransport(InstallKey key, const common::Clock& clock = common::system_clock())
      : key_(std::move(key)), clock_(clock) {}
  /// Never throws for a bad request: the engine answers it with status 422.
  DecisionReply exchange(const DecisionExchange& request) const override;
  const InstallKey& key() const { return key_; }

 private:
  InstallKey key_;
  const common::Clock& clock_;
};

}  // namespace engine::memory::decisions
