/*
 * Answers one question with one packet, along one of two paths. retrieve trims and checks its
 * input, asks the state router, and returns a canonical packet at once if a witness is found;
 * otherwise it lists evidence rows, drops those past the cut-off, ranks the rest and lets
 * plan_card_loci choose. surface_packet then maps the plan's outcome to authority, reason and
 * answer policy. Both paths end in _with_hash, which has to come last because render_context
 * refuses a packet whose hash does not verify.
 */
#include "engine/memory/recall/card_loci/retrieval.hpp"

#include <algorithm>

#include "common/pytext.hpp"
#include "engine/memory/recall/card_loci/embedding_index.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"
#include "engine/memory/recall/card_loci/ranking.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"
#include "engine/memory/answer/state_rung3/routing.hpp"

namespace engine::memory::card_loci {

namespace {

// Tails of the conversation context that a context-dependent question is
// read with, in code points.
constexpr std::size_t kLexicalContextChars = 300;
constexpr std::size_t kSemanticContextChars = 1500;

// The first failing check throws, so the order decides which message a caller with several bad
// values sees. The numeric packer and reranker limits are checked even when neither feature is on.
void check_options(const RetrieveOptions& o) {
  const auto fail = [](const char* message) { throw CardLociError(message); };
  if (o.top_k < 1 || o.top_k > 64) fail("top_k must be between 1 and 64");
  if (o.max_context_chars < 256 || o.max_context_chars > 262144) fail("max_context_chars must be between 256 and 262144");
  if (o.packer_max_sessions < 1 || o.packer_max_sessions > 256) fail("packer_max_sessions must be between 1 and 256");
  if (o.packer_budget_tokens < 64 || o.packer_budget_tokens > 65536)
    fail("packer_budget_tokens must be between 64 and 65536");
  if (o.packer_min_chunks < 1 || o.packer_max_chunks < o.packer_min_chunks) fail("invalid packer chunk bounds");
  if (o.packer_enabled && o.rerank_fn) fail("CARD+LOCI packer and reranker cannot be enabled together");
  if (o.packer_query_routing && !o.packer_enabled) fail("query-routed packing requires the CARD+LOCI packer");
  if (o.rerank_fn && common::strip(o.reranker_version).empty()) fail("reranker_version is required when reranking");
  // Applies without a reranker too: raising top_k to 40 while rerank_candidate_k keeps its default
  // of 32 is refused, so the two have to be raised together.
  if (o.rerank_candidate_k < o.top_k || o.rerank_candidate_k > 256)
    fail("rerank_candidate_k must cover top_k and be at most 256");
  if (o.rerank_location_k < 0 || o.rerank_location_k > 64) fail("rerank_location_k must be between 0 and 64");
}

// What every packet of one call shares, settled before anything is read.
struct Prepared {
  std::string text;
  // Kept untrimmed, unlike the question and the preferred ids; the hash below is taken over
  // exactly this text and stays empty when there is none.
  std::string context;
  std::string context_hash;
  std::string preferred_namespace;
  std::string preferred_conversation_id;
  std::string cutoff;
};

// Dereferences route.witness, so the caller must have tested that it is present.
ConversationalMemoryPacket canonical_packet(const Prepared& p, const state_rung3::StateQueryRoute& route,
                                            const RetrieveOptions& o) {
  const auto& witness = *route.witness;
  ConversationalMemoryPacket packet;
  packet.question = p.text;
  // The category falls back from the route's category to its mode and then to "current"; an empty
  // string counts as absent at both steps.
  if (route.category && !route.category->empty())
    packet.category = *route.category;
  else if (route.mode && !route.mode->empty())
    packet.category = *route.mode;
  else
    packet.category = "current";
  packet.authority = "canonical";
  packet.complete = witness.complete;
  // A history witness never abstains, whatever its resolution; in other modes every resolution
  // except "active" does.
  packet.abstain = witness.resolution != "active" && witness.mode != "history";
  packet.reason = "canonical_state:" + route.reason;
  packet.evidence_scope_complete = true;
  packet.retrieval_context_hash = p.context_hash;
  packet.preferred_namespace = p.preferred_namespace;
  packet.preferred_conversation_id = p.preferred_conversation_id;
  packet.context_budget_chars = o.max_context_chars;
  packet.observed_before = p.cutoff;
  packet.retrieval_route = "canonical_state";
  packet.answer_policy = "authoritative_state";
  packet.canonical_witness = witness;
  return packet;
}

ConversationalMemoryPacket surface_packet(const Prepared& p, const card_loci::CardLociPolicy& policy,
                                          std::vector<std::string> query_terms, const RetrieveOptions& o) {
  ConversationalMemoryPacket packet;
  packet.question = p.text;
  packet.category = policy.category;
  packet.evidence_scope_complete = o.evidence_scope_complete;
  packet.retrieval_context_hash = p.context_hash;
  packet.preferred_namespace = p.preferred_namespace;
  packet.preferred_conversation_id = p.preferred_conversation_id;
  packet.context_budget_chars = policy.context_budget_chars;
  packet.observed_before = p.cutoff;
  // An empty version marks the step as switched off; source_block reads packer_version this way
  // when it chooses its timestamps.
  packet.reranker_version = o.rerank_fn ? std::string(common::strip(o.reranker_version)) : "";
  packet.packer_version = o.packer_enabled ? std::string(CARD_LOCI_PACKER_VERSION) : "";
  packet.candidate_locations = policy.candidate_locations;
  packet.candidate_pool_n = policy.candidate_pool_n;
  packet.packed_context_chars = policy.packed_context_chars;
  packet.whole_history_coverage = policy.whole_history_coverage;
  packet.query_shape = policy.query_shape;
  packet.retrieval_route = policy.retrieval_route;
  packet.query_type_hint_mismatch = policy.query_type_hint_mismatch;
  packet.covered_evidence_slots = policy.covered_evidence_slots;
  packet.missing_evidence_slots = policy.missing_evidence_slots;
  packet.query_type_hint = o.query_type_hint && !o.query_type_hint->empty() ? *o.query_type_hint : "auto";
  // Required slots are the covered ones followed by the missing ones: covered {a, b} and missing
  // {c} give {a, b, c}.
  packet.required_evidence_slots = policy.covered_evidence_slots;
  packet.required_evidence_slots.insert(packet.required_evidence_slots.end(), policy.missing_evidence_slots.begin(),
                                        policy.missing_evidence_slots.end());
  packet.query_terms = std::move(query_terms);

  // The order of the branches matters: a disallowed plan abstains even if it selected rows, and an
  // empty selection is reported as such before missing slots are looked at. The first two branches
  // put no evidence in the packet.
  if (!policy.allowed) {
    packet.authority = "none";
    packet.complete = false;
    packet.abstain = true;
    packet.reason = "private_card_loci_policy:" + policy.reason_code;
    packet.answer_policy = "abstain_policy_unavailable";
  } else if (policy.selected.empty()) {
    packet.authority = "none";
    packet.complete = o.evidence_scope_complete;
    packet.abstain = true;
    packet.reason = o.evidence_scope_complete ? "closed_scope_no_supported_evidence" : "open_scope_no_supported_evidence";
    packet.answer_policy = "abstain_no_supported_evidence";
  } else if (!policy.missing_evidence_slots.empty()) {
    packet.authority = "surface";
    packet.complete = false;
    packet.abstain = true;
    packet.reason = "source_bound_evidence_missing_required_slots";
    packet.answer_policy = "abstain_missing_evidence";
    // The partial evidence stays in the packet, yet render_context shows the abstention block
    // instead of these quotes, because abstain is set.
    packet.evidence = policy.selected;
  } else {
    packet.authority = "surface";
    packet.complete = false;
    packet.abstain = false;
    // check_options rules out packer and reranker together, so at most one of them applies. With
    // the packer on and the category "current", the reason reads
    // source_bound_current_evidence_packed.
    const char* suffix = o.packer_enabled ? "_evidence_packed" : !o.rerank_fn ? "_evidence" : "_evidence_reranked";
    packet.reason = "source_bound_" + policy.category + suffix;
    packet.answer_policy = "answer_from_cited_sources";
    packet.evidence = policy.selected;
  }
  return packet;
}

}  // namespace

ConversationalMemoryPacket retrieve(core::Connection& conn, std::string_view question,
                                    const RetrieveOptions& o) {
  Prepared p;
  p.text = std::string(common::strip(question));
  // An unsupported or blank question is not refused here: the flag travels to the plan in the
  // request, and the state router is asked either way.
  const bool supported = !p.text.empty() && _QUESTION().contains(p.text);
  check_options(o);
  p.context = o.retrieval_context;
  p.context_hash = p.context.empty() ? "" : _sha(p.context);
  p.preferred_namespace = std::string(common::strip(o.preferred_namespace));
  p.preferred_conversation_id = std::string(common::strip(o.preferred_conversation_id));
  // A malformed cut-off throws here, before the first database read.
  p.cutoff = _canonical_time(o.observed_before, "observed_before");

  const state_rung3::StateRouteScope scope{o.tenant_id,          o.project_id, o.subject_principal_id, o.channel_id,
                                           o.actor_principal_id, o.namespace_, o.enforce_membership,   std::nullopt};
  const auto route = state_rung3::retrieve_category_aware_state(conn, p.text, scope);
  // Returning here skips listing, embeddings, ranking and the plan. A route without a witness goes
  // on to the evidence path.
  if (route.routed && route.witness) return _with_hash(canonical_packet(p, route, o));

  auto rows = state_index::list_surface_evidence(conn, o.tenant_id, o.project_id, o.subject_principal_id,
                                                 o.channel_id, o.actor_principal_id, o.namespace_,
                                                 o.enforce_membership);
  // Times are compared as text, which works only while both sides share one canonical timestamp
  // form. A row observed exactly at the cut-off is kept. Filtering comes first so that the
  // embedding load is handed only the remaining rows.
  if (!p.cutoff.empty())
    std::erase_if(rows, [&](const state_index::SurfaceEvidenceRecord& r) { return r.observed_at > p.cutoff; });
  const EmbeddingMap embeddings = _load_embeddings(conn, rows, o.embedding_model);

  std::string lexical_query = p.text;
  std::string semantic_query = p.text;
  // With 2,000 code points of context, the lexical query holds the last 300, a line feed and the
  // question, and the semantic query the last 1,500. A question that does not depend on context is
  // searched alone, though the context's hash is still recorded.
  if (!p.context.empty() && _CONTEXT_DEPENDENT().contains(p.text)) {
    lexical_query = std::string(common::cp_tail(p.context, kLexicalContextChars)) + "\n" + p.text;
    semantic_query = std::string(common::cp_tail(p.context, kSemanticContextChars)) + "\n" + p.text;
  }

  RankOptions rank;
  rank.embed_fn = o.embed_fn;
  // A borrowed pointer: embeddings has to stay alive until _rank_surface returns.
  rank.embeddings = &embeddings;
  rank.semantic_query = semantic_query;
  rank.query_embedding = o.query_embedding;
  rank.preferred_namespace = p.preferred_namespace;
  rank.preferred_conversation_id = p.preferred_conversation_id;
  RankedSurface ranked = _rank_surface(lexical_query, rows, rank);

  card_loci::CardLociRequest request;
  // The plan gets the bare question, without the context put in front of the two search queries;
  // the multi-hop test below looks at the bare question as well.
  request.question = p.text;
  request.supported_question = supported;
  request.relational_multihop = _RELATIONAL_MULTIHOP().contains(p.text);
  request.evidence_scope_complete = o.evidence_scope_complete;
  request.preferred_namespace = p.preferred_namespace;
  request.preferred_conversation_id = p.preferred_conversation_id;
  request.query_type_hint = o.query_type_hint;
  request.packer_enabled = o.packer_enabled;
  request.packer_budget_tokens = o.packer_budget_tokens;
  request.packer_max_sessions = o.packer_max_sessions;
  request.packer_min_chunks = o.packer_min_chunks;
  request.packer_max_chunks = o.packer_max_chunks;
  request.rerank_fn = o.rerank_fn;
  request.rerank_candidate_k = o.rerank_candidate_k;
  request.rerank_location_k = o.rerank_location_k;
  request.top_k = o.top_k;
  request.max_context_chars = o.max_context_chars;
  request.decision = bridges::DecisionArgs{o.product, o.engine_client};
  const card_loci::CardLociPolicy policy = card_loci::plan_card_loci(ranked.records, request);
  // The terms are moved out of ranked, so nothing may read them after this point.
  return _with_hash(surface_packet(p, policy, std::move(ranked.query_terms), o));
}

}  // namespace engine::memory::card_loci
