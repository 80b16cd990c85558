/*
 * Pulls one number and its unit out of a free-text answer by trying patterns from the most
 * specific to the least. The percentage, currency and plain-number patterns each search the whole
 * text, so a later percentage beats an earlier plain number: "5 of 20, or 25%" gives 25. Number
 * words are tried only when all three fail. Commas are dropped before a matched digit string is
 * parsed.
 */
#include "engine/memory/plans/answer_evidence/numeric_answer.hpp"

#include <array>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/facts/fact_ledger/unit_shape.hpp"

namespace engine::memory::answer_evidence {

namespace {

const common::Regex& num_re() {
  static const common::Regex re(R"((?<![\w-])-?\d[\d,]*(?:\.\d+)?)");
  return re;
}
const common::Regex& pct_re() {
  static const common::Regex re(common::with_py_space(R"((?<![\w-])-?\d[\d,]*(?:\.\d+)?\s?%)"));
  return re;
}
const common::Regex& cur_re() {
  static const common::Regex re(
      common::with_py_space(R"(([$€£¥])\s?-?\d[\d,]*(?:\.\d+)?|-?\d[\d,]*(?:\.\d+)?\s*(USD|EUR|GBP|usd|eur|gbp))"));
  return re;
}
// Needs no guard on what stands before the number, because it runs only on text another pattern
// has already matched.
const common::Regex& bare_re() {
  static const common::Regex re(R"(-?\d[\d,]*(?:\.\d+)?)");
  return re;
}
const common::Regex& unit_token_re() {
  static const common::Regex re(R"(([A-Za-zµμ%€£¥$][A-Za-z0-9µμ%]{0,12}))");
  return re;
}

// "¥" is left out on purpose: it counts as a unit only through the unit
// surfaces, so that a bare symbol reads the same way as the unit table does.
constexpr std::array<std::string_view, 4> UNIT_SYMBOLS = {"$", "\u00a3", "%", "\u20ac"};

// A matched number: commas deleted, then read as a decimal of any script.
// The patterns leave nothing else to read.
double number_value(std::string_view text) {
  return common::parse_float(common::replace_all(text, ",", "")).value_or(0.0);
}

// Skips a leading currency symbol, so "$1,234.50" yields 1234.5.
double first_number(std::string_view text) {
  const auto m = bare_re().search(text);
  return m ? number_value(m->str()) : 0.0;
}

}  // namespace

ParsedAnswer parse_numeric_answer(std::optional<std::string_view> answer) {
  std::string text(common::strip(answer.value_or("")));
  // Dropping invalid bytes can leave nothing, so the empty test comes after it.
  if (!common::valid_utf8(text)) text = common::drop_invalid_utf8(text);
  if (text.empty()) return {std::nullopt, std::nullopt, ""};

  if (const auto m = pct_re().search(text)) {
    const std::string raw(m->str());
    return {first_number(raw), "percent", raw};
  }
  if (const auto m = cur_re().search(text)) {
    const std::string raw(m->str());
    // Group 1 is a symbol before the number, group 2 a code after it; a match fills just one of
    // them.
    const std::string_view surface = m->has(1) ? m->str(1) : m->str(2);
    return {first_number(raw), fact_ledger::canonical_optional_unit(std::optional<std::string_view>(surface)), raw};
  }
  if (const auto m = num_re().search(text)) {
    const std::string raw(m->str());
    const std::string_view rest = common::strip(std::string_view(text).substr(m->end()));
    std::optional<std::string> unit;
    // Only the token that opens the trimmed remainder is tested: in "3 long hours" that is "long",
    // not "hours".
    if (const auto t = unit_token_re().match(rest)) {
      const std::string_view token = t->str(1);
      bool symbol = false;
      for (auto s : UNIT_SYMBOLS) symbol = symbol || s == token;
      if (symbol || fact_ledger::is_unit_surface(token)) unit = fact_ledger::canonical_optional_unit(std::optional<std::string_view>(token));
    }
    // Reached when the sign does not directly follow a number: "40 (%)" gives 40 with "percent".
    if (!unit && text.find('%') != std::string::npos) unit = "percent";
    return {number_value(raw), std::move(unit), raw};
  }
  if (const auto v = readings::parse_number_words(text)) return {*v, std::nullopt, text};
  return {std::nullopt, std::nullopt, text};
}

}  // namespace engine::memory::answer_evidence
