// Derivability of numeric answers, driven through engine-probe: the readers
// of answer text, the candidate derivations of cited ledger rows and the
// veto over them, each as a table of edge cases.
#include <gtest/gtest.h>

#include <chrono>

#include "../../facts/fact_ledger/ledger_fixture.hpp"
#include "support/cpu_time.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "engine/memory/plans/answer_evidence/derivability.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using testsupport::expect_probe_table;
namespace ce = engine::memory::answer_evidence;

// Builds a request for a reader that takes one argument. The argument's key differs from reader to
// reader ("s", "answer" or "u"), so it is passed along with the value; because the value is a
// Json, a row can also send null.
Json call(const char* fn, const char* arg, const Json& value) { return Json{{"fn", fn}, {arg, value}}; }

// Pins how text becomes numbers, units and days before any ledger row is involved. The readers
// differ on purpose-built rows: "two weeks" gives the number 2 through _nums, while "three weeks"
// gives null through _to_days, which in these rows needs digits. A change to one reader must
// therefore not be assumed to hold for the other.
TEST(AnswerReaders, NumbersUnitsAndDays) {
  const Json none = nullptr;
  // Commas are dropped before a number is read, so "1,2,3" is 123. A minus counts as a sign only
  // where no letter or digit stands before it: "-5" is -5, "x-5" gives nothing and "3-4 days"
  // gives just 3. In _to_days the parts add up, 2 * 7 + 3 = 17, minutes are fractions of a day, 90
  // / 1440 = 0.0625, and a month is 30.44 days. JSON numbers compare by value, so an expected 3
  // also equals 3.0.
  expect_probe_table({
      {call("_nums", "s", "$1,200.50"), Json::array({1200.5})},
      {call("_nums", "s", "-5 degrees"), Json::array({-5})},
      {call("_nums", "s", "x-5"), Json::array()},
      {call("_nums", "s", "A12"), Json::array()},
      {call("_nums", "s", "3-4 days"), Json::array({3})},
      {call("_nums", "s", "2024-05-01"), Json::array({2024})},
      {call("_nums", "s", ".5"), Json::array({5})},
      {call("_nums", "s", "1,2,3"), Json::array({123})},
      {call("_nums", "s", "2nd"), Json::array({2})},
      {call("_nums", "s", "two weeks"), Json::array({2})},
      {call("_nums", "s", "3 or four"), Json::array({3, 4})},
      {call("_nums", "s", "I don't know"), Json::array()},
      {call("_nums", "s", "\u0663 apples"), Json::array({3})},  // an Arabic-Indic digit reads with its value
      {call("_nums", "s", none), Json::array()},
      {call("_answer_unit", "answer", "$40"), "$"},
      {call("_answer_unit", "answer", "40 dollars"), "$"},
      {call("_answer_unit", "answer", "3 times a week"), "per_week"},
      {call("_answer_unit", "answer", "twice a week"), "week"},
      {call("_answer_unit", "answer", "4 times per month"), "per_month"},
      {call("_answer_unit", "answer", "2 hrs"), "hour"},
      {call("_answer_unit", "answer", "50%"), "percent"},
      {call("_answer_unit", "answer", "50 percent"), "percent"},
      {call("_answer_unit", "answer", "50 percent of the days"), "day"},
      {call("_answer_unit", "answer", "12"), none},
      {call("_canon_unit", "u", "Minutes"), "minute"},
      {call("_canon_unit", "u", "hrs"), "hour"},
      {call("_canon_unit", "u", "mo"), "month"},
      {call("_canon_unit", "u", "wks"), "week"},
      {call("_canon_unit", "u", "minutess"), "minute"},
      {call("_canon_unit", "u", "s"), none},
      {call("_canon_unit", "u", "days_inclusive"), none},
      {call("_canon_unit", "u", "per_week"), none},
      {call("_to_days", "s", "2 weeks and 3 days"), 17.0},
      {call("_to_days", "s", "90 mins"), 0.0625},
      {call("_to_days", "s", "3days"), 3.0},
      {call("_to_days", "s", "12 months"), 12 * 30.44},
      {call("_to_days", "s", "three weeks"), none},
      {call("_to_days", "s", ""), none},
  });
}

