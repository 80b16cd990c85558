// The one number a user-visible answer states, with the shape of its unit,
// so that the answer can be held against the ledger rows it cites. Pure;
// the patterns are built once at load; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::memory::answer_evidence {

struct ParsedAnswer {
  /// The number read; none when the answer states none.
  std::optional<double> value;
  /// "percent", a currency ("$", "EUR", "GBP", "JPY"), a canonical unit
  /// code, or none.
  std::optional<std::string> unit_shape;
  /// What the number was read from: the matched percentage or currency
  /// amount, the bare number text, or the whole trimmed answer (number
  /// words, or no number).
  std::string raw;
  bool operator==(const ParsedAnswer&) const = default;
};

/// Reads one number, in this order of preference whatever their positions:
/// a percentage ("25%", "25 %"), a currency amount ("$1,234.50", "€ 12",
/// "40 usd"), a plain number with the unit word or symbol right after it
/// ("3 hours", "5€"; "percent" when the answer holds a "%" anywhere), then
/// a complete number-word phrase ("twenty five"). Commas are thousands
/// separators ("1,5" is 15); digits of any script count by their value; a
/// number glued to a letter or hyphen ("A4", "COVID-19") is no number.
/// Never fails on text; an absent answer reads as empty.
ParsedAnswer parse_numeric_answer(std::optional<std::string_view> answer);

}  // namespace engine::memory::answer_evidence
