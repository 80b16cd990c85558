// AGO and DURATION of the plan executor: the small ledger through the
// engine probe (days since the last gas payment, the weight's span, the
// days from the diet's start to the last weighing), the edge cases of
// AGO, of DURATION between two events (direct lookup, stem search, units,
// unreadable dates), of stored durations and the row span, and the passes
// they decide with.
#include <gtest/gtest.h>

#include "engine/memory/plans/plan_executor/ledger_small.hpp"
#include "engine/memory/plans/plan_executor/plan_duration.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerSmall;
using fact_ledger_test::OpCase;
using fact_ledger_test::PlanProbe;
using fact_ledger_test::refuses;
using fact_ledger_test::says;
namespace pe = engine::memory::plan_executor;
namespace lr = engine::memory::ledger_read;
using Ids = std::vector<std::int64_t>;

// Builds a plan from an operation and its slots. A bare {} arrives as null and is skipped, because
// update() throws on anything but an object. An extra that names "op" again would replace the
// operation.
Json plan_of(const char* op, Json extra) {
  Json plan{{"op", op}};
  if (!extra.is_null()) plan.update(extra, true);
  return plan;
}

class PlanDurationSmall : public LedgerSmall {};

// Both AGO cases rest on one gap: 2024-03-20 is 10 days after row 2, and 10 / 7 = 1.43 rounds to
// "1 weeks". The two DURATION cases count differently. The row span includes both end days, so 56
// days means the first and last weighing are 55 days apart, while the time between two events is
// the plain difference, 19 days.
TEST_F(PlanDurationSmall, ElapsedTimeOnTheSmallLedger) {
  expect_cases({
      {"days since", plan_of("AGO", {{"project_id", "p1"}, {"entity", "gas"}, {"qdate", "2024-03-20"}}),
       says("10 days", {2})},
      {"in weeks, never singular",
       plan_of("AGO", {{"project_id", "p1"}, {"entity", "gas"}, {"qdate", "2024-03-20"}, {"unit", "Weeks"}}),
       says("1 weeks", {2})},
      {"the row span counts both days", plan_of("DURATION", {{"project_id", "p1"}, {"entity", "weight"}}),
       says("56 days", {14, 15, 16})},
      {"between two events",
       plan_of("DURATION", {{"project_id", "p1"}, {"entity", "diet start"}, {"entity_b", "weight"}}),
       says("19 days", {17, 16})},
  });
}

// Fixture for AGO plans about the single entity "trip". The plans name no project, so a case has
// to add one if it wants the rows limited.
class PlanAgo : public PlanProbe {
 protected:
  // Stores one realized trip and returns its id for the expected support. The date doubles as the
  // quote, so trips with different dates also have different quotes.
  std::int64_t dated(const std::string& t_valid) {
    return fact({.event_type = "travel", .entity = "trip", .t_valid = t_valid, .quote = t_valid});
  }
  // Lays the slots over a base plan without a reference date. That makes ago({}) the case with
  // neither qdate nor asof, and its null argument has to be skipped before the merge.
  static Json ago(Json extra) {
    Json plan{{"op", "AGO"}, {"entity", "trip"}};
    if (!extra.is_null()) plan.update(extra, true);
    return plan;
  }
};