// Couples a ledger filled by the test with probe calls that read it. Tests insert rows through the
// fixture's connection, then hand whole tables of calls to expect_table, which goes through run.
class Derivability : public fact_ledger_test::LedgerTest {
 protected:
  std::vector<Json> run(const std::vector<Json>& calls) {
    // The probe is given the database by path, and rows of an open transaction are invisible to
    // other connections. Without this commit the probe would find none of the facts just inserted.
    db().commit();
    return testsupport::run_engine_probe(calls, {"--db", path()});
  }
  // Sends the calls of a table in a single probe run and matches results to cases by position, so
  // the order of the calls has to stay that of the cases.
  void expect_table(const std::vector<testsupport::ProbeCase>& cases) {
    std::vector<Json> calls;
    for (const auto& c : cases) calls.push_back(c.call);
    const auto results = run(calls);
    // Guards the indexing below. A fatal assertion in a helper leaves only the helper, so a test
    // that calls expect_table twice still runs its second table.
    ASSERT_EQ(results.size(), cases.size());
    // Non-fatal, so one run reports each differing row, and the dumped call tells which row it
    // was.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].expected) << cases[i].call.dump();
  }
  // Adds one state change to a ledger row. The event_id ties it to a fact, and that link decides
  // whether the change is counted: a rollup or balance uses the changes of cited facts. An empty
  // t_valid is stored as NULL.
  std::int64_t delta(std::int64_t event_id, const std::string& key, const std::string& kind, double amount,
                     const std::string& unit, std::optional<std::string> t_valid) {
    // The session is the literal 's1', so the bound values skip that column: key, event, kind,
    // amount, unit, day. Quote and hash are fixed fillers that no expectation here looks at.
    db().execute(
        "INSERT INTO fl_state_deltas(state_key, session_id, event_id, delta_kind, amount, unit, t_valid, quote, "
        "provenance_hash) VALUES (?, 's1', ?, ?, ?, ?, ?, 'q', 'h')",
        {key, event_id, kind, amount, unit, t_valid});
    return db().last_insert_rowid();
  }
};

// Builds a veto request. The operation and the reference day are sent even when they are null; a
// null operation leaves the choice of derivations open, whereas "SUM" or "AVG" narrows it to the
// matching families.
Json veto(const std::string& answer, const Json& ids, const Json& op = nullptr, const Json& reference = nullptr) {
  return Json{{"fn", "derivability_veto"}, {"answer", answer}, {"cited_ids", ids}, {"operation", op},
              {"reference_date", reference}};
}
// Shape of a veto's result, [ok, reason]. The reason is compared word for word, including the way
// numbers are printed ("[40.0]"), so rewording a message in the engine breaks these tables.
Json verdict(bool ok, const std::string& reason) { return Json::array({ok, reason}); }

