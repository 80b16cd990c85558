// A question's local plan draft: the slots a local model filled in, the
// sixteen content-free features derived from them, and the lowering of an
// accepted plan-selection decision onto the draft.
//
// The parser and the lowering belong to the answer-evidence features; until
// they are built, `parse_local_plan` finds no draft ("no JSON object") and
// `lower_private_plan` lowers nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tessary_orvo/memory/llm/model_fns.hpp"

namespace tessary_orvo::memory::answer_evidence {

using Json = nlohmann::ordered_json;

struct LocalPlanDraft {
  /// The local slots.
  Json plan = Json::object();
  /// "candidate_operation" (an operation name or "UNKNOWN") and fifteen
  /// booleans; content-free.
  Json features = Json::object();
  std::optional<std::pair<std::string, std::string>> before_pair;
  std::optional<std::string> duration_anchor;
  std::optional<std::pair<std::string, std::string>> comparison_pair;
  /// The model's raw reply.
  std::string model_json;
};

/// (draft, "") on success; (none, reason) when the model's reply holds no
/// usable object ("no JSON object", "invalid JSON", "JSON root is not an
/// object"). An error of `llm_fn` reaches the caller.
std::pair<std::optional<LocalPlanDraft>, std::string> parse_local_plan(
    const std::string& question, const llm::LLMFn& llm_fn, const std::optional<std::string>& question_date = {});

/// The executor plan for an accepted "plan.select.v1" result `decision`, or
/// none when it is not accepted, names no executable operation, or its
/// directives do not apply to the draft.
std::optional<Json> lower_private_plan(const LocalPlanDraft& draft, const Json& decision,
                                       const std::optional<std::string>& question_date = {});

}  // namespace tessary_orvo::memory::answer_evidence
