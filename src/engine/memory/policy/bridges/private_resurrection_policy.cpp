/*
 * Works in two phases around one guarded request. The first walks the abstractions, reads their
 * source facts and fills two structures side by side: the JSON records to send and a map from
 * opaque id to the full local fact. The second looks the chosen ids up in that map, so the answer
 * can bring back nothing that this call did not read itself.
 */
#include "engine/memory/policy/bridges/private_resurrection_policy.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace engine::memory::bridges {

namespace {

// The project is part of the condition, so a provenance id that belongs to another project finds
// no row.
constexpr std::string_view kFactRead =
    "SELECT id, text, embedding, importance, uses, last_accessed, created_at, status, source_episode_ids, "
    "referenced_symbols FROM facts WHERE id = ? AND project_id = ?";

// An element of the provenance array as a fact id, or none when it is not
// one. Values beyond 64 bits can name no row and are skipped as well.
std::optional<std::int64_t> source_id(const Json& element) {
  if (element.is_boolean()) return element.get<bool>() ? 1 : 0;
  if (element.is_number_integer()) return element.get<std::int64_t>();
  if (element.is_number_unsigned()) return std::nullopt;  // beyond int64
  if (element.is_number_float()) {
    // Truncation goes toward zero: 7.9 becomes 7 and -7.9 becomes -7.
    const double value = std::trunc(element.get<double>());
    // Casting a double outside the int64 range is undefined, so the range is checked first. The
    // limits are 2^63 and -2^63: the upper one is excluded because the largest int64 is one less,
    // the lower one is itself valid.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (element.is_string()) return common::parse_int(element.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::vector<std::int64_t> _source_ids(std::string_view provenance) {
  std::vector<std::int64_t> ids;
  if (provenance.empty()) return ids;
  Json parsed;
  try {
    parsed = common::parse_json(provenance);
  } catch (const common::JsonDecodeError&) {
    return ids;
  }
  if (!parsed.is_array()) return ids;
  // Order and duplicates are kept: [3, true, "12", 7.9, null] gives 3, 1, 12, 7.
  for (const auto& element : parsed)
    if (const auto id = source_id(element)) ids.push_back(*id);
  return ids;
}

std::vector<store::Proposed> select_counterexamples(core::Connection& conn, std::string_view project_id,
                                                      std::span<const store::Proposed> supported,
                                                      std::span<const double> query_vec, std::string product,
                                                      DecisionClient* engine_client) {
  if (query_vec.empty() || supported.empty()) return {};

  std::unordered_map<std::string, store::Proposed> by_opaque;
  std::unordered_set<std::int64_t> seen;
  Json candidates = Json::array();
  for (const auto& item : supported) {
    const store::Routable& abstraction = item.routable;
    if (abstraction.kind != "abstraction") continue;
    const double abstraction_similarity =
        at_most_then_at_least(store::cosine(query_vec, abstraction.embedding), 1.0, -1.0);
    for (std::int64_t fact_id : _source_ids(abstraction.provenance)) {
      // A fact shared by several abstractions is described once, under the first that reaches it,
      // with that abstraction's similarity. Once the limit is reached, the remaining ids are
      // passed over without a database read.
      if (seen.count(fact_id) || candidates.size() >= RESURRECTION_MAX_CANDIDATES) continue;
      const auto row = conn.query_one(kFactRead, {core::Value(fact_id), core::Value(project_id)});
      if (!row || (*row)["status"].opt_text() == std::optional<std::string>("active")) continue;
      seen.insert(fact_id);
      store::Routable fact = store::routable_from_fact_row(*row);
      const double similarity = store::cosine(query_vec, fact.embedding);
      std::string id = _opaque_id(RESURRECTION_ID_PREFIX, abstraction.id, fact_id);
      Json record = Json::object();
      // Copied, not moved, because the same id becomes the map key below.
      record["id"] = id;
      record["source_similarity"] = at_most_then_at_least(similarity, 1.0, -1.0);
      record["abstraction_similarity"] = abstraction_similarity;
      candidates.push_back(std::move(record));
      by_opaque.insert_or_assign(std::move(id), store::Proposed{std::move(fact), similarity});
    }
  }
  if (candidates.empty()) return {};

  const std::vector<std::string> selected = guarded_decision(
      RESURRECTION_OPERATION, ProductRule::C, GuardedKinds::four_kinds,
      DecisionArgs{std::move(product), engine_client},
      [&](DecisionClient& client) {
        Json input = Json::object();
        // Empties the local array, so nothing after the request may read the candidates.
        input["candidates"] = std::move(candidates);
        const PrivateEngineDecision decision = client.decide(RESURRECTION_OPERATION, input);
        std::vector<std::string> ids;
        for (const auto& id : decision.result.at("selected_candidate_ids")) ids.push_back(id.get<std::string>());
        return ids;
      },
      [] { return std::vector<std::string>{}; });

  std::vector<store::Proposed> resurrected;
  // Unknown ids are skipped. Facts are copied out of the map, since moving them would leave an
  // emptied entry for an id that comes a second time.
  for (const auto& id : selected)
    if (const auto it = by_opaque.find(id); it != by_opaque.end()) resurrected.push_back(it->second);
  return resurrected;
}

}  // namespace engine::memory::bridges
