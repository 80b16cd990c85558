// Precision repair over a small ledger: the label each quote and value text
// earns, the anchor taken from a certificate or the quote, the session
// scope, and that labels only ever relax.
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cert = engine::memory::certification;
using fact_ledger_test::Fact;

// Rows are written with row() but not committed, so each test calls commit() itself before running
// the repair. precision() reads the label back from the ledger by row id, so the assertions see
// what was stored, not what the repair reported.
class PrecisionRepair : public fact_ledger_test::LedgerTest {
 protected:
  // The defaults describe a row the repair will consider: session "s1", state "active", no
  // precision given. Such a row reads back as "exact" until something relaxes it. Tests that
  // override one argument are checking that this one property excludes the row.
  std::int64_t row(const std::string& quote, double value, const std::string& value_text = "",
                   const std::string& session = "s1", const std::string& state = "active",
                   std::optional<std::string> precision = std::nullopt) {
    Fact f;
    f.session = session;
    f.quote = quote;
    f.value_num = value;
    f.value_text = value_text;
    f.row_state = state;
    f.precision = std::move(precision);
    return fact(f);
  }
  std::string precision(std::int64_t id) { return col(id, "precision")->as_text(); }
};

TEST_F(PrecisionRepair, LabelsFromQuoteAndValueText) {
  struct Case {
    const char* quote;
    double value;
    const char* value_text;
    const char* label;
  };
  const std::vector<Case> table = {
      {"it took about 30 minutes", 30, "", "approximate"},
      {"About 30 people came", 30, "", "approximate"},
      {"at least 5 times", 5, "", "lower_bound"},
      {"over 5 years", 5, "", "lower_bound"},
      {"up to 10 people", 10, "", "upper_bound"},
      {"under $50", 50, "", "upper_bound"},
      {"between 3 and 5 days", 3, "", "range"},
      {"3\u20135 days", 5, "", "range"},
      {"about 3-5 days", 3, "", "range"},
      {"about 3-5 people paid 30 dollars", 30, "", "exact"},
      {"about 10 people paid 30", 30, "", "exact"},
      {"I ran 30 km", 30, "approximately 30", "approximate"},
      {"30 then 30 again", 30, "", "exact"},
      {"on 2023-05-01 I paid 12", 7, "", "exact"},  // an ISO date is no range from 2023 to 05
      {"at least: 5 boxes", 5, "", "lower_bound"},
      {"about [$30] total", 30, "", "approximate"},
      {"spent 20", 20, "", "exact"},
  };
  std::vector<std::int64_t> ids;
  // ids runs parallel to table, so ids[i] is the row made from table[i] in the loops below.
  for (const auto& c : table) ids.push_back(row(c.quote, c.value, c.value_text));
  db().commit();
  std::int64_t relaxed = 0;
  // The repair returns how many rows it changed, not how many it looked at. Here 12 of the 17
  // cases expect a label other than "exact", so it must return 12.
  for (const auto& c : table) relaxed += std::string(c.label) != "exact";
  EXPECT_EQ(cert::repair_precision(db(), "s1"), relaxed);
  EXPECT_FALSE(db().in_transaction());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(precision(ids[i]), table[i].label) << table[i].quote;
  // Relaxed rows are never selected again, so nothing goes back to "exact".
  EXPECT_EQ(cert::repair_precision(db(), "s1"), 0);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(precision(ids[i]), table[i].label);
}

TEST_F(PrecisionRepair, CertificateAnchorWinsEvenWhenInvalid) {
  // The quote scan would find no anchor (30 twice) and the evidence test
  // would say "approximate"; the certificate places the value at the
  // second 30, where "about" is not directly before it.
  const auto id = row("about 30 then 30 again", 30);
  // Offsets count from 0 with the end excluded: in "about 30 then 30 again" the first 30 covers 6
  // to 8 and the second 14 to 16. The third number, 0, is the valid flag, so the test fails if the
  // anchor is taken from valid certificates alone.
  db().execute("INSERT INTO fl_binding_certificates(event_id, anchor_start, anchor_end, valid, method, reasons_json) "
               "VALUES (?, 14, 16, 0, 'span-copy', '[]')",
               {id});
  db().commit();
  EXPECT_EQ(cert::repair_precision(db(), "s1"), 0);
  EXPECT_EQ(precision(id), "exact");
}

TEST_F(PrecisionRepair, ScopeAndSelection) {
  const auto mine = row("about 30 minutes", 30, "", "s1");
  const auto other = row("about 30 minutes", 30, "", "s2");
  const auto candidate = row("about 30 minutes", 30, "", "s1", "candidate");
  // The quote would earn "approximate", so this row still reading "upper_bound" afterwards proves
  // that a label already relaxed is not judged again.
  const auto relaxed = row("about 30 minutes", 30, "", "s1", "active", "upper_bound");
  db().commit();
  // Only the first row qualifies: the others differ from it by session, state or existing label.
  EXPECT_EQ(cert::repair_precision(db(), "s1"), 1);
  EXPECT_EQ(precision(mine), "approximate");
  EXPECT_EQ(precision(other), "exact");
  EXPECT_EQ(precision(candidate), "exact");
  EXPECT_EQ(precision(relaxed), "upper_bound");
  // An empty session lifts the session filter but not the state filter: the one row changed is the
  // "s2" row, and the candidate is still passed over.
  EXPECT_EQ(cert::repair_precision(db(), ""), 1);  // the whole ledger
  EXPECT_EQ(precision(other), "approximate");
  EXPECT_EQ(cert::repair_precision(db()), 0);
  EXPECT_FALSE(db().in_transaction());
}