// Shows that a number must match a derivation of the right family, not just some figure in the
// rows. The two dollar rows give sum 65.5, max 40, min 25.5 and average 32.75, so "$40" passes
// without an operation as the max but fails as SUM or AVG.
TEST_F(Derivability, TheVetoOverTwoRows) {
  // The days of this row and the next lie 9 apart, or 10 when both ends are counted. "9 days" is
  // accepted and "10 days" is not: an answer that names days is held to the exclusive span.
  const auto r1 = fact({.value_num = 40, .unit = "$", .t_valid = "2024-03-01"});
  const auto r2 = fact({.value_num = 25.5, .unit = "$", .t_valid = "2024-03-10"});
  // This row and the next carry the same value and differ in state alone, so the opposite verdicts
  // on "$40" come from the state: a superseded row may be cited, a quarantined one is treated as
  // if it were not there.
  const auto replaced = fact({.row_state = "superseded", .value_num = 40, .unit = "$"});
  const auto gone = fact({.row_state = "quarantined", .value_num = 40, .unit = "$"});
  const Json both = Json::array({r1, r2});
  // Two refusals should be kept apart here. "citations resolve to no active rows" means ids were
  // given but none is usable, while "numeric answer with no citations" means the list was empty.
  // Text that merely contains a date, such as "on 2024-05-01", is not taken as a day but as the
  // number 2024.
  expect_table({
      {veto("$65.5", both, "SUM"), verdict(true, "matches sum:$")},
      {veto("$40", both, "AVG"), verdict(false, "no derivation of cited rows yields [40.0]")},
      {veto("9 days", both, "DURATION"), verdict(true, "matches span:days (unit-normalized)")},
      {veto("10 days", both, "DURATION"), verdict(false, "no derivation of cited rows yields [10.0]")},
      {veto("$40", Json::array({gone}), "SUM"), verdict(false, "citations resolve to no active rows")},
      // A replaced value is history a plan may cite (the first weigh-in).
      {veto("$40", Json::array({replaced}), "SUM"), verdict(true, "matches sum:$")},
      {veto("between 3 and 5 days", Json::array({r1})),
       verdict(false, "answer contains 2 numeric atoms; expected exactly one")},
      {veto("I Don't Know.", Json::array(), "SUM"), verdict(true, "abstention")},
      // An admission of doubt that still states a number is held to it.
      {veto("I don't know exactly, but $40", both, "SUM"),
       verdict(false, "no derivation of cited rows yields [40.0]")},
      {veto("$40", Json::array(), "SUM"), verdict(false, "numeric answer with no citations")},
      {veto("   ", Json::array()), verdict(true, "abstention")},
      {veto("I don\u2019t know", Json::array()), verdict(true, "non-numeric answer (out of veto scope)")},
      {veto("Yes", Json::array()), verdict(true, "non-numeric answer (out of veto scope)")},
      {veto("on 2024-05-01", both), verdict(false, "no derivation of cited rows yields [2024.0]")},
      {veto("$65.5", both, "sum"), verdict(true, "matches sum:$")},  // any letter case
      {veto("$40", both), verdict(true, "matches max:$")},           // no operation: every family
      {veto("$40", both, "WHEN"), verdict(true, "matches max:$")},
  });
  // A day is derivable only as the day of a row it cites: another row's day,
  // a day between two cited rows or a cited row's session day does not do.
  const auto undated = fact({.session = "s9", .value_num = 3, .unit = "$"});
  // The row has no day of its own, so it is dated by its session, which gets a known day here. An
  // UPDATE touches existing rows only, which is why it follows the insertion of the fact that
  // names session s9.
  db().execute("UPDATE fl_sessions SET t_occurred = '2024-04-02' WHERE session_id = 's9'");
  // The accepting reason names the id of the matching row. Ids are handed out on insertion, so the
  // expected text has to be built from them.
  const std::string first = std::to_string(r1), second = std::to_string(r2);
  // An answer that is nothing but a day takes the date path, with its own reasons. The day must
  // equal that of a cited row: 2024-03-10 fails when r1 alone is cited, although r2 in the same
  // ledger has that day, and 2024-03-05 fails although it lies between the two.
  expect_table({
      {veto("2024-03-01", both, "WHEN"), verdict(true, "matches date of cited row " + first)},
      {veto("2024-03-10", both, "ORDINAL"), verdict(true, "matches date of cited row " + second)},
      {veto("2024-03-10", Json::array({r1}), "WHEN"), verdict(false, "no cited row is dated 2024-03-10")},
      {veto("2024-03-05", both, "WHEN"), verdict(false, "no cited row is dated 2024-03-05")},
      {veto("2024-03-01", Json::array({r2}), "ASOF"), verdict(false, "no cited row is dated 2024-03-01")},
      {veto("2024-03-01", Json::array(), "WHEN"), verdict(false, "date answer with no citations")},
      {veto("2024-04-02", Json::array({undated}), "WHEN"),
       verdict(true, "matches date of cited row " + std::to_string(undated))},
      {veto("2024-04-03", Json::array({undated}), "WHEN"), verdict(false, "no cited row is dated 2024-04-03")},
  });
}

