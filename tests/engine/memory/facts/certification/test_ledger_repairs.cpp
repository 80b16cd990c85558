// The deterministic ledger repairs over small ledgers: what each repair
// selects, writes and skips, the derived rows' marks and projects, the
// duplicate checks that make a second run add nothing, and the combined run.
#include <gtest/gtest.h>

#include <functional>

#include "engine/memory/facts/certification/ledger_repairs.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

namespace cert = engine::memory::certification;
using fact_ledger_test::Fact;

// Ledger fixture with two readers used across the repairs. The tests rely on the rows of a session
// coming back in insertion order.
class LedgerRepairs : public fact_ledger_test::LedgerTest {
 protected:
  // Ordered by event_id, so index 0 is the source row and index 1 the row a repair added for it.
  std::vector<core::Row> rows_of(const std::string& session) {
    return db().query("SELECT * FROM fl_fact_events WHERE session_id = ? ORDER BY event_id", {session});
  }
  std::int64_t count() { return db().scalar("SELECT COUNT(*) FROM fl_fact_events")->as_int(); }
};

// The quote is read only when the value text is null or empty; a value text without a number, such
// as "a week", ends the search even though its quote says "4 weeks". Units such as days, weeks and
// pages are kept in lower case, while "classes", "times" and "bunches" become "count".
TEST_F(LedgerRepairs, WordNumbers) {
  struct Case {
    std::optional<std::string> value_text;
    std::string quote;
    std::optional<double> value;
    std::optional<std::string> unit;
  };
  const std::vector<Case> cases = {
      {"five days", "q", 5.0, "days"},
      {std::nullopt, "I went to 3 classes", 3.0, "count"},
      {"a week", "I stayed 4 weeks", std::nullopt, std::nullopt},  // the value text decides, and "a" is no number
      {"a dozen times", "q", 12.0, "count"},
      {"Two Weeks", "q", 2.0, "weeks"},
      {"", "2 bunches of kale", 2.0, "count"},
      {"twenty five pages", "q", 25.0, "pages"},
      {"no quantity", "none here either", std::nullopt, std::nullopt},
  };
  std::vector<std::int64_t> ids;
  // The unit "old" tells the two outcomes apart: a row that gets a number has its unit
  // overwritten, a row that gets none must keep it.
  for (const auto& c : cases)
    ids.push_back(fact({.entity = "x", .unit = std::string("old"), .value_text = c.value_text, .quote = c.quote}));
  // Has a number already, so "nine days" must not replace the 7.
  const auto valued = fact({.value_num = 7.0, .value_text = std::string("nine days")});
  const auto inactive = fact({.row_state = "quarantined", .value_text = std::string("nine days")});

  // Six of the eight cases hold a readable number; the valued and the quarantined row add nothing
  // to the count.
  EXPECT_EQ(cert::repair_word_numbers(db()), 6);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(col(ids[i], "value_num")->opt_double(), cases[i].value);
    EXPECT_EQ(col(ids[i], "unit")->opt_text(), cases[i].value ? cases[i].unit : std::optional<std::string>("old"));
  }
  EXPECT_EQ(col(valued, "value_num")->as_double(), 7.0);
  EXPECT_TRUE(col(inactive, "value_num")->is_null());
  // The two cases without a number are still unvalued, so they are looked at again and must again
  // give no change.
  EXPECT_EQ(cert::repair_word_numbers(db()), 0);
}

