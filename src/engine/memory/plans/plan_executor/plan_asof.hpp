// ASOF of the plan executor: the value a state held on a date, from the
// ledger's materialised state snapshots (fl_state_snapshots, through the
// store's state_as_of lookup). The snapshot valid on the plan's "asof"
// (from its valid_from, inclusive, to its valid_to, exclusive) of the
// plan's entity and, with "predicate", of that predicate answers with its
// value text, else its number as stored ("1200.0").
//
// ASOF never reads snapshots without a project: a plan without one
// abstains with a tenant-scope reason, and so does a project that the
// lookup's own scope check refuses. Any other error of the lookup (a
// locked or damaged database) reaches the caller, never disguised as a
// refused scope.
#pragma once

#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

/// The ASOF branch over the call (its rows never empty here).
fact_ledger::LedgerAnswer _execute_asof(const PlanCall& call);

}  // namespace engine::memory::plan_executor