// Asks for the list of candidates itself, without an answer to judge. The reference day is what
// "ago:days" is counted from; with null that candidate is absent.
Json derivations(const Json& ids, const Json& reference = nullptr) {
  return Json{{"fn", "candidate_derivations"}, {"cited_ids", ids}, {"reference_date", reference}};
}
// Writes an expected candidate list, in which order matters: the comparison covers position as
// well as name and value.
Json pairs(std::initializer_list<std::pair<const char*, double>> items) {
  // Starts from an explicit array because a braced list of name and value pairs would turn into a
  // JSON object, which could never equal the array of pairs the engine returns.
  Json out = Json::array();
  for (const auto& [name, value] : items) out.push_back(Json::array({name, value}));
  return out;
}

// Fixes names, values and order of the candidates: per unit the sum, max, min, average and
// pairwise differences, then the counts, the latest and earliest value, the spans and finally the
// state totals. The veto names the first match it accepts, so a new order here could change its
// reasons as well.
TEST_F(Derivability, CandidateFamiliesInTheirOrder) {
  // One entity whose name holds two parts: count:entities is 1 and count:components is 2.
  const auto one = fact({.entity = "Alice and Bob", .value_num = 40, .unit = "$", .t_valid = "2024-03-01"});
  // "rent" and "Rent" fold to one entity, yet components are added up row by row and come to 2.
  // The difference is taken without a sign, |10 - 25.5| = 15.5.
  const auto a = fact({.entity = "rent", .value_num = 10, .unit = "$"});
  const auto b = fact({.entity = "Rent", .value_num = 25.5, .unit = "$"});
  // "Hours" joins the "hours" group. The name splits at "and", so with the three other cited rows
  // the components are 2 + 1 + 1 + 1 = 5.
  const auto v1 = fact({.entity = "rock and roll", .value_num = 1, .unit = "Hours", .t_valid = "2024-03-05"});
  // Shares its day with v1. On equal days the latest value is the larger one, here 4 and not 1;
  // for the earliest value the smaller one wins.
  const auto v4 = fact({.value_num = 4, .unit = "hours", .t_valid = "2024-03-05"});
  const auto v9 = fact({.value_num = 9, .unit = "hours", .t_valid = "2024-03-01T10:00:00Z"});
  // With neither unit nor entity the labels keep an empty suffix ("sum:"), and the row still
  // counts as one entity and one component.
  const auto bare = fact({.entity = "", .value_num = 7});
  // Has the latest day but no number. It stretches the span to 31 days and sets the day "ago" is
  // counted from (April 1 to April 10 is 9), while latest:value passes over it and comes from
  // March 5.
  const auto unread = fact({.value_text = "a lot", .t_valid = "2024-04-01"});
  const auto week_a = fact({.value_text = "tea"});
  // A balance restarts at its most recent "set" and adds the later deltas: 80 - 10 = 70. The
  // rollup ignores the sets and adds the deltas alone: 5 - 10 = -5. The four amounts therefore
  // give two different totals for one key.
  const auto set1 = fact({.value_num = 100, .unit = "$"});
  const auto d1 = fact({.value_num = 5, .unit = "$"});
  const auto set2 = fact({.value_num = 80, .unit = "$"});
  const auto d2 = fact({.value_num = -10, .unit = "$"});
  delta(set1, "acct", "set", 100, "$", "2024-01-01");
  delta(d1, "acct", "delta", 5, "$", "2024-01-02");
  delta(set2, "acct", "set", 80, "$", "2024-01-03");
  delta(d2, "acct", "delta", -10, "$", "2024-01-04");
  // The fact behind this change is never cited. The expected jar rollup is -20 and not 30, which
  // shows that changes of uncited facts stay out.
  delta(week_a, "jar", "delta", 50, "coins", std::nullopt);
  delta(unread, "jar", "delta", -20, "coins", "2024-01-01");
  // An empty citation list and an id that does not exist both give an empty list, not an error.
  // Averages are rounded to two decimals: 14 / 3 becomes 4.67.
  expect_table({
      {derivations(Json::array()), Json::array()},
      {derivations(Json::array({99999})), Json::array()},
      {derivations(Json::array({one})),
       pairs({{"sum:$", 40}, {"max:$", 40}, {"min:$", 40}, {"avg:$", 40}, {"count:rows", 1}, {"count:entities", 1},
              {"count:components", 2}, {"latest:value", 40}, {"earliest:value", 40}})},
      {derivations(Json::array({b, a, a})),  // rows come by id; a repeated id is harmless
       pairs({{"sum:$", 35.5}, {"max:$", 25.5}, {"min:$", 10}, {"avg:$", 17.75}, {"diff:$:0:1", 15.5},
              {"count:rows", 2}, {"count:entities", 1}, {"count:components", 2}, {"latest:value", 25.5},
              {"earliest:value", 10}})},  // undated rows take their session's day
      // Units fold to one group; a row without a number counts and dates,
      // and "2024-03-01T10:00:00Z" dates by its first ten characters.
      {derivations(Json::array({v1, v4, v9, unread}), "2024-04-10T08:00:00Z"),
       pairs({{"sum:hours", 14}, {"max:hours", 9}, {"min:hours", 1}, {"avg:hours", 4.67},
              {"diff:hours:0:1", 3}, {"diff:hours:0:2", 8}, {"diff:hours:1:2", 5},
              {"count:rows", 4}, {"count:entities", 2}, {"count:components", 5},
              {"latest:value", 4}, {"earliest:value", 9}, {"span:days", 31}, {"span:days_inclusive", 32},
              {"ago:days", 9}, {"rollup:coins:jar", -20}})},
      {derivations(Json::array({bare})),
       pairs({{"sum:", 7}, {"max:", 7}, {"min:", 7}, {"avg:", 7}, {"count:rows", 1}, {"count:entities", 1},
              {"count:components", 1}, {"latest:value", 7}, {"earliest:value", 7}})},
      {derivations(Json::array({set1, d1, set2, d2})),
       pairs({{"sum:$", 175}, {"max:$", 100}, {"min:$", -10}, {"avg:$", 43.75}, {"diff:$:0:1", 95},
              {"diff:$:0:2", 20}, {"diff:$:0:3", 110}, {"diff:$:1:2", 75}, {"diff:$:1:3", 15}, {"diff:$:2:3", 90},
              {"count:rows", 4}, {"count:entities", 1}, {"count:components", 4}, {"latest:value", 100},
              {"earliest:value", -10}, {"rollup:$:acct", -5}, {"balance:$:acct", 70}})},
  });
}

