/*
 * Reads a number and a unit out of a ledger row whose value may sit in a stored number, a stored
 * unit or free text. _row_num and _row_unit are separate walks over the same row that share
 * spoken_as_money and parse_duration_phrase, so a change to either helper moves both results. Each
 * walk goes from the strictest reading to the loosest and stops at the first hit. The phrase
 * table, the regexes and the hint table are constant after construction, so calls share no
 * changing state.
 */
#include "engine/memory/plans/ledger_read/row_values.hpp"

#include <array>
#include <vector>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace engine::memory::ledger_read {

namespace ex = readings;

namespace {

// How an entry's number is found: fixed, the captured numeral, or the
// captured number word.
enum class Source { fixed, numeral, word };

struct PhraseEntry {
  common::Regex pattern;
  Source source;
  // Read only when source is fixed; the numeral and word entries hold 0.0 here and take their
  // value from capture group 1.
  double value;
  // A view, so it must point at storage that outlives the static table, as the string literals
  // below do.
  std::string_view unit;
};

// Built on the first call; C++ makes concurrent first callers wait for that one construction. The
// order of entries is part of the behaviour, because the parser returns on the first usable match:
// "2 weeks and 3 days" gives 2 weeks.
const std::vector<PhraseEntry>& duration_phrases() {
  static const std::vector<PhraseEntry> entries = [] {
    const common::Regex::Options ci{.caseless = true};
    const auto entry = [&](std::string_view p, Source s, double v, std::string_view unit) {
      return PhraseEntry{common::Regex(common::with_py_space(p), ci), s, v, unit};
    };
    std::vector<PhraseEntry> e;
    // "a week and a half" must be read before "a week".
    e.push_back(entry(R"(\b(?:a|one)\s+week\s+and\s+a\s+half\b)", Source::fixed, 1.5, "weeks"));
    e.push_back(entry(R"(\b(?:one|a)\s+and\s+a\s+half\s+weeks?\b)", Source::fixed, 1.5, "weeks"));
    // Has to stay ahead of the plain "a week" entry, which also matches inside "half a week" and
    // would give 1 instead of 0.5.
    e.push_back(entry(R"(\bhalf\s+a\s+week\b)", Source::fixed, 0.5, "weeks"));
    e.push_back(entry(R"(\b(\d+(?:\.\d+)?)\s*weeks?\b)", Source::numeral, 0.0, "weeks"));
    e.push_back(entry(R"(\b(two|three|four|five|six|seven|eight|nine|ten)\s+weeks?\b)", Source::word, 0.0, "weeks"));
    e.push_back(entry(R"(\b(?:a|one)\s+week\b)", Source::fixed, 1.0, "weeks"));
    e.push_back(entry(R"(\b(\d+(?:\.\d+)?)\s*days?\b)", Source::numeral, 0.0, "days"));
    e.push_back(entry(R"(\b(\d+(?:\.\d+)?)\s*hours?\b)", Source::numeral, 0.0, "hours"));
    e.push_back(entry(R"(\b(five|six|seven|eight|nine|ten|two|three|four)\s+hours?\b)", Source::word, 0.0, "hours"));
    return e;
  }();
  return entries;
}

const common::Regex& unit_word() {
  static const common::Regex re(R"(\b(minutes?|hours?|days?|weeks?|months?|years?)\b)");
  return re;
}

const common::Regex& number_re() {
  // The lookbehind refuses a number glued to a word or hyphen: "covid-19" yields nothing, while a
  // leading "-20" yields -20.
  static const common::Regex re(R"((?<![\w-])-?\d[\d,]*(?:\.\d+)?)");
  return re;
}

struct UnitHint {
  std::string_view unit;
  std::array<std::string_view, 4> hints;  // empty entries unused
};

// Plain substring hints, first row wins: currencies before time units, and
// "times" last so that "3 times" is a count.
constexpr std::array<UnitHint, 10> UNIT_HINTS = {{
    {"$", {"$", "dollar", "buck", "usd"}},
    {"EUR", {"\u20ac", "euro", "eur", ""}},
    {"GBP", {"\u00a3", "sterling", "gbp", ""}},
    {"JPY", {"\u00a5", "yen", "jpy", ""}},
    {"hours", {"hour", "hr", "", ""}},
    {"minutes", {"minute", "min", "", ""}},
    {"days", {"day", "", "", ""}},
    {"weeks", {"week", "", "", ""}},
    {"miles", {"mile", "", "", ""}},
    {"count", {"count", "times", "", ""}},
}};

// Matched exactly and in the plural. Months and years are not listed, so a row stored in "months"
// still lets a week phrase replace its number.
constexpr std::array<std::string_view, 4> DURATION_UNITS = {"weeks", "days", "hours", "minutes"};

bool is_duration_unit(std::string_view unit) {
  for (auto u : DURATION_UNITS)
    if (u == unit) return true;
  return false;
}

// The lower-cased text, with bytes that are no UTF-8 left out so that the
// patterns can read every stored text.
std::string lowered(std::string_view text) {
  std::string out = common::lower(text);
  if (!common::valid_utf8(out)) out = common::drop_invalid_utf8(out);
  return out;
}

// The view points into the given string, so it must not outlive the row.
std::string_view or_empty(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

// The stored number keeps its stored unit when the spoken value is money:
// "$20 a week" or "$40 for 2 hours" are amounts, not durations.
bool spoken_as_money(const LedgerRow& r) {
  // Tests that a number is present, not that it is nonzero: a stored 0 counts.
  return r.value_num && ex::canonical_currency(or_empty(r.value_text)).has_value();
}

}  // namespace

DurationPhrase parse_duration_phrase(std::optional<std::string_view> text) {
  const std::string vt = lowered(common::strip(text.value_or("")));
  if (vt.empty()) return {};
  for (const auto& e : duration_phrases()) {
    const auto m = e.pattern.search(vt);
    if (!m) continue;
    if (e.source == Source::fixed) return {e.value, std::string(e.unit)};
    if (!m->has(1)) continue;
    if (e.source == Source::numeral) {
      // A numeral that does not parse is no failure of the whole text; the later patterns still
      // get their turn.
      if (const auto v = common::parse_float(m->str(1))) return {*v, std::string(e.unit)};
      continue;
    }
    if (const auto v = ex::number_word_value(common::lower(m->str(1))))
      return {static_cast<double>(*v), std::string(e.unit)};
  }
  const auto span = ex::find_number_words(vt);
  if (!span) return {};
  // The span's end counts code points, not bytes, hence cp_slice. For "twelve minutes" the rest is
  // " minutes", and only a unit after the number is considered.
  const std::string_view rest = common::cp_slice(vt, static_cast<std::size_t>(span->end));
  const auto u = unit_word().search(rest);
  if (!u) return {};
  // Singular and plural meet in one form: "minute" and "minutes" both lose any final "s" and get
  // one back.
  std::string unit(u->str(1));
  while (!unit.empty() && unit.back() == 's') unit.pop_back();
  return {span->value, unit + "s"};
}

std::optional<double> _row_num(const LedgerRow& r) {
  if (r.value_num) {
    const std::string_view vt = common::strip(or_empty(r.value_text));
    // With a stored 14, no unit and the text "two weeks" the result is 2; with the text "3 days"
    // the stored number stays, as "week" does not occur.
    if (!vt.empty() && !is_duration_unit(or_empty(r.unit)) && !spoken_as_money(r)) {
      const auto d = parse_duration_phrase(vt);
      if (d.value && lowered(vt).find("week") != std::string::npos) return d.value;
    }
    return *r.value_num;
  }
  // Commas go before the duration parser runs, so "1,500 hours" reads as 1500 here, though the
  // parser alone would see 500.
  const std::string vt = common::replace_all(lowered(common::strip(or_empty(r.value_text))), ",", "");
  if (vt.empty()) return std::nullopt;
  if (const auto d = parse_duration_phrase(vt); d.value) return d.value;
  if (const auto m = number_re().search(vt)) {
    if (const auto v = common::parse_float(common::replace_all(m->str(), ",", ""))) return v;
  }
  if (const auto w = ex::find_number_words(vt)) return w->value;
  return std::nullopt;
}

std::string _row_unit(const LedgerRow& r) {
  const std::string_view vt = or_empty(r.value_text);
  if (spoken_as_money(r)) {
    if (r.unit && !r.unit->empty()) return *r.unit;
    // The optional holds a value here, because spoken_as_money has just found a currency in this
    // same text.
    return *ex::canonical_currency(vt);
  }
  if (auto d = parse_duration_phrase(vt); d.unit) return std::move(*d.unit);
  if (r.unit && !r.unit->empty()) return *r.unit;
  const std::string vtl = lowered(vt);
  if (auto c = ex::canonical_currency(vtl)) return std::move(*c);
  // Empty hints must be skipped: find("") succeeds at position 0, so the first row with a blank
  // slot would claim every text.
  for (const auto& row : UNIT_HINTS)
    for (auto h : row.hints)
      if (!h.empty() && vtl.find(h) != std::string::npos) return std::string(row.unit);
  return "";
}

}  // namespace engine::memory::ledger_read
