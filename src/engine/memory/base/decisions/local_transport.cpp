#include "engine/memory/base/decisions/local_transport.hpp"

#include "engine/memory/base/decisions/local_engine.hpp"

namespace engine::memory::decisions {

DecisionReply LocalDecisionTransport::exchange(const DecisionExchange& request) const {
  return answer_locally(request, key_, clock_);
}

}  // namespace engine::memory::decisions
