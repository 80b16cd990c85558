// The one reading of numbers written in words, of currency symbols and
// currency words, and of the days in a duration unit, shared by every writer,
// repair pass and reader of the fact ledger: a value one of them writes is
// read the same way by all the others.
//
// Deterministic and model-free. The tables are built once at load and are
// read-only; every function is pure and may be called from any thread.
// Offsets are code points of the text passed in, start inclusive, end
// exclusive. An absent text behaves as the empty text everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::memory::readings {

struct NumberWord {
  std::string_view word;
  std::int64_t value;
};

// Table order matters: it orders the alternatives of NUMBER_WORD_PATTERN.
inline constexpr std::array<NumberWord, 20> SMALL_NUMBER_WORDS = {{
    {"zero", 0},     {"one", 1},       {"two", 2},       {"three", 3},    {"four", 4},
    {"five", 5},     {"six", 6},       {"seven", 7},     {"eight", 8},    {"nine", 9},
    {"ten", 10},     {"eleven", 11},   {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14},
    {"fifteen", 15}, {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
}};
inline constexpr std::array<NumberWord, 8> TENS_NUMBER_WORDS = {{
    {"twenty", 20}, {"thirty", 30}, {"forty", 40}, {"fifty", 50},
    {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
}};
inline constexpr std::array<NumberWord, 4> SPECIAL_NUMBER_WORDS = {{
    {"once", 1}, {"twice", 2}, {"thrice", 3}, {"dozen", 12},
}};
/// The system's vocabulary of number words: the three tables above in that
/// order, then hundred, thousand, million.
extern const std::array<NumberWord, 35> NUMBER_WORD_VALUES;

/// The value of a lower-case word of NUMBER_WORD_VALUES.
std::optional<std::int64_t> number_word_value(std::string_view lower_word);

/// The keys of NUMBER_WORD_VALUES escaped, longest first (stable), joined by
/// "|".
const std::string& _NUMBER_WORD_ALT();

/// A pattern fragment matching a phrase of one to eight number words: an
/// article or number word, then at most seven further words ("and", an
/// article or a number word), each after a run of white space or hyphens.
/// Only non-capturing groups, no anchors, no flags: callers embed it in
/// their own patterns (with their own word boundaries and case-insensitive
/// flag). The white space is the scripting world's (common::PY_SPACE_SET).
const std::string& NUMBER_WORD_PATTERN();

struct CurrencyEntry {
  std::string_view surface;
  std::string_view code;
};
/// Currency symbol to canonical code; the order decides which currency wins
/// when a text carries several.
inline constexpr std::array<CurrencyEntry, 4> CURRENCY_SYMBOLS = {{
    {"$", "$"}, {"\u20ac", "EUR"}, {"\u00a3", "GBP"}, {"\u00a5", "JPY"},
}};
/// Lower-case currency word to canonical code. "pound" is not here: it is
/// also a unit of weight (see canonical_currency).
inline constexpr std::array<CurrencyEntry, 12> CURRENCY_WORDS = {{
    {"dollar", "$"}, {"dollars", "$"}, {"buck", "$"},     {"bucks", "$"}, {"usd", "$"},  {"euro", "EUR"},
    {"euros", "EUR"}, {"eur", "EUR"},  {"sterling", "GBP"}, {"gbp", "GBP"}, {"yen", "JPY"}, {"jpy", "JPY"},
}};
/// Every unit a fact's amount of money may be stored in: the codes above
/// and the dollars of other countries the write-time check reads ("C$40",
/// "40 AUD"), each its own unit, never added to another.
inline constexpr std::array<std::string_view, 9> CURRENCY_CODES = {"$", "EUR", "GBP", "JPY", "CAD",
                                                                   "AUD", "HKD", "NZD", "BRL"};
bool is_currency_code(std::string_view unit);

/// The code of a currency symbol (exact) or of a lower-case currency word.
std::optional<std::string_view> currency_symbol_code(std::string_view symbol);
std::optional<std::string_view> currency_word_code(std::string_view lower_word);

struct DurationUnit {
  std::string_view unit;
  double days;
};
/// Days in one unit; a month is 30.44 days and a year 365.25.
inline constexpr std::array<DurationUnit, 6> DAYS_PER_DURATION_UNIT = {{
    {"minute", 1.0 / 1440.0}, {"hour", 1.0 / 24.0}, {"day", 1.0},
    {"week", 7.0},            {"month", 30.44},     {"year", 365.25},
}};
std::optional<double> days_per_duration_unit(std::string_view unit);

/// One number-word span: its value and code-point offsets.
struct NumberWordSpan {
  double value = 0.0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const NumberWordSpan&) const = default;
};

/// The value of the whole text read as one English number phrase ("twenty
/// five", "two thousand and six", "a dozen"), or no value when the text is
/// not entirely such a phrase. Words are runs of the letters a-z in either
/// case; everything else only separates words ("5 hundred" is 100.0).
/// Small and tens words add up in any order ("nineteen ninety" is 109.0).
/// Exact up to 128 bits; a longer phrase goes on as the nearest double and
/// one beyond a double's range gives no value.
std::optional<double> parse_number_words(std::optional<std::string_view> text);

/// Spans of number words in text order, without overlaps: at each starting
/// word the longest parseable span of at most `max_words` words. The text is
/// tokenised once; next() hands out one span at a time. The iterator views
/// `text`, which must outlive it.
class NumberWordIterator {
 public:
  explicit NumberWordIterator(std::optional<std::string_view> text, std::int64_t max_words = 8);
  std::optional<NumberWordSpan> next();

  struct Token {
    std::int64_t cp_start;
    std::int64_t cp_end;
    int kind;  // vocabulary entry; see numeric_normalization.cpp
  };

 private:
  std::vector<Token> tokens_;
  std::int64_t max_words_;
  std::size_t pos_ = 0;
};

/// The first span of the text (the first that iter_number_words gives).
std::optional<NumberWordSpan> find_number_words(std::optional<std::string_view> text, std::int64_t max_words = 8);

/// Every span of the text, in text order.
std::vector<NumberWordSpan> iter_number_words(std::optional<std::string_view> text, std::int64_t max_words = 8);

/// The currency a text carries: "$", "EUR", "GBP", "JPY" or no value. A
/// symbol anywhere wins (table order, not position), then a whole currency
/// word (table order), then "pound"/"pounds" when a money word (paid,
/// spent, cost, price, worth, budget, money, cash, ...) also occurs.
/// Bytes that are no UTF-8 are left out of the reading; it never fails.
std::optional<std::string> canonical_currency(std::optional<std::string_view> text);

}  // namespace engine::memory::readings
