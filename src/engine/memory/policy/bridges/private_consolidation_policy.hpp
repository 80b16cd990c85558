// The plan of one consolidation run. The candidate facts are reduced to
// per-candidate numbers (importance, uses, idle days) and pairwise
// similarities under positional ids ("consolidate_000001"); one signed
// "consolidation.plan.v1" decision says whether the run may go, under which
// budgets, and which clusters it summarises or skips; the answer's ids are
// mapped back onto the caller's own candidate objects. Fact text, ids and
// embeddings stay local. Without a valid plan nothing is allowed.
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/base/store/routable.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view CONSOLIDATION_OPERATION = "consolidation.plan.v1";
inline constexpr std::size_t CONSOLIDATION_MAX_CANDIDATES = 256;

/// Members are the caller's objects (not copies), in the decision's order.
struct PlannedCluster {
  std::vector<const store::Routable*> members;
  double silhouette = 0.0;
  bool operator==(const PlannedCluster&) const = default;
};

struct SkippedCluster {
  std::vector<const store::Routable*> members;
  std::string reason;
  double silhouette = 0.0;
  bool operator==(const SkippedCluster&) const = default;
};

struct ConsolidationPolicy {
  bool allowed = false;
  bool require_gpu_idle = false;
  std::int64_t max_llm_calls = 0;
  std::int64_t max_wall_seconds = 1;
  std::vector<PlannedCluster> clusters;
  std::vector<SkippedCluster> skipped;
  std::string reason_code = "decision_service_unavailable";
  std::string policy_version = "unavailable";
  std::string watermark;
  bool operator==(const ConsolidationPolicy&) const = default;
};

/// Sends the first 256 candidates (the population counts as incomplete when
/// more were given) with the similarity of every pair of them, and maps the
/// plan back. The same object listed twice is one candidate to the pairs:
/// they carry the id of its later place. The refused plan is returned as
/// the service sent it; any failure of the decision (an unknown id included)
/// gives the default `ConsolidationPolicy`, which allows nothing. Product
/// rule A, any error guarded. The pointers must stay valid for the call and
/// as long as the returned members are used.
ConsolidationPolicy plan_consolidation(std::span<const store::Routable* const> candidates, std::string_view trigger,
                                       common::UtcTime now, const DecisionArgs& args = {});

/// A stored time in UTC: "Z" or an offset converted, no zone taken as UTC, a
/// date alone as midnight; none for an absent, empty or unreadable value.
std::optional<common::UtcTime> _instant(const std::optional<std::string>& value);

/// "consolidate_" + the 1-based position, six digits.
std::string _consolidation_id(std::size_t position);

}  // namespace engine::memory::bridges
