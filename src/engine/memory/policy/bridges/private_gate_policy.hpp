// The decision point of write admission. `route_gate` asks one signed
// "gate.route.v1" decision for the action on one write (novel, duplicate,
// merge, contradict, judge, quarantine ...) from a flat record of 25
// booleans, bounded similarities and fixed labels; `select_inferability_
// indices` asks "gate.inferability.v1" which candidates of one chunk the
// local inferability probe may examine, naming them by position ("gate_"
// and at least six digits). Candidate text, matches, embeddings and judge
// output stay local. Without a valid decision the write is quarantined and
// no candidate is probed.
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls. Besides the decision path's errors, the guard absorbs every
// runtime error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view GATE_INFERABILITY_OPERATION = "gate.inferability.v1";
inline constexpr std::string_view GATE_ROUTE_OPERATION = "gate.route.v1";

struct GatePolicyDecision {
  std::string action;
  std::string reason_code;
  double max_similarity = 0.0;
  std::string policy_version;
  std::string watermark;

  bool operator==(const GatePolicyDecision&) const = default;
};

/// Positions (0-based, into `features`) approved for the inferability
/// probe, in the decision's order; a position named twice comes twice.
/// Each feature mapping is read under "importance" (integer, 1..10, default
/// 1), "exact_record" (truth value, default false) and "max_similarity"
/// (number, -1..1, default -1, NaN as 1). All candidates are sent. Empty
/// without a request for no features; empty when the decision fails or
/// names a position the call did not make. A value that cannot be converted
/// raises before anything is sent.
std::vector<std::size_t> select_inferability_indices(std::span<const Json> features, bool enabled,
                                                     bool singleton_tautology, const DecisionArgs& args = {});

/// The admission action for one write. `features` is an object naming any
/// of the 24 feature fields; the others keep their defaults. Raises
/// ValueError "unknown gate features: ['foo', 'zed']" for unknown names and
/// the conversion error for a similarity that is not a number, both before
/// anything is sent. A failed decision gives ("quarantined",
/// "decision_service_unavailable", 0.0, "unavailable", "").
GatePolicyDecision route_gate(std::string_view mode, const Json& features = Json::object(),
                              const DecisionArgs& args = {});

/// The 25-field record that `route_gate` sends (exposed for tests).
Json _gate_route_record(std::string_view mode, const Json& features);

/// "gate_" + the 1-based position with at least six digits.
std::string _gate_candidate_id(std::size_t position);

}  // namespace engine::memory::bridges
