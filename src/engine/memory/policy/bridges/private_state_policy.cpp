/*
 * Lets a decision choose among state keys and promotion candidates that it sees only as numbered
 * ids. Both planners work alike: local 0-based positions become 1-based ids in the request, and
 * the ids of the answer are turned back into positions. An id that does not belong to the call
 * makes the callback throw, and the guard replaces the whole answer with a fallback that routes or
 * promotes nothing. Nothing is shared between calls, so ids have meaning only within the call that
 * made them.
 */
#include "engine/memory/policy/bridges/private_state_policy.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "engine/errors.hpp"

namespace engine::memory::bridges {

namespace {

constexpr std::string_view kKeyPrefix = "state_key_";

// Pads to at least six digits and never shortens: position 7 gives "000007" after the prefix,
// 1234567 stays as it is.
std::string padded(std::string_view prefix, std::int64_t position) {
  std::string digits = std::to_string(position);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return std::string(prefix) + digits;
}

// Not routed, with no key, mode or category; the reason code tells it from a decision that chose
// not to route.
StateRoutePolicy route_fallback() {
  return StateRoutePolicy{false, std::nullopt, std::nullopt, std::nullopt, "decision_service_unavailable",
                          "unavailable", ""};
}

// Also used for malformed local input, where the reason code names the problem and no request is
// made.
StatePromotionPolicy promotion_fallback(std::string reason_code) {
  return StatePromotionPolicy{false, {}, {}, std::move(reason_code), "unavailable", ""};
}

// The answer spells a missing mode or category as the text "none"; here it becomes an empty
// optional. A value that is not a string throws, which the guard handles.
std::optional<std::string> unless_none(const Json& value) {
  std::string text = value.get<std::string>();
  if (text == "none") return std::nullopt;
  return text;
}

// Items in the caller's order, duplicates after the first dropped.
std::vector<std::int64_t> first_occurrences(const std::vector<std::int64_t>& items) {
  std::vector<std::int64_t> kept;
  std::set<std::int64_t> seen;
  // The insertion reports whether the value is new, so 3, 1, 3 becomes 3, 1.
  for (std::int64_t item : items)
    if (seen.insert(item).second) kept.push_back(item);
  return kept;
}

// The 0-based key position an answer's key id stands for: recognised only
// when it is exactly the id this call makes for a position 1..key_count.
// Ids are not stored for the whole key list, so a huge key list costs
// nothing.
std::optional<std::int64_t> key_position(std::string_view id, std::int64_t key_count) {
  if (!id.starts_with(kKeyPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kKeyPrefix.size());
  // The largest int64 has 19 digits, so longer texts cannot fit. Testing each character also rules
  // out a minus sign, which from_chars would accept.
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Nineteen digits can still overflow, as 9999999999999999999 does; from_chars reports that as an
  // error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Building the id again rejects other spellings of the same number: "state_key_7" parses as 7,
  // but the id for 7 is "state_key_000007".
  if (number < 1 || number > key_count || _state_key_id(number) != id) return std::nullopt;
  return number - 1;
}

}  // namespace

std::string _state_key_id(std::int64_t position) { return padded(kKeyPrefix, position); }
std::string _state_candidate_id(std::int64_t position) { return padded("state_candidate_", position); }

StateRoutePolicy plan_state_route(std::span<const StateKeyMatch> matches, const StateRouteCues& cues,
                                  bool complete_catalog, const DecisionArgs& args) {
  const std::size_t bounded = std::min(matches.size(), STATE_MAX_CANDIDATES);
  Json candidates = Json::array();
  // Maps each id sent to its position in matches, which is also the index returned to the caller.
  std::unordered_map<std::string, std::size_t> index_by_id;
  for (std::size_t i = 0; i < bounded; ++i) {
    std::string id = _state_key_id(static_cast<std::int64_t>(i + 1));
    Json candidate = Json::object();
    candidate["id"] = id;
    candidate["entity_phrase_match"] = matches[i].first;
    candidate["predicate_phrase_match"] = matches[i].second;
    candidates.push_back(std::move(candidate));
    index_by_id.emplace(std::move(id), i);
  }
  Json input = Json::object();
  input["supported_interrogative"] = cues.supported_interrogative;
  input["cue_current"] = cues.cue_current;
  input["cue_as_of"] = cues.cue_as_of;
  input["cue_history"] = cues.cue_history;
  input["cue_aggregation"] = cues.cue_aggregation;
  input["as_of_value_available"] = cues.as_of_value_available;
  // When matches are cut to the limit, the request no longer shows all of them, so the caller's
  // claim of completeness is withdrawn.
  input["complete_catalog"] = complete_catalog && matches.size() <= STATE_MAX_CANDIDATES;
  input["candidates"] = std::move(candidates);

  return guarded_decision(
      STATE_ROUTE_OPERATION, ProductRule::A, GuardedKinds::any_error, args,
      [&](DecisionClient& client) {
        const PrivateEngineDecision decision = client.decide(STATE_ROUTE_OPERATION, input);
        const Json& result = decision.result;
        const Json& selected = result.at("selected_key_id");
        std::optional<std::size_t> selected_index;
        // A null key is a valid answer and leaves the index empty; an id that was not sent voids
        // the whole answer.
        if (!selected.is_null()) {
          const auto it = index_by_id.find(selected.get<std::string>());
          if (it == index_by_id.end()) throw RuntimeError("private engine referenced an unknown state key");
          selected_index = it->second;
        }
        return StateRoutePolicy{result.at("routed").get<bool>(),
                                selected_index,
                                unless_none(result.at("mode")),
                                unless_none(result.at("category")),
                                result.at("reason_code").get<std::string>(),
                                result.at("policy_version").get<std::string>(),
                                decision.watermark};
      },
      route_fallback);
}

StatePromotionPolicy plan_state_promotions(std::span<const std::vector<std::int64_t>> attested_key_indexes,
                                           std::span<const std::vector<std::int64_t>> shadowing_candidate_indexes,
                                           std::int64_t key_count, bool complete_population,
                                           const DecisionArgs& args) {
  // Element i of both spans describes candidate i, so unequal lengths cannot be paired up.
  if (attested_key_indexes.size() != shadowing_candidate_indexes.size())
    return promotion_fallback("invalid_local_feature_population");
  const std::size_t bounded_count = std::min(attested_key_indexes.size(), STATE_MAX_CANDIDATES);

  Json candidates = Json::array();
  std::unordered_map<std::string, std::size_t> candidate_index;
  for (std::size_t i = 0; i < bounded_count; ++i) {
    const std::vector<std::int64_t> attested = first_occurrences(attested_key_indexes[i]);
    const std::vector<std::int64_t> shadowing = first_occurrences(shadowing_candidate_indexes[i]);
    // Key indexes are 0-based. With a key_count of 3, the values 0 to 2 pass and 3 ends the call
    // before any request.
    for (std::int64_t key : attested)
      if (key < 0 || key >= key_count) return promotion_fallback("invalid_local_key_index");
    // A candidate may point only to others that are sent as well, and not to itself. With three
    // candidates, the one at index 1 may name 0 and 2; an index beyond the cut would refer to an
    // id absent from the request.
    for (std::int64_t other : shadowing)
      if (other < 0 || other >= static_cast<std::int64_t>(bounded_count) || other == static_cast<std::int64_t>(i))
        return promotion_fallback("invalid_local_candidate_index");
    std::string id = _state_candidate_id(static_cast<std::int64_t>(i + 1));
    Json attested_ids = Json::array();
    // Shifts to the 1-based numbering of the ids; key_position takes the 1 off again.
    for (std::int64_t key : attested) attested_ids.push_back(_state_key_id(key + 1));
    Json shadowing_ids = Json::array();
    for (std::int64_t other : shadowing) shadowing_ids.push_back(_state_candidate_id(other + 1));
    Json candidate = Json::object();
    candidate["id"] = id;
    candidate["attested_key_ids"] = std::move(attested_ids);
    candidate["shadowing_candidate_ids"] = std::move(shadowing_ids);
    candidates.push_back(std::move(candidate));
    candidate_index.emplace(std::move(id), i);
  }
  Json input = Json::object();
  // Compared with the full count, not the bounded one, so a cut population is reported as
  // incomplete.
  input["complete_population"] = complete_population && attested_key_indexes.size() <= STATE_MAX_CANDIDATES;
  input["candidates"] = std::move(candidates);

  return guarded_decision(
      STATE_PROMOTE_OPERATION, ProductRule::A, GuardedKinds::any_error, args,
      [&](DecisionClient& client) {
        const PrivateEngineDecision decision = client.decide(STATE_PROMOTE_OPERATION, input);
        const Json& result = decision.result;
        // Filled step by step but returned only at the end, so an exception midway discards the
        // partial result.
        StatePromotionPolicy policy;
        // Holds each decided candidate once, while pairs counts every entry of both lists; a
        // difference between them reveals a repeat.
        std::set<std::size_t> decided;
        std::size_t pairs = 0;
        for (const Json& item : result.at("promotions")) {
          const auto candidate = candidate_index.find(item.at("id").get<std::string>());
          const auto key = key_position(item.at("selected_key_id").get_ref<const std::string&>(), key_count);
          if (candidate == candidate_index.end() || !key)
            throw RuntimeError("private engine referenced an unknown promotion id");
          // Both numbers are 0-based positions in the caller's own lists: the candidate first,
          // then its key.
          policy.selections.emplace_back(candidate->second, *key);
          decided.insert(candidate->second);
          ++pairs;
        }
        for (const Json& item : result.at("rejections")) {
          const auto candidate = candidate_index.find(item.at("id").get<std::string>());
          if (candidate == candidate_index.end())
            throw RuntimeError("private engine referenced an unknown rejection id");
          policy.rejections.emplace_back(candidate->second, item.at("reason_code").get<std::string>());
          decided.insert(candidate->second);
          ++pairs;
        }
        // Catches a repeat within one list as well as across the two. A candidate both promoted
        // and rejected adds 2 to pairs but 1 to decided, so the answer is refused.
        if (decided.size() < pairs) throw RuntimeError("private engine returned duplicate promotion decisions");
        policy.allowed = result.at("allowed").get<bool>();
        policy.reason_code = result.at("reason_code").get<std::string>();
        policy.policy_version = result.at("policy_version").get<std::string>();
        policy.watermark = decision.watermark;
        return policy;
      },
      [] { return promotion_fallback("decision_service_unavailable"); });
}

}  // namespace engine::memory::bridges
