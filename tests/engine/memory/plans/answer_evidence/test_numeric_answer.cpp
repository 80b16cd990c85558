// The one number of an answer text, as a table through the engine probe:
// the order percent > currency > plain number > number words, raw texts,
// unit shapes and the number's reading.
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

// Sends answer texts to the engine's parse_numeric_answer and checks the number, unit shape and
// raw text that come back. Each row of the table becomes one probe call, built here together with
// its full expected reply, so a row fails if any of the three parts changes.
ProbeCase parsed(Json answer, Json value, Json unit, const std::string& raw) {
  return {Json{{"fn", "parse_numeric_answer"}, {"answer", std::move(answer)}},
          Json{{"value", std::move(value)}, {"unit_shape", std::move(unit)}, {"raw", raw}}};
}

TEST(NumericAnswer, Table) {
  // Null stands for "no number" or "no unit". Raw is still a string in such rows: "A4" keeps "A4"
  // without a value, and blank input gives "".
  const Json none = nullptr;
  // Raw may be shorter than what decided the unit: "25  %" with two spaces is still a percent, but
  // raw is "25". A sign before the currency mark is lost ("-$5" reads 5), one after it is kept
  // ("$-5" reads -5).
  testsupport::expect_probe_table({
      parsed("25%", 25.0, "percent", "25%"),
      parsed("25 %", 25.0, "percent", "25 %"),
      parsed("-3.5%", -3.5, "percent", "-3.5%"),
      parsed("25  %", 25.0, "percent", "25"),
      parsed("$50 (25% off)", 25.0, "percent", "25%"),
      parsed("$1,234.50", 1234.5, "$", "$1,234.50"),
      parsed("\u20ac 12", 12.0, "EUR", "\u20ac 12"),
      parsed("40 usd", 40.0, "$", "40 usd"),
      parsed("40 Usd", 40.0, "$", "40"),
      parsed("40 EUR total", 40.0, "EUR", "40 EUR"),
      parsed("$-5", -5.0, "$", "$-5"),
      parsed("-$5", 5.0, "$", "$5"),
      parsed("5\u20ac", 5.0, "EUR", "5"),
      parsed("5 \u00a3", 5.0, "GBP", "5"),
      parsed("5 \u00a5", 5.0, "JPY", "5"),
      parsed("50 percent", 50.0, "percent", "50"),
      parsed("3 hours", 3.0, "h", "3"),
      parsed("12 apples", 12.0, none, "12"),
      parsed("5 in stock", 5.0, "in", "5"),
      parsed("12 apples, about 3%", 3.0, "percent", "3%"),
      parsed("12 apples (3 %)", 3.0, "percent", "3 %"),
      parsed("1,5", 15.0, none, "1,5"),
      parsed("12, maybe 13", 12.0, none, "12,"),
      parsed("A4", none, none, "A4"),
      parsed("COVID-19", none, none, "COVID-19"),
      parsed("twenty five", 25.0, none, "twenty five"),
      parsed("about five", none, none, "about five"),
      parsed("  It was \u0661\u0662 kg ", 12.0, "kg", "\u0661\u0662"),
      parsed(nullptr, none, none, ""),
      parsed("", none, none, ""),
      parsed(" \t\u00a0", none, none, ""),
  });
}

}  // namespace
