// BALANCE (the current level of a tracked quantity) and ROLLUP (its net
// change over a window), answered from the explicit state stream of SET and
// DELTA rows. No opening balance is ever assumed: a balance exists only
// from a SET row on.
//
// One read on the caller's connection and thread; nothing is written.
#pragma once

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"

namespace engine::memory::ledger_read {

/// Answers a BALANCE or ROLLUP plan ("op" matched case-insensitively;
/// anything but ROLLUP is a balance). Reads "project_id" (required: a
/// missing or illegal scope abstains with "tenant-scope: " and the scope
/// error), "state_key" else "entity" (normal form), "asof" else "qdate" (its
/// first 10 characters), and for ROLLUP "t0" and "t1"; every bound compares
/// calendar days. Refusals are abstaining answers with fixed reasons ("state
/// key is required", "no state deltas for key", "state stream contains
/// non-exact delta", "mixed state units ['$', 'count']", "no delta entries
/// in rollup window", "opening balance unknown; no SET fact"). ROLLUP sums
/// the DELTA rows; BALANCE is the last SET row plus the DELTA rows after
/// it. The number is written whole ("55", "$-20") or rounded half-even to 2
/// places in its shortest form ("2.0", "0.3"), "$" before it for dollars,
/// the unit after it unless it is "$", "count" or empty. Database errors
/// propagate.
fact_ledger::LedgerAnswer _execute_state_delta_plan(core::Connection& conn, const nlohmann::ordered_json& plan);

}  // namespace engine::memory::ledger_read
