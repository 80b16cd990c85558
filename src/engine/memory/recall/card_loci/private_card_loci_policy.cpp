/*
 * Turns ranked quotations and a question into one request of bounded features, asks the decision
 * client for a plan and maps the answer back onto the caller's records. Records, slots, locations
 * and sources go out under ids numbered for this call, and the lookup tables that undo the
 * numbering live just as long as the call. If the first answer asks for reranking, the local
 * reranker scores the named quotations and a second request carries the scores. Local features are
 * computed before the guarded section, while an exception inside it leads to the fallback plan.
 */
#include "engine/memory/recall/card_loci/private_card_loci_policy.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"

namespace engine::memory::card_loci {

namespace {

using card_loci::LocalizedEvidence;
using query_router::EvidenceSlot;

// Pads with zeros to six digits: 7 gives "000007", while a number of seven digits is kept whole.
std::string numbered(std::string_view prefix, std::size_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return std::string(prefix) + digits;
}

// Ids in order of first appearance of their keys.
template <class Key>
class FirstAppearance {
 public:
  explicit FirstAppearance(std::string_view prefix) : prefix_(prefix) {}
  // A known key gets its earlier id back, and a new one takes the next number, counted from 1
  // before the insertion. Keys A, B, A therefore give 000001, 000002, 000001. The reference stays
  // valid as later keys are added, since map nodes do not move.
  const std::string& id_of(const Key& key) {
    auto it = ids_.find(key);
    if (it == ids_.end()) {
      it = ids_.emplace(key, numbered(prefix_, ids_.size() + 1)).first;
      keys_.emplace(it->second, key);
    }
    return it->second;
  }
  // Reverse lookup for ids that come back in an answer. Null means this object did not hand out
  // the id.
  const Key* key_of(const std::string& id) const {
    const auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : &it->second;
  }

 private:
  std::string prefix_;
  std::map<Key, std::string> ids_;
  std::unordered_map<std::string, Key> keys_;
};

// A record without a validity start is placed by its observation time, so it still has a position
// among the dated ones.
const std::string& validity_key(const LocalizedEvidence& record) {
  return record.valid_from.empty() ? record.observed_at : record.valid_from;
}

// The 0-based position of each record's key among the distinct keys,
// sorted by code point (byte order of UTF-8 is code point order).
std::vector<std::int64_t> orders(std::span<const LocalizedEvidence> sent,
                                 const std::string& (*key)(const LocalizedEvidence&)) {
  // Equal keys share a position and the positions have no gaps: the keys "b", "a", "b" give 1, 0,
  // 1. The result is parallel to `sent`.
  std::vector<std::string> keys;
  for (const auto& record : sent) keys.push_back(key(record));
  std::vector<std::string> distinct = keys;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::int64_t> out;
  for (const auto& k : keys)
    out.push_back(std::lower_bound(distinct.begin(), distinct.end(), k) - distinct.begin());
  return out;
}

const std::string& observation_key(const LocalizedEvidence& record) { return record.observed_at; }

// A reranker takes precedence: when one is present, the packer switch does not affect the mode.
std::string mode_of(const CardLociRequest& request) {
  if (request.rerank_fn) return "reranker";
  return request.packer_enabled ? "packer" : "plain";
}

std::string hint_of(const std::optional<std::string>& hint) {
  if (!hint || hint->empty()) return "auto";
  return common::casefold(common::strip(*hint));
}

// `allowed` and `selected` keep their defaults, false and empty. The question's slots are all
// reported as missing, under their own slot ids rather than the numbered ones.
CardLociPolicy fallback_plan(const std::vector<EvidenceSlot>& slots, std::int64_t context_budget) {
  CardLociPolicy plan;
  plan.category = "unanswerable";
  plan.query_shape = "unanswerable";
  plan.retrieval_route = "unsupported";
  for (const auto& slot : slots) plan.missing_evidence_slots.push_back(slot.slot_id);
  plan.context_budget_chars = context_budget;
  plan.reason_code = "decision_service_unavailable";
  plan.policy_version = "unavailable";
  return plan;
}

}  // namespace

// With the range 1 to 64, a value of 5000 becomes 64 and 0 becomes 1.
std::int64_t _bounded_int(const bridges::Json& value, std::int64_t minimum, std::int64_t maximum) {
  return bridges::at_most_then_at_least(bridges::integer_of(value), maximum, minimum);
}

CardLociPolicy plan_card_loci(std::span<const LocalizedEvidence> ranked, const CardLociRequest& request) {
  // With 300 ranked records the first 256 are sent and this is false, which tells the service that
  // it sees just a part of the ranking.
  const bool complete = ranked.size() <= CARD_LOCI_MAX_CANDIDATES;
  const std::span<const LocalizedEvidence> sent = ranked.first(std::min(ranked.size(), CARD_LOCI_MAX_CANDIDATES));
  const QueryClassifiers& classify = request.classifiers;

  const query_router::QueryShape shape = classify.classify_query_shape(request.question);
  const std::vector<EvidenceSlot> slots = classify.evidence_slots(request.question, shape);
  std::vector<std::string> slot_ids;
  std::unordered_map<std::string, std::size_t> slot_by_id;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Numbered ids stand in for the slots' own ids in the request; the map leads from a returned
    // id back to the index in `slots`.
    slot_ids.push_back(numbered("loci_slot_", i + 1));
    slot_by_id.emplace(slot_ids.back(), i);
  }