// Covers days that are tied, written in another form or impossible, and a reference day that
// precedes the rows.
TEST_F(Derivability, DatesAndAReferenceBeforeTheLatestRow) {
  const auto early = fact({.value_num = 3, .unit = "$", .t_valid = "2024-03-01"});
  // This row and the next tie on the latest day with 2 and 8; the expected latest value 8 pins the
  // rule for ties.
  const auto same_day_small = fact({.value_num = 2, .unit = "$", .t_valid = "2024-03-05"});
  const auto same_day_large = fact({.value_num = 8, .unit = "$", .t_valid = "2024-03-05"});
  const auto week_date = fact({.value_text = "x", .t_valid = "2024-W10-2"});  // Tuesday 2024-03-05
  // February 30 does not exist, so the row has no usable day. That leaves one dated row, and a
  // span needs two.
  const auto bad_date = fact({.value_text = "y", .t_valid = "2024-02-30"});
  const auto q = [](const Json& ids, const Json& reference) { return derivations(ids, reference); };
  const auto results = run({q(Json::array({early, same_day_small, same_day_large}), "2024-03-01"),
                            q(Json::array({early, week_date}), nullptr), q(Json::array({early, bad_date}), nullptr)});
  ASSERT_EQ(results.size(), 3u);
  // Looked up by name, since order is not the subject here. A missing name reads as 0 through
  // operator[], which differs from each value expected below and so still fails.
  std::map<std::string, double> r0, r1, r2;
  for (const auto& p : results[0]) r0[p[0]] = p[1];
  for (const auto& p : results[1]) r1[p[0]] = p[1];
  for (const auto& p : results[2]) r2[p[0]] = p[1];
  EXPECT_EQ(r0["latest:value"], 8);
  EXPECT_EQ(r0["earliest:value"], 3);
  EXPECT_EQ(r0["ago:days"], 4);  // the reference lies before the latest row: still positive
  EXPECT_EQ(r1["span:days"], 4);  // a week date reads as its calendar day
  // Absence has to be asked with contains, because operator[] would insert the name and report 0.
  EXPECT_FALSE(r2.contains("span:days"));
}

