// The recovery fallbacks of the plan executor and its empty-support check.
// The write side often files a fact under a pronoun subject ("I didn't get
// to bed until 2 AM" under entity "i"), which the entity filter of the
// shared pull cannot see. WHEN with no rows, SUM with no row that yields a
// number, and COUNT with no rows each re-read the active ledger through the
// quote recovery selectors once; recovered rows replace the support set and
// mark the plan "_fuzzy". Any operation still without rows then abstains.
//
// Reads on the call's connection; database errors reach the caller.
#pragma once

#include <optional>

#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

/// Runs the fallback of the call's op (if any) and returns the "empty
/// support set" abstention when the call still has no rows; nothing when
/// the op's branch goes on with call.rows, call.ids and call.score.
std::optional<fact_ledger::LedgerAnswer> recover_support(PlanCall& call);

}  // namespace engine::memory::plan_executor