// A split needs exactly one lower-case " and " with two different names around it. "ox" is too
// short while the three-letter "pen" and "ink" pass, a leading article is dropped ("a cake" gives
// "cake"), and a payment row is left whole although purchase and possession rows are split.
TEST_F(LedgerRepairs, CompoundSplits) {
  struct Case {
    std::string entity;
    std::string event_type;
    std::optional<std::pair<std::string, std::string>> split;
  };
  const std::vector<Case> cases = {
      {"peace lily and succulent", "purchase", std::pair{"peace lily", "succulent"}},
      {"salt and pepper and oil", "purchase", std::nullopt},
      {"tea and a cake", "possession", std::pair{"tea", "cake"}},
      {"pen and ink", "purchase", std::pair{"pen", "ink"}},
      {"ox and cart", "purchase", std::nullopt},
      {"Tea And cake", "purchase", std::nullopt},
      {"bread and bread", "purchase", std::nullopt},
      {"rent and utilities", "payment", std::nullopt},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    // The session is named after the entity, so each case can find its own source and copy. The
    // other columns are filled to show that the copy takes them over.
    ids.push_back(fact({.session = "s-" + c.entity, .event_type = c.event_type, .aspect = "static",
                        .entity = c.entity, .value_num = 30.0, .unit = std::string("$"),
                        .value_text = std::string("$30"), .t_valid = std::string("2024-02-01"),
                        .quote = "I got " + c.entity, .project = "proj-a", .precision = std::string("approximate"),
                        .provenance_hash = std::string("hash-1")}));
  }
  EXPECT_EQ(cert::repair_compound_splits(db()), 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].entity);
    const auto rows = rows_of("s-" + cases[i].entity);
    if (!cases[i].split) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]["entity"].as_text(), cases[i].entity);
      continue;
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["entity"].as_text(), cases[i].split->first);
    EXPECT_EQ(rows[0]["value_num"].as_double(), 30.0);
    const auto& copy = rows[1];
    EXPECT_EQ(copy["entity"].as_text(), cases[i].split->second);
    // The amount stays with the first half only. Were it copied, adding up the two rows would
    // count the $30 as $60.
    EXPECT_TRUE(copy["value_num"].is_null());
    // All of these must equal the source, provenance_hash included, so the hash does not tell a
    // split copy from its source.
    for (const char* column : {"session_id", "project_id", "event_type", "event_status", "aspect", "unit", "value_text",
                               "t_valid", "quote", "t_ingested", "provenance_hash", "precision"})
      EXPECT_EQ(copy[column], rows[0][column]) << column;
    EXPECT_EQ(copy["row_state"].as_text(), "active");
    EXPECT_EQ(copy["writer_kind"].as_text(), "unknown");
  }
  // The first half has been written over the source's entity, so "peace lily and succulent" is now
  // "peace lily" and no longer matches.
  EXPECT_EQ(cert::repair_compound_splits(db()), 0);
}

// A quote that gives a count and a price for each yields a new payment row with the product, here
// 20 x 7.5 = 150 and 3 x 12 = 36. The source row is only read.
TEST_F(LedgerRepairs, UnitPriceClosure) {
  session("s1", "proj-a", "2024-05-09T12:00:00");
  const auto source = fact({.session = "s1", .entity = "jars", .quote = "I sold 20 jars at $7.5 each",
                            .project = "proj-a", .precision = std::string("approximate")});
  // Gives the same 150 in the same session, so the row derived from the first source already
  // covers it.
  fact({.session = "s1", .entity = "jars again", .quote = "I sold 20 jars at $7.5 each", .project = "proj-a"});
  fact({.session = "s1", .entity = "stop", .quote = "20 jars. Then at $7.5 each", .project = "proj-a"});
  // Has a date and no project of its own: the derived row must keep 2024-01-02 and land in the
  // "default" project.
  fact({.session = "s2", .entity = "dated", .t_valid = std::string("2024-01-02"),
        .quote = "bought 3 tickets for $12 each"});

  // One row for each session, although three of the four sources state a price in the form the
  // repair reads.
  EXPECT_EQ(cert::repair_unit_price_closure(db()), 2);
  // The provenance mark is what tells the derived rows from the told ones.
  const auto derived = db().query("SELECT * FROM fl_fact_events WHERE provenance_hash = 'dfc_closure' ORDER BY event_id");
  ASSERT_EQ(derived.size(), 2u);
  const auto& d = derived[0];
  EXPECT_EQ(d["session_id"].as_text(), "s1");
  EXPECT_EQ(d["project_id"].as_text(), "proj-a");
  EXPECT_EQ(d["entity"].as_text(), "jars");
  EXPECT_EQ(d["event_type"].as_text(), "payment");
  EXPECT_EQ(d["value_num"].as_double(), 150.0);
  EXPECT_EQ(d["unit"].as_text(), "$");
  EXPECT_EQ(d["value_text"].as_text(), "derived: 20x7.5");
  EXPECT_EQ(d["t_valid"].as_text(), "2024-05-09");  // the session's day
  EXPECT_EQ(d["precision"].as_text(), "approximate");
  EXPECT_EQ(d["row_state"].as_text(), "active");
  EXPECT_EQ(d["t_ingested"].as_text().size(), 19u);  // the database's "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(derived[1]["value_num"].as_double(), 36.0);
  EXPECT_EQ(derived[1]["t_valid"].as_text(), "2024-01-02");
  EXPECT_EQ(derived[1]["project_id"].as_text(), "default");
  // The product goes into the new row alone; the source still has no value.
  EXPECT_EQ(col(source, "value_num")->opt_double(), std::nullopt);
  EXPECT_EQ(cert::repair_unit_price_closure(db()), 0);
}