TEST_F(PlanAgo, DaysFromTheLatestEventToTheReferenceDate) {
  const auto first = dated("2024-04-20");
  // The latest trip is the one measured: 2024-05-01 to 2024-05-10 is 9 days, where the first trip
  // would give 20. An answer cites that one row, a refusal both rows that were pulled.
  const auto last = dated("2024-05-01");
  const Ids all = {first, last};
  // Larger units are rounded from the day count: 9 / 7 = 1.29 gives 1, 3 / 7 = 0.43 gives 0, 45 /
  // 30.44 = 1.48 gives 1 and 400 / 365.25 = 1.10 gives 1. The unit is lower-cased but not trimmed,
  // and one that is no answer unit falls back to days instead of refusing. The last case expects
  // four rows and finds two, hence the score 2 / 4 = 0.5.
  expect_cases({
      {"qdate, cut to its day", ago({{"qdate", "2024-05-10T12:00:00Z"}}), says("9 days", {last})},
      {"asof when there is no qdate", ago({{"asof", "2024-05-10"}}), says("9 days", {last})},
      {"an empty qdate gives way to asof", ago({{"qdate", ""}, {"asof", "2024-05-10"}}), says("9 days", {last})},
      {"no reference date", ago({}), refuses("no anchor/reference date for ago", all)},
      {"after the reference date: no sign", ago({{"qdate", "2024-04-21"}}), says("10 days", {last})},
      {"the same day", ago({{"qdate", "2024-05-01"}}), says("0 days", {last})},
      {"a date written in words", ago({{"qdate", "May 10"}}), refuses("unparseable dates", all)},
      {"weeks, lower-cased", ago({{"qdate", "2024-05-10"}, {"unit", "Weeks"}}), says("1 weeks", {last})},
      {"0 weeks", ago({{"qdate", "2024-05-04"}, {"unit", "weeks"}}), says("0 weeks", {last})},
      {"months", ago({{"qdate", "2024-06-15"}, {"unit", "months"}}), says("1 months", {last})},
      {"years", ago({{"qdate", "2025-06-05"}, {"unit", "years"}}), says("1 years", {last})},
      {"days", ago({{"qdate", "2024-05-10"}, {"unit", "days"}}), says("9 days", {last})},
      {"hours are no answer unit", ago({{"qdate", "2024-05-10"}, {"unit", "hours"}}), says("9 days", {last})},
      {"nor minutes", ago({{"qdate", "2024-05-10"}, {"unit", "minutes"}}), says("9 days", {last})},
      {"nor a singular", ago({{"qdate", "2024-05-10"}, {"unit", "week"}}), says("9 days", {last})},
      {"nor a unit with a blank", ago({{"qdate", "2024-05-10"}, {"unit", " weeks"}}), says("9 days", {last})},
      {"the score of the rows", ago({{"qdate", "2024-05-10"}, {"expected_min", 4}}), Json{{"support_score", 0.5}}},
  });
  // Month 13 sorts after the first trip as text but is no date. The refusal shows that AGO does
  // not fall back to the earlier, readable trip, which would give 20 days.
  db().execute("UPDATE fl_fact_events SET t_valid = '2024-13-01' WHERE event_id = ?", {last});
  expect_cases({{"an impossible month", ago({{"qdate", "2024-05-10"}}), refuses("unparseable dates", all)}});
  // With no dated row left the anchor itself is missing, so the reason differs from the one for an
  // unreadable date, even though the plan has a good qdate.
  db().execute("DELETE FROM fl_fact_events");
  const auto none = undated({.event_type = "travel", .entity = "trip", .quote = "trip"});
  expect_cases({{"no row has a date", ago({{"qdate", "2024-05-10"}}),
                 refuses("no anchor/reference date for ago", {none})}});
}

// Fixture for DURATION plans about the entity "diet"; the tests add the rows of the second event,
// or the stored values, themselves.
class PlanDuration : public PlanProbe {
 protected:
  // Stores one row with the entity as its quote and returns the id. The parameters are positional,
  // so a row that needs a status, project or type has to pass {} for the value and unit before it.
  std::int64_t row(const std::string& entity, std::optional<std::string> t_valid, std::optional<double> value = {},
                   std::optional<std::string> unit = {}, std::string status = "realized",
                   std::string project = "default", std::string event_type = "activity") {
    return fact({.event_type = std::move(event_type), .event_status = std::move(status), .entity = entity,
                 .value_num = value, .unit = std::move(unit), .t_valid = std::move(t_valid), .quote = entity,
                 .project = std::move(project)});
  }
  // Without extra slots this asks for the row span or the stored durations of "diet". An entity_b
  // or entity_b_set turns the same plan into a measurement between two events.
  static Json duration(Json extra = Json::object()) {
    Json plan{{"op", "DURATION"}, {"entity", "diet"}};
    if (!extra.is_null()) plan.update(extra, true);
    return plan;
  }
};

