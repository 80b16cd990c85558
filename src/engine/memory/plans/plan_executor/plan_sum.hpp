// SUM of the plan executor: each support row gets one number and one unit
// (the ledger readers' _row_num and _row_unit), one unit is chosen for the
// total, totals that would silently drop rows abstain, repeated facts are
// counted once, a compound entity ("coffee and tea") must find every named
// thing among the rows, and the total is written with its unit.
//
// Reads the rows' quotes in one statement on the call's connection;
// database errors reach the caller. Writes nothing but the plan's "_fuzzy"
// mark when the amounts had to be recovered from quotes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

/// One row with the number and unit read from it.
struct NumericTriple {
  std::optional<double> n;
  std::string u;
  ledger_read::LedgerRow r;
};

/// The triples of `rows`, in order.
std::vector<NumericTriple> coerce_rows(const std::vector<ledger_read::LedgerRow>& rows);

/// Whether some triple has a number (0.0 counts); stops at the first.
bool _numbers_present(const std::vector<NumericTriple>& triples);

/// Whether some triple with a number has a pronoun subject ("i", "me",
/// "it", "we" in normal form): such rows came from quote recovery.
bool any_pronoun_row(const std::vector<NumericTriple>& triples);

/// The total of the triples' numbers, added left to right from 0.
double sum_values(const std::vector<NumericTriple>& triples);

/// The SUM recovery read for this call: the plan's entity, its "unit" slot
/// as the unit hint, the call's project.
std::vector<ledger_read::LedgerRow> _sum_recover_rows_for(const PlanCall& call);

/// The SUM branch over call.rows (never empty here).
fact_ledger::LedgerAnswer _execute_sum(PlanCall& call);

}  // namespace engine::memory::plan_executor
