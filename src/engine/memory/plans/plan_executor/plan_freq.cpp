/*
 * Answers FREQ from one select of habitual rows passed through three gates: no rows, an incomplete
 * row, or no weekly row each end in an abstention. The order matters, since _rule_values
 * dereferences value_num unchecked and relies on the completeness gate.
 */
#include "engine/memory/plans/plan_executor/plan_freq.hpp"

#include <algorithm>

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;
using ledger_read::LedgerRow;

bool _habitual_rule_incomplete(const std::vector<LedgerRow>& hab) {
  return std::any_of(hab.begin(), hab.end(), [](const LedgerRow& r) {
    const std::string unit = r.unit.value_or("");
    return (unit != "per_week" && unit != "per_month") || !r.value_num;
  });
}

double _rule_values(const std::vector<LedgerRow>& weekly) {
  double f = 0.0;
  for (const auto& r : weekly) f += *r.value_num;
  return f;
}

LedgerAnswer _execute_freq(const PlanCall& call) {
  const auto hab = call.select(
      call.ent, call.eset, call.etype,
      PullFilters{.status = std::vector<std::string>{"realized", "planned", "recommended"}, .aspect = "habitual"});
  if (hab.empty()) return abstain("no habitual rules for entity");
  // One incomplete monthly rule is enough to abstain, even when the weekly rules are complete.
  if (_habitual_rule_incomplete(hab)) return abstain("habitual rows missing frequency", row_ids(hab));
  std::vector<LedgerRow> weekly;
  // Monthly rules are left out, not converted: 2 and 1 per_week beside 3 per_month give 3.
  for (const auto& r : hab)
    if (r.unit == "per_week") weekly.push_back(r);
  if (weekly.empty()) return abstain("no weekly-frequency rules", row_ids(hab));
  return LedgerAnswer{number_text(_rule_values(weekly)) + " times per week", std::nullopt, row_ids(weekly),
                      call.support_score(weekly.size())};
}

}  // namespace engine::memory::plan_executor
