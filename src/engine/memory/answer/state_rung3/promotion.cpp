/*
 * Turns surface evidence into state events in two stages: the producer's parsers find which keys
 * attest each evidence and with what value, then a planner picks among those keys by position.
 * Evidence is identified throughout by its index in the batch, so attestations, enclosing
 * candidates, selections and rejections must all stay aligned with it. The contract hash is
 * compared before any parser runs, and each selection is checked against the attestations before
 * an event is built. Extraction followed by promotion is offered as one call that keeps only the
 * events.
 */
#include "engine/memory/answer/state_rung3/promotion.hpp"

#include <map>
#include <optional>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/answer/state_rung3/parsers.hpp"
#include "engine/memory/answer/state_rung3/routing.hpp"

namespace engine::memory::state_rung3 {

namespace {

namespace si = state_index;

// One key that accepted an evidence, with the value its parser derived. `key_spec` points into the
// schema built by the promoting call and must not outlive it; only `key_index` goes to the
// planner.
struct Attestation {
  std::int64_t key_index = 0;
  const StateKeySpec* key_spec = nullptr;
  Json value;
};

// The reason text of each rejection code a plan may carry.
const std::map<std::string, std::string, std::less<>> kPlanRejections = {
    {"shadowed_by_longer_value", "surface evidence is shadowed by a longer producer value"},
    {"no_producer_parser", "no producer parser authorizes promotion"},
    {"ambiguous_producer_key", "surface evidence matches multiple producer state keys"},
};

std::vector<std::vector<Attestation>> attestations_of(const std::vector<si::StateSurfaceEvidence>& evidence,
                                                      const ProducerSchema& schema) {
  std::vector<std::vector<Attestation>> out;
  out.reserve(evidence.size());
  for (const auto& item : evidence) {
    std::vector<Attestation> attested;
    // Every key is tried, with no stop at the first success, so that ambiguity between keys stays
    // visible to the planner. Indexes come out ascending and distinct.
    for (std::size_t k = 0; k < schema.size(); ++k) {
      // A refusal means this key does not attest this evidence; any other
      // error ends the call.
      if (auto value = _attested_value(item, schema[k])) {
        attested.push_back({static_cast<std::int64_t>(k), &schema[k], std::move(*value)});
      }
    }
    // Pushed even when empty, to keep the list at position i belonging to evidence i.
    out.push_back(std::move(attested));
  }
  return out;
}

// For each evidence, the positions of the other evidence of the same turn
// whose span strictly contains its span or whose value phrase is longer and
// holds its value phrase as a whole-word phrase. Each phrase is made once.
std::vector<std::vector<std::int64_t>> enclosing_candidates(const std::vector<si::StateSurfaceEvidence>& evidence) {
  std::vector<std::string> phrases;
  std::vector<std::size_t> lengths;
  phrases.reserve(evidence.size());
  for (const auto& item : evidence) {
    phrases.push_back(_key_phrase(_text_form(item.surface_value)));
    lengths.push_back(common::cp_len(phrases.back()));
  }
  std::vector<std::vector<std::int64_t>> out(evidence.size());
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    const auto& e = evidence[i];
    for (std::size_t j = 0; j < evidence.size(); ++j) {
      if (j == i) continue;
      const auto& o = evidence[j];
      if (o.source_hash != e.source_hash) continue;
      // One end must reach strictly further, or two equal spans would enclose each other. With
      // spans 5 to 10 and 5 to 16, the second encloses the first because 16 > 10, and the reverse
      // fails on 10 >= 16.
      const bool by_span = o.source_start <= e.source_start && o.source_end >= e.source_end &&
                           (o.source_start < e.source_start || o.source_end > e.source_end);
      // Applies wherever the two values stand in the turn. The longer length is required so that
      // equal phrases do not enclose each other: "new york" (8) encloses "york" (4), not the
      // reverse.
      const bool by_value = !by_span && lengths[j] > lengths[i] && _phrase_form_present(phrases[j], phrases[i]);
      // Recorded whether or not any key attests the enclosing evidence; weighing that is left to
      // the planner, which also receives the attested keys.
      if (by_span || by_value) out[i].push_back(static_cast<std::int64_t>(j));
    }
  }
  return out;
}

// Combines three sources: identity, times and operation come from the evidence, entity and
// predicate from the key, and the value from the parser.
si::StateSurfacePromotion promotion_of(const si::StateSurfaceEvidence& evidence, const Attestation& attested,
                                       const std::string& contract_hash) {
  const StateKeySpec& key = *attested.key_spec;
  const std::string parser_kind = key.promotion_parser;
  const std::string parser_version = _required(key.promotion_version, "promotion_version");
  // The digest becomes the idempotency key, so promoting the same evidence to the same value under
  // the same contract gives the same key again. Adding something that varies between runs, such as
  // a clock reading, would break that.
  const std::string digest = _sha(_canonical(Json{{"evidence_id", evidence.evidence_id},
                                                  {"value", attested.value},
                                                  {"parser_kind", parser_kind},
                                                  {"parser_version", parser_version},
                                                  {"producer_contract_hash", contract_hash}}));
  si::StateEvent event;
  event.tenant_id = evidence.tenant_id;
  event.project_id = evidence.project_id;
  event.subject_principal_id = evidence.subject_principal_id;
  event.channel_id = evidence.channel_id;
  event.actor_principal_id = evidence.actor_principal_id;
  event.conversation_id = evidence.conversation_id;
  event.session_id = evidence.session_id;
  event.turn_id = evidence.turn_id;
  event.namespace_ = evidence.namespace_;
  event.entity = key.entity;
  event.predicate = key.predicate;
  event.operation = evidence.operation;
  event.value = attested.value;
  event.valid_from = evidence.valid_from;
  event.observed_at = evidence.observed_at;
  event.source_ref = evidence.source_ref;
  event.source_hash = evidence.source_hash;
  // Records both stages: extractor version "x1" with parser version "3" gives "x1;promoter=3".
  event.extractor_version = evidence.extractor_version + ";promoter=" + parser_version;
  event.confidence = evidence.confidence;
  event.idempotency_key = "rung3-promoted:" + digest;
  return si::StateSurfacePromotion{evidence.evidence_id, std::move(event), parser_kind, parser_version, contract_hash};
}

// One evidence under the plan: its promotion, or the Rung3StateError that
// rejects it.
si::StateSurfacePromotion decided(std::size_t position, const si::StateSurfaceEvidence& evidence,
                                  const std::vector<Attestation>& attested,
                                  const std::map<std::size_t, std::int64_t>& selected,
                                  const std::map<std::size_t, std::string>& rejected, const std::string& contract_hash) {
  // Rejections are looked up first, so a position that the plan both selects and rejects is
  // rejected.
  if (const auto it = rejected.find(position); it != rejected.end()) {
    const auto text = kPlanRejections.find(it->second);
    // The decision client admits only the three codes; any other is named.
    throw Rung3StateError(text != kPlanRejections.end() ? text->second
                                                        : "private state promotion rejected: " + it->second);
  }
  const auto key = selected.find(position);
  // A position that the plan does not mention becomes a rejection, so no evidence drops out
  // silently.
  if (key == selected.end()) throw Rung3StateError("private state promotion omitted candidate");
  const Attestation* match = nullptr;
  std::size_t matches = 0;
  for (const auto& a : attested) {
    if (a.key_index != key->second) continue;
    match = &a;
    ++matches;
  }
  // The plan can only choose among keys whose parser accepted the evidence. If keys 0 and 2
  // attested it and the plan names 1, nothing matches and the evidence is rejected, since there is
  // no derived value to store.
  if (matches != 1) throw Rung3StateError("private state promotion selected an unattested key");
  return promotion_of(evidence, *match, contract_hash);
}

}  // namespace

