// FREQ of the plan executor: the small ledger's running habit, a routine
// the user gave up or only imagined (left out), a rule with another period
// (refuses the set), and the edge cases of weekly and monthly rules on
// purpose-built rows.
#include <gtest/gtest.h>

#include "engine/memory/plans/plan_executor/ledger_small.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerSmall;
using fact_ledger_test::OpCase;
using fact_ledger_test::PlanProbe;
using fact_ledger_test::refuses;
using fact_ledger_test::says;

// Passing a null project leaves project_id out of the plan altogether instead of writing a null
// value. The default is the project that routine() below writes into.
Json freq(const std::string& entity, const char* project = "p1") {
  Json plan{{"op", "FREQ"}, {"entity", entity}};
  if (project) plan["project_id"] = project;
  return plan;
}

class PlanFreqSmall : public LedgerSmall {
 protected:
  // Adds one "running" habit to project p1 and returns its id, which a test needs when the row
  // should be cited. The status also goes into the quote, so routines of different status differ
  // in their text.
  std::int64_t routine(const std::string& status, double value, const std::string& unit) {
    return fact({.session = "s2", .event_type = "activity", .event_status = status, .aspect = "habitual",
                 .entity = "running", .value_num = value, .unit = unit, .quote = "running " + status,
                 .project = "p1"});
  }
};

TEST_F(PlanFreqSmall, AddsTheWeeklyRulesTheUserKeeps) {
  // These ids are dropped because no answer may cite the rows. Each is worth 3 a week, so counting
  // all three by mistake would lift the total from 6 to 15.
  for (const char* status : {"negated", "cancelled", "hypothetical"}) routine(status, 3, "per_week");
  // Planned and recommended routines do count: the ledger's own rows 5 and 6 give 4.5, and 4.5 + 1
  // + 0.5 makes the 6 expected below.
  const auto planned = routine("planned", 1, "per_week");
  const auto recommended = routine("recommended", 0.5, "per_week");
  expect_cases({
      {"gone and imagined routines are no habit", freq("running"),
       says("6 times per week", {5, 6, planned, recommended})},
      {"another project", freq("running", "p2"), refuses("no habitual rules for entity")},
      {"no habitual row", freq("gas"), refuses("no habitual rules for entity")},
  });
}

TEST_F(PlanFreqSmall, TheSmallLedgerAndARuleOfAnotherPeriod) {
  Json wants_four = freq("running");
  // Two weekly rules against four expected rows give a score of 2 / 4 = 0.5.
  wants_four["expected_min"] = 4;
  expect_cases({{"running", freq("running"), says("4.5 times per week", {5, 6})},
                {"score of the weekly rules", wants_four, Json{{"support_score", 0.5}}}});
  // Must be written after the cases above have run: a single daily rule makes the whole set
  // refuse, and the refusal cites the two weekly rows along with it.
  const auto daily = routine("realized", 1, "per_day");
  expect_cases({{"a daily rule", freq("running"), refuses("habitual rows missing frequency", {5, 6, daily})}});
}

class PlanFreq : public PlanProbe {
 protected:
  // Value and unit are optional so that a case can store a rule lacking either one. The id comes
  // back for the support list.
  std::int64_t rule(std::optional<double> value, std::optional<std::string> unit, std::string entity = "yoga",
                    std::optional<std::string> t_valid = std::nullopt) {
    // The rules share one quote, even those for another entity. FREQ still adds them up, so equal
    // quotes do not make two habits duplicates here.
    return fact({.event_type = "activity", .aspect = "habitual", .entity = std::move(entity), .value_num = value,
                 .unit = std::move(unit), .t_valid = std::move(t_valid), .quote = "yoga"});
  }
  // Keys in `extra` are merged over the base plan and win over it. No project is set, unlike in
  // freq() above.
  Json plan(Json extra = Json::object()) {
    Json p{{"op", "FREQ"}, {"entity", "yoga"}};
    p.update(extra, true);
    return p;
  }
};