// The rows are spaced so that every wrong choice gives a different number of days. All gaps start
// at the latest diet row, 2024-02-01, and run over a February of 29 days, so 2024-03-02 is 30 days
// away.
TEST_F(PlanDuration, BetweenTheLatestEventAndASecondOne) {
  // This id is not kept: the refusals below cite it as diet - 1, which holds only while the two
  // diet rows are inserted one directly after the other.
  row("diet", "2024-01-01");
  const auto diet = row("diet", "2024-02-01");
  // Seven days after the diet, and there to be passed over: the direct lookup takes the latest row
  // of the second entity, whereas the stem search takes the earliest of equally good candidates.
  const auto early = row("weigh in", "2024-02-08");
  const auto weigh = row("weigh in", "2024-02-22");
  // Another type, and a date after the t1 used below. The plan's event_type and t1 limit the diet
  // rows only; applied to the second event as well, they would hide this row.
  const auto other_type = row("marathon", "2024-03-02", {}, {}, "realized", "default", "travel");
  row("race", "2024-03-09", {}, {}, "planned");
  row("race", "2024-03-16", {}, {}, "hypothetical");
  row("race", "2024-03-23", {}, {}, "negated");
  // The only checkup lies in project p2, 4 days after the diet, so it is found by a plan without a
  // project and refused to one that names "default".
  const auto elsewhere = row("checkup", "2024-02-05", {}, {}, "realized", "p2");
  // The two swim rows lie 10 and 14 days after the diet, so the answer tells which of them the
  // stem search chose.
  const auto fuzzy_a = row("morning swim class", "2024-02-11");
  const auto fuzzy_b = row("evening swim", "2024-02-15");
  // Weeks and months are rounded as for AGO: 21 / 7 = 3 and 30 / 30.44 = 0.99, which gives 1. An
  // answer cites the diet row first and the second event after it, even when the second event is
  // the older one: "diets" stems to diet, the earliest diet row wins, and the 31 days carry no
  // sign. A refusal cites the plan's own rows.
  expect_cases({
      {"the latest row of entity_b", duration({{"entity_b", "weigh in"}}), says("21 days", {diet, weigh})},
      {"the set decides the direct lookup", duration({{"entity_b", "nothing"}, {"entity_b_set", {"WEIGH IN"}}}),
       says("21 days", {diet, weigh})},
      {"an event of any type and date",
       duration({{"entity_b", "marathon"}, {"event_type", "activity"}, {"t1", "2024-02-10"}}),
       says("30 days", {diet, other_type})},
      // What was planned, supposed or denied took place on no day.
      {"a planned, hypothetical or negated event ends nothing", duration({{"entity_b", "race"}}),
       refuses("no second event for entity_b", {diet - 1, diet})},
      {"weeks", duration({{"entity_b", "weigh in"}, {"unit", "Weeks"}}), says("3 weeks", {diet, weigh})},
      {"months", duration({{"entity_b", "marathon"}, {"unit", "months"}}), says("1 months", {diet, other_type})},
      {"a singular unit in days", duration({{"entity_b", "weigh in"}, {"unit", "week"}}),
       says("21 days", {diet, weigh})},
      {"hours in days", duration({{"entity_b", "weigh in"}, {"unit", "hours"}}), says("21 days", {diet, weigh})},
      {"a unit with a blank in days", duration({{"entity_b", "weigh in"}, {"unit", "weeks "}}),
       says("21 days", {diet, weigh})},
      // "swim lessons": stems swim and lesson; each candidate shares one of
      // two, and the earlier one wins.
      {"stem overlap of one half, earliest first", duration({{"entity_b", "swim lessons"}}),
       says("10 days", {diet, fuzzy_a})},
      {"a set that finds nothing leaves the stem search to entity_b",
       duration({{"entity_b", "swim lessons"}, {"entity_b_set", {"nobody"}}}), says("10 days", {diet, fuzzy_a})},
      // "swim class trip": one of three stems for "evening swim", two of
      // three for "morning swim class".
      {"the best overlap", duration({{"entity_b", "swim class trip"}}), says("10 days", {diet, fuzzy_a})},
      // No second event: no answer (the plan's own span answers another
      // question).
      {"below one half", duration({{"entity_b", "swim gym trip"}}),
       refuses("no second event for entity_b", {diet - 1, diet})},
      {"short words search nothing", duration({{"entity_b", "a to b"}}),
       refuses("no second event for entity_b", {diet - 1, diet})},
      {"another project is not searched", duration({{"entity_b", "checkup"}, {"project_id", "default"}}),
       refuses("no second event for entity_b", {diet - 1, diet})},
      {"without a project every project is", duration({{"entity_b", "checkup"}}),
       says("4 days", {diet, elsewhere})},
      {"the plan's own rows can be the second event", duration({{"entity_b", "diets"}}),
       says("31 days", {diet, diet - 1})},
  });
  (void)early;
  (void)fuzzy_b;
}

