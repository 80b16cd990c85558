/*
 * Stores, embeds and retrieves conversational evidence, all on the writer connection. Each lane
 * takes the write lock, passes the `_require_card_loci` gate, and hands over to the card-loci
 * function that does the work. Retrieval also merges the caller's options with the configuration
 * in `_retrieval_options`, which rejects conflicts before filling in defaults.
 */
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/recall/card_loci/records.hpp"
#include "engine/memory/recall/card_loci/source_ingest.hpp"
#include "engine/memory/base/state_index/schema.hpp"

namespace engine::kernel {

namespace cl = memory::card_loci;
namespace si = memory::state_index;

void KernelCore::_require_card_loci() {
  if (!cfg.enable_card_loci_memory)
    throw cl::CardLociDisabled("card+loci memory is disabled (enable_card_loci_memory=False)");
  // Each schema step has its own recorded version, yet both watch one file. If this step records 5
  // and the state step then moves the file to 8, this one runs once more on the next call.
  _ensure_on_writer(_card_loci_schema_at, cl::apply_schema);
}

si::SurfaceIngestResult KernelCore::ingest_conversational_evidence(const std::vector<cl::SourceMemory>& memories,
                                                                     bool enforce_membership) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_card_loci();
  // The evidence lives in the state index's evidence store, whatever its switch.
  _ensure_on_writer(_state_schema_at, si::apply_state_index_schema);
  return cl::ingest_source_memories(_writer(), memories, enforce_membership);
}

cl::EmbeddingIndexResult KernelCore::index_conversational_memory(const cl::EvidenceScope& scope,
                                                                   std::optional<memory::llm::EmbedFn> embed_fn,
                                                                   std::optional<std::string> embedding_model) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_card_loci();
  // Model name and embedder default independently: a caller who passes only `embed_fn` has its
  // vectors indexed under the configured model name.
  const std::string model = embedding_model ? *embedding_model : cfg.card_loci_embedding_model;
  return cl::index_surface_embeddings(_writer(), scope, model, embed_fn ? *embed_fn : _embed_fn);
}

cl::RetrieveOptions KernelCore::_retrieval_options(const ConversationalRetrieveOptions& given) const {
  // Only an explicit true is refused here; absent or false passes, so a caller may always ask for
  // less than the configuration allows.
  if (given.packer_enabled.value_or(false) && !cfg.enable_card_loci_packer)
    throw cl::CardLociDisabled("CARD+LOCI packer is disabled (enable_card_loci_packer=False)");
  if (given.packer_query_routing.value_or(false) && !cfg.enable_card_loci_query_router)
    throw cl::CardLociDisabled("CARD+LOCI query router is disabled (enable_card_loci_query_router=False)");
  // The inner optional is what counts: a reranker passed as none is accepted while the switch is
  // off, but an empty function has a value and is refused.
  if (given.rerank_fn && given.rerank_fn->has_value() && !cfg.enable_card_loci_reranker)
    throw cl::CardLociDisabled("CARD+LOCI reranker is disabled (enable_card_loci_reranker=False)");
  // Tests the configuration alone, so it raises even when the caller turns the packer off for this
  // call.
  if (cfg.enable_card_loci_query_router && !cfg.enable_card_loci_packer)
    throw cl::CardLociError("query routing requires the CARD+LOCI packer (enable_card_loci_packer=False)");

  // Precedence starts with base, and each option the caller set overwrites it.
  cl::RetrieveOptions o = given.base;
  o.packer_enabled = given.packer_enabled.value_or(cfg.enable_card_loci_packer);
  if (given.packer_max_sessions) o.packer_max_sessions = *given.packer_max_sessions;
  if (given.packer_budget_tokens) o.packer_budget_tokens = *given.packer_budget_tokens;
  if (given.packer_min_chunks) o.packer_min_chunks = *given.packer_min_chunks;
  if (given.packer_max_chunks) o.packer_max_chunks = *given.packer_max_chunks;
  if (given.packer_query_routing) o.packer_query_routing = *given.packer_query_routing;
  // With the packer on, configured values replace base's wherever the caller gave nothing: given
  // only `packer_min_chunks` = 3, the 3 stays and the other four come from `cfg`. With it off,
  // base's values remain.
  if (o.packer_enabled) {
    if (!given.packer_max_sessions) o.packer_max_sessions = cfg.card_loci_packer_max_sessions;
    if (!given.packer_budget_tokens) o.packer_budget_tokens = cfg.card_loci_packer_budget_tokens;
    if (!given.packer_min_chunks) o.packer_min_chunks = cfg.card_loci_packer_min_chunks;
    if (!given.packer_max_chunks) o.packer_max_chunks = cfg.card_loci_packer_max_chunks;
    if (!given.packer_query_routing) o.packer_query_routing = cfg.enable_card_loci_query_router;
  }

  // Passing none stores an empty function, which clears any reranker carried in base.
  if (given.rerank_fn) o.rerank_fn = given.rerank_fn->value_or(memory::card_loci::Reranker{});
  if (given.reranker_version) o.reranker_version = *given.reranker_version;
  if (given.rerank_candidate_k) o.rerank_candidate_k = *given.rerank_candidate_k;
  if (given.rerank_location_k) o.rerank_location_k = *given.rerank_location_k;
  if (cfg.enable_card_loci_reranker) {
    // A reranker the caller passed, even as none, wins over the kernel's.
    const std::optional<memory::card_loci::Reranker>& scorer = given.rerank_fn ? *given.rerank_fn : _rerank_fn;
    // Reached when the caller passed none, even if the kernel has a reranker, or when neither side
    // supplied one. The next check catches a supplied but empty function.
    if (!scorer) throw cl::CardLociError("enable_card_loci_reranker requires rerank_fn to be supplied to the kernel");
    if (!*scorer) throw cl::CardLociError("enable_card_loci_reranker requires rerank_fn to be callable");
    o.rerank_fn = *scorer;
    if (!given.reranker_version) o.reranker_version = cfg.card_loci_reranker_version;
    if (!given.rerank_candidate_k) o.rerank_candidate_k = cfg.card_loci_rerank_candidate_k;
    if (!given.rerank_location_k) o.rerank_location_k = cfg.card_loci_rerank_location_k;
  }

  // Base's embedder and model name are always overwritten here, so a caller must set the outer
  // members to change them.
  o.embed_fn = given.embed_fn ? *given.embed_fn : _embed_fn;
  o.embedding_model = given.embedding_model ? *given.embedding_model : cfg.card_loci_embedding_model;
  return o;
}

cl::ConversationalMemoryPacket KernelCore::retrieve_conversational_memory(
    const std::string& question, const ConversationalRetrieveOptions& options) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_card_loci();
  // Resolved after the schema step, so a rejected option can still leave the embedding table
  // created.
  const cl::RetrieveOptions resolved = _retrieval_options(options);
  return cl::retrieve(_writer(), question, resolved);
}

}  // namespace engine::kernel
