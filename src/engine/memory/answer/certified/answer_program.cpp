/*
 * Runs a question through plan compilation, scoping, strict routing and surface rendering, and
 * turns the rendered payload into one decision object. A second entry writes a session transcript
 * through the span-copy writer. Both entries check the project first, then apply the ledger
 * schema, and hand on only the checked project name. A rejected plan or an uncertified payload
 * comes back as an abstained decision rather than an exception, and `apply_answer_program` then
 * chooses between the caller's text and the decision's.
 */
#include "engine/memory/answer/certified/answer_program.hpp"

#include <utility>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/private_answer_surface.hpp"
#include "engine/memory/policy/bridges/private_plan_compiler.hpp"
#include "engine/memory/answer/certified/read_path.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace engine::memory::certified {

namespace {

using Json = nlohmann::ordered_json;

// A payload value as text: texts as they are, anything else in its JSON form.
std::string as_text(const Json& value) {
  // Dumping a string would wrap it in quotes and escape it, so texts skip the encoder.
  return value.is_string() ? value.get<std::string>() : common::dumps(value);
}

// A missing or non-array "certificate_reasons" gives an empty list and does not fail the decision.
std::vector<std::string> reasons_of(const Json& payload) {
  std::vector<std::string> out;
  const auto it = payload.find("certificate_reasons");
  if (it == payload.end() || !it->is_array()) return out;
  for (const auto& reason : *it) out.push_back(as_text(reason));
  return out;
}

// A support id is a JSON integer or the text of one; a boolean, a real or
// anything else is refused rather than guessed at.
std::int64_t support_id(const Json& value) {
  // The integer 7 and the text "7" both give 7, while 7.0 and true are not JSON integers and end
  // in the throw.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    if (const auto id = common::parse_int(value.get<std::string>())) return *id;
  }
  throw ValueError("support id is not an integer: " + common::dumps(value));
}

// The detail of the last failed stage, searching from the end.
std::string last_failure(const answer_evidence::MemoryPlanIR& ir) {
  // Several stages may have failed; the latest one speaks for the plan. An empty result means
  // either no failed stage or one without detail, and the caller treats both alike.
  for (auto it = ir.stages.rbegin(); it != ir.stages.rend(); ++it) {
    if (it->status == "failed") return it->detail;
  }
  return "";
}

}  // namespace

// Works on its own copy and overwrites any "project_id" the compiled plan carried, so a drafted
// plan cannot pick another project.
Json _scope_plan(Json plan, const std::string& project, const AnswerProgramOptions& options) {
  plan["project_id"] = project;
  if (options.scope_session_ids && !options.scope_session_ids->empty()) {
    plan["coverage_scope_session_ids"] = *options.scope_session_ids;
  }
  // Both keys are written even when the flag is false, which cancels a true value the plan may
  // have brought along. `log_answer` reads the second key.
  plan["population_closed"] = options.population_closed;
  plan["coverage_scope_closed"] = options.population_closed;
  return plan;
}

AnswerProgramDecision _payload_decision(const Json& payload, const std::optional<std::string>& route_reason,
                                        Json plan) {
  const auto status = payload.find("status");
  // A missing status counts as not certified. This branch never parses support ids, so a malformed
  // id raises only for a certified payload.
  if (status == payload.end() || *status != "certified") {
    std::string reason = "not certified";
    // A null or empty "reason" counts as unset and falls through to the route's reason.
    if (const auto it = payload.find("reason"); it != payload.end() && common::is_set(*it)) {
      reason = as_text(*it);
    } else if (route_reason && !route_reason->empty()) {
      reason = *route_reason;
    }
    return AnswerProgramDecision("abstained", std::nullopt, std::move(reason), std::move(plan), {},
                                 reasons_of(payload));
  }
  std::vector<std::int64_t> ids;
  if (const auto it = payload.find("support_ids"); it != payload.end() && it->is_array()) {
    // One bad id throws and no decision is returned; ids are not dropped one by one.
    for (const auto& id : *it) ids.push_back(support_id(id));
  }
  const auto answer = payload.find("answer");
  // A missing "answer" gives an empty text, not an absent one, so the decision still meets the
  // check in `apply_answer_program`.
  return AnswerProgramDecision("certified", answer == payload.end() ? std::string() : as_text(*answer),
                               "strict-zone-a", std::move(plan), std::move(ids), reasons_of(payload));
}