// What counts as the derived value being there already: an active row of
// the same session with an equal number in the same unit, compared as the
// database compares them (a blob session or unit is not its text).
TEST_F(LedgerRepairs, DerivedValuePresentOnlyAsTheDatabaseComparesIt) {
  // The value and the unit are raw database values, so that a case can store text or a blob where
  // a number or text is usual.
  struct Case {
    const char* name;
    std::string row_state;
    std::string session;
    core::Value value_num;
    core::Value unit;
    bool blocks;
  };
  // Each blocking or non-blocking row differs from a full match in one respect. There is no
  // tolerance on the number, so 150.01 does not stand for 150, and a blank after "$" makes another
  // unit.
  const std::vector<Case> cases = {
      {"same session, value and unit", "active", "s", 150.0, "$", true},
      {"negative zero is zero", "active", "s", -0.0, "$", true},
      {"quarantined", "quarantined", "s", 150.0, "$", false},
      {"other session", "active", "t", 150.0, "$", false},
      {"other unit", "active", "s", 150.0, "USD", false},
      {"unit with a blank", "active", "s", 150.0, "$ ", false},
      {"unit as a blob", "active", "s", 150.0, core::Blob{"$"}, false},
      {"value as text", "active", "s", "150", "$", true},  // the column's affinity stores a number
      {"value as other text", "active", "s", "150 dollars", "$", false},
      {"other value", "active", "s", 150.01, "$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty ledger; a 150 left from the case before would block the next
    // one.
    db().execute("DELETE FROM fl_fact_events");
    // The negative zero case needs a source whose product is zero: 0 x 7.5 = 0, which the database
    // finds equal to the stored -0.0.
    const bool zero = c.value_num == core::Value(-0.0);
    fact({.session = "s", .entity = "jars", .quote = zero ? "0 jars at $7.5 each" : "20 jars at $7.5 each"});
    // The quote "q" holds no price, so this row can only block a derived value and never be the
    // source of one.
    fact({.session = c.session, .row_state = c.row_state, .entity = "held", .quote = "q"});
    // Set by a plain UPDATE so the column itself decides what is stored: "150" turns into a
    // number, while "150 dollars" stays text and equals no number.
    db().execute("UPDATE fl_fact_events SET value_num = ?, unit = ? WHERE entity = 'held'", {c.value_num, c.unit});
    db().commit();
    EXPECT_EQ(cert::repair_unit_price_closure(db()), c.blocks ? 0 : 1);
  }
}

// Twelve months for each year plus any months named after it: 2 x 12 + 3 = 27 and 5 x 12 + 2 = 62.
// Zero years derive nothing, and neither does a row whose unit is already months, in whatever case
// it is written. Another unit, such as "days", does not stop the repair.
TEST_F(LedgerRepairs, YearsToMonths) {
  struct Case {
    std::string quote;
    std::optional<std::string> unit;
    std::optional<double> months;
  };
  const std::vector<Case> cases = {
      {"we dated for 2 years and 3 months", std::nullopt, 27.0},
      {"I lived there 1 year", std::nullopt, 12.0},
      {"it took 5 years, 2 months", std::string("days"), 62.0},
      {"0 years", std::nullopt, std::nullopt},
      {"for 2 years", std::string("Months"), std::nullopt},
      {"no duration", std::nullopt, std::nullopt},
  };
  // A session and project for each case keep one derived row from counting as the duplicate of
  // another, and show that the project is carried over.
  for (std::size_t i = 0; i < cases.size(); ++i)
    fact({.session = "s" + std::to_string(i), .entity = "span", .unit = cases[i].unit, .quote = cases[i].quote,
          .project = "p" + std::to_string(i)});
  EXPECT_EQ(cert::repair_years_to_months(db()), 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].quote);
    const auto rows = rows_of("s" + std::to_string(i));
    // This has to stop the test on a mismatch, because the lines below read rows[1].
    ASSERT_EQ(rows.size(), cases[i].months ? 2u : 1u);
    if (!cases[i].months) continue;
    EXPECT_EQ(rows[1]["value_num"].as_double(), *cases[i].months);
    EXPECT_EQ(rows[1]["unit"].as_text(), "months");
    EXPECT_EQ(rows[1]["value_text"].as_text(), "derived: yr->mo");
    EXPECT_EQ(rows[1]["provenance_hash"].as_text(), "dfc_yrmo");
    EXPECT_EQ(rows[1]["event_type"].as_text(), "activity");
    EXPECT_EQ(rows[1]["aspect"].as_text(), "static");
    EXPECT_EQ(rows[1]["project_id"].as_text(), "p" + std::to_string(i));
    EXPECT_TRUE(rows[1]["t_valid"].is_null());
  }
  // The derived rows are sources no more (their unit is "months").
  EXPECT_EQ(cert::repair_years_to_months(db()), 0);
}

