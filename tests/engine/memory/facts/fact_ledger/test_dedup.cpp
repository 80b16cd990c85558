/*
 * Checks how repeated tellings of one event are found and marked. The database tests write rows
 * through the ledger fixture, commit them, run fl::dedup_events over a project and then read back
 * dedup_of, precision or doubt by event id. The return value is the number of rows marked as
 * duplicates; rows left in doubt aren't counted in it. Session, day, amount and the wording of the
 * quote decide the outcome, which is why the test rows vary these. The day arithmetic is tested
 * apart, through the engine probe, without a database.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ledger_fixture.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerTest;
namespace fl = engine::memory::fact_ledger;

// A readable pair gives the distance in whole days whichever date comes first, with the time of
// day ignored: 23:00 on March 5 to March 6 is 1. From February 28 to March 1 is 2 days in leap
// year 2024 and 1 in 2023. Dates that can't be read, such as February 30, a missing day or null,
// give 1000000, far beyond the windows used below.
TEST(FactLedgerDays, DaysApart) {
  struct Case {
    Json a, b;
    std::int64_t days;
  } cases[] = {
      {"2024-03-01", "2024-02-28", 2},        {"2023-03-01", "2023-02-28", 1},
      {"2024-03-05T23:00:00", "2024-03-06", 1}, {"2024/03/05", "2024-03-05", 0},
      {" 2024-03-05", "2024-03-05", 1000000},  // the year field is " 202"
      {"2024-02-30", "2024-03-01", 1000000},   {"2024-03", "2024-03-01", 1000000},
      {"", "2024-03-01", 1000000},             {nullptr, "2024-03-01", 1000000},
      {"0000-01-01", "2024-03-01", 1000000},   {"2024- 3- 5", "2024-03-05", 0},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back({{"fn", "_days_apart"}, {"a", c.a}, {"b", c.b}});
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], cases[i].days) << calls[i];
}

using DedupEvents = LedgerTest;

// Runs a table of small ledgers: each case states its rows, the row each should be marked a
// duplicate of, the window in days and the number of marks.
TEST_F(DedupEvents, EdgeCases) {
  struct Row {
    Fact fact;
    std::optional<int> dedup_of;  // index into the case's rows
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::int64_t window = 1;
    std::int64_t marked;
  };
  // The base row is a purchase of chairs told with «bought»; a case varies session, day, quote,
  // amount and ingestion mark. The helpers told and with_text change a copy of it.
  auto f = [](std::string session, std::optional<std::string> t_valid, std::string quote, std::optional<double> v,
              std::string ingested) {
    return Fact{.session = session, .event_type = "purchase", .entity = "chairs", .predicate = "bought",
                .value_num = v, .t_valid = t_valid, .quote = quote, .t_ingested = ingested};
  };
  const auto told = [](Fact fact, std::string predicate) {
    fact.predicate = std::move(predicate);
    return fact;
  };
  const auto with_text = [](Fact fact, std::string text) {
    fact.value_text = std::move(text);
    return fact;
  };
  // Two worked cases. With rows on March 1, 2 and 3 and a window of 1, the second is folded into
  // the first; the third is one day from the second but two from the first, and as it is compared
  // with the kept row, it stays. In the chained case the third row points at the second although
  // that one is itself marked, so a reader of dedup_of may have to follow more than one link.
  const Case cases[] = {
      {"same quote up to case and spacing, one session, same day",
       {{f("a", "2024-03-05", "I bought 2 chairs", 2, "t1"), {}},
        {f("a", "2024-03-05T10:00", " i  BOUGHT 2 chairs", 3, "t2"), 0}},
       1, 1},
      {"undated rows of one session are both kept",
       {{f("a", {}, "I bought 2 chairs", 2, "t1"), {}}, {f("a", {}, "I bought 2 chairs", 2, "t2"), {}}}, 1, 0},
      {"same value one day apart in two sessions",
       {{f("a", "2024-03-05", "x", 2, "t1"), {}}, {f("b", "2024-03-06", "y", 2, "t2"), 0}}, 1, 1},
      {"two days apart are kept", {{f("a", "2024-03-05", "x", 2, "t1"), {}}, {f("b", "2024-03-07", "y", 2, "t2"), {}}},
       1, 0},
      {"window 0 matches the same day only",
       {{f("a", "2024-03-05", "x", 2, "t1"), {}}, {f("b", "2024-03-06", "y", 2, "t2"), {}}}, 0, 0},
      {"kept rows only: C is compared with A, two days apart",
       {{f("a", "2024-03-01", "x", 2, "t1"), {}}, {f("b", "2024-03-02", "y", 2, "t2"), 0},
        {f("c", "2024-03-03", "z", 2, "t3"), {}}},
       1, 1},
      {"40 and 40.0 are one value; no value is another",
       {{f("a", "2024-03-05", "x", 40, "t1"), {}}, {f("b", "2024-03-05", "y", 40.0, "t2"), 0},
        {f("c", "2024-03-05", "z", {}, "t3"), {}}},
       1, 1},
      {"chained marks: Z against Y (quote), Y against X (value)",
       {{f("x", "2024-03-05", "first", 2, "t1"), {}}, {f("y", "2024-03-05", "later", 2, "t2"), 0},
        {f("y", "2024-03-05", "later", 7, "t3"), 1}},
       1, 2},
      {"a retelling with another verb is the same event",
       {{f("a", "2024-03-05", "I bought 2 chairs", 2, "t1"), {}},
        {told(f("b", "2024-03-05", "I got 2 chairs", 2, "t2"), "got"), 0}},
       0, 1},
      {"said to be another one, it is another event",
       {{f("a", "2024-03-05", "I bought 2 chairs", 2, "t1"), {}},
        {f("b", "2024-03-05", "I bought 2 chairs again", 2, "t2"), {}},
        {f("c", "2024-03-05", "I bought another 2 chairs", 2, "t3"), {}}},
       0, 0},
      {"equal purchases told in one session stay two",
       {{f("a", "2024-03-05", "I bought 2 chairs at the market", 2, "t1"), {}},
        {f("a", "2024-03-05", "I bought 2 chairs online", 2, "t2"), {}}},
       0, 0},
      {"the same amount written otherwise is the same amount",
       {{with_text(f("a", "2024-03-05", "x", 40, "t1"), "$40"), {}},
        {with_text(f("b", "2024-03-05", "y", 40, "t2"), "40 dollars"), 0}},
       0, 1},
      {"«Again,» opening the sentence tells it again",
       {{f("a", "2024-03-05", "I bought 2 chairs", 2, "t1"), {}},
        {f("b", "2024-03-05", "Again, I bought 2 chairs", 2, "t2"), 0}},
       0, 1},
      {"«as I mentioned» tells it again in the same session",
       {{f("a", "2024-03-05", "I bought 2 chairs", 2, "t1"), {}},
        {f("a", "2024-03-05", "Like I said, I got 2 chairs", 2, "t2"), 0}},
       0, 1},
      {"a retelling of another day is no retelling of this one",
       {{f("a", "2024-03-05", "I bought 2 chairs", 2, "t1"), {}},
        {f("a", "2024-03-08", "As I mentioned, I bought 2 chairs", 2, "t2"), {}}},
       0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ids;
    for (const auto& row : c.rows) {
      Fact fact = row.fact;
      // All cases share one database, so each gets its own project and session ids. Reusing «a»
      // would leave the session in the first case's project, because the fixture ignores a
      // repeated session id.
      fact.session = "case" + std::to_string(n) + fact.session;
      fact.project = "p" + std::to_string(n);
      // The local fact hides the fixture's method, hence this->.
      ids.push_back(this->fact(fact));
    }
    db().commit();
    EXPECT_EQ(fl::dedup_events(db(), c.window, "p" + std::to_string(n)), c.marked);
    // The pass ends its own transaction, also when it marked nothing, so no commit follows it
    // here.
    EXPECT_FALSE(db().in_transaction());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto expected = c.rows[i].dedup_of ? std::optional<std::int64_t>(ids[*c.rows[i].dedup_of]) : std::nullopt;
      EXPECT_EQ(dedup_of(ids[i]), expected) << "row " << i;
    }
    EXPECT_EQ(fl::dedup_events(db(), c.window, "p" + std::to_string(n)), 0) << "second call";
    ++n;
  }
}

// The row from h2 has no date, another verb and a capital G, yet the equal frequency of 3 is
// enough to fold it into the first. The same routine in p2 and the one in state candidate stay
// unmarked.
TEST_F(DedupEvents, HabitualRowsMergeOnFrequencyAndProjectsNeverMerge) {
  const auto a = fact({.session = "h1", .aspect = "habitual", .entity = "gym", .predicate = "goes", .value_num = 3,
                       .t_valid = "2022-05-01", .t_ingested = "t1"});
  const auto b = fact({.session = "h2", .aspect = "habitual", .entity = "Gym", .predicate = "visits", .value_num = 3,
                       .t_ingested = "t2"});
  const auto other = fact({.session = "h3", .aspect = "habitual", .entity = "gym", .predicate = "goes",
                           .value_num = 3, .project = "p2", .t_ingested = "t3"});
  const auto candidate = fact({.session = "h4", .aspect = "habitual", .row_state = "candidate", .entity = "gym",
                               .value_num = 3, .t_ingested = "t4"});
  db().commit();
  EXPECT_EQ(fl::dedup_events(db()), 1);
  EXPECT_EQ(dedup_of(b), a);
  EXPECT_EQ(dedup_of(a), std::nullopt);
  EXPECT_EQ(dedup_of(other), std::nullopt);
  EXPECT_EQ(dedup_of(candidate), std::nullopt);
  // Marking sets dedup_of and leaves row_state as it was; a query on row_state alone still returns
  // the duplicate.
  EXPECT_EQ(state(b), "active");
}

// Two tellings of one purchase in two sessions where one or both name a
// stretch of days: when the stretches share a day (an edge day included)
// the two may be one event or two, so neither is merged and both become
// approximate; stretches a day apart leave both exact.
TEST_F(DedupEvents, StretchesThatShareADayAreBothMadeApproximate) {
  struct Case {
    const char* name;
    const char* first_day;
    // An empty end means a single day, not an open stretch.
    std::optional<std::string> first_end;
    const char* second_day;
    std::optional<std::string> second_end;
    bool doubtful;
  };
  const Case cases[] = {
      {"share only their edge day", "2024-03-01", "2024-03-05", "2024-03-05", "2024-03-09", true},
      {"the other way round", "2024-03-05", "2024-03-09", "2024-03-01", "2024-03-05", true},
      {"one inside the other", "2024-03-01", "2024-03-09", "2024-03-04", "2024-03-05", true},
      {"a day on the stretch's last day", "2024-03-01", "2024-03-05", "2024-03-05", std::nullopt, true},
      {"a day on the stretch's first day", "2024-03-01", std::nullopt, "2024-03-01", "2024-03-05", true},
      {"a day apart", "2024-03-01", "2024-03-04", "2024-03-05", "2024-03-09", false},
      {"a day the day after the stretch", "2024-03-01", "2024-03-05", "2024-03-06", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "s" + std::to_string(n++);
    const auto told = [&](const char* session, const char* day, const std::optional<std::string>& end,
                          const char* ingested) {
      // The session letter ends the quote, so the two tellings never have the same text and the
      // days have to decide.
      const auto id = fact({.session = project + session, .event_type = "purchase", .entity = "parking",
                            .predicate = "paid", .value_num = 30, .unit = "$", .t_valid = day,
                            .quote = std::string("paid $30 for parking ") + session, .project = project,
                            .t_ingested = ingested});
      // Fact has no field for the last day, so it is set afterwards, before the commit.
      db().execute("UPDATE fl_fact_events SET t_valid_end = ? WHERE event_id = ?", {end, id});
      return id;
    };
    const auto a = told("a", c.first_day, c.first_end, "t1");
    const auto b = told("b", c.second_day, c.second_end, "t2");
    db().commit();
    // The count is 0 in the doubtful cases too: doubt changes precision, not dedup_of. March 1 to
    // 5 and March 5 to 9 share the 5th and both become approximate; March 1 to 4 and March 5 to 9
    // share no day and stay exact, even with a window of 1.
    EXPECT_EQ(fl::dedup_events(db(), 1, project), 0);
    const char* want = c.doubtful ? "approximate" : "exact";
    EXPECT_EQ(col(a, "precision")->as_text(), want);
    EXPECT_EQ(col(b, "precision")->as_text(), want);
  }
}

// Many tellings of one amount over overlapping stretches, each in doubt with
// every other: each row is written once, however many pairs name it, and a
// pass over rows that already hold the doubt writes none of them; the rows
// end as pair-by-pair marking leaves them.
TEST_F(DedupEvents, RowsInDoubtWithManyOthersAreEachWrittenOnce) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 12; ++i) {
    const std::string session = "s" + std::to_string(i);
    // Pads to two digits so that each date stays in the ISO form, up to day 26 for the last row's
    // end.
    const auto day = [](int d) { return std::string("2024-03-") + (d < 10 ? "0" : "") + std::to_string(d); };
    // Row i runs from day 1 + i to day 15 + i: the first covers 1 to 15, the last 12 to 26, so
    // days 12 to 15 lie in all twelve and each of the 66 pairs overlaps. Ingestion marks start at
    // t10 to keep one width, so that text order is insertion order.
    ids.push_back(fact({.session = session, .event_type = "purchase", .entity = "parking", .predicate = "paid",
                        .value_num = 30, .unit = "$", .t_valid = day(1 + i),
                        .quote = "paid $30 for parking " + session, .project = "p",
                        .t_ingested = "t" + std::to_string(10 + i)}));
    db().execute("UPDATE fl_fact_events SET t_valid_end = ? WHERE event_id = ?", {day(15 + i), ids.back()});
  }
  db().commit();
  // Counts updates of the doubt column with a temporary trigger. SQLite fires an UPDATE OF trigger
  // when the column is named in the statement, even if its value stays the same, so a count of 0
  // means no such update touched a row. Temporary objects belong to this connection, so the pass
  // must run on db().
  const auto writes_of = [&](const std::function<void()>& pass) {
    db().execute("CREATE TEMP TABLE IF NOT EXISTS doubt_writes (event_id INTEGER)");
    // The table outlives the first call, so the log is emptied before the second pass is measured.
    db().execute("DELETE FROM doubt_writes");
    db().execute("CREATE TEMP TRIGGER IF NOT EXISTS count_doubt_writes AFTER UPDATE OF doubt ON fl_fact_events "
                 "BEGIN INSERT INTO doubt_writes VALUES (new.event_id); END");
    pass();
    return db().scalar("SELECT count(*) FROM doubt_writes")->as_int();
  };
  EXPECT_EQ(writes_of([&] { EXPECT_EQ(fl::dedup_events(db(), 1, "p"), 0); }), 12);
  for (const auto id : ids) {
    EXPECT_EQ(col(id, "precision")->as_text(), "approximate");
    EXPECT_EQ(col(id, "doubt")->as_text(), fl::RowDoubt().add(fl::RowDoubt::Aspect::amount)
                                               .add(fl::RowDoubt::Aspect::count).add(fl::RowDoubt::Aspect::day).text());
  }
  // A wider window walks every group again: nothing new to write.
  EXPECT_EQ(writes_of([&] { fl::dedup_events(db(), 0, "p"); }), 0);
}

// A retelling may name the day told before by a stretch that holds it
// («last week»); an «again» about the same day and amount as a statement of
// another session may be one more or the same told again.
TEST_F(DedupEvents, RetellingsWithStretchesAndAnAmbiguousAgain) {
  const auto row = [&](std::string session, std::string day, std::string quote, std::string ingested) {
    return fact({.session = std::move(session), .event_type = "purchase", .entity = "parking ticket",
                 .value_num = 30, .unit = "$", .t_valid = std::move(day), .quote = std::move(quote),
                 .t_ingested = std::move(ingested)});
  };
  const auto first = row("a", "2024-01-25", "The parking ticket on January 25 cost me $30", "t1");
  const auto retold = row("a", "2024-01-22", "As I mentioned, the parking ticket last week cost me $30", "t2");
  const auto plain = row("a", "2024-01-22", "The parking ticket last week cost me $30", "t3");
  db().execute("UPDATE fl_fact_events SET t_valid_end = '2024-01-28' WHERE event_id IN (?, ?)", {retold, plain});
  // Told three weeks later about that day; told on the day itself, it is
  // one more («I bought a bagel again tonight»).
  session("b", "default", "2024-04-20");
  // Sessions are created with their dates before the rows, because fact() would otherwise add them
  // as of 2024-01-01. The date matters: c speaks on May 14 about April 20, while e speaks on June
  // 1 about June 1, and «again» is read differently in the two.
  session("c", "default", "2024-05-14");
  session("d", "default", "2024-06-01");
  session("e", "default", "2024-06-01");
  const auto paid = row("b", "2024-04-20", "On April 20 I paid $30 for the parking ticket", "t4");
  const auto again = row("c", "2024-04-20", "On April 20 I paid $30 for the parking ticket again", "t5");
  const auto today = row("d", "2024-06-01", "I paid $30 for the parking ticket today", "t6");
  const auto once_more = row("e", "2024-06-01", "I paid $30 for the parking ticket again tonight", "t7");
  // «again» in the session that told the first: the speaker counts two.
  session("f", "default", "2024-07-10");
  const auto july = row("f", "2024-07-01", "On July 1 I paid $30 for the parking ticket", "t8");
  const auto july_again = row("f", "2024-07-01", "On July 1 I paid $30 for the parking ticket again", "t9");
  db().commit();
  // Just retold is marked; the other unclear rows are kept and show up as approximate below.
  EXPECT_EQ(fl::dedup_events(db(), 0), 1);
  EXPECT_EQ(dedup_of(july_again), std::nullopt);
  EXPECT_EQ(dedup_of(retold), first);
  // Without a mark, a stretch of the same session stays beside the day,
  // both in doubt: the same ticket told again, or another one.
  EXPECT_EQ(dedup_of(plain), std::nullopt);
  EXPECT_EQ(dedup_of(again), std::nullopt);
  const auto precision = [&](std::int64_t id) {
    return db().scalar("SELECT precision FROM fl_fact_events WHERE event_id = ?", {id})->as_text();
  };
  EXPECT_EQ(precision(paid), "approximate");
  EXPECT_EQ(precision(again), "approximate");
  EXPECT_EQ(precision(first), "approximate");
  EXPECT_EQ(precision(plain), "approximate");
  EXPECT_EQ(dedup_of(once_more), std::nullopt);
  EXPECT_EQ(precision(today), "exact");
  EXPECT_EQ(precision(once_more), "exact");
  EXPECT_EQ(precision(july), "exact");
  EXPECT_EQ(precision(july_again), "exact");
}

// A routine's latest word wins: a statement that repeats an older one after
// a different word of its own is never folded into the older one.
TEST_F(DedupEvents, ARoutinesLatestWordIsNeverFoldedIntoAnOlderOne) {
  const auto habit = [&](std::string session, double times, std::string ingested) {
    return fact({.session = std::move(session), .event_type = "activity", .aspect = "habitual",
                 .entity = "piano lessons", .predicate = "take", .value_num = times, .unit = "per_week",
                 .t_ingested = std::move(ingested)});
  };
  // May says 3 a week, June first 2 and then 3, July 3. The last June row equals May's, but
  // folding it would leave 2 as the newest kept word, so it stays and July's row points at it
  // rather than at May's.
  const auto may = habit("may", 3, "t1");
  const auto june_two = habit("june", 2, "t2");
  const auto june_three = habit("june", 3, "t3");
  const auto july_three = habit("july", 3, "t4");
  db().commit();
  EXPECT_EQ(fl::dedup_events(db(), 0), 1);
  EXPECT_EQ(dedup_of(june_two), std::nullopt);
  EXPECT_EQ(dedup_of(june_three), std::nullopt);
  // Told again with no other word between: the same routine.
  EXPECT_EQ(dedup_of(july_three), june_three);
  (void)may;
}

// One routine told in the same words in three sessions is one routine: the
// second and the third telling fold into the first.
TEST_F(DedupEvents, ARoutineToldThreeTimesInTheSameWordsIsOne) {
  const auto habit = [&](std::string session, std::string ingested) {
    return fact({.session = std::move(session), .event_type = "activity", .aspect = "habitual",
                 .entity = "piano lessons", .predicate = "take", .value_num = 2, .unit = "per_week",
                 .t_ingested = std::move(ingested)});
  };
  const auto first = habit("may", "t1");
  const auto second = habit("june", "t2");
  const auto third = habit("july", "t3");
  db().commit();
  EXPECT_EQ(fl::dedup_events(db(), 0), 2);
  EXPECT_EQ(dedup_of(first), std::nullopt);
  EXPECT_EQ(dedup_of(second), first);
  // The third points straight at the first, not at the second, which is itself marked.
  EXPECT_EQ(dedup_of(third), first);
}

TEST_F(DedupEvents, RefusedScopeReadsNothing) {
  EXPECT_THROW(
      {
        try {
          fl::dedup_events(db(), 1, "*");
        } catch (const fl::TenantScopeError& e) {
          // EXPECT_THROW checks the type alone, so the message is read here and the exception
          // thrown on.
          EXPECT_STREQ(e.what(), "cross-project scan is disabled");
          throw;
        }
      },
      fl::TenantScopeError);
  EXPECT_THROW(fl::dedup_events(db(), 1, ""), fl::TenantScopeError);
}

}  // namespace
