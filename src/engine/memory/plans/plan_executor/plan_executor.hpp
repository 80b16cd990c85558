// Runs one compiled plan over the project's active fact rows and returns a
// LedgerAnswer: an answer with its supporting rows, or an abstention with a
// fixed reason. It only reads: it never writes, commits or ends the
// connection's transaction, so callers may run it inside their savepoints.
//
// This module holds the dispatch (operation and tenant checks, the hand-off
// of BALANCE and ROLLUP to the state-delta reader, AVG over a nested SUM).
// The operation branches and the recovery fallbacks live in their own
// modules below it; what they share (PlanCall, the slot readers, the
// presentation of numbers) sits in plan_call below them all.
//
// The one thing an execution leaves behind is the plan slot "_fuzzy" (true)
// in the caller's plan when the support was found only by widening the
// selection or by recovering rows from quotes; it is never cleared. Errors
// other than a refused project scope (database errors, an op that is not
// text, an expected_min that does not convert) reach the caller.
#pragma once

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"
#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

fact_ledger::LedgerAnswer execute_plan(core::Connection& conn, PlanRef plan);

/// AVG from the SUM result: an abstaining sum as it is; otherwise its first
/// number (commas removed) divided by the number of its support ids, in
/// number text, with "$" in front for dollars or the text after the number
/// ("7.5 hours" over 2 gives "3.75 hours"); the sum's support and score.
fact_ledger::LedgerAnswer avg_of_sum(fact_ledger::LedgerAnswer sub);

}  // namespace engine::memory::plan_executor
