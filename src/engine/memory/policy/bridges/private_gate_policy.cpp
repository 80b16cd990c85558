/*
 * Builds the requests for two write admission decisions and reads the signed answers. Both public
 * calls convert and bound their input before entering the guard, so a bad argument raises to the
 * caller, while a failure inside the guard becomes the fixed fallback. One call sends a list of
 * numbered candidates and turns the returned ids into positions; the other sends a single flat
 * record made of defaults overlaid with the caller's features.
 */
#include "engine/memory/policy/bridges/private_gate_policy.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"

namespace engine::memory::bridges {

namespace {

// The route fields bounded after the caller's features are merged. A similarity added to the
// default record must be listed here too, or it is sent as given.
constexpr std::array<std::string_view, 4> kSimilarities{"sketch_similarity", "fact_similarity",
                                                        "abstraction_similarity", "collision_similarity"};

// Supplies the defaults and also serves as the list of accepted feature names:
// `_gate_route_record` rejects a name that has no entry here. Similarities start at -1.0, the
// bottom of their range, so an omitted one cannot look like a match.
Json default_route_record(std::string_view mode) {
  Json record = Json::object();
  record["mode"] = mode;
  for (const char* name : {"exact_duplicate", "exact_record", "retain_all_turns", "sketch_available"})
    record[name] = false;
  record["sketch_similarity"] = -1.0;
  record["fact_match"] = false;
  record["fact_similarity"] = -1.0;
  record["abstraction_match"] = false;
  record["abstraction_similarity"] = -1.0;
  record["cosine_auto_duplicate"] = false;
  record["judge_status"] = "not_requested";
  record["judge_verdict"] = "unknown";
  for (const char* name : {"matched_exact_record", "retain_near_band", "structured_existing",
                           "structured_same_object", "structured_prior_superseded", "candidate_is_revert",
                           "revert_handling", "candidate_unverified", "quarantine_unverified",
                           "no_resurrect_superseded", "soft_supersession_guard"})
    record[name] = false;
  record["collision_similarity"] = -1.0;
  return record;
}

// Converts first, then bounds: 1.7 becomes 1.0 and -3 becomes -1.0. A failed conversion raises.
double bounded_similarity(const Json& value) { return at_most_then_at_least(float_of(value), 1.0, -1.0); }

}  // namespace

std::string _gate_candidate_id(std::size_t position) {
  std::string digits = std::to_string(position);
  // The size test also keeps the unsigned subtraction from wrapping for seven or more digits.
  // Position 42 gives "gate_000042".
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "gate_" + digits;
}

std::vector<std::size_t> select_inferability_indices(std::span<const Json> features, bool enabled,
                                                     bool singleton_tautology, const DecisionArgs& args) {
  std::unordered_map<std::string, std::size_t> positions;
  Json candidates = Json::array();
  for (std::size_t i = 0; i < features.size(); ++i) {
    const Json& mapping = features[i];
    std::string id = _gate_candidate_id(i + 1);
    // The table takes a copy of the id here, because the record below moves the string away.
    positions.emplace(id, i);
    const auto importance = mapping.find("importance");
    const auto exact_record = mapping.find("exact_record");
    const auto similarity = mapping.find("max_similarity");
    Json record = Json::object();
    record["id"] = std::move(id);
    // An absent importance counts as 1; given values are bounded, so 0 becomes 1 and 15 becomes
    // 10.
    record["importance"] = at_most_then_at_least(importance == mapping.end() ? 1 : integer_of(*importance),
                                                 std::int64_t{10}, std::int64_t{1});
    record["exact_record"] = exact_record != mapping.end() && common::is_set(*exact_record);
    record["max_similarity"] = similarity == mapping.end() ? -1.0 : bounded_similarity(*similarity);
    candidates.push_back(std::move(record));
  }
  // Leaves before the guard, so no client is involved when there is nothing to ask about.
  if (candidates.empty()) return {};

  return guarded_decision(
      GATE_INFERABILITY_OPERATION, ProductRule::A, GuardedKinds::four_kinds_and_runtime, args,
      [&](DecisionClient& client) {
        Json input = Json::object();
        input["enabled"] = enabled;
        input["singleton_tautology"] = singleton_tautology;
        // The list is moved rather than copied, so this body can run only once; a second run would
        // find a null value in its place.
        input["candidates"] = std::move(candidates);
        const PrivateEngineDecision decision = client.decide(GATE_INFERABILITY_OPERATION, input);
        std::vector<std::size_t> eligible;
        for (const auto& id : decision.result.at("eligible_candidate_ids")) {
          const auto it = positions.find(id.get<std::string>());
          // One unknown id voids the whole answer: positions collected so far are dropped and the
          // fallback returns none.
          if (it == positions.end()) throw ValueError("private gate decision references an unknown candidate");
          eligible.push_back(it->second);
        }
        return eligible;
      },
      [] { return std::vector<std::size_t>{}; });
}

Json _gate_route_record(std::string_view mode, const Json& features) {
  if (!features.is_object()) throw TypeError("gate features must be given by name");
  Json record = default_route_record(mode);
  std::vector<std::string> unknown;
  for (const auto& [name, value] : features.items()) {
    // "mode" is a key of the record, so it needs its own test; otherwise a feature of that name
    // would overwrite the `mode` argument.
    if (name == "mode" || !record.contains(name)) unknown.push_back(name);
  }
  if (!unknown.empty()) {
    // All unknown names are gathered and sorted, so the message does not depend on the order of
    // the input.
    std::sort(unknown.begin(), unknown.end());
    std::string listed;
    for (const auto& name : unknown) listed += (listed.empty() ? "" : ", ") + common::py_repr(name);
    throw ValueError("unknown gate features: [" + listed + "]");
  }
  // Runs after the name check, so it only replaces existing entries. Values other than the
  // similarities are copied without a type check.
  for (const auto& [name, value] : features.items()) record[name] = value;
  for (std::string_view name : kSimilarities) {
    const std::string key(name);
    // Must follow the merge, so that the caller's values are bounded and not just the defaults,
    // which pass through unchanged.
    record[key] = bounded_similarity(record[key]);
  }
  return record;
}

GatePolicyDecision route_gate(std::string_view mode, const Json& features, const DecisionArgs& args) {
  // Built outside the guard: a wrong feature name or similarity raises instead of turning into a
  // quarantine.
  const Json record = _gate_route_record(mode, features);
  return guarded_decision(
      GATE_ROUTE_OPERATION, ProductRule::A, GuardedKinds::four_kinds_and_runtime, args,
      [&](DecisionClient& client) {
        const PrivateEngineDecision decision = client.decide(GATE_ROUTE_OPERATION, record);
        const Json& result = decision.result;
        return GatePolicyDecision{text_of(result.at("action")), text_of(result.at("reason_code")),
                                  float_of(result.at("max_similarity")), text_of(result.at("policy_version")),
                                  decision.watermark};
      },
      [] { return GatePolicyDecision{"quarantined", "decision_service_unavailable", 0.0, "unavailable", ""}; });
}

}  // namespace engine::memory::bridges