TEST_F(PlanDuration, TheStemSearchWeighsEntitiesAsStored) {
  const auto a = row("diet", "2024-02-01");
  // Outer blanks, a double blank and capitals stay in the stored entity, so the search has to
  // split and lower-case it before its stems can meet those of "swim evenings".
  const auto odd = row(" Evening  SWIM ", "2024-02-11");
  // This planned visit is 14 days after the diet and earlier than the realized one. If status were
  // ignored it would win as the earliest candidate, and the answer would be 14 days instead of 20.
  row("Café Visit", "2024-02-15", {}, {}, "planned");
  const auto visit = row("Café visit", "2024-02-21");
  row("CAFÉ VISIT", "2024-02-25", {}, {}, "cancelled");
  row("evening swim", "2024-02-26", {}, {}, "realized", "p2");
  expect_cases({
      {"white space and case of the stored entity", duration({{"entity_b", "swim evenings"}, {"project_id", "default"}}),
       says("10 days", {a, odd})},
      {"non-ASCII letters, never a planned or a cancelled row",
       duration({{"entity_b", "visits to the CAFÉ"}, {"project_id", "default"}}), says("20 days", {a, visit})},
  });
}

// A second event that was found can still lack a usable date. The refusal is then the same as for
// no second event at all, and it cites the diet row alone.
TEST_F(PlanDuration, SecondEventsThatCannotBeMeasured) {
  const auto a = row("diet", "2024-02-01");
  // Named exactly, this row is a direct match and ends in a refusal, although "yoga class" shares
  // one of its two stems. Named as "retreat yoga", it misses the direct lookup and the stem search
  // goes on to the class.
  const auto undated_b = undated({.event_type = "activity", .entity = "yoga retreat", .quote = "retreat"});
  // On the same day as the diet, so that an elapsed time of zero is shown to be an answer and not
  // mistaken for a missing one.
  const auto same_day = row("yoga class", "2024-02-01");
  const auto bare_year = row("swim meet", "2024");
  expect_cases({
      // A second event without a date cannot be measured: no answer.
      {"an undated direct match", duration({{"entity_b", "yoga retreat"}}),
       refuses("no second event for entity_b", {a})},
      // The stem search passes over the undated row and takes the class.
      {"an undated candidate is never chosen", duration({{"entity_b", "retreat yoga"}}),
       says("0 days", {a, same_day})},
      {"0 weeks", duration({{"entity_b", "yoga class"}, {"unit", "weeks"}}), says("0 weeks", {a, same_day})},
      {"a bare year cannot be read", duration({{"entity_b", "swim meet"}}),
       refuses("no second event for entity_b", {a})},
  });
  (void)undated_b;
  (void)bare_year;
}

// Values are summed in minutes and then divided by the unit of the answer: 3 days, 2 days and 1
// week make 12 days, and 30 + 45 minutes asked for in hours make 75 / 60 = 1.25. An exactly whole
// result prints without decimals; one that is whole only after rounding keeps ".0", as 120.24 / 60
// = 2.004 does.
TEST_F(PlanDuration, StoredDurations) {
  struct Stored {
    std::string name;
    std::vector<std::pair<double, std::string>> values;
    Json unit;  // null: no plan unit
    std::string answer;  // empty: "no duration values stored"
  };
  // The order of the values is the order of their dates, which is what settles ties: 1 week before
  // 3 days gives 10 / 7 = 1.43 weeks. In the last case the row has a date, yet the plan's unit
  // asks for stored durations, so the answer is a refusal and not a span of one day.
  const std::vector<Stored> table = {
      // Every stored duration counts, converted to the most frequent unit
      // or the plan's.
      {"the most frequent unit", {{3, "days"}, {2, "days"}, {1, "weeks"}}, nullptr, "12 days"},
      {"every unit, converted to the plan's", {{2, "hours"}, {30, "minutes"}}, "hours", "2.5 hours"},
      {"converted when none is in it", {{30, "minutes"}, {45, "minutes"}}, "hours", "1.25 hours"},
      // The same value on two days is two durations.
      {"told on two days", {{3, "days"}, {3, "days"}}, nullptr, "6 days"},
      {"the same to four places", {{3, "days"}, {3.00001, "days"}}, nullptr, "6.0 days"},
      {"units in any case", {{3, "days"}, {3, "Days"}}, nullptr, "6 days"},
      {"a tie goes to the earliest", {{1, "weeks"}, {3, "days"}}, nullptr, "1.43 weeks"},
      {"rounded", {{100, "minutes"}}, "hours", "1.67 hours"},
      {"whole", {{120, "minutes"}}, "hours", "2 hours"},
      {"whole only after rounding", {{120.24, "minutes"}}, "hours", "2.0 hours"},
      {"majority by lower case", {{1, "Hours"}, {2, "hours"}, {60, "days"}}, nullptr, "1443 hours"},
      {"a day before an hour", {{1, "days"}, {1, "hours"}}, nullptr, "1.04 days"},
      {"pairs in hours", {{2, "hours"}, {0.5, "hours"}}, nullptr, "2.5 hours"},
      {"three decimals stay apart", {{3, "hours"}, {3.001, "hours"}}, nullptr, "6.0 hours"},
      {"a plan unit without values", {{5, "kg"}}, "days", ""},
  };
  for (const auto& t : table) {
    // Each case starts from an empty table, or the durations of the case before would enter the
    // sum.
    db().execute("DELETE FROM fl_fact_events");
    Ids ids;
    int day = 1;
    // One value per day from 2024-02-01 on. The fixed "0" in front of the day limits a case to
    // nine values.
    for (const auto& [v, u] : t.values) ids.push_back(row("diet", "2024-02-0" + std::to_string(day++), v, u));
    Json extra = Json::object();
    if (!t.unit.is_null()) extra["unit"] = t.unit;
    expect_cases({{t.name, duration(extra),
                   t.answer.empty() ? refuses("no duration values stored", ids) : says(t.answer, ids)}});
  }
}

