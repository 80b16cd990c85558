// The two append-only audit writers: one row per write-gate decision, one
// row per candidate the context block builder considered. Each row is its
// own insert and commit (see batch.hpp); rows are never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::ledger {

struct GateEvent {
  std::string candidate_text;
  /// Not checked: "duplicate_exact", "duplicate", "merge", "contradict",
  /// "novel", "quarantined" or "skipped_inferable" from the gate's routes.
  std::string decision;
  /// A fact id, or an assertion id for rows of the assertion route.
  std::optional<std::int64_t> matched_fact_id;
  std::optional<double> max_sim;
  std::optional<double> sketch_sim;
  bool llm_used = false;
};

/// Appends one gate row stamped with the ledger clock; commits; returns its id.
std::int64_t record_gate_event(core::Connection& conn, std::string_view project_id, const GateEvent& event);

struct InjectionEvent {
  std::optional<std::string> session_id;
  std::string query_text;
  std::string query_hash;
  std::optional<std::int64_t> candidate_id;
  std::string kind;
  std::optional<double> propose_score;
  std::optional<std::string> verifier_verdict;
  std::optional<double> verifier_latency_ms;
  bool injected;
  std::optional<std::string> layer;
};

/// Appends one injection row stamped with the ledger clock; commits;
/// returns its id.
std::int64_t record_injection_event(core::Connection& conn, std::string_view project_id,
                                    const InjectionEvent& event);

/// Appends one build's injection rows with one commit: a context build
/// takes the write lock once, not once per candidate.
void record_injection_events(core::Connection& conn, std::string_view project_id,
                             const std::vector<InjectionEvent>& events);

}  // namespace engine::memory::ledger
