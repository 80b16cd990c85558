// Which local candidate values fill an entity slot of a question. Each
// candidate becomes an opaque id valid for this one call ("entity_000001"
// ... in input order) and is sent with its content-free features as
// "entity.resolve.v1"; the ids the signed decision selects map back to the
// local values. Values, evidence and the question stay on the machine.
// Without a valid decision nothing is selected.
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls. Besides the decision path's errors the guard absorbs every
// runtime error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/plans/answer_evidence/entity_candidate.hpp"
#include "engine/memory/policy/bridges/frame.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view ENTITY_RESOLVE_OPERATION = "entity.resolve.v1";

struct EntityResolution {
  /// The value behind each selected id, in the decision's order (a repeated
  /// id repeats its value).
  std::vector<std::string> selected_values;
  bool fuzzy = false;
  std::string reason_code;
  std::string policy_version;
  std::string decision_watermark;
  bool operator==(const EntityResolution&) const = default;
};

struct EntityResolveOptions {
  bool qualifier_present = false;
  bool external_authority_certified = false;
  /// Product and client (client chosen inside the guard: product when
  /// non-empty, else the process profile).
  DecisionArgs decision;
};

/// "entity_" + the 1-based position, at least six digits.
std::string _entity_candidate_id(std::size_t position);

/// Resolves the slot for `mode` ("entity_set", "typed_refine",
/// "coverage_bridge"; sent unchanged). A decision that selects an id this
/// call did not issue is void (counted as a ValueError fallback).
EntityResolution resolve_entity_candidates(std::string_view mode,
                                           std::span<const answer_evidence::LocalEntityCandidate> candidates,
                                           const EntityResolveOptions& options = {});

}  // namespace engine::memory::bridges
