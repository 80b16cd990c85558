// Which verified candidates are rendered into the layered context block.
// Each candidate becomes seven bounded features (layer, rank, token cost,
// evidence strength, staleness) under an opaque id ("context_" + 24 hex
// digits of its kind and id); one signed "context.plan.v2" decision selects
// them. Budgets and their order of giving way are the service's alone; no
// text leaves the machine. Without a valid decision nothing is selected and
// the plan says "private-context-unavailable".
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/base/store/proposed.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view CONTEXT_OPERATION = "context.plan.v2";
inline constexpr std::string_view CONTEXT_ID_PREFIX = "context_";
inline constexpr std::size_t CONTEXT_MAX_CANDIDATES = 128;

/// The plan record; a new value in every call.
struct ContextPlan {
  bool complete = false;
  /// Opaque ids as the decision gave them; not mapped back.
  std::vector<std::string> refused_required_ids;
  std::string policy_version;
  std::string watermark;

  bool operator==(const ContextPlan&) const = default;
};

struct ContextArgs {
  /// Sent as given when one of "temporal", "audit", "code", "narrative",
  /// "exact", "relational" (exact spelling); anything else as "exact".
  std::string query_kind = "exact";
  std::int64_t client_max_budget = 65536;
  DecisionArgs decision;
};

/// The selected candidates are pointers into the caller's `candidates`
/// (valid while that sequence is), in the decision's order; an id selected
/// twice gives its candidate twice; ids the call did not make are skipped.
/// Only the first 128 candidates are described and can be selected.
std::pair<std::vector<const store::Proposed*>, ContextPlan> plan_context_candidates(
    std::span<const store::Proposed> candidates, std::int64_t invariant_token_cost,
    const ContextArgs& args = {});

/// "L2" for facts, "L3" for assertions and relations, "L4" otherwise.
std::string_view _layer(std::string_view kind);

}  // namespace engine::memory::bridges