  std::vector<std::string> candidate_ids;
  std::unordered_map<std::string, std::size_t> candidate_by_id;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    candidate_ids.push_back(numbered("loci_candidate_", i + 1));
    candidate_by_id.emplace(candidate_ids.back(), i);
  }
  // Times leave here as positions, so the request holds their order but no timestamp.
  const std::vector<std::int64_t> observed = orders(sent, observation_key);
  const std::vector<std::int64_t> valid = orders(sent, validity_key);

  // A location is the pair of conversation and session, so records from one session share a locus
  // id. Records with the same source reference likewise share a record id.
  FirstAppearance<std::pair<std::string, std::string>> locations("loci_location_");
  FirstAppearance<std::string> sources("loci_record_");
  bridges::Json candidates = bridges::Json::array();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const LocalizedEvidence& record = sent[i];
    bridges::Json witnessed = bridges::Json::array();
    // Every slot is tested against the record's quotation and matched terms, and one record may
    // witness several slots or none. `slot_ids` runs parallel to `slots`, so the same index serves
    // both.
    for (std::size_t s = 0; s < slots.size(); ++s)
      if (classify.evidence_matches_slot(slots[s], record.source_quote, record.matched_terms))
        witnessed.push_back(slot_ids[s]);
    bridges::Json candidate = bridges::Json::object();
    candidate["id"] = candidate_ids[i];
    candidate["locus_id"] = locations.id_of({record.conversation_id, record.session_id});
    candidate["record_id"] = sources.id_of(record.source_ref);
    candidate["lexical_score"] = bridges::at_most_then_at_least(record.lexical_score, 1.0, 0.0);
    // The flag separates a missing semantic score from a real zero, since both are sent as 0.0.
    candidate["semantic_available"] = record.semantic_score.has_value();
    candidate["semantic_score"] = bridges::at_most_then_at_least(record.semantic_score.value_or(0.0), 1.0, 0.0);
    candidate["matched_terms"] = !record.matched_terms.empty();
    // Without the emptiness test, a request that has no preference would match records whose
    // namespace is empty too. The conversation preference below follows the same rule.
    candidate["preferred_namespace"] =
        !request.preferred_namespace.empty() && request.preferred_namespace == record.namespace_;
    candidate["preferred_conversation"] =
        !request.preferred_conversation_id.empty() && request.preferred_conversation_id == record.conversation_id;
    // The cost counts code points, not bytes, so an accented letter stored in two bytes of UTF-8
    // costs 1.
    candidate["char_cost"] = bridges::at_most_then_at_least(static_cast<std::int64_t>(common::cp_len(record.source_quote)),
                                                   std::int64_t{262144}, std::int64_t{0});
    candidate["observed_order"] = observed[i];
    candidate["valid_order"] = valid[i];
    candidate["slot_ids"] = std::move(witnessed);
    // Neutral values for the first stage; the rerank stage overwrites both fields on a copy of the
    // request.
    candidate["rerank_available"] = false;
    candidate["rerank_score"] = 0.0;
    candidates.push_back(std::move(candidate));
  }

  const query_router::DifficultyFeatures cues = classify.difficulty_features(request.question);
  // Computed ahead of the guarded call because the fallback plan reports the same bounded budget.
  const std::int64_t context_budget = _bounded_int(request.max_context_chars, 256, 262144);
  bridges::Json input = bridges::Json::object();
  input["stage"] = "select";
  input["mode"] = mode_of(request);
  input["complete_population"] = complete;
  input["supported_question"] = request.supported_question;
  input["proposed_query_shape"] = query_router::query_shape_value(shape);
  input["query_type_hint"] = hint_of(request.query_type_hint);
  input["category_aggregation"] = cues.aggregation;
  input["category_temporal"] = cues.temporal;
  // Either the question's own cues or the caller's relational flag is enough to mark it as
  // multihop.
  input["category_multihop"] = cues.multihop || request.relational_multihop;
  input["category_enumeration"] = cues.enumeration;
  input["evidence_scope_complete"] = request.evidence_scope_complete;
  input["requested_top_k"] = _bounded_int(request.top_k, 1, 64);
  input["requested_max_context_chars"] = context_budget;
  input["requested_packer_budget_tokens"] = _bounded_int(request.packer_budget_tokens, 64, 65536);
  input["requested_packer_max_sessions"] = _bounded_int(request.packer_max_sessions, 1, 256);
  input["requested_packer_min_chunks"] = _bounded_int(request.packer_min_chunks, 1, 64);
  input["requested_packer_max_chunks"] = _bounded_int(request.packer_max_chunks, 1, 64);
  input["requested_rerank_candidate_k"] = _bounded_int(request.rerank_candidate_k, 1, 256);
  input["requested_rerank_location_k"] = _bounded_int(request.rerank_location_k, 0, 64);
  input["required_slot_ids"] = slot_ids;
  input["candidates"] = std::move(candidates);

  // Throwing inside the first callback is how an unusable answer is rejected: the exception ends
  // in the fallback plan. The plan under construction is local to that callback, so a half-filled
  // one is not returned.
  return bridges::guarded_decision(
      CARD_LOCI_OPERATION, bridges::ProductRule::A, bridges::GuardedKinds::any_error, request.decision,
      [&](bridges::DecisionClient& client) {
        decisions::PrivateEngineDecision decision = client.decide(CARD_LOCI_OPERATION, input);
        if (decision.result.at("rerank_required").get<bool>()) {
          if (!request.rerank_fn) throw RuntimeError("private engine requested an unavailable reranker");
          // Indexes into `sent`, in the order the service named them; the quotations and their
          // scores follow that same order.
          std::vector<std::size_t> named;
          for (const bridges::Json& id : decision.result.at("rerank_candidate_ids")) {
            const auto it = candidate_by_id.find(id.get<std::string>());
            if (it == candidate_by_id.end()) throw RuntimeError("private engine referenced an unknown rerank candidate");
            named.push_back(it->second);
          }
          std::vector<std::string> quotes;
          for (const std::size_t i : named) quotes.push_back(sent[i].source_quote);
          const std::vector<double> scores = request.rerank_fn(request.question, quotes);
          // Scores are matched to candidates by position, so a list of another length could not be
          // assigned and is refused before any score is read.
          if (scores.size() != named.size()) throw RuntimeError("reranker output count mismatch");
          std::unordered_map<std::size_t, double> score_of;
          for (std::size_t k = 0; k < named.size(); ++k) {
            if (!std::isfinite(scores[k])) throw RuntimeError("reranker returned a non-finite score");
            score_of[named[k]] = scores[k];  // a repeated id keeps its last score
          }
          // The second request repeats the complete first one with another stage name, so the
          // service gets the same features again along with the scores.
          bridges::Json second = input;
          second["stage"] = "rerank";
          bridges::Json& rescored = second["candidates"];
          for (std::size_t i = 0; i < rescored.size(); ++i) {
            // Candidates were appended in the order of `sent`, so the array index is also the
            // record index. A candidate that was not named is marked unavailable with 0.0, and a
            // score of 2500000 is sent as 1000000.
            const auto it = score_of.find(i);
            rescored[i]["rerank_available"] = it != score_of.end();
            rescored[i]["rerank_score"] =
                it == score_of.end() ? 0.0 : bridges::at_most_then_at_least(it->second, 1000000.0, -1000000.0);
          }
          // Replaces the first answer, so the plan fields and the watermark below come from this
          // one. One rerank round is the limit: a further demand for scores ends in the fallback.
          decision = client.decide(CARD_LOCI_OPERATION, second);
          if (decision.result.at("rerank_required").get<bool>())
            throw RuntimeError("private engine did not finalize reranking");
        }
        const bridges::Json& result = decision.result;
        CardLociPolicy plan;
        for (const bridges::Json& item : result.at("selected")) {
          const auto it = candidate_by_id.find(bridges::text_of(item.at("id")));
          if (it == candidate_by_id.end()) throw RuntimeError("private engine referenced an unknown selected candidate");
          // The quotation, its hashes and its source fields come from the local record; the answer
          // supplies just the scores and ranks assigned below. The order of `selected` is the
          // order of the answer.
          LocalizedEvidence copy = sent[it->second];
          // Rounded to 8 decimals, so 0.123456789 is kept as 0.12345679; the fused score below
          // keeps 12.
          copy.combined_score = common::py_round(bridges::float_of(item.at("combined_score")), 8);
          copy.location_rank = bridges::integer_of(item.at("location_rank"));
          copy.within_location_rank = bridges::integer_of(item.at("within_location_rank"));
          copy.base_rank = bridges::integer_of(item.at("base_rank"));
          copy.rerank_rank = bridges::integer_of(item.at("rerank_rank"));
          copy.fused_score = item.at("fused_available").get<bool>()
                                 ? std::optional(common::py_round(bridges::float_of(item.at("fused_score")), 12))
                                 : std::nullopt;
          plan.selected.push_back(std::move(copy));
        }
        // Location and slot ids that this call did not hand out are passed over, whereas an
        // unknown candidate id above rejects the whole plan. Known ids are translated back to the
        // caller's own keys in the order of the answer.
        for (const bridges::Json& id : result.at("candidate_locus_ids"))
          if (const auto* key = locations.key_of(id.get<std::string>())) plan.candidate_locations.push_back(*key);
        for (const bridges::Json& id : result.at("covered_slot_ids"))
          if (const auto it = slot_by_id.find(id.get<std::string>()); it != slot_by_id.end())
            plan.covered_evidence_slots.push_back(slots[it->second].slot_id);
        for (const bridges::Json& id : result.at("missing_slot_ids"))
          if (const auto it = slot_by_id.find(id.get<std::string>()); it != slot_by_id.end())
            plan.missing_evidence_slots.push_back(slots[it->second].slot_id);
        // `at` throws when a member is missing, so an incomplete answer also leads to the fallback
        // instead of a plan with default values.
        plan.allowed = result.at("allowed").get<bool>();
        plan.category = bridges::text_of(result.at("category"));
        plan.query_shape = bridges::text_of(result.at("query_shape"));
        plan.retrieval_route = bridges::text_of(result.at("retrieval_route"));
        plan.query_type_hint_mismatch = result.at("query_type_hint_mismatch").get<bool>();
        plan.candidate_pool_n = bridges::integer_of(result.at("candidate_pool_n"));
        plan.packed_context_chars = bridges::integer_of(result.at("packed_context_chars"));
        plan.whole_history_coverage = result.at("whole_history_coverage").get<bool>();
        plan.context_budget_chars = bridges::integer_of(result.at("context_budget_chars"));
        plan.reason_code = bridges::text_of(result.at("reason_code"));
        plan.policy_version = bridges::text_of(result.at("policy_version"));
        plan.watermark = decision.watermark;
        return plan;
      },
      [&] { return fallback_plan(slots, context_budget); });
}

}  // namespace engine::memory::card_loci
