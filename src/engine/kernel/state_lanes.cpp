/*
 * Runs the state lanes, from appending events and reading states to turning a dialogue into stored
 * evidence and routing a question. The pattern is the same throughout: take `_write_lock`, call
 * `_require_state_index`, then work on the writer connection. Reads follow it too, since the check
 * before them may have to create tables. The dialogue lane differs in letting go of the lock while
 * the model runs and taking it again to store.
 */
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/base/state_index/schema.hpp"
#include "engine/memory/answer/state_rung3/promotion.hpp"
#include "engine/memory/answer/state_rung3/rung3_text.hpp"

namespace engine::kernel {

namespace si = memory::state_index;
namespace r3 = memory::state_rung3;

// Call with `_write_lock` held, as the lanes here do, because the schema step works on the writer
// connection. The switch is tested first, so a disabled index throws before any table is created.
void KernelCore::_require_state_index() {
  if (!cfg.enable_state_index) throw si::StateIndexDisabled("state index is disabled (enable_state_index=False)");
  _ensure_on_writer(_state_schema_at, si::apply_state_index_schema);
}

si::AppendResult KernelCore::ingest_state_event(const si::StateEvent& event, bool enforce_membership) {
  // Taken before the check and held until the append returns, so no other holder of the lock can
  // come between the schema step and the write.
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_state_index();
  return si::ingest_state_event(_writer(), event, enforce_membership);
}

// One hold of the lock covers the whole batch, so writes by other lanes cannot fall between its
// events.
std::vector<si::AppendResult> KernelCore::ingest_state_events(const std::vector<si::StateEvent>& events,
                                                                bool enforce_membership) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_state_index();
  return si::ingest_state_events(_writer(), events, enforce_membership);
}

si::StateResolution KernelCore::current_state(const si::StateQuery& query) {
  // A read, yet it takes the writer's lock and therefore waits for a write in progress.
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_state_index();
  return si::current_state(_writer(), query);
}

si::StateResolution KernelCore::state_as_of(const si::StateQuery& query, const std::string& valid_at,
                                              const std::optional<std::string>& known_at) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_state_index();
  return si::state_as_of(_writer(), query, valid_at, known_at);
}

std::vector<nlohmann::ordered_json> KernelCore::state_history(const si::StateQuery& query) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_state_index();
  return si::state_history(_writer(), query);
}

std::vector<si::SurfaceEvidenceRecord> KernelCore::state_surface_evidence(
    const std::string& tenant_id, const std::string& project_id, const std::string& subject_principal_id,
    const std::string& namespace_, const std::string& channel_id, bool enforce_membership) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_state_index();
  return si::state_surface_evidence(_writer(), tenant_id, project_id, subject_principal_id, namespace_, channel_id,
                                    enforce_membership);
}

namespace {

// Starts as an explicit array so that no rejections gives [] and not null.
nlohmann::ordered_json rejections_json(const std::vector<r3::RejectionEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

}  // namespace

// Works in three stages: check the switches, extract and promote without the lock, then store
// under it. With both switches off the caller sees StateIndexDisabled, because that check comes
// first.
nlohmann::ordered_json KernelCore::ingest_rung3_dialogue(const std::string& raw, const Rung3DialogueOptions& options) {
  {
    // The inner block exists to release the lock before extraction starts.
    std::lock_guard<std::recursive_mutex> hold(_write_lock);
    _require_state_index();
  }
  if (!cfg.enable_rung3_structured)
    throw r3::Rung3StateDisabled("rung 3 structured lane is disabled (enable_rung3_structured=False)");
  // Extraction is the only model step and promotion is model-free; neither
  // touches the connection, so a slow model holds up no writer.
  const r3::SurfaceEvidenceBatch surface =
      r3::extract_rung3_surface_evidence(raw, options.scope, options.extractor_version, options.extract_fn);
  // Promotion works from the extracted batch in memory and keeps its own list of rejections,
  // separate from those of the extraction.
  const r3::PromotedStateBatch promoted = r3::promote_rung3_surface_evidence(surface, options.scope, options.decision);
  // Strict mode refuses the whole batch before anything of it is stored. With 2 rejected and 3
  // accepted items the message reads "2 rejected of 5". Rejections made by promotion do not count
  // here; they are only reported.
  if (options.strict && !surface.rejected.empty()) {
    throw r3::Rung3StateError("extraction batch refused: " + std::to_string(surface.rejected.size()) +
                              " rejected of " + std::to_string(surface.rejected.size() + surface.evidence.size()));
  }
  // Declared outside the locked block so the report below can be built after the lock is released.
  si::SurfaceIngestResult stored;
  {
    // Other lanes may have written since the first hold, so nothing read from the database then
    // could be relied on here; the batch carries over only values held in memory.
    std::lock_guard<std::recursive_mutex> hold(_write_lock);
    // Evidence and promotions go down in one call, under one hold of the lock.
    stored = si::ingest_surface_evidence_and_promotions(_writer(), surface.evidence, promoted.promotions,
                                                        options.enforce_membership);
  }
  // Parentheses matter: with braces the JSON library would wrap the value in an additional array.
  const nlohmann::ordered_json applied(stored.promoted);
  const nlohmann::ordered_json extraction_rejected = rejections_json(surface.rejected);
  nlohmann::ordered_json out;
  // The same list appears again as "promoted", just as "rejected" repeats "extraction_rejected";
  // keep each pair equal when changing the report.
  out["ingested"] = applied;
  out["rejected"] = extraction_rejected;
  out["surface_evidence"] = nlohmann::ordered_json(stored.surface_evidence);
  out["promoted"] = applied;
  out["extraction_rejected"] = extraction_rejected;
  out["promotion_rejected"] = rejections_json(promoted.rejected);
  out["source_hash"] = surface.source_hash;
  out["producer_contract_hash"] = surface.producer_contract_hash;
  return out;
}

r3::StateQueryRoute KernelCore::route_state_question(const std::string& question, const r3::StateRouteScope& scope,
                                                       const memory::bridges::DecisionArgs& decision) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  _require_state_index();
  return r3::route_indexed_state_query(_writer(), question, scope, decision);
}

// A second name for route_state_question(), which does the locking and the switch check.
r3::StateQueryRoute KernelCore::retrieve_canonical_state(const std::string& question,
                                                           const r3::StateRouteScope& scope,
                                                           const memory::bridges::DecisionArgs& decision) {
  return route_state_question(question, scope, decision);
}

}  // namespace engine::kernel
