/*
 * Builds one record in four gates run in a fixed order: local draft, requested selection, local
 * lowering, contract check. Each gate appends its own stage, and a failing gate returns the record
 * at once, so stages after the failure are absent from the trace. The draft feeds both the
 * request, through its features, and the lowering, which joins it with the selection. compile_plan
 * runs the same path and gives up the trace.
 */
#include "engine/memory/policy/bridges/private_plan_compiler.hpp"

#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"
#include "engine/memory/base/decisions/error_kinds.hpp"

namespace engine::memory::bridges {

namespace {

// A result entry looked up leniently: absent reads as null.
Json entry(const Json& result, std::string_view key) {
  const auto it = result.is_object() ? result.find(key) : result.end();
  return result.is_object() && it != result.end() ? *it : Json(nullptr);
}

// Empty for null, else the value's text.
std::string text_or_empty(const Json& value) { return value.is_null() ? std::string() : text_of(value); }

}  // namespace

answer_evidence::MemoryPlanIR compile_plan_ir(const std::string& question, const llm::LLMFn& llm_fn,
                                        const std::optional<std::string>& question_date,
                                        const CompilePlanOptions& options) {
  answer_evidence::MemoryPlanIR ir;
  ir.question = question;
  ir.question_date = question_date;
  ir.raw_model_output = "";

  // Holds either a draft or, when the first part is empty, the parser's own explanation in the
  // second.
  std::pair<std::optional<answer_evidence::LocalPlanDraft>, std::string> parsed;
  try {
    parsed = options.parse ? options.parse(question, llm_fn, question_date)
                           : answer_evidence::parse_local_plan(question, llm_fn, question_date);
  } catch (...) {
    // Whatever the parser throws ends here as a failed stage that names just the kind of error, so
    // no decision is requested for a question without a draft.
    ir.add_stage("local-slot-extraction", "failed", decisions::error_kind_name(std::current_exception()));
    return ir;
  }
  if (!parsed.first) {
    ir.add_stage("local-slot-extraction", "failed", parsed.second.empty() ? "slot extraction failed" : parsed.second);
    return ir;
  }
  const answer_evidence::LocalPlanDraft& draft = *parsed.first;
  ir.raw_model_output = draft.model_json;
  ir.add_stage("local-slot-extraction", "passed");

  // Filled inside the try block and read after it. The handler either returns or rethrows, so the
  // later dereferences find a value.
  std::optional<Json> result;
  try {
    ChosenClient client = choose_client(ProductRule::A, options.decision);
    result = client->decide(PLAN_SELECT_OPERATION, draft.features).result;
    record_decided(PLAN_SELECT_OPERATION);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // A kind of error the guard does not absorb goes on to the caller. The bare throw has to stay
    // in this handler to pass on the original exception.
    if (!absorb_failure(PLAN_SELECT_OPERATION, GuardedKinds::four_kinds_and_runtime, error)) throw;
    ir.add_stage("private-operation-policy", "failed", decisions::error_kind_name(error));
    return ir;
  }
  if (!common::is_set(entry(*result, "accepted"))) {
    // A refusal without a reason code still leaves a readable detail, "plan refused".
    const std::string reason = text_or_empty(entry(*result, "reason_code"));
    ir.add_stage("private-operation-policy", "failed", reason.empty() ? "plan refused" : reason);
    return ir;
  }
  ir.add_stage("private-operation-policy", "passed", text_or_empty(entry(*result, "policy_version")));

  std::optional<Json> plan = options.lower ? options.lower(draft, *result, question_date)
                                           : answer_evidence::lower_private_plan(draft, *result, question_date);
  if (!plan) {
    ir.add_stage("deterministic-lowering", "failed", "private directives could not close plan");
    return ir;
  }
  ir.plan = std::move(plan);
  ir.add_stage("deterministic-lowering", "passed");

  // An "op" that is absent or not a string takes the same path as an operation without a contract.
  const Json op = entry(*ir.plan, "op");
  const answer_evidence::OperationContract* contract = op.is_string() ? answer_evidence::operation_contract(op.get<std::string>())
                                                                : nullptr;
  if (!contract) {
    // The plan was already stored above, so it must be removed again before this failure is
    // returned.
    ir.plan.reset();
    ir.add_stage("operation-contract", "failed", "missing operation contract");
    return ir;
  }
  ir.contract = *contract;
  // The check takes no arguments and works on the record, so plan and contract have to be stored
  // first.
  const std::vector<std::string> missing = ir.missing_required_fields();
  // Missing fields are only a warning: the plan stays in the record. Fields a and b give "missing
  // required fields: a, b".
  if (!missing.empty()) {
    std::string detail = "missing required fields: ";
    for (std::size_t i = 0; i < missing.size(); ++i) detail += (i ? ", " : "") + missing[i];
    ir.add_stage("operation-contract", "warning", detail);
  } else {
    ir.add_stage("operation-contract", "passed");
  }
  return ir;
}

std::optional<Json> compile_plan(const std::string& question, const llm::LLMFn& llm_fn,
                                 const std::optional<std::string>& question_date, const CompilePlanOptions& options) {
  return compile_plan_ir(question, llm_fn, question_date, options).lower();
}

}  // namespace engine::memory::bridges