// A total of stored durations over rows of which only some hold one would
// state a part as the whole: it abstains, whatever units the others carry.
TEST_F(PlanDuration, StoredDurationsBesideRowsWithoutOne) {
  struct Partial {
    std::string name;
    // Both halves are optional, so a row can lack its value, its unit or both; a number without a
    // unit is no duration either.
    std::vector<std::pair<std::optional<double>, std::optional<std::string>>> values;
    Json unit;
  };
  const std::vector<Partial> table = {
      {"a row without a value", {{3, "days"}, {std::nullopt, std::nullopt}}, nullptr},
      {"a row without a value, first", {{std::nullopt, std::nullopt}, {3, "days"}}, nullptr},
      {"a weight beside the days", {{3, "days"}, {5, "kg"}}, nullptr},
      {"a plain number beside the hours", {{2, "hours"}, {4, std::nullopt}}, "hours"},
      {"two durations and one count", {{30, "minutes"}, {45, "minutes"}, {2, "count"}}, "hours"},
  };
  // The rows are all dated, so a row span could be measured, but the refusal stands and cites
  // every row, those with a duration included.
  for (const auto& t : table) {
    db().execute("DELETE FROM fl_fact_events");
    Ids ids;
    int day = 1;
    for (const auto& [v, u] : t.values) ids.push_back(row("diet", "2024-02-0" + std::to_string(day++), v, u));
    Json extra = Json::object();
    if (!t.unit.is_null()) extra["unit"] = t.unit;
    expect_cases({{t.name, duration(extra), refuses("rows without a stored duration", ids)}});
  }
}

// The span counts both end days and ignores the time of day: 2024-03-01 to 2024-03-10 is 9 days
// apart and answers 10. A unit that is not spelled exactly as an answer unit leaves it in days.
TEST_F(PlanDuration, TheRowSpan) {
  const auto first = row("diet", "2024-03-01");
  const auto last = row("diet", "2024-03-10T08:00:00");
  expect_cases({
      {"both end days", duration(), says("10 days", {first, last})},
      {"a singular plan unit", duration({{"unit", "week"}}), says("10 days", {first, last})},
      {"a plan unit with a blank", duration({{"unit", "hours "}}), says("10 days", {first, last})},
  });
  // With a single day left, the inclusive count gives 1 and not 0.
  db().execute("DELETE FROM fl_fact_events WHERE event_id = ?", {last});
  expect_cases({{"one dated row", duration(), says("1 days", {first})}});

  db().execute("DELETE FROM fl_fact_events");
  const auto none = undated({.event_type = "activity", .entity = "diet", .quote = "diet"});
  // 7 days and 1 week are 20160 minutes, which is 2 weeks. The undated row adds nothing to the sum
  // but is cited with the others.
  const auto seven = row("diet", "2024-03-01", 7, "days");
  const auto week = row("diet", "2024-03-02", 1, "weeks");
  expect_cases({{"weeks from stored values", duration({{"unit", "week"}}), says("2 weeks", {none, seven, week})}});
  // Without values only the dates remain. Two rows would span 2 days, but the third has no date,
  // and one such row is enough to refuse the span.
  db().execute("UPDATE fl_fact_events SET value_num = NULL, unit = NULL");
  expect_cases({{"nothing to measure", duration({{"unit", "week"}}), refuses("unparseable dates", {none, seven, week})}});
}

