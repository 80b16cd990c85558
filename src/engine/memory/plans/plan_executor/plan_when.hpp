// EXISTS, WHEN and ORDINAL of the plan executor: answers from the support
// rows as they are stored, computing nothing across rows. EXISTS says
// "yes" when the shared pull found any row (it never says no: no row is an
// abstention). WHEN answers with the last row (the latest event), ORDINAL
// with the row at the plan's position "k" (1 the first, -1 the last), each
// by its value text, else its date, else its number (ORDINAL by its date
// when the row's words leave its amount in doubt but not its day).
//
// Reads nothing beyond the call's rows (and ORDINAL the chosen row's doubt). A "k" that does not convert as
// int() converts it is a TypeError, ValueError or OverflowError naming the
// value; no result is returned then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

/// An ORDINAL position as int() reads it: the value when it fits 64 bits,
/// and its exact decimal digits in every case (a huge position is only
/// ever reported, never used).
struct Position {
  std::optional<std::int64_t> value;
  std::string digits;
};

/// The plan's "k": absent gives 1; an integer as it is; a real cut toward
/// zero (2.9 gives 2); a text of decimal digits (white space, a sign and
/// single underscores allowed) as that integer; true and false as 1 and 0.
/// Null, a list, "two" or "2.5" raise TypeError or ValueError, an infinite
/// real OverflowError, NaN ValueError.
Position ordinal_k(const nlohmann::ordered_json& plan);

/// The EXISTS branch after the shared pull: "yes" with every pulled row,
/// else "no active facts for entity".
fact_ledger::LedgerAnswer _execute_exists(const PlanCall& call);

/// The WHEN branch over call.rows (never empty here).
fact_ledger::LedgerAnswer _execute_when(const PlanCall& call);

/// The ORDINAL branch over call.rows (never empty here); a position outside
/// the rows abstains with "k=<k> out of range", citing every row.
fact_ledger::LedgerAnswer _execute_ordinal(const PlanCall& call);

}  // namespace engine::memory::plan_executor
