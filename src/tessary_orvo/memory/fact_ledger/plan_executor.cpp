/*
 * Answers any plan with an abstention whose reason quotes the upper-cased op; a missing or
 * non-string op counts as empty text.
 */
#include "tessary_orvo/memory/fact_ledger/plan_executor.hpp"

#include "common/pytext.hpp"

namespace tessary_orvo::memory::fact_ledger {

LedgerAnswer execute_plan(quillmere::Connection&, const nlohmann::ordered_json& plan) {
  std::string op;
  if (const auto it = plan.find("op"); it != plan.end() && it->is_string()) op = common::upper(it->get<std::string>());
  return LedgerAnswer{.answer = std::nullopt, .abstain_reason = "unknown op " + common::py_repr(op)};
}

}  // namespace tessary_orvo::memory::fact_ledger
