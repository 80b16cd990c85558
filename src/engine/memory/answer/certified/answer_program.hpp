// The fail-closed answer program for embedding callers. A question goes
// through the fact ledger only: the local model may draft the plan's slots
// and a signed decision choose the plan, but only the deterministic ledger
// executor produces the value, and the value is emitted only when the strict
// zone-A certificate and the signed surface decision both certify it. Every
// other outcome is an abstention with a reason, and an abstention leaves the
// caller's own answer untouched (apply_answer_program). The second entry
// writes one session transcript into the fact ledger so later questions have
// facts to run on.
//
// The model and the decision service are reached only through the plan
// compiler, the span-copy session writer, the read path and the surface
// renderer; this module calls neither itself. It is never on the chat path:
// the memory kernel's embedding methods call it.
//
// Threads: no state, no locks, no threads; everything runs on the caller's
// thread and connection, and the caller serialises writes (the kernel
// ingests under its write lock). A decision is immutable and may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/answer/certified/coverage_check.hpp"
#include "engine/memory/facts/fact_ingest/fact_span_extract.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::certified {

/// A decision that claims more than it holds (a fired decision without an
/// answer): a programming error, never an input error.
class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// One audited plan-and-execution decision, immutable once built.
class AnswerProgramDecision {
 public:
  AnswerProgramDecision(std::string status, std::optional<std::string> answer, std::string reason,
                        std::optional<nlohmann::ordered_json> plan, std::vector<std::int64_t> support_ids,
                        std::vector<std::string> certificate_reasons);

  /// "certified" or "abstained".
  const std::string& status() const { return status_; }
  /// Absent in every abstention; the certified text (possibly empty) otherwise.
  const std::optional<std::string>& answer() const { return answer_; }
  /// "strict-zone-a" when certified, else the abstention's reason.
  const std::string& reason() const { return reason_; }
  /// The scoped plan that ran; absent when no plan was compiled.
  const std::optional<nlohmann::ordered_json>& plan() const { return plan_; }
  /// Ledger row ids of a certified answer, in the payload's order.
  const std::vector<std::int64_t>& support_ids() const { return support_ids_; }
  const std::vector<std::string>& certificate_reasons() const { return certificate_reasons_; }

  /// Exactly status == "certified".
  bool fired() const { return status_ == "certified"; }
  /// {"status", "answer", "reason", "plan", "support_ids",
  /// "certificate_reasons"} in this order, absent values as null; a copy that
  /// shares nothing with the decision.
  nlohmann::ordered_json to_dict() const;

 private:
  std::string status_;
  std::optional<std::string> answer_;
  std::string reason_;
  std::optional<nlohmann::ordered_json> plan_;
  std::vector<std::int64_t> support_ids_;
  std::vector<std::string> certificate_reasons_;
};

/// Status "abstained", no answer, the reason and plan, no ids, no reasons.
AnswerProgramDecision abstain(std::string reason, std::optional<nlohmann::ordered_json> plan = std::nullopt);

/// Checks the project (TenantScopeError before anything else happens),
/// ensures the fact-ledger schema on `conn`, then writes the session with the
/// span-copy writer under the checked project, coreference on, every other
/// option at its default; returns the writer's report unchanged. Errors of
/// the schema and of the writer reach the caller.
fact_ingest::SpanIngestReport ingest_answer_program_session(core::Connection& conn, std::string_view raw_text,
                                                           std::string_view t_occurred, const llm::LLMFn& llm_fn,
                                                           std::optional<std::string_view> project_id);

struct AnswerProgramOptions {
  std::optional<std::string> question_date;
  /// Set on the plan as "coverage_scope_session_ids" only when non-empty.
  std::optional<std::vector<std::string>> scope_session_ids;
  /// Sets both "population_closed" and "coverage_scope_closed".
  bool population_closed = false;
  /// Handed to the read path unchanged, for its entity resolution.
  EmbedFn embed_fn;
  /// The decision client of every signed decision of the run (plan choice,
  /// read path, surface); the bridges' defaults when unset.
  bridges::DecisionArgs decision;
};

/// Compiles `question` into a plan (model-drafted slots, signed plan choice,
/// operation contract), scopes it to the checked project, routes it over the
/// ledger in strict mode and renders it through the signed surface decision.
/// Certified only on a "certified" payload; every other outcome abstains:
/// "plan rejected[: <failed stage's detail>]" without a plan, else the
/// payload's reason, the route's reason or "not certified".
/// Raises TenantScopeError for a blank or wildcard project before the schema
/// is touched or a model is called; ValueError for a certified support id
/// that is neither an integer nor an integer's text; database, read-path and
/// unguarded compiler errors unchanged.
AnswerProgramDecision execute_answer_program(core::Connection& conn, const std::string& question,
                                             const llm::LLMFn& llm_fn, std::optional<std::string_view> project_id,
                                             const AnswerProgramOptions& options = {});

/// The scoped plan: a copy of `plan` with "project_id" set to `project`,
/// "coverage_scope_session_ids" to the scope ids when there is at least one
/// (left as the plan had it otherwise), and "population_closed" and
/// "coverage_scope_closed" to the population flag.
nlohmann::ordered_json _scope_plan(nlohmann::ordered_json plan, const std::string& project,
                                   const AnswerProgramOptions& options);

/// The decision for a rendered surface payload: certified only when its
/// "status" is exactly "certified" (answer as text, support ids as integers:
/// JSON integers or their decimal texts, anything else raises ValueError);
/// otherwise an abstention whose reason is the payload's non-empty "reason",
/// else `route_reason` when non-empty, else "not certified". Certificate
/// reasons come from the payload, each as text.
AnswerProgramDecision _payload_decision(const nlohmann::ordered_json& payload,
                                        const std::optional<std::string>& route_reason,
                                        nlohmann::ordered_json plan);

/// The decision's answer when it fired, else `reader_answer` unchanged.
/// Raises InvariantViolation for a fired decision without an answer.
std::string apply_answer_program(const std::string& reader_answer, const AnswerProgramDecision& decision);

}  // namespace engine::memory::certified