// Walks the borders between accepted and refused answers: unit conversion, rounding, tolerance and
// the families each operation allows. Most facts are built to make one figure reachable by a
// single route, so changing a value or a day can let an answer pass for another reason.
TEST_F(Derivability, VetoEdgesOfUnitsAndFamilies) {
  const auto fifteen = fact({.value_num = 15, .unit = "$"});
  const auto twenty_five = fact({.value_num = 25, .unit = "$"});
  // This row and the next are 14 days apart, 15 with both ends counted. A bare "15" may match the
  // inclusive span, but "15 days" may not, and "2 weeks" is compared as 14 days.
  const auto start = fact({.value_text = "began", .t_valid = "2024-03-01"});
  const auto end = fact({.value_text = "ended", .t_valid = "2024-03-15"});
  const auto minutes = fact({.value_num = 180, .unit = "minutes"});
  const auto weekly = fact({.value_num = 3, .unit = "per_week"});
  // 33.333... has no exact decimal form. "33.33" is close enough and "33.3" is not, which brackets
  // the tolerance from both sides.
  const auto third = fact({.value_num = 100.0 / 3, .unit = "kg"});
  const auto third_again = fact({.value_num = 100.0 / 3, .unit = "kg"});
  const auto forty = fact({.value_num = 40, .unit = "$", .t_valid = "2024-03-01"});
  // Same value and day as the row before, in another currency: "$40" must be refused here although
  // the number agrees.
  const auto forty_euros = fact({.value_num = 40, .unit = "EUR", .t_valid = "2024-03-01"});
  const auto six_held = fact({.entity = "lamps", .value_num = 6, .unit = "count", .t_valid = "2024-03-01"});
  const auto four_held = fact({.entity = "lamps", .value_num = 4, .unit = "count", .t_valid = "2024-04-01"});
  // Differs from six_held in its event type. Citing both makes the set no longer purely
  // possessions, so the held count is not offered and "6" is refused.
  const auto six_bought =
      fact({.event_type = "purchase", .entity = "lamps", .value_num = 6, .unit = "count", .t_valid = "2024-03-01"});
  const auto plain = fact({.entity = "", .value_num = 40});
  // January 1 to February 15 is 45 days, 45 / 30.44 = 1.478 months. That is near enough to "1.5
  // months" by conversion and gives "1 months" by rounding.
  const auto span45a = fact({.value_text = "a", .t_valid = "2024-01-01"});
  const auto span45b = fact({.value_text = "b", .t_valid = "2024-02-15"});
  // Ten days after the start, 10 / 7 = 1.43 weeks, hence 1 whole week and not 2. Counted from
  // March 22 it is 11 days ago, 1.57 weeks, hence 2.
  const auto ten_days = fact({.value_text = "c", .t_valid = "2024-03-11"});
  // Case and the trailing space fold, so both coffee rows form one total: 15 + 25 = 40, less 20
  // for tea, is 20. No single pair of these rows differs by 20, so a match can come from the
  // totals alone.
  const auto coffee_a = fact({.entity = "coffee", .value_num = 15, .unit = "$"});
  const auto coffee_b = fact({.entity = "Coffee ", .value_num = 25, .unit = "$"});
  const auto tea = fact({.entity = "tea", .value_num = 20, .unit = "$"});
  const auto cake = fact({.entity = "cake", .value_num = 3, .unit = "$"});
  const Json dollars = Json::array({fifteen, twenty_five});
  const Json span = Json::array({start, end});
  // Inserts a second row on the day of the start, making the distance zero. Zero is accepted in
  // this case only; over the 14-day span "0 days" is refused.
  const Json one_day = Json::array({start, fact({.value_text = "again", .t_valid = "2024-03-01"})});
  // The two kinds of refusal differ: "no FREQ derivation from cited rows" says the operation found
  // no candidate at all, "no derivation of cited rows yields [...]" says there were candidates but
  // none had the value.
  expect_table({
      // Two things of one day: no day between them.
      {veto("0 days", one_day, "DURATION"), verdict(true, "matches span:days (one day)")},
      {veto("0 weeks", one_day, "DURATION"), verdict(true, "matches span:days (one day)")},
      {veto("1 days", one_day, "DURATION"), verdict(false, "no DURATION derivation from cited rows")},
      {veto("$40", dollars, "SUM"), verdict(true, "matches sum:$")},
      {veto("$40", dollars, "AVG"), verdict(false, "no derivation of cited rows yields [40.0]")},
      {veto("3", dollars, "FREQ"), verdict(false, "no FREQ derivation from cited rows")},
      {veto("2 weeks", span, "DURATION"), verdict(true, "matches span:days (unit-normalized)")},
      {veto("15 days", span, "DURATION"), verdict(false, "no derivation of cited rows yields [15.0]")},
      {veto("15", span, "DURATION"), verdict(true, "matches span:days_inclusive")},
      {veto("3 hours", Json::array({minutes})), verdict(true, "matches sum:minutes (unit-normalized)")},
      {veto("1.5 months", Json::array({span45a, span45b})), verdict(true, "matches span:days (unit-normalized)")},
      {veto("3 times a week", Json::array({weekly}), "FREQ"), verdict(true, "matches sum:per_week")},
      // A value as of a day is read in its own row's unit.
      {veto("$40", Json::array({forty}), "ASOF"), verdict(true, "matches latest:value")},
      {veto("$40", Json::array({forty_euros}), "ASOF"), verdict(false, "no derivation of cited rows yields [40.0]")},
      // How many are held is the latest possession's count, and only where
      // every cited row is a possession.
      {veto("6", Json::array({six_held}), "COUNT"), verdict(true, "matches count:held")},
      {veto("4", Json::array({six_held, four_held}), "COUNT"), verdict(true, "matches count:held")},
      {veto("6", Json::array({six_held, four_held}), "COUNT"), verdict(false, "no derivation of cited rows yields [6.0]")},
      {veto("6", Json::array({six_held, six_bought}), "COUNT"),
       verdict(false, "no derivation of cited rows yields [6.0]")},
      {veto("40", Json::array({forty}), "ASOF"), verdict(true, "matches latest:value")},
      {veto("33.33", Json::array({third, third_again}), "AVG"), verdict(true, "matches avg:kg")},
      {veto("33.33", Json::array({third}), "SUM"), verdict(true, "matches sum:kg")},
      {veto("33.3", Json::array({third}), "SUM"), verdict(false, "no derivation of cited rows yields [33.3]")},
      {veto("0 days", span, "DURATION"), verdict(false, "no derivation of cited rows yields [0.0]")},
      // Elapsed times in whole weeks, months or years are rounded from the
      // days, halves to even: 14 days are 2 weeks, 45 days 1 months.
      {veto("2 weeks", Json::array({start, ten_days}), "DURATION"),
       verdict(false, "no derivation of cited rows yields [2.0]")},
      {veto("1 weeks", Json::array({start, ten_days}), "DURATION"),
       verdict(true, "matches span:days (rounded to whole weeks)")},
      {veto("1 weeks", Json::array({start, ten_days}), "SUM"), verdict(false, "no SUM derivation from cited rows")},
      {veto("2 weeks", Json::array({start, ten_days}), "AGO", "2024-03-22"),
       verdict(true, "matches ago:days (rounded to whole weeks)")},
      {veto("3 weeks", Json::array({start, ten_days}), "AGO", "2024-03-22"),
       verdict(false, "no derivation of cited rows yields [3.0]")},
      {veto("1 months", Json::array({span45a, span45b}), "DURATION"),
       verdict(true, "matches span:days (rounded to whole months)")},
      {veto("1.43 weeks", Json::array({start, ten_days}), "DURATION"),
       verdict(true, "matches span:days (unit-normalized)")},
      {veto("1.4 weeks", Json::array({start, ten_days}), "DURATION"),
       verdict(false, "no derivation of cited rows yields [1.4]")},
      // DIFF between two things told several times each: the difference
      // of their totals. Three things have no such difference.
      {veto("$20", Json::array({coffee_a, coffee_b, tea}), "DIFF"), verdict(true, "matches diff:$:totals")},
      {veto("$20", Json::array({coffee_a, coffee_b, tea, cake}), "DIFF"),
       verdict(false, "no derivation of cited rows yields [20.0]")},
      {veto("$20", Json::array({coffee_a, coffee_b, tea}), "SUM"),
       verdict(false, "no derivation of cited rows yields [20.0]")},
      {veto("$40", Json::array({plain}), "SUM"), verdict(true, "matches sum:")},
      {veto("0.00001", Json::array({plain}), "SUM"), verdict(false, "no derivation of cited rows yields [1e-05]")},
      {veto("$5", dollars, "BALANCE"), verdict(false, "no BALANCE derivation from cited rows")},
  });
}

