// Compiles a question about the fact ledger into an executable plan while
// the question stays on the machine. The local model drafts the slots; only
// the draft's content-free features go out as "plan.select.v1"; the signed
// selection is lowered onto the draft locally and checked against the
// operation's contract. The result is the compiler record with its trace of
// stages: after every handled failure it carries no plan, and its last stage
// says why.
//
// Runs on the caller's thread: blocks for the local model call, then for at
// most one decision request. Keeps nothing between calls. Besides the
// decision path's errors the guard absorbs every runtime error; errors of
// the lowering and of the contract lookup reach the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/memory/plans/answer_evidence/plan_draft.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/plans/answer_evidence/compiler_ir.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view PLAN_SELECT_OPERATION = "plan.select.v1";

using PlanDraftParser = std::function<std::pair<std::optional<answer_evidence::LocalPlanDraft>, std::string>(
    const std::string& question, const llm::LLMFn& llm_fn, const std::optional<std::string>& question_date)>;
using PlanLowering = std::function<std::optional<Json>(
    const answer_evidence::LocalPlanDraft& draft, const Json& decision, const std::optional<std::string>& question_date)>;

struct CompilePlanOptions {
  /// Product and client (client chosen inside the guard: product when
  /// non-empty, else the process profile).
  DecisionArgs decision;
  /// answer_evidence::parse_local_plan when empty.
  PlanDraftParser parse;
  /// answer_evidence::lower_private_plan when empty.
  PlanLowering lower;
};

/// The compiler record of `question`.
answer_evidence::MemoryPlanIR compile_plan_ir(const std::string& question, const llm::LLMFn& llm_fn,
                                        const std::optional<std::string>& question_date = std::nullopt,
                                        const CompilePlanOptions& options = {});

/// The record's lowered plan, or none.
std::optional<Json> compile_plan(const std::string& question, const llm::LLMFn& llm_fn,
                                 const std::optional<std::string>& question_date = std::nullopt,
                                 const CompilePlanOptions& options = {});

}  // namespace engine::memory::bridges