// A date without a year takes the year the session occurred in, so March 5th told in 2023 becomes
// 2023-03-05. A written year wins: two digits get the century ("24" is 2024), and other lengths
// are kept as they are, so 123 is not padded. The month 13 is refused, but days are not checked
// against the calendar: February 30 and April 31 are written as told.
TEST_F(LedgerRepairs, DateAnchors) {
  struct Case {
    std::string occurred;
    std::string quote;
    std::optional<std::string> t_valid;
  };
  const std::vector<Case> cases = {
      {"2023-06-01", "on March 5th I paid", "2023-03-05"},
      {"2023-06-01", "paid on 12/25/24", "2024-12-25"},
      {"2023-06-01", "paid on 3/4/2022", "2022-03-04"},
      {"2023-06-01", "paid on 13/2", std::nullopt},
      {"2023-06-01", "on February 30", "2023-02-30"},
      {"2023-06-01", "you may 3 times", "2023-05-03"},
      {"2023-06-01", "April 31", "2023-04-31"},
      {"2023-06-01", "January 45 then 4/5", std::nullopt},  // the month-name form decides alone
      {"2023-06-01", "on 7/4/123", "123-07-04"},
      {"", "on March 5th I paid", std::nullopt},
      {"June 2023", "on March 5th I paid", std::nullopt},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string sid = "s" + std::to_string(i);
    // The session row supplies the year, so each case needs one of its own. An empty t_occurred or
    // "June 2023" yields no year, and the fact stays undated.
    db().execute("INSERT INTO fl_sessions(session_id, t_occurred, t_ingested) VALUES (?,?,?)",
                 {sid, cases[i].occurred, "t"});
    ids.push_back(fact({.session = sid, .quote = cases[i].quote}));
  }
  // Shares the session of the first case and could be dated 2023-03-05, but a date already present
  // is kept.
  const auto dated = fact({.session = "s0", .t_valid = std::string("2020-01-01"), .quote = "on March 5th"});
  // Seven of the eleven cases end with a date; the row dated beforehand is not counted.
  EXPECT_EQ(cert::repair_date_anchors(db()), 7);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(col(ids[i], "t_valid")->opt_text(), cases[i].t_valid) << cases[i].quote;
  EXPECT_EQ(col(dated, "t_valid")->as_text(), "2020-01-01");
}