TEST(PrecisionRepairSteps, AnchorAndModifierTable) {
  // Both arguments are Json rather than string and number so that the table can pass null for
  // either; a null quote or value must give a null anchor.
  auto anchor = [](Json quote, Json value) {
    return Json{{"fn", "_numeric_anchor_start"}, {"quote", std::move(quote)}, {"value_num", std::move(value)}};
  };
  // The anchor is passed in, not searched for, so the window before it can be tested apart from
  // the number scan.
  auto before = [](const char* pattern, const char* quote, int at) {
    return Json{{"fn", "_modifier_before"}, {"pattern", pattern}, {"quote", quote}, {"anchor_start", at}};
  };
  testsupport::expect_probe_table({
      {anchor("it took about 30 minutes", 30), 14},
      {anchor("paid 1,200 in fees", 1200), 5},
      {anchor("10-20 people", 20), nullptr},  // the hyphen reads as a minus sign
      {anchor("10-20 people", -20), 2},
      {anchor("30 then 30 again", 30), nullptr},
      {anchor("no number", 3), nullptr},
      {anchor("3 apples", nullptr), nullptr},
      {anchor(nullptr, 3), nullptr},
      {before("_APPROX_RE", "it took about 30 minutes", 14), true},
      {before("_LOWER_RE", "at least: 5", 10), true},
      {before("_APPROX_RE", "about 10 people paid 30", 21), false},
      {before("_APPROX_RE", "about                                              30", 51), false},  // beyond the window
      {before("_UPPER_RE", "under \u20ac50", 7), true},
      {before("_RANGE_RE", "nothing here 5", 13), false},
  });
}

}  // namespace

namespace {

class StoredWords : public fact_ledger_test::LedgerTest {};

// The rows the micro extractor, surgical replacement and the pattern
// extractor store are read as the span copy's are read when written.
TEST_F(StoredWords, OtherWritersRowsAreReadWhole) {
  // writer and state decide whether a row is read at all; the quote and the copied spans decide
  // the label it then gets.
  struct Case {
    const char* quote;
    const char* verb;
    const char* thing;
    const char* value_text;
    double value;
    const char* writer;
    const char* state;
    const char* label;
  };
  // The first row is read and keeps "exact", because its words are all accounted for. The next
  // four each hold something that is not: "a throw", a listed price, a "C$" that the value text
  // cut to "$", and "nearly". Unlike repair_precision, this pass also takes candidate rows.
  const std::vector<Case> table = {
      {"I paid $40 for gas", "paid", "gas", "$40", 40, "p33a_micro", "active", "exact"},
      {"I paid $6 a throw for two plants", "paid", "plants", "$6", 6, "p33a_micro", "verified", "approximate"},
      {"The couch costs $200", "costs", "couch", "$200", 200, "flash_extract", "active", "approximate"},
      {"I paid C$40 for a scarf", "paid", "scarf", "$40", 40, "factory", "candidate", "approximate"},
      {"I nearly bought the couch for $500", "bought", "couch", "$500", 500, "factory", "active", "approximate"},
      // The span copy read its words when it wrote them; a quarantined row
      // answers nothing.
      {"I paid $6 a throw for two plants", "paid", "plants", "$6", 6, "span_copy", "active", "exact"},
      {"I paid $6 a throw for two plants", "paid", "plants", "$6", 6, "p33a_micro", "quarantined", "exact"},
  };
  db().execute("INSERT INTO fl_sessions(session_id, t_occurred, t_ingested) VALUES ('s1', '2024-06-12T10:00:00Z', '2024-06-12T10:00:00Z')");
  std::vector<std::int64_t> ids;
  for (const auto& c : table) {
    Fact f;
    f.event_type = "purchase";
    f.quote = c.quote;
    f.predicate = c.verb;
    f.entity = c.thing;
    f.value_num = c.value;
    f.unit = "$";
    f.value_text = c.value_text;
    f.row_state = c.state;
    const auto id = fact(f);
    // The writer must be set before the words are read: the same "$6 a throw" quote ends
    // "approximate" under "p33a_micro" and stays "exact" under "span_copy".
    db().execute("UPDATE fl_fact_events SET entity_raw=?, writer_kind=? WHERE event_id=?", {c.thing, c.writer, id});
    ids.push_back(id);
  }
  db().commit();
  // Four counts the rows whose label changed; the gas row was eligible too but needed no change.
  EXPECT_EQ(cert::read_stored_words(db(), "s1"), 4);
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(col(ids[i], "precision")->as_text(), table[i].label) << table[i].quote << " " << table[i].writer;
  // A second pass finds nothing to change, so running it repeatedly over the same session is
  // harmless to the labels.
  EXPECT_EQ(cert::read_stored_words(db(), "s1"), 0);
}

}  // namespace
