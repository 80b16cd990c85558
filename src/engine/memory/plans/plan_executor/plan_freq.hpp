// FREQ of the plan executor: how many times per week something is
// habitually done, from the ledger's habitual rows (a routine's number is a
// frequency and its unit names the period, "per_week" or "per_month").
// The branch reads those rows itself, before the shared pull: any status a
// routine can hold (realized, planned or recommended; a negated, cancelled
// or hypothetical routine is no habit of the user's), the plan's entity,
// event type, window and project. It never widens and never marks the plan.
//
// Reads on the call's connection; database errors reach the caller.
#pragma once

#include <vector>

#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

/// Whether some habitual row has a unit (absent as empty) other than
/// "per_week" and "per_month", or no number; stops at the first.
bool _habitual_rule_incomplete(const std::vector<ledger_read::LedgerRow>& hab);

/// The numbers of the weekly rows, added in order from 0 (every row has one).
double _rule_values(const std::vector<ledger_read::LedgerRow>& weekly);

/// The FREQ branch: "<n> times per week" over the weekly rules, citing them;
/// otherwise "no habitual rules for entity", "habitual rows missing
/// frequency" or "no weekly-frequency rules" (the last two citing every
/// habitual row).
fact_ledger::LedgerAnswer _execute_freq(const PlanCall& call);

}  // namespace engine::memory::plan_executor
