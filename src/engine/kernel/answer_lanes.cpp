/*
 * Runs the kernel's answer lanes: one writes a transcript to the fact ledger, one answers from it,
 * and one compares two free-form answers. The ledger lanes first settle which model function to
 * use, the caller's or the kernel's triple function, and differ when there is none: the write
 * throws, the read abstains. Writing holds the write lock, while answering goes through `_read`.
 * The comparison depends only on its arguments and the configuration.
 */
#include <stdexcept>

#include "engine/kernel/kernel_core.hpp"

namespace engine::kernel {

namespace cert = memory::certified;
namespace qr = memory::query_router;

namespace {

// The caller's model function when it holds one, else the kernel's.
const LLMFn* producer_of(const std::optional<LLMFn>& given, const LLMFn& own) {
  // Both tests are needed: the optional may be set yet hold an empty function, which counts as not
  // given. The result points into the argument or the kernel, so it must not outlive either.
  if (given && *given) return &*given;
  if (own) return &own;
  return nullptr;
}

}  // namespace

memory::fact_ingest::SpanIngestReport KernelCore::ingest_answer_program_session(const std::string& project_id,
                                                                               const std::string& raw_text,
                                                                               const std::string& t_occurred,
                                                                               std::optional<LLMFn> llm_fn) {
  const LLMFn* producer = producer_of(llm_fn, _triple_fn);
  // A fact-ledger write never falls back to an emulator.
  if (!producer) throw std::runtime_error("answer-program ingestion requires an explicit producer");
  // Held until the ledger call returns, so model calls made inside it keep other writers waiting.
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  return cert::ingest_answer_program_session(_writer(), raw_text, t_occurred, *producer,
                                             std::optional<std::string_view>(project_id));
}

cert::AnswerProgramDecision KernelCore::answer_program(const std::string& project_id, const std::string& question,
                                                         const AnswerProgramLaneOptions& options,
                                                         const memory::bridges::DecisionArgs& decision) {
  const LLMFn* planner = producer_of(options.llm_fn, _triple_fn);
  if (!planner) return cert::abstain("answer-program planning requires an explicit producer");
  cert::AnswerProgramOptions run;
  run.question_date = options.question_date;
  run.scope_session_ids = options.scope_session_ids;
  run.population_closed = options.population_closed;
  // In hash mode `run.embed_fn` keeps its default instead of receiving the hash embedder.
  if (_embed_mode != "hash_v1") run.embed_fn = _embed_fn.one;
  run.decision = decision;
  // The lambda may capture locals by reference because `_read` runs it to completion before
  // returning.
  return _read([&](core::Connection& conn) {
    return cert::execute_answer_program(conn, question, *planner, std::optional<std::string_view>(project_id), run);
  });
}

qr::FreeFormDisagreementDecision KernelCore::assess_free_form_answer_disagreement(
    const std::string& primary_answer, const std::string& alternate_answer, std::optional<std::string> question,
    qr::SemanticEvidenceProvider evidence_provider) const {
  qr::FreeFormOptions options;
  // An absent question becomes a null value, distinct from an empty string that the caller passed.
  options.question = question ? qr::DynamicValue(*question) : qr::DynamicValue(nullptr);
  options.enabled = cfg.semantic_disagreement_routing_on;
  options.evidence_provider = std::move(evidence_provider);
  options.min_score = cfg.semantic_disagreement_min_score;
  return qr::compare_free_form_answers(primary_answer, alternate_answer, options);
}

}  // namespace engine::kernel
