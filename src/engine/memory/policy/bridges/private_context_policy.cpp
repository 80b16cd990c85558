/*
 * Lets a signed decision pick which candidates go into the context block. Each candidate is
 * described under an opaque id, and by_opaque leads from the ids in the reply back to the caller's
 * objects. An empty list is answered on the spot with a complete plan and no request. The callback
 * returns selection and plan as one pair, so a failure drops both together.
 */
#include "engine/memory/policy/bridges/private_context_policy.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "engine/memory/policy/bridges/bounds.hpp"

namespace engine::memory::bridges {

namespace {

constexpr std::array<std::string_view, 6> kAllowedQueryKinds{"temporal", "audit",  "code",
                                                             "narrative", "exact", "relational"};

}  // namespace

std::string_view _layer(std::string_view kind) {
  if (kind == "fact") return "L2";
  if (kind == "assertion" || kind == "relation") return "L3";
  return "L4";
}

std::pair<std::vector<const store::Proposed*>, ContextPlan> plan_context_candidates(
    std::span<const store::Proposed> candidates, std::int64_t invariant_token_cost, const ContextArgs& args) {
  const auto kept = candidates.first(std::min(candidates.size(), CONTEXT_MAX_CANDIDATES));
  if (kept.empty()) return {{}, ContextPlan{true, {}, "quillmere-context/empty-local", ""}};

  // A view of args.query_kind or of a literal, not a copy; args outlives its use here.
  const std::string_view query_kind =
      std::find(kAllowedQueryKinds.begin(), kAllowedQueryKinds.end(), args.query_kind) != kAllowedQueryKinds.end()
          ? std::string_view(args.query_kind)
          : std::string_view("exact");

  std::unordered_map<std::string, const store::Proposed*> by_opaque;
  Json records = Json::array();
  for (std::size_t rank = 0; rank < kept.size(); ++rank) {
    const store::Routable& routable = kept[rank].routable;
    std::string id = _opaque_id(CONTEXT_ID_PREFIX, routable.kind, routable.id);
    // Both duplicates stay in the records under one id, each with its own rank.
    by_opaque[id] = &kept[rank];  // a later duplicate wins
    Json record = Json::object();
    record["id"] = std::move(id);
    record["layer"] = _layer(routable.kind);
    // Rank is the zero-based place in the list, so reordering the input changes the request.
    record["rank"] = static_cast<std::int64_t>(rank);
    record["token_cost"] = token_cost(routable.text);
    record["required"] = false;
    record["evidence_strength"] = at_most_then_at_least(kept[rank].score, 1.0, 0.0);
    // A status other than exactly "active", an empty one included, counts as stale.
    record["stale"] = routable.status != "active";
    records.push_back(std::move(record));
  }

  return guarded_decision(
      CONTEXT_OPERATION, ProductRule::A, GuardedKinds::four_kinds, args.decision,
      [&](DecisionClient& client) {
        Json input = Json::object();
        input["query_kind"] = query_kind;
        input["client_max_budget"] =
            at_most_then_at_least(args.client_max_budget, std::int64_t{65536}, std::int64_t{128});
        input["invariant_token_cost"] =
            at_most_then_at_least(invariant_token_cost, std::int64_t{65536}, std::int64_t{0});
        // The records are moved out here, so this callback is good for one run.
        input["candidates"] = std::move(records);
        const PrivateEngineDecision decision = client.decide(CONTEXT_OPERATION, input);
        const Json& result = decision.result;
        std::vector<const store::Proposed*> selected;
        for (const auto& id : result.at("selected_candidate_ids")) {
          // An id that is not a string throws and voids the plan, whereas an unknown string is
          // passed over.
          const auto it = by_opaque.find(id.get<std::string>());
          if (it != by_opaque.end()) selected.push_back(it->second);
        }
        ContextPlan plan;
        plan.complete = result.at("complete").get<bool>();
        for (const auto& id : result.at("refused_required_ids")) plan.refused_required_ids.push_back(text_of(id));
        plan.policy_version = text_of(result.at("policy_version"));
        plan.watermark = decision.watermark;
        return std::make_pair(std::move(selected), std::move(plan));
      },
      [] {
        return std::make_pair(std::vector<const store::Proposed*>{},
                              ContextPlan{false, {}, "private-context-unavailable", ""});
      });
}

}  // namespace engine::memory::bridges
