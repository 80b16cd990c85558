/*
 * Turns evidence records and whole packets into JSON and holds the patterns that recognise kinds
 * of question wording. A packet's to_json calls the one of each evidence item and of the witness,
 * if there is one, so the packet JSON contains everything nested. The packet hash is taken over
 * that JSON, which makes the key names and value forms here part of the hash: adding or renaming a
 * key makes packets hashed earlier fail verification.
 */
#include "tessary_orvo/memory/card_loci/records.hpp"

#include "common/hashing.hpp"

namespace tessary_orvo::memory::card_loci {

// Follows the version text, so a new version gives a new hash. It is computed during program
// start-up, so static initialisers in other source files must not rely on it.
const std::string SOURCE_ADAPTER_CONTRACT_HASH = common::sha256_hex(SOURCE_ADAPTER_VERSION);

namespace {

template <class T>
Json opt(const std::optional<T>& value) {
  // A missing value becomes null and its key stays, so the set of keys is the same for every
  // record.
  return value ? Json(*value) : Json(nullptr);
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json texts(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

constexpr common::Regex::Options kCaseless{.caseless = true};

}  // namespace

Json LocalizedEvidence::to_json() const {
  // The JSON library reads a braced list as an object only if every entry is a pair that starts
  // with a string; a single entry of another shape would turn the whole result into an array.
  return Json{{"evidence_id", evidence_id},
              {"evidence_hash", evidence_hash},
              {"source_ref", source_ref},
              {"source_hash", source_hash},
              {"source_quote", source_quote},
              {"extractor_version", extractor_version},
              {"observed_at", observed_at},
              {"valid_from", valid_from},
              {"conversation_id", conversation_id},
              {"session_id", session_id},
              {"turn_id", turn_id},
              {"namespace", namespace_},
              {"entity", entity},
              {"predicate", predicate},
              {"promoted", promoted},
              {"authority", authority},
              {"lexical_score", lexical_score},
              {"semantic_score", opt(semantic_score)},
              {"combined_score", combined_score},
              {"matched_terms", texts(matched_terms)},
              {"location_rank", location_rank},
              {"within_location_rank", within_location_rank},
              {"base_rank", base_rank},
              {"rerank_score", opt(rerank_score)},
              {"rerank_rank", rerank_rank},
              {"fused_score", opt(fused_score)}};
}

Json ConversationalMemoryPacket::to_json() const {
  Json locations = Json::array();
  // Each location becomes a two-element array, conversation first, and the order of the list is
  // kept.
  for (const auto& [conversation, session] : candidate_locations) locations.push_back(Json::array({conversation, session}));
  Json items = Json::array();
  for (const auto& item : evidence) items.push_back(item.to_json());
  // The packet_hash is written out here as well; the hashing code removes it again before
  // computing the digest.
  return Json{{"question", question},
              {"category", category},
              {"authority", authority},
              {"complete", complete},
              {"abstain", abstain},
              {"reason", reason},
              {"evidence_scope_complete", evidence_scope_complete},
              {"retrieval_context_hash", retrieval_context_hash},
              {"preferred_namespace", preferred_namespace},
              {"preferred_conversation_id", preferred_conversation_id},
              {"context_budget_chars", context_budget_chars},
              {"observed_before", observed_before},
              {"ranker_version", ranker_version},
              {"reranker_version", reranker_version},
              {"packer_version", packer_version},
              {"candidate_locations", std::move(locations)},
              {"candidate_pool_n", candidate_pool_n},
              {"packed_context_chars", packed_context_chars},
              {"whole_history_coverage", whole_history_coverage},
              {"packer_session_fraction", packer_session_fraction},
              {"packer_semantic_margin", packer_semantic_margin},
              {"packer_min_chunks", packer_min_chunks},
              {"packer_max_chunks", packer_max_chunks},
              {"query_shape", query_shape},
              {"retrieval_route", retrieval_route},
              {"query_type_hint", query_type_hint},
              {"query_type_hint_mismatch", query_type_hint_mismatch},
              {"required_evidence_slots", texts(required_evidence_slots)},
              {"covered_evidence_slots", texts(covered_evidence_slots)},
              {"missing_evidence_slots", texts(missing_evidence_slots)},
              {"answer_policy", answer_policy},
              {"canonical_witness", canonical_witness ? canonical_witness->to_json() : Json(nullptr)},
              {"evidence", std::move(items)},
              {"query_terms", texts(query_terms)},
              {"packet_version", packet_version},
              {"packet_hash", packet_hash}};
}

// Matches whole words in either letter case, requests such as "tell" and "list" included; "island"
// does not count as "is". The pattern is compiled on the first call and shared by later ones.
const common::Regex& _QUESTION() {
  static const common::Regex re(
      R"(\b(?:who|what|when|where|which|why|how|did|does|do|is|are|was|were|has|have|had|can|could|would|should|tell|list|name|recall|remember)\b)", kCaseless);
  return re;
}

// The first form needs some text between "how did" and the verb, as in "how did the move affect
// sales". The closing word boundary makes the verb forms exact: "contributed to" matches,
// "contribute to" does not.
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

}  // namespace tessary_orvo::memory::card_loci
