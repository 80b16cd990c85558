// A stated value read as a number with a canonical unit, as every
// fact-ledger writer and the anchor census store it: the first numeral or
// number phrase of a text, and its currency, percent sign or unit word;
// the text form of a model reply's member and the test of its date.
//
// Pure functions that never fail on any text; patterns are built once, so
// any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace engine::memory::readings {

/// The unit-word table: 42 lower-case words onto 21 canonical units.
std::optional<std::string_view> unit_word(std::string_view lower_word);

/// A number and its canonical unit; both absent when no usable value.
struct NormalizedValue {
  std::optional<double> number;
  std::optional<std::string> unit;
  bool operator==(const NormalizedValue&) const = default;
};

/// Reads a stated value: times of day («7:30», «11pm», «9 o'clock») and
/// dates are blanked first; the first digit numeral (commas are thousands
/// separators) or else the first number phrase ("once", "twice", "thrice"
/// state frequencies: no value) is the number, times its magnitude written
/// right after a numeral («4.5K», «1.5 million», «2bn»; a bare «m» only for
/// money), and «99 cents» is 0.99 dollars; the unit is a currency found anywhere in the text, else
/// "percent" for a digit numeral with "%" within two characters, else the
/// unit word right after the number, else "count". `value` may be text, a
/// number or null; null, "", false and a number equal to zero give no value.
NormalizedValue normalize_value(const nlohmann::json& value);
NormalizedValue normalize_value(std::string_view text);

/// str() of a member of a model reply: a text as itself, anything else as
/// its repr (None, True, 12, 1.5, ['a']).
std::string _text_form(const nlohmann::ordered_json& value);

/// True when the first ten characters of a model's "date" form a calendar
/// date YYYY-MM-DD (ASCII digits; no February 30, no year 0). Stored dates
/// are compared as text, so anything else ("March 5", "05/03/2024") would
/// sort after every real date; writers treat it as no date.
bool model_date_valid(std::string_view date);

}  // namespace engine::memory::readings