// Adapts the decision service to the planner interface. The lambda holds `decision` by reference,
// which is enough because the planner is called before this function returns.
PromotedStateBatch promote_rung3_surface_evidence(const SurfaceEvidenceBatch& batch, const DialogueStateScope& scope,
                                                  const bridges::DecisionArgs& decision) {
  return promote_rung3_surface_evidence(
      batch, scope,
      [&decision](std::span<const std::vector<std::int64_t>> attested, std::span<const std::vector<std::int64_t>> shadows,
                  std::int64_t key_count, bool complete) {
        return bridges::plan_state_promotions(attested, shadows, key_count, complete, decision);
      });
}

PromotedStateBatch promote_rung3_surface_evidence(const SurfaceEvidenceBatch& batch, const DialogueStateScope& scope,
                                                  const StatePromotionPlanner& planner) {
  // The schema is validated and hashed anew from the scope, so a broken declaration or a lexicon
  // value that cannot be encoded ends the call here instead of becoming a rejection.
  const ProducerSchema schema = _producer_schema(scope);
  const std::string contract_hash = _producer_contract_hash(schema);
  if (batch.producer_contract_hash != contract_hash) {
    throw Rung3StateError("surface evidence producer contract does not match promotion contract");
  }
  const auto& evidence = batch.evidence;
  const auto attestations = attestations_of(evidence, schema);
  // Reduces the attestations to bare key positions, leaving the derived values behind; this is
  // what the planner gets.
  std::vector<std::vector<std::int64_t>> attested_keys;
  attested_keys.reserve(evidence.size());
  for (const auto& list : attestations) {
    std::vector<std::int64_t> keys;
    for (const auto& a : list) keys.push_back(a.key_index);
    attested_keys.push_back(std::move(keys));
  }
  const auto shadows = enclosing_candidates(evidence);
  // The last argument tells the planner whether the population is complete: a batch of exactly
  // MAX_EXTRACTED_EVENTS still counts as complete, a larger one does not.
  const bridges::StatePromotionPolicy policy = planner(attested_keys, shadows, static_cast<std::int64_t>(schema.size()),
                                                       evidence.size() <= MAX_EXTRACTED_EVENTS);

  PromotedStateBatch out;
  out.producer_contract_hash = contract_hash;
  // A refused plan rejects the batch as a whole and its selections are not read. An empty batch
  // gives two empty lists here.
  if (!policy.allowed) {
    const std::string reason = policy.reason_code == "decision_service_unavailable"
                                   ? "private state promotion decision unavailable"
                                   : "private state promotion refused: " + policy.reason_code;
    for (std::size_t i = 0; i < evidence.size(); ++i) out.rejected.push_back({std::to_string(i), reason});
    return out;
  }
  // Indexed by evidence position; if the plan repeats a position, the later entry wins. Positions
  // outside the batch are never looked up by the loop below.
  std::map<std::size_t, std::int64_t> selected;
  for (const auto& [position, key] : policy.selections) selected[position] = key;
  std::map<std::size_t, std::string> rejected;
  for (const auto& [position, code] : policy.rejections) rejected[position] = code;

  for (std::size_t i = 0; i < evidence.size(); ++i) {
    try {
      // `decided` throws before anything is appended, so a failing evidence lands in `rejected`
      // alone and the loop goes on with the next. Exceptions of types not caught below end the
      // whole call.
      out.promotions.push_back(decided(i, evidence[i], attestations[i], selected, rejected, contract_hash));
    } catch (const ValueError& e) {  // Rung3StateError and StateIndexError among them
      out.rejected.push_back({std::to_string(i), e.what()});
    } catch (const TypeError& e) {
      out.rejected.push_back({std::to_string(i), e.what()});
    } catch (const common::JsonEncodeError& e) {
      out.rejected.push_back({std::to_string(i), e.what()});
    }
  }
  return out;
}

// Both steps get the same scope, so the contract hash recorded at extraction can be compared with
// the one promotion computes.
ExtractedStateBatch extract_rung3_state_events(std::string_view raw_dialogue, const DialogueStateScope& scope,
                                               std::string_view extractor_version, const ExtractFn& extract_fn,
                                               const bridges::DecisionArgs& decision) {
  const SurfaceEvidenceBatch extracted = extract_rung3_surface_evidence(raw_dialogue, scope, extractor_version, extract_fn);
  PromotedStateBatch promoted = promote_rung3_surface_evidence(extracted, scope, decision);
  ExtractedStateBatch out;
  // Moves out just the event; the evidence id, parser kind and contract hash of each promotion are
  // dropped with `promoted`.
  for (auto& promotion : promoted.promotions) out.events.push_back(std::move(promotion.event));
  out.rejected = extracted.rejected;
  // These entries are numbered by position in `extracted.evidence`, not by position in the joined
  // list.
  out.rejected.insert(out.rejected.end(), promoted.rejected.begin(), promoted.rejected.end());
  out.source_hash = extracted.source_hash;
  out.extractor_version = extracted.extractor_version;
  return out;
}

}  // namespace engine::memory::state_rung3
