/*
 * Answers a decision exchange by calling answer_locally directly with the transport's own key and
 * clock.
 */
#include "tessary_orvo/memory/decisions/local_transport.hpp"

#include "tessary_orvo/memory/decisions/local_engine.hpp"

namespace tessary_orvo::memory::decisions {

DecisionReply LocalDecisionTransport::exchange(const DecisionExchange& request) const {
  return answer_locally(request, key_, clock_);
}

}  // namespace tessary_orvo::memory::decisions