// The combined run reports one name and count per repair in a fixed order, and the comparison
// covers that order. Date anchors are not part of it.
TEST_F(LedgerRepairs, CombinedRunCountsAndAddsNothingTheSecondTime) {
  // An empty ledger still reports every repair, each with zero, instead of an empty list.
  const auto empty = cert::deterministic_repairs(db());
  const std::vector<std::pair<std::string, std::int64_t>> zeros = {{"word_numbers", 0},
                                                                   {"compound_splits", 0},
                                                                   {"unit_price_closure", 0},
                                                                   {"years_to_months", 0},
                                                                   {"precision", 0}};
  EXPECT_EQ(empty, zeros);

  // One quote feeds several repairs at once: a compound entity, a price for each, and a span in
  // years.
  fact({.session = "a", .event_type = "purchase", .entity = "lamp and rug",
        .quote = "I bought 2 lamps at $20 each, about 3 years ago", .project = "p"});
  fact({.session = "b", .value_text = std::string("about three days"), .quote = "it took about three days"});
  // Word numbers value both rows (3 "years" from the quote, 3 "days"); the
  // split's "rug" has no value; 2 x $20 and 36 months are derived once for
  // session "a" (the split copy finds them there); "about" relabels all five
  // rows of the ledger.
  const std::vector<std::pair<std::string, std::int64_t>> want = {{"word_numbers", 2},
                                                                  {"compound_splits", 1},
                                                                  {"unit_price_closure", 1},
                                                                  {"years_to_months", 1},
                                                                  {"precision", 5}};
  // The five relabelled rows include the three this run inserted, so precision has to run after
  // the repairs that add rows.
  EXPECT_EQ(cert::deterministic_repairs(db()), want);
  // The four are the lamp, the rug, the $40 payment and the 36 months, all in the project of their
  // source.
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM fl_fact_events WHERE project_id = 'p'")->as_int(), 4);

  // A second run adds no row; only the split copy now gets its value.
  const auto total = count();
  // The split runs after the word numbers, so the "rug" copy was left without a value the first
  // time. Its copied quote now gives it one, which is the single change expected here.
  const std::vector<std::pair<std::string, std::int64_t>> again = {{"word_numbers", 1},
                                                                   {"compound_splits", 0},
                                                                   {"unit_price_closure", 0},
                                                                   {"years_to_months", 0},
                                                                   {"precision", 0}};
  EXPECT_EQ(cert::deterministic_repairs(db()), again);
  EXPECT_EQ(count(), total);
}

// The repairs raise the page cache for their own length only: a smaller
// cache (in KiB or in pages) is set back, a larger one is never lowered,
// also when a repair fails part-way.
TEST_F(LedgerRepairs, PageCacheIsLeftAsFound) {
  // Gives the word number, split, price and years repairs something to write, so the cache is
  // checked around real work at least in the first round.
  fact({.session = "a", .event_type = "purchase", .entity = "lamp and rug", .quote = "2 lamps at $20 each, 3 years"});
  using Repair = std::function<void(core::Connection&)>;
  // The wrappers drop the differing return values, so that all the repairs fit one function type.
  const std::vector<std::pair<const char*, Repair>> repairs = {
      {"word_numbers", [](auto& c) { cert::repair_word_numbers(c); }},
      {"compound_splits", [](auto& c) { cert::repair_compound_splits(c); }},
      {"unit_price_closure", [](auto& c) { cert::repair_unit_price_closure(c); }},
      {"years_to_months", [](auto& c) { cert::repair_years_to_months(c); }},
      {"date_anchors", [](auto& c) { cert::repair_date_anchors(c); }},
      {"deterministic", [](auto& c) { cert::deterministic_repairs(c); }},
  };
  // SQLite reads a negative cache_size as KiB and a positive one as pages, so these are two small
  // caches in either form and one large one. The ledger is not reset between rounds; later runs
  // find little to do but must restore the setting all the same.
  for (const std::int64_t cache : {-500, 300, -200000}) {
    db().execute("PRAGMA cache_size = " + std::to_string(cache));
    for (const auto& [name, repair] : repairs) {
      SCOPED_TRACE(std::string(name) + " from " + std::to_string(cache));
      repair(db());
      // Compares the setting with its sign: a cache given as 300 pages must not come back as an
      // equal size in KiB.
      EXPECT_EQ(db().scalar("PRAGMA cache_size")->as_int(), cache);
    }
  }
  // A write that fails ends the repair with the cache set back.
  fact({.session = "b", .event_type = "purchase", .entity = "pen and ink", .quote = "q"});
  // Closes the open work first, so the new row is stored before the repair that is made to fail.
  db().commit();
  db().execute("PRAGMA cache_size = -500");
  // Created only after the fact above is written, since it rejects every insert into the table,
  // the fixture's own included. "lamp and rug" was split earlier, so "pen and ink" is the compound
  // whose copy runs into it.
  db().execute("CREATE TRIGGER fail_insert BEFORE INSERT ON fl_fact_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The error has to reach the caller; restoring the cache must not swallow it.
  EXPECT_THROW(cert::repair_compound_splits(db()), core::Error);
  EXPECT_EQ(db().scalar("PRAGMA cache_size")->as_int(), -500);
}

}  // namespace
