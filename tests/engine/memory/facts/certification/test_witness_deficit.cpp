// The witness-deficit ledger: the scan's witnesses (kind, text, value,
// unit, context) and their consumption by a session's active rows (value,
// unit, sentence, date pools, row order), over a small ledger.
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cert = engine::memory::certification;
using fact_ledger_test::Fact;

// Builds one expected scan result. The consumed flag starts out false because a scan only finds
// witnesses; matching them to rows comes later, in coverage_deficit. A null value or unit is
// passed as nullptr and stays in the object as a JSON null.
Json witness(const char* kind, const char* text, Json value, Json unit, const char* context) {
  return Json{{"kind", kind}, {"text", text}, {"value", std::move(value)}, {"unit", std::move(unit)},
              {"context", context}, {"consumed", false}};
}

// The fn key picks the function the probe runs. The text is taken as Json rather than a string, so
// that the table can also pass null.
Json scan(Json text) { return Json{{"fn", "witness_scan"}, {"text", std::move(text)}}; }

// Each entry pairs a request with its exact answer. Witnesses come grouped as money, quantities,
// then dates, not by place in the text: ¥300 stands last in its input yet is listed before both
// dates. The context is cut at stops and line breaks, even at a decimal point, so "3 jars" after
// "$7.50" gets "50 for 3 jars." as its context. The words around an amount decide too: "five
// pounds" is money after "paid" but not before "of flour".
TEST(WitnessDeficit, ScanTable) {
  testsupport::expect_probe_table({
      {scan("I paid $1,200 for it."),
       Json::array({witness("money", "$1,200", 1200.0, "$", "I paid $1,200 for it.")})},
      {scan("about 20 dollars"), Json::array()},
      {scan("paid twenty dollars"), Json::array({witness("money", "twenty dollars", 20.0, "$", "paid twenty dollars")})},
      {scan("five pounds of flour"), Json::array()},
      {scan("I paid five pounds"), Json::array({witness("money", "five pounds", 5.0, "GBP", "I paid five pounds")})},
      {scan("I stayed a week"), Json::array({witness("qty", "a week", nullptr, "weeks", "I stayed a week")})},
      {scan("3 classes, 2 bunches, 45 minutes"),
       Json::array({witness("qty", "3 classes", 3.0, "count", "3 classes, 2 bunches, 45 minutes"),
                    witness("qty", "2 bunches", 2.0, "count", "3 classes, 2 bunches, 45 minutes"),
                    witness("qty", "45 minutes", 45.0, "minutes", "3 classes, 2 bunches, 45 minutes")})},
      {scan("Two Weeks"), Json::array({witness("qty", "Two Weeks", 2.0, "weeks", "Two Weeks")})},
      {scan("1,000 miles"), Json::array({witness("qty", "000 miles", 0.0, "miles", "1,000 miles")})},
      {scan("I paid $7.50 for 3 jars."),
       Json::array({witness("money", "$7.50", 7.5, "$", "I paid $7.50 for 3 jars."),
                    witness("qty", "3 jars", 3.0, "count", "50 for 3 jars.")})},
      {scan("on March 3rd and 4/5/2024\nthen \u00a5300"),
       Json::array({witness("money", "\u00a5300", 300.0, "JPY", "then \u00a5300"),
                    witness("date", "March 3rd", nullptr, nullptr, "on March 3rd and 4/5/2024"),
                    witness("date", "4/5/2024", nullptr, nullptr, "on March 3rd and 4/5/2024")})},
      {scan(nullptr), Json::array()},
      {Json{{"fn", "word_number"}, {"tok", "1,200"}}, 1200.0},
      {Json{{"fn", "word_number"}, {"tok", " 7.5 "}}, 7.5},
      {Json{{"fn", "word_number"}, {"tok", "twenty five"}}, 25.0},
      {Json{{"fn", "word_number"}, {"tok", "a dozen"}}, 12.0},
      {Json{{"fn", "word_number"}, {"tok", "a"}}, nullptr},
      {Json{{"fn", "word_number"}, {"tok", "nan"}}, nullptr},
  });
}

class Deficits : public fact_ledger_test::LedgerTest {
 protected:
  // Adds one ledger row without committing it. Rows pile up within a test, so every later check
  // also sees the earlier rows.
  void row(const std::string& quote, std::optional<double> value, std::optional<std::string> unit,
           std::optional<std::string> t_valid = std::nullopt, const std::string& state = "active") {
    Fact f;
    f.quote = quote;
    f.value_num = value;
    f.unit = std::move(unit);
    f.t_valid = std::move(t_valid);
    f.row_state = state;
    fact(f);
  }
  // Commits the rows added so far, then returns one flag per witness in scan order. Comparing the
  // whole vector therefore also checks how many witnesses the text yields.
  std::vector<bool> consumed(const std::string& text) {
    db().commit();
    std::vector<bool> out;
    for (const auto& w : cert::coverage_deficit(db(), "s1", text).witnesses) out.push_back(w.consumed);
    return out;
  }
};

using B = std::vector<bool>;

