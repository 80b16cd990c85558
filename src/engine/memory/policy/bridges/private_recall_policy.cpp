/*
 * Bounds both budgets first, then settles the question locally or through one guarded decision.
 * The bounded base serves three ends: it is the answer without a lift, an input of the request,
 * and the answer when the decision fails. All paths return the same pair shape, with metadata that
 * tells them apart by reason code.
 */
#include "engine/memory/policy/bridges/private_recall_policy.hpp"

#include <algorithm>

#include "engine/memory/policy/bridges/bounds.hpp"

namespace engine::memory::bridges {

namespace {

// The watermark is present but empty, so readers of the metadata find the key whether or not a
// decision was made.
Json local_outcome(std::string_view reason_code, std::string_view policy_version) {
  Json metadata = Json::object();
  metadata["reason_code"] = reason_code;
  metadata["policy_version"] = policy_version;
  metadata["watermark"] = "";
  return metadata;
}

}  // namespace

std::pair<std::int64_t, Json> effective_recall_budget(const std::optional<std::string>& family,
                                                      std::int64_t base_budget, std::int64_t lift_budget,
                                                      std::string product, DecisionClient* engine_client) {
  // For example, a base of 50 becomes 128 and one of 100000 becomes 65536.
  const std::int64_t base = at_most_then_at_least(base_budget, std::int64_t{65536}, std::int64_t{128});
  const std::int64_t lift = at_most_then_at_least(lift_budget, std::int64_t{65536}, std::int64_t{0});
  // The lift is tested after bounding, so a negative value such as -5 has become 0 and counts as
  // no lift.
  if (!family || family->empty() || lift == 0) return {base, local_outcome("base_budget", "local-no-lift")};
  const bool known = std::find(_FAMILIES.begin(), _FAMILIES.end(), *family) != _FAMILIES.end();

  Json input = Json::object();
  // Replacing an unlisted label keeps arbitrary caller text out of the request.
  input["family"] = known ? *family : std::string("unknown");
  input["base_budget"] = base;
  input["lift_budget"] = lift;
  return guarded_decision(
      RECALL_BUDGET_OPERATION, ProductRule::C, GuardedKinds::four_kinds,
      DecisionArgs{std::move(product), engine_client},
      [&](DecisionClient& client) {
        const PrivateEngineDecision decision = client.decide(RECALL_BUDGET_OPERATION, input);
        const Json& result = decision.result;
        const std::int64_t budget = integer_of(result.at("budget_tokens"));
        Json metadata = Json::object();
        metadata["regime"] = text_of(result.at("regime"));
        metadata["retrieval_can_suffice"] = result.at("retrieval_can_suffice").get<bool>();
        metadata["reason_code"] = text_of(result.at("reason_code"));
        metadata["policy_version"] = text_of(result.at("policy_version"));
        metadata["watermark"] = decision.watermark;
        return std::pair{budget, std::move(metadata)};
      },
      [&] { return std::pair{base, local_outcome("private-recall-policy-unavailable", "")}; });
}

}  // namespace engine::memory::bridges
