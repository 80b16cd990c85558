#include "tessary_orvo/memory/answer_evidence/plan_draft.hpp"

namespace tessary_orvo::memory::answer_evidence {

// The model is not asked until the parser exists: asking it would cost a
// generation whose reply nothing could read.
std::pair<std::optional<LocalPlanDraft>, std::string> parse_local_plan(const std::string&, const llm::LLMFn&,
                                                                       const std::optional<std::string>&) {
  return {std::nullopt, "no JSON object"};
}

std::optional<Json> lower_private_plan(const LocalPlanDraft&, const Json&, const std::optional<std::string>&) {
  return std::nullopt;
}

}  // namespace tessary_orvo::memory::answer_evidence
