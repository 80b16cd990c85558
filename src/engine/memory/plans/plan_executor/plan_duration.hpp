// AGO and DURATION of the plan executor: elapsed time.
//
// AGO: the days from the latest support row's date to the plan's reference
// date ("qdate", else "asof"), in days, weeks, months or years.
//
// DURATION tries three strategies in turn:
//   1. between two events: the plan entity's latest row and the latest row
//      of "entity_b" (realized and no routine: a plan, hypothesis,
//      negation or question took place on no day; any date, type or window; when
//      no row has that entity, the earliest dated row whose entity shares
//      at least half of entity_b's word stems);
//   2. stored durations: the rows' values in duration units, in the plan's
//      unit or else the most frequent one, each (value, unit) counted once,
//      converted through minutes;
//   3. the span from the first to the last row, counting both days (with
//      dates that cannot be read, the stored durations in weeks).
//
// Unit factors come from the extractors' days per duration unit. Answer
// units are written as the plan gives them, lower-cased, never singular
// ("1 weeks"); whole counts of a unit are rounded half to even.
//
// Reads on the call's connection (DURATION's second event only: the
// entity_b rows, and for the stem search the ledger's distinct entity
// texts, then the realized rows of the call's project whose
// entity shares enough stems); database errors reach the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/memory/plans/plan_executor/plan_call.hpp"
#include "engine/memory/plans/plan_executor/plan_sum.hpp"

namespace engine::memory::plan_executor {

/// Days in one answer unit of AGO and of DURATION between two events:
/// "days", "weeks", "months", "years"; none for any other text.
std::optional<double> days_per_answer_unit(std::string_view unit);

/// Minutes in one duration unit, "minutes" to "years"; none for any other
/// text.
std::optional<double> minutes_per_unit(std::string_view unit);

/// `days` in `unit` (lower case): for weeks, months and years the nearest
/// whole number of them (halves to even) and the unit; for any other unit
/// the days ("45 days").
std::string elapsed_text(std::int64_t days, std::string_view unit);

/// One stored duration to add: its number and its unit as the row gives it.
struct DurationPair {
  double value = 0.0;
  std::string unit;
};

/// The unit of each duration triple lower-cased, in order.
std::vector<std::string> _lower_units(const std::vector<NumericTriple>& dvals);

/// The most frequent of `units`; on a tie the one met first. Empty for none.
std::string majority_unit(const std::vector<std::string>& units);

/// The minutes of the pairs, added in order from 0: each value times the
/// minutes of its unit lower-cased, a unit that is empty or no duration
/// unit taking the minutes of `want_unit` (a duration unit).
double _minutes_of_pairs(const std::vector<DurationPair>& pairs, std::string_view want_unit);

/// The minutes of the triples (every unit a duration unit, or empty for
/// days), added in order from 0.
double _minutes_of_triples(const std::vector<NumericTriple>& dvals);

/// A candidate of the second event with the share of entity_b's stems its
/// entity holds, and its place among the candidates read.
struct OverlapCandidate {
  double overlap = 0.0;
  std::size_t at = 0;
};

/// Orders candidates highest overlap first, equal overlaps in read order.
void _by_descending_overlap(std::vector<OverlapCandidate>& scored);

/// The AGO branch over call.rows (never empty here).
fact_ledger::LedgerAnswer _execute_ago(const PlanCall& call);

/// The DURATION branch over call.rows (never empty here).
fact_ledger::LedgerAnswer _execute_duration(const PlanCall& call);

}  // namespace engine::memory::plan_executor
