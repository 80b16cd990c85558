/*
 * Turns evidence items and whole packets into ordered JSON, and supplies the question patterns and
 * the source adapter's contract hash. The packet's to_json calls each item's to_json and nests the
 * results. Both write members in a fixed sequence, and as the JSON type keeps insertion order,
 * that sequence is part of the output text and of any hash taken over it.
 */
#include "engine/memory/recall/card_loci/records.hpp"

#include "common/hashing.hpp"

namespace engine::memory::card_loci {

// Follows the version label: changing that text changes the hash. It is computed during start-up,
// so static initialisers in other source files must not rely on it.
const std::string SOURCE_ADAPTER_CONTRACT_HASH = common::sha256_hex(SOURCE_ADAPTER_VERSION);

namespace {

// An absent value becomes null rather than a missing key, so the set of members is the same for
// each record.
template <class T>
Json opt(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Starting from an explicit array makes an empty list come out as [] and not null, which a
// default-built Json would give.
Json texts(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

constexpr common::Regex::Options kCaseless{.caseless = true};

}  // namespace

Json LocalizedEvidence::to_json() const {
  // Members are added one by one: a braced list of pairs copies every
  // value (the quotation included) more than once, and packets are hashed
  // on every render.
  Json out = Json::object();
  // Reserved: a growing object copies its members (their keys are const).
  out.get_ref<Json::object_t&>().reserve(26);
  // Moving, renaming or dropping one of these lines changes the serialised text. A new member also
  // needs the reserved count above raised, or the object grows and copies what it holds.
  out.emplace("evidence_id", evidence_id);
  out.emplace("evidence_hash", evidence_hash);
  out.emplace("source_ref", source_ref);
  out.emplace("source_hash", source_hash);
  out.emplace("source_quote", source_quote);
  out.emplace("extractor_version", extractor_version);
  out.emplace("observed_at", observed_at);
  out.emplace("valid_from", valid_from);
  out.emplace("conversation_id", conversation_id);
  out.emplace("session_id", session_id);
  out.emplace("turn_id", turn_id);
  // The key has no trailing underscore; the member has one because namespace is a reserved word in
  // C++.
  out.emplace("namespace", namespace_);
  out.emplace("entity", entity);
  out.emplace("predicate", predicate);
  out.emplace("promoted", promoted);
  out.emplace("authority", authority);
  out.emplace("lexical_score", lexical_score);
  // Null means that no semantic score was made, which readers can tell apart from 0.0.
  out.emplace("semantic_score", opt(semantic_score));
  out.emplace("combined_score", combined_score);
  out.emplace("matched_terms", texts(matched_terms));
  out.emplace("location_rank", location_rank);
  out.emplace("within_location_rank", within_location_rank);
  out.emplace("base_rank", base_rank);
  out.emplace("rerank_score", opt(rerank_score));
  out.emplace("rerank_rank", rerank_rank);
  out.emplace("fused_score", opt(fused_score));
  return out;
}

Json ConversationalMemoryPacket::to_json(bool with_evidence) const {
  Json locations = Json::array();
  // Each location becomes a two-element array, conversation first, such as ["c1", "s1"].
  for (const auto& [conversation, session] : candidate_locations) locations.push_back(Json::array({conversation, session}));
  Json items = Json::array();
  // When the items are left out, the "evidence" key is still written in its usual place with an
  // empty array.
  if (with_evidence) {
    items.get_ref<Json::array_t&>().reserve(evidence.size());
    for (const auto& item : evidence) items.push_back(item.to_json());
  }
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(36);
  out.emplace("question", question);
  out.emplace("category", category);
  out.emplace("authority", authority);
  out.emplace("complete", complete);
  out.emplace("abstain", abstain);
  out.emplace("reason", reason);
  out.emplace("evidence_scope_complete", evidence_scope_complete);
  out.emplace("retrieval_context_hash", retrieval_context_hash);
  out.emplace("preferred_namespace", preferred_namespace);
  out.emplace("preferred_conversation_id", preferred_conversation_id);
  out.emplace("context_budget_chars", context_budget_chars);
  out.emplace("observed_before", observed_before);
  out.emplace("ranker_version", ranker_version);
  out.emplace("reranker_version", reranker_version);
  out.emplace("packer_version", packer_version);
  // Moved to avoid copying the whole array, so locations must not be used after this line; the
  // same goes for items below.
  out.emplace("candidate_locations", std::move(locations));
  out.emplace("candidate_pool_n", candidate_pool_n);
  out.emplace("packed_context_chars", packed_context_chars);
  out.emplace("whole_history_coverage", whole_history_coverage);
  out.emplace("packer_session_fraction", packer_session_fraction);
  out.emplace("packer_semantic_margin", packer_semantic_margin);
  out.emplace("packer_min_chunks", packer_min_chunks);
  out.emplace("packer_max_chunks", packer_max_chunks);
  out.emplace("query_shape", query_shape);
  out.emplace("retrieval_route", retrieval_route);
  out.emplace("query_type_hint", query_type_hint);
  out.emplace("query_type_hint_mismatch", query_type_hint_mismatch);
  out.emplace("required_evidence_slots", texts(required_evidence_slots));
  out.emplace("covered_evidence_slots", texts(covered_evidence_slots));
  out.emplace("missing_evidence_slots", texts(missing_evidence_slots));
  out.emplace("answer_policy", answer_policy);
  out.emplace("canonical_witness", canonical_witness ? canonical_witness->to_json() : Json(nullptr));
  out.emplace("evidence", std::move(items));
  out.emplace("query_terms", texts(query_terms));
  out.emplace("packet_version", packet_version);
  // Written out as stored. Nothing here computes or checks it, so the caller must set it before
  // serialising if the output is to carry it.
  out.emplace("packet_hash", packet_hash);
  return out;
}

// The pattern has no anchors, so a cue word may stand anywhere, as "tell" does in "please tell
// me". The word boundaries keep "how" from matching inside "somehow". Compiled on first call and
// reused.
const common::Regex& _QUESTION() {
  static const common::Regex re(
      R"(\b(?:who|what|when|where|which|why|how|did|does|do|is|are|was|were|has|have|had|can|could|would|should|tell|list|name|recall|remember)\b)", kCaseless);
  return re;
}

// "How did the move affect her sleep" matches through the first branch, which needs some text
// between "did" and the verb. The closing boundary rules out "affected", since the verb must end
// there.
const common::Regex& _RELATIONAL_MULTIHOP() {
  static const common::Regex re(
      R"(\b(?:how did .+ (?:affect|influence|change|lead to)|(?:relationship|connection|link) between|(?:led|contributed) to|as a result of)\b)", kCaseless);
  return re;
}

const common::Regex& _CONTEXT_DEPENDENT() {
  static const common::Regex re(
      R"(\b(?:it|its|that|this|these|those|they|them|their|he|him|his|she|her|hers|option|choice|the former|the latter|the last one|earlier one)\b)", kCaseless);
  return re;
}

}  // namespace engine::memory::card_loci