TEST(PlanDurationPasses, UnitsMinutesAndOverlaps) {
  // The unit passes read only the number and the unit, so a blank ledger row will do.
  const auto triple = [](double n, std::string u) { return pe::NumericTriple{n, std::move(u), lr::LedgerRow{}}; };
  const std::vector<pe::NumericTriple> mixed = {triple(1, "Hours"), triple(1, "hours"), triple(1, "days")};
  EXPECT_EQ(pe::_lower_units(mixed), (std::vector<std::string>{"hours", "hours", "days"}));
  EXPECT_EQ(pe::majority_unit(pe::_lower_units(mixed)), "hours");
  // One vote each: the unit that comes first wins, which is how the earliest row decides a tie. An
  // empty list gives an empty unit and no error.
  EXPECT_EQ(pe::majority_unit({"days", "hours"}), "days");
  EXPECT_EQ(pe::majority_unit({}), "");

  // The second argument stands in for a missing unit: 2 with "" and "hours" is 120 minutes. A
  // triple without a unit counts as days, so 2 gives 2 * 1440 = 2880.
  EXPECT_EQ(pe::_minutes_of_pairs({{2, "Hours"}}, "hours"), 120.0);
  EXPECT_EQ(pe::_minutes_of_pairs({{2, ""}}, "hours"), 120.0);
  EXPECT_EQ(pe::_minutes_of_pairs({{2, "fortnights"}}, "days"), 2880.0);
  EXPECT_EQ(pe::_minutes_of_pairs({{2, "hours"}, {0.5, "hours"}}, "hours"), 150.0);
  EXPECT_EQ(pe::_minutes_of_triples({triple(1, "weeks"), triple(7, "days")}), 20160.0);
  EXPECT_EQ(pe::_minutes_of_triples({triple(2, "")}), 2880.0);

  // Months and years are averages: 30.44 * 1440 = 43833.6 and 365.25 * 1440 = 525960. The
  // comparison allows for the last bits of such products.
  const std::vector<std::pair<std::string, double>> minutes = {
      {"minutes", 1.0}, {"hours", 60.0}, {"days", 1440.0}, {"weeks", 10080.0}, {"months", 43833.6}, {"years", 525960.0}};
  for (const auto& [unit, m] : minutes) EXPECT_DOUBLE_EQ(*pe::minutes_per_unit(unit), m) << unit;
  // Names match exactly, plural and in lower case, so a caller has to lower-case the unit first.
  // Hours have minutes but are no answer unit, which is why elapsed times asked for in hours come
  // out in days.
  for (const char* no : {"", "s", "day", "Days", "fortnights"}) EXPECT_FALSE(pe::minutes_per_unit(no)) << no;
  EXPECT_FALSE(pe::days_per_answer_unit("hours"));
  EXPECT_EQ(pe::days_per_answer_unit("months"), 30.44);

  // Entries 1 and 2 tie at 1.0 and must keep their order. An unstable sort could swap them, and
  // the stem search relies on the earlier of two equal candidates coming first.
  std::vector<pe::OverlapCandidate> scored = {{0.5, 0}, {1.0, 1}, {1.0, 2}, {0.75, 3}};
  pe::_by_descending_overlap(scored);
  std::vector<std::size_t> order;
  for (const auto& c : scored) order.push_back(c.at);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 3, 0}));
}

// Rounding goes to the nearest whole unit: 10 / 7 = 1.43 gives 1 and 11 / 7 = 1.57 gives 2. The
// unit stays plural even for 1, and an unknown or empty one prints the days unchanged.
TEST(PlanDurationPasses, ElapsedText) {
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> table = {
      {9, "days", "9 days"},      {9, "weeks", "1 weeks"},   {45, "months", "1 months"}, {400, "years", "1 years"},
      {0, "days", "0 days"},      {9, "hours", "9 days"},    {21, "weeks", "3 weeks"},   {3, "weeks", "0 weeks"},
      {10, "weeks", "1 weeks"},   {11, "weeks", "2 weeks"},  {9, "week", "9 days"},      {9, "", "9 days"},
  };
  for (const auto& [days, unit, text] : table) EXPECT_EQ(pe::elapsed_text(days, unit), text) << days << unit;
}

}  // namespace