// Stores its arguments unchecked. That a certified status comes with an answer is upheld by
// `_payload_decision` and tested again in `apply_answer_program`.
AnswerProgramDecision::AnswerProgramDecision(std::string status, std::optional<std::string> answer,
                                             std::string reason, std::optional<Json> plan,
                                             std::vector<std::int64_t> support_ids,
                                             std::vector<std::string> certificate_reasons)
    : status_(std::move(status)),
      answer_(std::move(answer)),
      reason_(std::move(reason)),
      plan_(std::move(plan)),
      support_ids_(std::move(support_ids)),
      certificate_reasons_(std::move(certificate_reasons)) {}

Json AnswerProgramDecision::to_dict() const {
  // Becomes a JSON object only because each element is a pair that starts with a string; one
  // element of another shape would turn the whole value into an array.
  return Json{{"status", status_},
              {"answer", answer_ ? Json(*answer_) : Json(nullptr)},
              {"reason", reason_},
              {"plan", plan_ ? *plan_ : Json(nullptr)},
              {"support_ids", support_ids_},
              {"certificate_reasons", certificate_reasons_}};
}

// Used where no payload exists yet, hence no certificate reasons; `_payload_decision` builds its
// own abstention so that it can keep them.
AnswerProgramDecision abstain(std::string reason, std::optional<Json> plan) {
  return AnswerProgramDecision("abstained", std::nullopt, std::move(reason), std::move(plan), {}, {});
}

fact_ingest::SpanIngestReport ingest_answer_program_session(core::Connection& conn, std::string_view raw_text,
                                                           std::string_view t_occurred, const llm::LLMFn& llm_fn,
                                                           std::optional<std::string_view> project_id) {
  // Checked before the schema call, so a refused project leaves the database untouched.
  const std::string project = fact_ledger::require_project_id(project_id, /*allow_default=*/true);
  entities::apply_ledger_schema(conn);
  return fact_ingest::ingest_session_span_copy(conn, raw_text, t_occurred, llm_fn, std::nullopt, 0.5, nullptr,
                                              /*run_coref=*/true, true, project);
}

AnswerProgramDecision execute_answer_program(core::Connection& conn, const std::string& question,
                                             const llm::LLMFn& llm_fn, std::optional<std::string_view> project_id,
                                             const AnswerProgramOptions& options) {
  const std::string project = fact_ledger::require_project_id(project_id, /*allow_default=*/true);
  entities::apply_ledger_schema(conn);

  const answer_evidence::MemoryPlanIR ir = bridges::compile_plan_ir(question, llm_fn, options.question_date,
                                                   bridges::CompilePlanOptions{.decision = options.decision});
  // No lowered plan means compilation was rejected; nothing is routed, and the decision carries no
  // plan.
  const std::optional<Json> executor_plan = ir.lower();
  if (!executor_plan) {
    const std::string detail = last_failure(ir);
    return abstain(detail.empty() ? "plan rejected" : "plan rejected: " + detail);
  }

  Json plan = _scope_plan(*executor_plan, project, options);
  // Routing needs the scoped plan, so it must run before the move into the decision below.
  // `options.decision` supplies the client here as well as for compiling and rendering.
  const auto route = route_question(conn, plan, options.embed_fn,
                                    RouteOptions{.strict = true, .engine_client = options.decision.engine_client});
  const Json payload = bridges::certified_payload(bridges::answer_result_of(route), options.decision);
  return _payload_decision(payload, route.reason, std::move(plan));
}

std::string apply_answer_program(const std::string& reader_answer, const AnswerProgramDecision& decision) {
  // A certified but empty answer still replaces the reader's text; only a decision that did not
  // fire leaves it alone.
  if (!decision.fired()) return reader_answer;
  if (!decision.answer()) throw InvariantViolation("a certified answer-program decision carries no answer");
  return *decision.answer();
}

}  // namespace engine::memory::certified
