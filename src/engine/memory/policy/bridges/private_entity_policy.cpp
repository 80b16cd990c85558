/*
 * Turns a question's local candidates into numbered feature records, asks for one signed decision,
 * and maps the ids it selects back to candidate values. The id table and the request are built
 * first, outside the guard. The guarded step then sends the request and looks up each returned id
 * in that table. The table holds pointers into the caller's span, so the candidates must stay in
 * place until the call returns.
 */
#include "engine/memory/policy/bridges/private_entity_policy.hpp"

#include <cstdio>
#include <map>

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"

namespace engine::memory::bridges {

// Zero-padded to six digits and wider when needed: 7 gives "entity_000007", 1234567 gives
// "entity_1234567".
std::string _entity_candidate_id(std::size_t position) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06zu", position);
  return "entity_" + std::string(digits);
}

EntityResolution resolve_entity_candidates(std::string_view mode,
                                           std::span<const answer_evidence::LocalEntityCandidate> candidates,
                                           const EntityResolveOptions& options) {
  std::map<std::string, const answer_evidence::LocalEntityCandidate*, std::less<>> by_id;
  // A question lists thousands of candidates: each array and member list is
  // sized once instead of growing.
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const std::string id = _entity_candidate_id(i + 1);
    // Padded ids arrive in ascending text order, so the end hint fits. Past 999999
    // "entity_1000000" sorts before "entity_999999"; the hint is then merely unhelpful and the
    // entry still lands in its sorted place.
    by_id.emplace_hint(by_id.end(), id, &c);
    Json entry = Json::object();
    // Matches the eleven members set below; keep the number in step when one is added.
    entry.get_ref<Json::object_t&>().reserve(11);
    entry["id"] = id;
    entry["exact"] = c.exact;
    entry["containment"] = c.containment;
    // Overlaps are held to 0..1, so 1.2 is sent as 1.0; the semantic similarity below may go down
    // to -1.
    entry["token_overlap"] = at_most_then_at_least(c.token_overlap, 1.0, 0.0);
    entry["stem_overlap"] = at_most_then_at_least(c.stem_overlap, 1.0, 0.0);
    entry["semantic_similarity"] = at_most_then_at_least(c.semantic_similarity, 1.0, -1.0);
    entry["attribute_match"] = c.attribute_match;
    entry["external_member"] = c.external_member;
    entry["entity_qualifier_match"] = c.entity_qualifier_match;
    entry["quote_qualifier_match"] = c.quote_qualifier_match;
    entry["pronoun"] = c.pronoun;
    entries.push_back(std::move(entry));
  }
  // An empty candidate list is sent as well; there is no early return here.
  Json input = Json::object();
  input["mode"] = mode;
  input["qualifier_present"] = options.qualifier_present;
  input["external_authority_certified"] = options.external_authority_certified;
  input["candidates"] = std::move(entries);

  return guarded_decision(
      ENTITY_RESOLVE_OPERATION, ProductRule::A, GuardedKinds::four_kinds_and_runtime, options.decision,
      [&](DecisionClient& client) {
        const PrivateEngineDecision decision = client.decide(ENTITY_RESOLVE_OPERATION, input);
        const Json& result = decision.result;
        EntityResolution resolution;
        for (const auto& id : result.at("selected_candidate_ids")) {
          // An id that is not a string takes the same path as an unknown one. The throw discards
          // the whole resolution, including values already collected, so a partly valid selection
          // is never returned.
          const auto it = id.is_string() ? by_id.find(id.get_ref<const std::string&>()) : by_id.end();
          if (it == by_id.end()) throw ValueError("private entity decision references an unknown candidate");
          resolution.selected_values.push_back(it->second->value);
        }
        resolution.fuzzy = common::is_set(result.at("fuzzy"));
        resolution.reason_code = text_of(result.at("reason_code"));
        resolution.policy_version = text_of(result.at("policy_version"));
        resolution.decision_watermark = decision.watermark;
        return resolution;
      },
      [] { return EntityResolution{{}, false, "decision_service_unavailable", "unavailable", ""}; });
}

}  // namespace engine::memory::bridges
