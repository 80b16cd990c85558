/*
 * Turns a stated value into a number with a canonical unit. The JSON overload settles null,
 * booleans and zero numbers itself and renders the rest as text for the text overload, which does
 * the reading. There the text is lower-cased and its clock times and dates are blanked before a
 * number is looked for; currency, magnitude, percent sign and unit word are then read relative to
 * where that number ended. The pattern set and the unit table are built on first use and stay
 * read-only afterwards.
 */
#include "engine/memory/base/readings/stated_values.hpp"

#include <map>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/timefmt.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace engine::memory::readings {

namespace {

using common::Regex;

constexpr Regex::Options kCaseless{.caseless = true};
// Every \s of these patterns is the scripting world's white space, which
// PCRE2's \s is not (U+001C..U+001F).
const std::string kS(common::PY_SPACE);

struct Patterns {
  // The look-behind stops a numeral from starting inside a word or after a hyphen: «b12» has none,
  // and «10-20» gives 10, never -20. Commas are matched here and removed before parsing.
  Regex num{R"((?<![\w-])-?\d[\d,]*(?:\.\d+)?)"};
  // «7:30», «11pm», «11 p.m.», «9 o'clock»: a time of day is never a value.
  Regex time_of_day{R"(\b\d{1,2}:\d{2})" + kS + R"(*(?:am|pm)?\b|\b\d{1,2})" + kS +
                        R"(*(?:a\.?m\.?|p\.?m\.?|o'clock)(?![a-z]))",
                    kCaseless};
  // «$4.5K», «1.2k», «$1.5 million», «99 cents»: the magnitude right after
  // a numeral. A bare «m» is a magnitude of money only (else minutes, metres).
  Regex magnitude{"^" + kS + R"(*(k|thousand|grand|mn|million|m|bn|billion|cents?|\x{00a2})(?![a-z]))", kCaseless};
  Regex date_like{R"(\b\d{4}-\d{2}-\d{2}\b|\b\d{1,2}/\d{1,2}/\d{2,4}\b|\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?)" +
                      kS + R"(+\d{1,2}\b)",
                  kCaseless};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Singular, plural and abbreviated forms share one unit, so «1 hr» and «2 hours» can be compared.
// The views point at string literals and therefore outlive any caller's text.
const std::map<std::string_view, std::string_view>& unit_words() {
  static const std::map<std::string_view, std::string_view> table = {
      {"day", "days"},         {"days", "days"},       {"hour", "hours"},       {"hours", "hours"},
      {"hr", "hours"},         {"hrs", "hours"},       {"minute", "minutes"},   {"minutes", "minutes"},
      {"week", "weeks"},       {"weeks", "weeks"},     {"month", "months"},     {"months", "months"},
      {"mile", "miles"},       {"miles", "miles"},     {"km", "km"},            {"lb", "lbs"},
      {"lbs", "lbs"},          {"pound", "lbs"},       {"pounds", "lbs"},       {"kg", "kg"},
      {"page", "pages"},       {"pages", "pages"},     {"time", "count"},       {"times", "count"},
      {"second", "seconds"},   {"seconds", "seconds"}, {"liter", "liters"},     {"liters", "liters"},
      {"litre", "liters"},     {"litres", "liters"},   {"ml", "ml"},            {"gallon", "gallons"},
      {"gallons", "gallons"},  {"kwh", "kwh"},         {"watt", "watts"},       {"watts", "watts"},
      {"volt", "volts"},       {"volts", "volts"},     {"psi", "psi"},          {"bpm", "bpm"},
      {"percent", "percent"},  {"percentage", "percent"},
  };
  return table;
}

}  // namespace

std::optional<std::string_view> unit_word(std::string_view lower_word) {
  const auto& t = unit_words();
  auto it = t.find(lower_word);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

NormalizedValue normalize_value(const nlohmann::json& value) {
  if (value.is_null()) return {};
  // True goes on as the text "True", the way str() would write it; false gives no value.
  if (value.is_boolean()) return value.get<bool>() ? normalize_value(std::string_view("True")) : NormalizedValue{};
  if (value.is_number_integer()) {
    // Zero is dropped for JSON numbers only: the text overload has no such test, so the string "0"
    // still reads as the number 0.
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() == 0 : value.get<std::int64_t>() == 0) return {};
    // The view refers to a temporary string, which lives until the call has returned; the result
    // holds its own copies.
    return normalize_value(std::string_view(value.dump()));
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Also true for -0.0, which compares equal to 0.0.
    if (d == 0.0) return {};
    return normalize_value(std::string_view(common::float_repr(d)));
  }
  if (value.is_string()) return normalize_value(std::string_view(value.get_ref<const std::string&>()));
  // Arrays and objects are read through their repr, so [5, 7] gives its first number, 5.
  return normalize_value(std::string_view(common::py_repr(value)));
}

NormalizedValue normalize_value(std::string_view text) {
  if (text.empty()) return {};
  const auto& p = patterns();
  // Lower-casing has to come first: the unit table and the magnitude comparisons below know
  // lower-case words only.
  std::string t = common::lower(common::strip(common::drop_invalid_utf8(text)));
  // A space replaces the match so that the words on either side do not fuse. «at 7:30 ran 5 km»
  // thus reads as 5 km, not 7.
  t = p.time_of_day.replace_literal(t, " ");
  t = p.date_like.replace_literal(t, " ");
  // Built after the last change to t, because its offsets are valid for this exact text.
  const common::CpIndex idx(t);

  double number = 0.0;
  std::size_t num_end = 0;  // byte offset in t
  const auto m = p.num.search(t);
  if (m) {
    const auto parsed = common::parse_float(common::replace_all(m->str(), ",", ""));
    if (!parsed) return {};
    number = *parsed;
    num_end = m->end();
  } else {
    const auto span = find_number_words(t);
    if (!span) return {};
    // The phrase's span is converted to byte offsets, which the substr calls here and below need.
    const std::size_t b0 = idx.byte(span->start), b1 = idx.byte(span->end);
    const auto words = common::strip(std::string_view(t).substr(b0, b1 - b0));
    if (words == "once" || words == "twice" || words == "thrice") return {};
    number = span->value;
    num_end = b1;
  }

  // Looked up before the magnitude, since a bare «m» and the cents branch both depend on whether a
  // currency is known.
  auto currency = canonical_currency(t);
  if (m) {
    // The pattern is anchored at the end of the numeral. «$4.5k» becomes 4.5 * 1000 = 4500, while
    // «5 m» without a currency matches but leaves the number at 5.
    if (const auto mag = p.magnitude.search(std::string_view(t).substr(num_end))) {
      const std::string_view word = mag->str(1);
      if (word == "grand" && !currency) currency = "$";  // «3 grand» is money
      if (word == "k" || word == "thousand" || word == "grand") number *= 1e3;
      else if (word == "million" || word == "mn" || (word == "m" && currency)) number *= 1e6;
      else if (word == "bn" || word == "billion") number *= 1e9;
      else if (word != "m") {
        number /= 100.0;  // cents
        if (!currency) currency = "$";
      }
    }
  }
  if (currency) return {number, *currency};
  if (m) {
    // The window is counted in code points, so a multi-byte space before the sign counts as one
    // character. «50 %» is a percentage; with two spaces in between it is not.
    const std::size_t window_end = idx.byte(idx.cp(m->end()) + 2);
    if (std::string_view(t).substr(m->start(), window_end - m->start()).find('%') != std::string_view::npos)
      return {number, "percent"};
  }
  const auto words = common::split_whitespace(std::string_view(t).substr(num_end));
  if (!words.empty()) {
    // Sentence punctuation is trimmed so that «5 miles, then» still finds "miles".
    std::string w = words.front();
    while (!w.empty() && (w.back() == '.' || w.back() == ',' || w.back() == ';')) w.pop_back();
    if (auto unit = unit_word(w)) return {number, std::string(*unit)};
  }
  return {number, "count"};
}


std::string _text_form(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : common::py_repr(value);
}

bool model_date_valid(std::string_view date) {
  const std::string_view head = common::cp_head(date, 10);
  // Ten code points that take exactly ten bytes are all ASCII, so the byte indexing below is in
  // range and hits whole characters. Shorter texts fail here too.
  if (head.size() != 10 || head[4] != '-' || head[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (head[i] < '0' || head[i] > '9') return false;
  auto number = [&](std::size_t from, std::size_t len) {
    std::int64_t n = 0;
    for (std::size_t i = from; i < from + len; ++i) n = n * 10 + (head[i] - '0');
    return n;
  };
  // The digits alone would let 2024-02-30 through; the calendar conversion has no day number for
  // it.
  return common::civil_day_number(number(0, 4), number(5, 2), number(8, 2)).has_value();
}

}  // namespace engine::memory::readings