// Differences are tried only while they are needed: a veto over the
// certificate's limit of cited rows of one unit stays fast.
TEST_F(Derivability, ManyCitedRowsOfOneUnitStayCheap) {
  std::vector<std::int64_t> ids;
  // One transaction around all 4096 inserts avoids a commit for each row. It has to open before
  // the first insert, as SQLite does not nest BEGIN.
  db().execute("BEGIN");
  // The values run from 1.0 to 5.095 in steps of 0.001. They form 4096 * 4095 / 2 = 8,386,560
  // pairs, enough for building a label for each pair to show in the time.
  for (int i = 0; i < 4096; ++i) ids.push_back(fact({.value_num = 1.0 + i * 0.001, .unit = "$"}));
  db().commit();
  const double started = testsupport::thread_cpu_seconds();
  // Called directly and not through the probe, so that the work falls on the thread whose CPU time
  // is measured. The largest difference is 4.095, so no pair can match and the search cannot end
  // early on a hit.
  const auto result = ce::derivability_veto(db(), "$123456", ids, "DIFF");
  const double seconds = testsupport::thread_cpu_seconds() - started;  // CPU time: a loaded machine does not stretch it
  // The inner parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(result, (ce::VetoResult{false, "no derivation of cited rows yields [123456.0]"}));
  EXPECT_LT(seconds, 2.0);
  // A reachable difference must still be found and named. The first index is 0 because pairs are
  // tried from the first row on; the second is left open, since neighbouring differences lie only
  // 0.001 apart and the closeness required decides which comes first.
  const auto small = ce::derivability_veto(db(), "$0.01", ids, "DIFF");
  EXPECT_TRUE(small.ok);
  EXPECT_TRUE(small.reason.starts_with("matches diff:$:0:")) << small.reason;
  // The sum is about 12482.56, so this answer is refused under SUM too.
  EXPECT_EQ(ce::derivability_veto(db(), "$123456", ids, "SUM").reason,
            "no derivation of cited rows yields [123456.0]");
}

}  // namespace