TEST_F(Deficits, ValueWitnessesNeedValueUnitAndSentence) {
  const std::string text = "I paid $5 for lunch. Then $5 more for tea.";
  // A value of 5.004 still takes the $5 witness, so amounts are compared with a small tolerance
  // and not for exact equality.
  row("I paid $5 for lunch.", 5.004, "$");
  EXPECT_EQ(consumed(text), (B{true, false}));  // the row is used once
  row("Then $5 more for tea.", 5, "USD");       // another unit
  EXPECT_EQ(consumed(text), (B{true, false}));
  // Value and unit fit here, but the quote belongs to no sentence of the text.
  row("a different sentence", 5, "$");
  EXPECT_EQ(consumed(text), (B{true, false}));
  row("then $5 MORE   for tea", 5, "$", std::nullopt, "candidate");  // not active
  EXPECT_EQ(consumed(text), (B{true, false}));
  // Differs from the candidate row above only in its state. The quote has other capitals, extra
  // blanks and no final stop, none of which prevents the match.
  row("then $5 MORE   for tea", 5, "$");
  EXPECT_EQ(consumed(text), (B{true, true}));
}

TEST_F(Deficits, AQuoteCutByAShortMonthHoldsTheSentenceAfterIt) {
  // The sentence after «Feb.» keeps its final stop; the quote does not.
  const std::string text = "On the tenth of Feb. I paid $45 for the table.";
  // The expected vector has a single flag, so "tenth of Feb." gives no date witness of its own and
  // only the $45 is at stake.
  row("On the tenth of Feb. I paid $45 for the table", 45, "$", "2024-02-10");
  EXPECT_EQ(consumed(text), (B{true}));
  // Another sentence is not held by it.
  EXPECT_EQ(consumed("On the tenth of Feb. I paid $45 for the lamp."), (B{false}));
}

TEST_F(Deficits, EqualWitnessesAndBothPools) {
  // Two equal witnesses in one sentence and one row: only the first.
  row("I paid $5 and $5 on March 3", 5, "$", "2023-03-03T00:00:00");  // the session date is 2024-01-01
  const auto d = cert::coverage_deficit(db(), "s1", "I paid $5 and $5 on March 3");
  ASSERT_EQ(d.witnesses.size(), 3u);
  EXPECT_TRUE(d.witnesses[0].consumed);
  EXPECT_FALSE(d.witnesses[1].consumed);
  EXPECT_TRUE(d.witnesses[2].consumed);  // the same row also consumes the date
  // One witness left over is enough to deny certification.
  EXPECT_FALSE(d.certified());
  ASSERT_EQ(d.unconsumed().size(), 1u);
  EXPECT_EQ(d.unconsumed()[0].text, "$5");
}

TEST_F(Deficits, DatesResolveAgainstTheSessionDate) {
  // Moves the session date past March, so the same words now mean the March of 2024 and the row
  // from 2023 no longer fits.
  session("s1", "default", "2024-05-20T10:00:00Z");
  row("we met on March 3", std::nullopt, std::nullopt, "2023-03-03");
  EXPECT_EQ(consumed("we met on March 3"), (B{false}));  // resolves to 2024-03-03
  row("we met on March 3", std::nullopt, std::nullopt, "2024-03-03T09:00");
  EXPECT_EQ(consumed("we met on March 3"), (B{true}));
}

TEST_F(Deficits, UnresolvedDatesTakeAnyDatedRowAndEmptyTextIsCertified) {
  // "99/99" is picked up as a date but names no real day, so there is nothing to compare; the row
  // only needs to have some date.
  row("see you 99/99", std::nullopt, std::nullopt);
  EXPECT_EQ(consumed("see you 99/99"), (B{false}));  // no date on the row
  row("see you 99/99", std::nullopt, std::nullopt, "2020-01-01");
  EXPECT_EQ(consumed("see you 99/99"), (B{true}));
  const auto empty = cert::coverage_deficit(db(), "s1", "");
  EXPECT_TRUE(empty.witnesses.empty());
  EXPECT_TRUE(empty.certified());
  // Absent text is treated like empty text: no witnesses, hence nothing left to consume.
  EXPECT_TRUE(cert::coverage_deficit(db(), "s1", std::nullopt).certified());
  EXPECT_FALSE(cert::coverage_deficit(db(), "s1", "I stayed a week").certified());
}

TEST_F(Deficits, TwoRunsConsumeTheSameWitnesses) {
  // Rows inserted in an order unlike their ids' would not matter: the rows
  // are read by event id, so the earlier row takes the witness every time.
  row("I paid $5 for lunch.", 5, "$");
  // A row takes only one money witness, so the two equal sentences need two equal rows before the
  // text is certified.
  row("I paid $5 for lunch.", 5, "$");
  db().commit();
  const std::string text = "I paid $5 for lunch. I paid $5 for lunch.";
  const auto a = cert::coverage_deficit(db(), "s1", text);
  const auto b = cert::coverage_deficit(db(), "s1", text);
  // The loop below indexes both vectors with one counter, so unequal sizes must stop the test
  // here.
  ASSERT_EQ(a.witnesses.size(), b.witnesses.size());
  for (std::size_t i = 0; i < a.witnesses.size(); ++i) EXPECT_EQ(a.witnesses[i].consumed, b.witnesses[i].consumed);
  EXPECT_TRUE(a.certified());
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
