/*
 * Builds the callback that writes a gate outcome as one audit row and then returns that outcome
 * unchanged.
 */
#include "engine/memory/write/gate/outcome.hpp"

#include "engine/memory/base/ledger/audit.hpp"

namespace engine::memory::gate {

AuditLog make_audit_log(core::Connection& conn, std::string project_id, std::string candidate_text) {
  // The closure owns both strings, so it can outlive the caller's arguments; only the connection
  // is borrowed.
  return [&conn, project_id = std::move(project_id), text = std::move(candidate_text)](GateOutcome outcome) {
    // If this write throws, the caller gets no outcome.
    ledger::record_gate_event(conn, project_id,
                              {.candidate_text = text,
                               .decision = outcome.decision,
                               .matched_fact_id = outcome.matched_fact_id,
                               .max_sim = outcome.max_sim,
                               .sketch_sim = outcome.sketch_sim,
                               .llm_used = outcome.llm_used});
    return outcome;
  };
}

}  // namespace engine::memory::gate
