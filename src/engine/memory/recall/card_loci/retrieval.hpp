// Packet retrieval: one question for one identity scope becomes one
// hash-bound packet. The state index's router is asked first: when the
// question selects exactly one promoted state key, the packet carries that
// key's authoritative witness and nothing else. Otherwise the scope's raw
// conversational evidence is listed, scored (ranking.hpp) and handed to the
// card-and-loci plan of the policy bridges, and the packet cites the
// quotations the signed plan selected, or abstains with a typed reason. An
// empty search over an open scope is never taken as proof of absence: an
// abstention is complete only when the caller declares the scope complete.
//
// Writes nothing of its own (the state index's listing installs its schema
// when missing); the card-and-loci schema must have been applied, since the
// embedding table is read without being created. Runs on the caller's
// thread and connection and takes no lock; the embed callable and the
// reranker run on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/recall/card_loci/private_card_loci_policy.hpp"
#include "engine/memory/recall/card_loci/records.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::card_loci {

/// The named arguments of `retrieve`, with their defaults.
struct RetrieveOptions {
  // The identity scope, handed unchanged to both state-index reads.
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string channel_id;
  std::optional<std::string> actor_principal_id;
  std::optional<std::string> namespace_;  ///< none: every namespace of the scope
  bool enforce_membership = true;

  llm::EmbedFn embed_fn;                        ///< empty: none
  std::optional<std::string> embedding_model;   ///< none or blank: no stored vectors
  bool evidence_scope_complete = false;         ///< the caller vouches for a complete scope
  std::string retrieval_context;                ///< earlier conversation text
  std::string preferred_namespace;
  std::string preferred_conversation_id;
  std::string observed_before;                  ///< ISO-8601 cut-off of the evidence's observation time
  std::optional<std::vector<double>> query_embedding;
  card_loci::Reranker rerank_fn;                  ///< empty: none
  std::string reranker_version;
  std::int64_t rerank_candidate_k = 32;
  std::int64_t rerank_location_k = 0;
  bool packer_enabled = false;
  std::int64_t packer_max_sessions = 64;
  std::int64_t packer_budget_tokens = 4000;
  std::int64_t packer_min_chunks = 1;
  std::int64_t packer_max_chunks = 64;
  bool packer_query_routing = false;            ///< only checked against the packer
  std::optional<std::string> query_type_hint = "auto";
  std::int64_t top_k = 12;
  std::int64_t max_context_chars = CARD_LOCI_CONTEXT_BUDGET_CHARS;
  std::optional<std::string> product;
  bridges::DecisionClient* engine_client = nullptr;

  // Accepted from callers; they change nothing.
  std::optional<double> min_rerank_score;
  std::optional<double> min_lexical_score;
  std::optional<double> min_semantic_score;
  std::optional<double> packer_session_fraction;
  std::optional<double> packer_semantic_margin;
  std::optional<bool> packer_chronological;
};

/// Checks the options before anything is read (CardLociError with the
/// first failing check's message: "top_k must be between 1 and 64",
/// "max_context_chars must be between 256 and 262144",
/// "packer_max_sessions must be between 1 and 256", "packer_budget_tokens
/// must be between 64 and 65536", "invalid packer chunk bounds", "CARD+LOCI
/// packer and reranker cannot be enabled together", "query-routed packing
/// requires the CARD+LOCI packer", "reranker_version is required when
/// reranking", "rerank_candidate_k must cover top_k and be at most 256",
/// "rerank_location_k must be between 0 and 64"; then «observed_before must
/// be an ISO-8601 timestamp»), then answers `question` (trimmed) with a
/// packet whose `packet_hash` is set. The state index's scope refusals and
/// every database error propagate; failures of the embedder, the decision
/// service, its answer or the reranker never do (they cost the semantic
/// scores, or turn the packet into the "abstain_policy_unavailable" one).
ConversationalMemoryPacket retrieve(core::Connection& conn, std::string_view question,
                                    const RetrieveOptions& options);

}  // namespace engine::memory::card_loci
