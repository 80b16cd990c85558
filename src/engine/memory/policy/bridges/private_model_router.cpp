/*
 * Picks one of two models for a request by asking for a signed decision, after local checks that
 * can settle the matter without one. Each local outcome and the fallback are built by the same
 * helper, which keeps the rung-1 model. A decision is followed only if its reason code is in the
 * local table, which also supplies the wording the caller sees.
 */
#include "engine/memory/policy/bridges/private_model_router.hpp"

#include <algorithm>
#include <map>

#include "engine/memory/policy/bridges/bounds.hpp"

namespace engine::memory::bridges {

namespace {

const std::map<std::string, std::string, std::less<>>& reason_copy() {
  static const std::map<std::string, std::string, std::less<>> copy{
      {"router_disabled", "router disabled"},
      {"rung2_unavailable", "no rung-2 model configured"},
      {"category_unmeasured", "category absent or unmeasured"},
      {"threshold_satisfied", "private policy retained rung 1"},
      {"threshold_missed", "private policy selected rung 2"},
  };
  return copy;
}

// The comparison is exact, so "Multi-Session" becomes "unknown", as does an absent category.
std::string normalised_category(const std::optional<std::string>& category) {
  if (category && std::find(_KNOWN_CATEGORIES.begin(), _KNOWN_CATEGORIES.end(), *category) != _KNOWN_CATEGORIES.end())
    return *category;
  return "unknown";
}

// The threshold as a number; -1.0 when it cannot be read as one.
double threshold_value(const Json& threshold) {
  try {
    return float_of(threshold);
  } catch (const std::exception&) {
    // Lies outside 0..1, so the range check in `route_model` rejects it like any other invalid
    // threshold.
    return -1.0;
  }
}

}  // namespace

CategoryRoute _local_route(std::string_view rung1_model, const std::optional<std::string>& category,
                           std::string_view reason) {
  return CategoryRoute{std::string(rung1_model), false, category, std::string(reason), std::string(ROUTER_VERSION),
                       ""};
}

CategoryRoute route_model(std::string_view rung1_model, const RouteModelOptions& options) {
  const std::string label = normalised_category(options.category);
  // The checks run in a fixed order and the first that fails gives the reason: with routing off
  // and no rung-2 model, the result says "router disabled".
  if (!options.enabled) return _local_route(rung1_model, options.category, "router disabled");
  if (!options.rung2_model || options.rung2_model->empty())
    return _local_route(rung1_model, options.category, "no rung-2 model configured");
  const double threshold = threshold_value(options.threshold);
  // Written as a negated range so that NaN is rejected too: both comparisons are false for it,
  // whereas testing for below 0 or above 1 would let it pass.
  if (!(threshold >= 0.0 && threshold <= 1.0))
    return _local_route(rung1_model, options.category, "invalid routing threshold");

  // The product is settled before the guard; the client is chosen inside it.
  const DecisionArgs args{options.product ? *options.product : _product(), options.engine_client};
  Json input = Json::object();
  input["category"] = label;
  // This flag and the next are constant because the early returns have already ruled out the other
  // cases.
  input["enabled"] = true;
  input["rung2_available"] = true;
  input["threshold"] = threshold;
  return guarded_decision(
      MODEL_ROUTE_OPERATION, ProductRule::C, GuardedKinds::four_kinds, args,
      [&](DecisionClient& client) {
        const PrivateEngineDecision decision = client.decide(MODEL_ROUTE_OPERATION, input);
        const Json& result = decision.result;
        // Any tier text other than "rung2" keeps rung 1.
        const bool escalated = text_of(result.at("selected_tier")) == "rung2";
        const std::string code = text_of(result.at("reason_code"));
        const auto reason = reason_copy().find(code);
        // Checked even when the tier was readable, so an escalation with an unlisted code is not
        // followed.
        if (reason == reason_copy().end()) throw std::out_of_range("unknown routing reason code");
        // Carries the caller's own category, not the normalised label that was sent.
        return CategoryRoute{escalated ? *options.rung2_model : std::string(rung1_model),
                             escalated,
                             options.category,
                             reason->second,
                             text_of(result.at("policy_version")),
                             decision.watermark};
      },
      [&] { return _local_route(rung1_model, options.category, "private routing service unavailable; retained rung 1"); });
}

}  // namespace engine::memory::bridges