TEST_F(PlanFreq, WeeklyRulesAreAddedAndOthersDecideTheRefusal) {
  // One case of the table: the rules to store and the outcome. Either `answer` or `reason` is
  // filled, and the empty `answer` is what selects the refusal.
  struct Rules {
    std::string name;
    std::vector<std::pair<std::optional<double>, std::optional<std::string>>> rules;
    std::string answer;  // empty: `reason`
    std::string reason;
    std::vector<int> support;  // positions of the rules cited
  };
  // Whether the total prints as a whole number is decided before rounding: 1 + 2 prints "3", while
  // 1.005 + 1 = 2.005 is not whole and prints "2.0" once rounded to two places. A monthly rule is
  // neither added nor cited beside a weekly one, but is cited when it stands alone and causes the
  // refusal.
  const std::vector<Rules> table = {
      {"added, not averaged", {{3, "per_week"}, {2, "per_week"}}, "5 times per week", "", {0, 1}},
      {"one rule", {{2.5, "per_week"}}, "2.5 times per week", "", {0}},
      {"not whole before rounding", {{1.005, "per_week"}, {1, "per_week"}}, "2.0 times per week", "", {0, 1}},
      {"whole", {{1.0, "per_week"}, {2.0, "per_week"}}, "3 times per week", "", {0, 1}},
      {"rounded", {{1.333, "per_week"}, {1, "per_week"}}, "2.33 times per week", "", {0, 1}},
      {"a monthly rule is accepted, not added", {{3, "per_week"}, {2, "per_month"}}, "3 times per week", "", {0}},
      {"only monthly", {{2, "per_month"}}, "", "no weekly-frequency rules", {0}},
      {"another period", {{3, "per_week"}, {1, "per_day"}}, "", "habitual rows missing frequency", {0, 1}},
      {"a count", {{3, "per_week"}, {1, "count"}}, "", "habitual rows missing frequency", {0, 1}},
      {"no unit", {{3, "per_week"}, {1, std::nullopt}}, "", "habitual rows missing frequency", {0, 1}},
      {"no value", {{3, "per_week"}, {std::nullopt, "per_week"}}, "", "habitual rows missing frequency", {0, 1}},
  };
  for (const auto& t : table) {
    // The cases share one database, so rules left from the previous case would be added to this
    // one's total.
    db().execute("DELETE FROM fl_fact_events");
    std::vector<std::int64_t> ids;
    for (const auto& [v, u] : t.rules) ids.push_back(rule(v, u));
    std::vector<std::int64_t> support;
    // Positions are turned into the ids just returned, so the table does not depend on how ids are
    // numbered after the delete.
    for (const int at : t.support) support.push_back(ids[static_cast<std::size_t>(at)]);
    expect_cases({{t.name, plan(), t.answer.empty() ? refuses(t.reason, support) : says(t.answer, support)}});
  }
}

TEST_F(PlanFreq, SelectionIgnoresPlannedSlotsAndKeepsUndatedRules) {
  // Worth 2 a week and stored without a date, so a time window has nothing to compare it with.
  const auto none = undated({.event_type = "activity", .aspect = "habitual", .entity = "yoga", .value_num = 2,
                             .unit = "per_week", .quote = "yoga"});
  const auto dated = rule(1, "per_week", "yoga", "2024-05-01");
  // Differs from the yoga rules by entity, so it should show up only in the plan that names no
  // entity.
  const auto other = rule(4, "per_week", "swim", "2024-05-01");
  const auto planned = fact({.event_type = "activity", .event_status = "planned", .aspect = "habitual",
                             .entity = "yoga", .value_num = 1, .unit = "per_week", .t_valid = "2024-06-01",
                             .quote = "plan yoga"});
  // The weekly values are 2 (undated), 1 (dated), 4 (swim) and 1 (planned). All yoga rules give 2
  // + 1 + 1 = 4; a window opening on 2024-05-15 drops the one of 2024-05-01 and leaves 2 + 1 = 3;
  // dropping the entity brings in swim for 8. The last plan asks for travel, which no row has, and
  // must refuse without being marked fuzzy.
  expect_cases({
      {"a planned routine counts; include_planned changes nothing", plan({{"include_planned", false}}),
       says("4 times per week", {none, dated, planned})},
      {"an undated rule passes any window", plan({{"t0", "2024-05-15"}, {"t1", "2025-12-31"}}),
       says("3 times per week", {none, planned})},
      {"without an entity every habitual row", Json{{"op", "FREQ"}},
       says("8 times per week", {none, dated, other, planned})},
      {"never marked", plan({{"entity_set", {"yoga"}}, {"event_type", "travel"}}),
       Json{{"abstain_reason", "no habitual rules for entity"}, {"fuzzy", false}}},
  });
}

}  // namespace
