// DIFF and DELTA_AROUND of the plan executor: differences of stored values.
// DIFF states how far apart the totals of two entities are (the plan's
// entity, side A, against "entity_b", side B), with the unit of their rows.
// DELTA_AROUND states how much the plan entity's value changed around an
// anchor event ("anchor_entity"): the first value after the anchor's date
// minus the last value before it.
//
// Values of different units are never subtracted: when the valued rows of
// the two DIFF sides, or the two rows DELTA_AROUND would subtract, carry
// more than one non-empty unit, the branch abstains with "mixed units"
// and the sorted list (a dollar total minus a count of bikes is no answer).
//
// Reads on the call's connection (the two sides, or the anchor rows);
// database errors reach the caller. DIFF may write the plan's "_fuzzy" mark
// when a side had to fall back to unrealised rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

/// The first non-empty unit of `rows`, in order; none when no row has one.
std::optional<std::string> _known_units(const std::vector<ledger_read::LedgerRow>& rows);

/// The DIFF branch over the call after the shared pull (its rows may be
/// empty; DIFF reads its own sides).
fact_ledger::LedgerAnswer _execute_diff(const PlanCall& call);

/// The DELTA_AROUND branch over call.rows (never empty here).
fact_ledger::LedgerAnswer _execute_delta_around(const PlanCall& call);

}  // namespace engine::memory::plan_executor
