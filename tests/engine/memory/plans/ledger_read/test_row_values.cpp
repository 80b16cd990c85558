// Duration phrases and the one reading of a row's number and unit, as
// tables through the engine probe: the listed cases, the order of the
// phrase table, and the money rows that must not read as time.
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/plans/answer_evidence/numeric_answer.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/plans/ledger_read/row_values.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

ProbeCase duration(Json text, Json value, Json unit) {
  return {Json{{"fn", "parse_duration_phrase"}, {"text", std::move(text)}}, Json::array({value, unit})};
}

TEST(DurationPhrase, Table) {
  const Json none = nullptr;
  testsupport::expect_probe_table({
      duration(nullptr, none, none),
      duration("", none, none),
      duration(" \t ", none, none),
      duration("two weeks", 2.0, "weeks"),
      duration("Two Weeks ", 2.0, "weeks"),
      duration("a week and a half", 1.5, "weeks"),
      duration("one and a half weeks", 1.5, "weeks"),
      duration("half a week", 0.5, "weeks"),
      duration("1.5 weeks", 1.5, "weeks"),
      duration("2weeks", 2.0, "weeks"),
      duration("a week", 1.0, "weeks"),
      duration("one week", 1.0, "weeks"),
      duration("once a week", 1.0, "weeks"),
      duration("a week-long trip", 1.0, "weeks"),
      duration("3 days", 3.0, "days"),
      duration("4 hours", 4.0, "hours"),
      duration("five hours", 5.0, "hours"),
      duration("ten hour shift", 10.0, "hours"),
      duration("spent 3 days and 4 hours", 3.0, "days"),
      duration("4 hours and 3 days", 3.0, "days"),
      duration("twenty two weeks", 2.0, "weeks"),
      duration("1,500 hours", 500.0, "hours"),
      duration("two days", 2.0, "days"),
      duration("twelve minutes", 12.0, "minutes"),
      duration("45 minutes", none, none),
      duration("12 months", none, none),
      duration("10 hrs", none, none),
      duration("twenty people stayed for months", 20.0, "months"),
      duration("weekly", none, none),
      duration("a YEAR", none, none),
      duration("one year", 1.0, "years"),
      // Digits of other scripts count by their value.
      duration("\u0663 days", 3.0, "days"),
      duration("\u0968\u0966 hours", 20.0, "hours"),
  });
}

Json row(Json value_num, Json unit, Json value_text) {
  return Json::array({1, std::move(value_num), std::move(unit), std::move(value_text), nullptr, "x"});
}
ProbeCase num(Json r, Json expected) { return {Json{{"fn", "_row_num"}, {"row", std::move(r)}}, std::move(expected)}; }
ProbeCase unit(Json r, Json expected) { return {Json{{"fn", "_row_unit"}, {"row", std::move(r)}}, std::move(expected)}; }

TEST(RowValueAndUnit, Table) {
  const Json none = nullptr;
  testsupport::expect_probe_table({
      num(row(12, "$", "$12"), 12.0),
      unit(row(12, "$", "$12"), "$"),
      num(row(2, nullptr, "two weeks"), 2.0),
      unit(row(2, nullptr, "two weeks"), "weeks"),
      // A stored duration unit keeps the stored number; the spoken unit wins.
      num(row(14, "days", "two weeks"), 14.0),
      unit(row(14, "days", "two weeks"), "weeks"),
      // A week phrase replaces a stored number whose unit is no duration.
      num(row(50, "count", "a week and a half"), 1.5),
      num(row(3, "$", "3 hours"), 3.0),
      unit(row(3, "$", "3 hours"), "hours"),
      num(row(nullptr, nullptr, "$1,250.50"), 1250.5),
      unit(row(nullptr, nullptr, "$1,250.50"), "$"),
      num(row(nullptr, nullptr, "five hours"), 5.0),
      unit(row(nullptr, nullptr, "five hours"), "hours"),
      num(row(nullptr, nullptr, "$40 for 2 hours"), 2.0),
      unit(row(nullptr, nullptr, "$40 for 2 hours"), "hours"),
      num(row(nullptr, nullptr, "-7.5"), -7.5),
      num(row(nullptr, nullptr, "covid-19"), none),
      num(row(nullptr, nullptr, "twenty dollars"), 20.0),
      unit(row(nullptr, nullptr, "twenty dollars"), "$"),
      num(row(nullptr, nullptr, nullptr), none),
      unit(row(nullptr, nullptr, nullptr), ""),
      num(row(nullptr, nullptr, "   "), none),
      unit(row(nullptr, nullptr, "   "), ""),
      unit(row(nullptr, nullptr, "2hrs"), "hours"),
      unit(row(nullptr, nullptr, "3 times"), "count"),
      unit(row(nullptr, nullptr, "three"), "hours"),
      unit(row(nullptr, nullptr, "several"), ""),
      unit(row(5, "USD", "five of them"), "USD"),
      num(row(nullptr, nullptr, "1,234 steps"), 1234.0),
      num(row(nullptr, nullptr, "\u0661\u0662 apples"), 12.0),
      num(row(7, nullptr, nullptr), 7.0),
      // Money is never read as time: the stored number and unit stay.
      num(row(20, "$", "$20 a week"), 20.0),
      unit(row(20, "$", "$20 a week"), "$"),
      num(row(40, "$", "$40 for 2 hours"), 40.0),
      unit(row(40, "$", "$40 for 2 hours"), "$"),
      // ... and without a stored unit the text's currency is the unit.
      num(row(50, nullptr, "fifty dollars a week"), 50.0),
      unit(row(50, nullptr, "fifty dollars a week"), "$"),
      unit(row(30, nullptr, "\u20ac30 for two weeks"), "EUR"),
  });
}

// Stored texts may hold bytes that are no UTF-8 (JSON cannot carry them, so
// these calls are direct): the readers skip those bytes instead of failing.
TEST(RowValueAndUnit, BytesThatAreNoUtf8AreSkipped) {
  namespace lr = engine::memory::ledger_read;
  const std::string money = "\xff$20 a week\xc3";
  EXPECT_EQ(engine::memory::readings::canonical_currency(money), "$");
  lr::LedgerRow stored{.event_id = 1, .value_num = 20.0, .value_text = money};
  EXPECT_EQ(lr::_row_num(stored), 20.0);
  EXPECT_EQ(lr::_row_unit(stored), "$");
  lr::LedgerRow spoken{.event_id = 2, .value_text = "two\xe2\x82 weeks"};
  EXPECT_EQ(lr::_row_num(spoken), 2.0);
  EXPECT_EQ(lr::_row_unit(spoken), "weeks");
  EXPECT_EQ(lr::parse_duration_phrase("\xed\xa0\x80 3 days"), (lr::DurationPhrase{3.0, "days"}));
  const auto parsed = engine::memory::answer_evidence::parse_numeric_answer("\xff 25% \xc0");
  EXPECT_EQ(parsed.value, 25.0);
  EXPECT_EQ(parsed.raw, "25%");
}

}  // namespace
