// One reading of a ledger row's number and unit for every arithmetic over
// rows (the plan executor's sums, counts and durations, the quote recovery,
// the derivability veto of certified answers), and the duration phrases
// ("two weeks", "a week and a half", "5 hours") that the reading relies on.
//
// Pure functions of their argument; the patterns are built once at load.
// Any thread. Nothing here raises on text input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/memory/plans/ledger_read/ledger_row.hpp"

namespace engine::memory::ledger_read {

/// A duration as written: both members set, or neither.
struct DurationPhrase {
  std::optional<double> value;
  /// "minutes", "hours", "days", "weeks", "months" or "years".
  std::optional<std::string> unit;
  bool operator==(const DurationPhrase&) const = default;
};

/// The duration in a short text, as written ("two weeks" is 2 weeks, never
/// 14 days). Trimmed and lower-cased first. Nine phrase patterns are tried
/// in a fixed order, the first that matches anywhere deciding (so "spent 3
/// days and 4 hours" gives 3 days); then spelled-out number words followed,
/// anywhere later, by a unit word ("twelve minutes"). Numerals take no digit
/// grouping ("1,500 hours" reads 500 hours), and numerals name only weeks,
/// days and hours ("45 minutes" gives nothing).
DurationPhrase parse_duration_phrase(std::optional<std::string_view> text);

/// The row's number, or none. A stored number wins, except that a week
/// phrase in the value text replaces it while the stored unit is no
/// duration unit; a value text that names a currency always keeps the
/// stored number ("$20 a week" is 20 dollars, not one week). Without a
/// stored number: a duration phrase, else the first written number (commas
/// removed), else number words.
std::optional<double> _row_num(const LedgerRow& r);

/// The row's unit, never absent ("" when none is found). When the row has a
/// stored number and its value text names a currency: the stored unit, else
/// that currency. Otherwise a duration unit in the value text, else the
/// stored unit as stored, else a currency in the text, else the first unit
/// whose hint word occurs in the lower-cased text ("2hrs" gives "hours").
std::string _row_unit(const LedgerRow& r);

}  // namespace engine::memory::ledger_read
