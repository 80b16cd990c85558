/*
 * Plans a consolidation run: numbers the candidates, sends their bounded figures and pairwise
 * similarities, and turns the ids in the reply back into the caller's pointers. The by_id map,
 * built while the records are written, is the link from a reply to the candidates, so a cluster
 * that names an id outside it fails the whole plan. The policy is filled inside the guard's
 * callback; if a step throws there, the half-filled one is lost and the default is returned.
 */
#include "engine/memory/policy/bridges/private_consolidation_policy.hpp"

#include <algorithm>
#include <unordered_map>

#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::bridges {

namespace {

constexpr double kNoTimeDays = 36500.0;

// Measures from the last access, or from creation when that time is absent or unreadable. 36 hours
// give 1.5, a time in the future gives 0.0, and no usable time gives the same 36500.0 that caps
// very old ones.
double idle_days(const store::Routable& candidate, common::UtcTime now) {
  std::optional<common::UtcTime> last_seen = _instant(candidate.last_accessed);
  if (!last_seen) last_seen = _instant(candidate.created_at);
  if (!last_seen) return kNoTimeDays;
  const double seconds = std::chrono::duration<double>(now - *last_seen).count();
  return at_most_then_at_least(seconds / 86400.0, kNoTimeDays, 0.0);
}

// An empty embedding is a missing one: no similarity can be computed.
double similarity(const store::Routable& a, const store::Routable& b) {
  // The lowest value of the range, so such a pair reads as least alike.
  if (a.embedding.empty() || b.embedding.empty()) return -1.0;
  // The limits also catch a cosine that rounding has pushed just past 1.0.
  return at_most_then_at_least(store::cosine(a.embedding, b.embedding), 1.0, -1.0);
}

std::vector<const store::Routable*> members_of(const Json& ids,
                                               const std::unordered_map<std::string, const store::Routable*>& by_id,
                                               const char* unknown_message) {
  std::vector<const store::Routable*> members;
  for (const Json& id : ids) {
    const auto it = by_id.find(id.get<std::string>());
    if (it == by_id.end()) throw RuntimeError(unknown_message);
    members.push_back(it->second);
  }
  return members;
}

}  // namespace

std::string _consolidation_id(std::size_t position) {
  // Zeros are added but digits are not cut: 7 gives "consolidate_000007".
  std::string digits = std::to_string(position);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "consolidate_" + digits;
}

std::optional<common::UtcTime> _instant(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return common::parse_iso8601(*value, true);
}

ConsolidationPolicy plan_consolidation(std::span<const store::Routable* const> candidates, std::string_view trigger,
                                       common::UtcTime now, const DecisionArgs& args) {
  const bool complete = candidates.size() <= CONSOLIDATION_MAX_CANDIDATES;
  // 256 candidates make at most 32640 pairs, which bounds the request. A 257th is left out and
  // turns complete to false.
  const std::span<const store::Routable* const> kept =
      candidates.first(std::min(candidates.size(), CONSOLIDATION_MAX_CANDIDATES));

  std::vector<std::string> ids;
  std::unordered_map<std::string, const store::Routable*> by_id;
  std::unordered_map<const store::Routable*, std::size_t> latest;  // an object's later place wins
  Json records = Json::array();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const store::Routable& candidate = *kept[k];
    ids.push_back(_consolidation_id(k + 1));
    by_id.emplace(ids.back(), kept[k]);
    // Must be filled for all kept candidates before the pair loop reads it. An object listed first
    // and third is paired as "consolidate_000003", though a record is sent for both places.
    latest[kept[k]] = k;
    Json record = Json::object();
    record["id"] = ids.back();
    // Figures outside the range move to the nearest limit: importance 0 is sent as 1 and 14 as 10.
    record["importance"] = at_most_then_at_least(candidate.importance, std::int64_t{10}, std::int64_t{1});
    record["uses"] = at_most_then_at_least(candidate.uses, std::int64_t{1000000}, std::int64_t{0});
    record["idle_days"] = idle_days(candidate, now);
    records.push_back(std::move(record));
  }
  Json pairs = Json::array();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      Json pair = Json::object();
      pair["left_id"] = ids[latest[kept[i]]];
      pair["right_id"] = ids[latest[kept[j]]];
      pair["similarity"] = similarity(*kept[i], *kept[j]);
      pairs.push_back(std::move(pair));
    }
  }
  Json input = Json::object();
  input["trigger"] = trigger;
  input["complete_population"] = complete;
  input["candidates"] = std::move(records);
  input["pairs"] = std::move(pairs);

  return guarded_decision(
      CONSOLIDATION_OPERATION, ProductRule::A, GuardedKinds::any_error, args,
      [&](DecisionClient& client) {
        const PrivateEngineDecision decision = client.decide(CONSOLIDATION_OPERATION, input);
        const Json& result = decision.result;
        ConsolidationPolicy policy;
        for (const Json& entry : result.at("clusters"))
          policy.clusters.push_back(PlannedCluster{
              members_of(entry.at("member_ids"), by_id, "private consolidation decision references an unknown candidate"),
              float_of(entry.at("silhouette"))});
        for (const Json& entry : result.at("skipped"))
          policy.skipped.push_back(SkippedCluster{
              members_of(entry.at("member_ids"), by_id, "private consolidation skip references an unknown candidate"),
              text_of(entry.at("reason")), float_of(entry.at("silhouette"))});
        policy.allowed = result.at("allowed").get<bool>();
        policy.require_gpu_idle = result.at("require_gpu_idle").get<bool>();
        policy.max_llm_calls = integer_of(result.at("max_llm_calls"));
        policy.max_wall_seconds = integer_of(result.at("max_wall_seconds"));
        policy.reason_code = text_of(result.at("reason_code"));
        policy.policy_version = text_of(result.at("policy_version"));
        policy.watermark = decision.watermark;
        return policy;
      },
      [] { return ConsolidationPolicy{}; });
}

}  // namespace engine::memory::bridges
