// The two decisions of the state index that it does not make by itself:
// whether a question about project state goes to exactly one key of the
// state catalog (and in which read mode and category), and which extracted
// surface-evidence candidates become authoritative state events under which
// producer key. The service sees only booleans and ids made from positions
// inside one call ("state_key_000001", "state_candidate_000001"); its answer
// is mapped back to positions in the caller's own lists. Without a valid
// decision nothing is routed and nothing is promoted.
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view STATE_ROUTE_OPERATION = "state.route.v1";
inline constexpr std::string_view STATE_PROMOTE_OPERATION = "state.promote.v1";
inline constexpr std::size_t STATE_MAX_CANDIDATES = 256;

struct StateRoutePolicy {
  bool routed = false;
  /// 0-based position in the caller's matches of the selected key.
  std::optional<std::size_t> selected_index;
  /// "current", "history" or "as_of"; none when the service answers "none".
  std::optional<std::string> mode;
  /// "current", "history", "temporal" or "aggregation"; none for "none".
  std::optional<std::string> category;
  std::string reason_code;
  std::string policy_version;
  std::string watermark;
  bool operator==(const StateRoutePolicy&) const = default;
};

struct StatePromotionPolicy {
  bool allowed = false;
  /// (candidate position, key position), in the order of the answer.
  std::vector<std::pair<std::size_t, std::int64_t>> selections;
  /// (candidate position, rejection reason code), in the order of the answer.
  std::vector<std::pair<std::size_t, std::string>> rejections;
  std::string reason_code;
  std::string policy_version;
  std::string watermark;
  bool operator==(const StatePromotionPolicy&) const = default;
};

/// One pair per key of the caller's catalog, in catalog order: (its entity
/// phrase occurs in the question, its predicate phrase does).
using StateKeyMatch = std::pair<bool, bool>;

struct StateRouteCues {
  bool supported_interrogative = false;
  bool cue_current = false;
  bool cue_as_of = false;
  bool cue_history = false;
  bool cue_aggregation = false;
  bool as_of_value_available = false;
};

/// Sends the first 256 matches (the catalog counts as incomplete when more
/// were given) and maps the selected key back to its position. Every failure
/// of the decision gives the policy that routes nothing with
/// "decision_service_unavailable". Product rule A, any error guarded.
StateRoutePolicy plan_state_route(std::span<const StateKeyMatch> matches, const StateRouteCues& cues,
                                  bool complete_catalog = true, const DecisionArgs& args = {});

/// One entry per candidate in both lists: the positions of the producer's
/// keys that attest its value, and the positions of the candidates that
/// shadow it. Local faults (lists of different lengths, a key index outside
/// 0..key_count-1, a shadowing index outside the candidates sent or naming
/// the candidate itself) give the promotion-free policy with their own code
/// and send nothing. Product rule A, any error guarded.
StatePromotionPolicy plan_state_promotions(std::span<const std::vector<std::int64_t>> attested_key_indexes,
                                           std::span<const std::vector<std::int64_t>> shadowing_candidate_indexes,
                                           std::int64_t key_count, bool complete_population = true,
                                           const DecisionArgs& args = {});

/// "state_key_" + the 1-based position, zero-padded to at least six digits.
std::string _state_key_id(std::int64_t position);
/// "state_candidate_" + the 1-based position, zero-padded to six digits.
std::string _state_candidate_id(std::int64_t position);

}  // namespace engine::memory::bridges
