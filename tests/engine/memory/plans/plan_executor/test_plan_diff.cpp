// DIFF and DELTA_AROUND of the plan executor: the small ledger through the
// engine probe (coffee against tea, a plan without a second side, dollars
// against a count of bikes, the weight around the diet's start), then the
// edge cases of both on purpose-built rows: side widening, units, number
// text, the score, the anchor's date and the values on each side of it.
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
using Ids = std::vector<std::int64_t>;

class PlanDiffSmall : public LedgerSmall {};

TEST_F(PlanDiffSmall, DifferencesOnTheSmallLedger) {
  const Json diff{{"op", "DIFF"}, {"project_id", "p1"}};
  // The plan comes in by value, so the shared diff stays as it was for the next case. The null
  // check is needed because update throws on anything that is not an object.
  auto with = [](Json plan, Json extra) {
    if (!extra.is_null()) plan.update(extra, true);
    return plan;
  };
  // The numbers after each answer are the ids of the rows it has to cite. A refusal cites too:
  // without a second side, the row read for coffee still comes back. DELTA_AROUND keeps its sign,
  // after minus before, so a loss of weight reads -4.
  expect_cases({
      {"coffee against tea", with(diff, {{"entity", "coffee"}, {"entity_b", "tea"}}), says("$7.5", {10, 11})},
      {"no second side", with(diff, {{"entity", "coffee"}}), refuses("DIFF without entity_b", {10})},
      // Dollars minus a count of bikes is no amount.
      {"mixed units", with(diff, {{"entity", "gas"}, {"entity_b", "bike"}}),
       refuses("mixed units ['$', 'count']", {1, 2, 7})},  // row 3 tells row 1 again
      {"the weight around the diet's start",
       Json{{"op", "DELTA_AROUND"}, {"project_id", "p1"}, {"entity", "weight"}, {"anchor_entity", "diet start"}},
       says("-4", {15, 16, 17})},
      {"no anchor", Json{{"op", "DELTA_AROUND"}, {"project_id", "p1"}, {"entity", "weight"}, {"anchor_entity", "x"}},
       refuses("anchor event not found")},
  });
}

class PlanDiff : public PlanProbe {
 protected:
  // Writes one measurement and returns its event id, which the cases cite. A nullopt value makes a
  // row that matches the entity but has no amount. The quote is the entity itself, so two calls
  // with the same entity, value and day tell the same sentence twice.
  std::int64_t row(const std::string& entity, std::optional<double> value, std::optional<std::string> unit = {},
                   std::optional<std::string> t_valid = "2024-02-01", std::string status = "realized",
                   std::string aspect = "episodic", std::string project = "default") {
    return fact({.event_type = "measurement", .event_status = std::move(status), .aspect = std::move(aspect),
                 .entity = entity, .value_num = value, .unit = std::move(unit), .t_valid = std::move(t_valid),
                 .quote = entity, .project = std::move(project)});
  }
  // Keys in extra overwrite those of the base plan or join them; the default empty object changes
  // nothing.
  static Json diff(const std::string& a, const std::string& b, Json extra = Json::object()) {
    Json plan{{"op", "DIFF"}, {"entity", a}, {"entity_b", b}};
    if (!extra.is_null()) plan.update(extra, true);
    return plan;
  }
};

// A side whose realized rows have no value is read again with rows of other statuses. Run has a
// bare realized row and a planned 5 km, so run against swim is 5 - 2 = 3 km, marked fuzzy, and the
// bare rows are not cited. Walk has no value even among its hypothetical rows, so that plan
// abstains and cites the swim rows, the bare one included. The set names RUN in capitals and still
// finds run.
TEST_F(PlanDiff, SidesWidenAndAbstain) {
  const auto a_bare = row("run", std::nullopt);
  const auto a_planned = row("run", 5, "km", "2024-03-01", "planned");
  const auto b_valued = row("swim", 2, "km");
  const auto b_bare = row("swim", std::nullopt, {}, "2024-02-02");
  const auto c_bare = row("walk", std::nullopt);
  const auto c_hyp = row("walk", std::nullopt, {}, "2024-03-01", "hypothetical");
  expect_cases({
      {"side A from its planned rows, marked", diff("run", "swim"),
       Json{{"answer", "3 km"}, {"support_ids", Ids{a_planned, b_valued}}, {"fuzzy", true}}},
      {"side B without a value after widening cites side A", diff("swim", "walk"),
       Json{{"abstain_reason", "one side has no numeric value"}, {"support_ids", Ids{b_valued, b_bare}},
            {"support_score", 0.0}, {"fuzzy", true}}},
      {"side B by its set alone", Json{{"op", "DIFF"}, {"entity", "swim"}, {"entity_b_set", {"RUN"}}},
       says("3 km", {b_valued, a_planned})},
  });
  (void)a_bare;
  (void)c_bare;
  (void)c_hyp;
}

// Each side is summed and the answer is the distance between the sums, without a sign: 10 against
// 12.5 gives 2.5. Equal sums print 0, while 1.001 - 1.0 is not zero and rounds to 0.0. A unit
// found on one side alone serves for both.
TEST_F(PlanDiff, NumberTextUnitsAndTheScore) {
  struct Sides {
    std::string name;
    std::vector<std::pair<double, std::optional<std::string>>> a, b;
    std::string answer;  // empty: mixed units
    // Places count side a's rows first, then side b's. In the case told twice, 0 and 2 are the
    // first 2.5 and the 5; counting both 2.5 rows would give 0 instead of 2.5.
    std::vector<std::size_t> cited{};  // rows the answer cites, by place (empty: all)
  };
  const std::vector<Sides> table = {
      {"whole", {{12.0, {}}}, {{4.0, {}}}, "8"},
      {"hours", {{10.5, "hours"}}, {{3.25, "hours"}}, "7.25 hours"},
      {"dollars", {{10.5, "$"}}, {{3.25, "$"}}, "$7.25"},
      {"a count shows no unit", {{10.5, "count"}}, {{3.25, "count"}}, "7.25"},
      {"rounded to 0.0", {{1.001, {}}}, {{1.0, {}}}, "0.0"},
      {"equal", {{2.0, {}}, {3.0, {}}}, {{5.0, {}}}, "0"},
      // The same sentence, amount and day twice is one fact, as a total
      // and a count take it.
      {"told twice adds once and is cited once", {{2.5, {}}, {2.5, {}}}, {{5.0, {}}}, "2.5", {0, 2}},
      {"side B larger", {{10.0, {}}}, {{12.5, {}}}, "2.5"},
      {"side A's unit", {{10.0, "hours"}}, {{12.5, {}}}, "2.5 hours"},
      {"side B's unit", {{10.0, {}}}, {{12.5, "$"}}, "$2.5"},
      {"dollars against euros", {{10.0, "$"}}, {{12.5, "EUR"}}, ""},
  };
  for (const auto& t : table) {
    // Every case reuses the entities a and b, so rows left from the case before would enter its
    // sums.
    db().execute("DELETE FROM fl_fact_events");
    Ids ids;
    for (const auto& [v, u] : t.a) ids.push_back(row("a", v, u));
    for (const auto& [v, u] : t.b) ids.push_back(row("b", v, u));
    Ids cited;
    for (const auto at : t.cited) cited.push_back(ids[at]);
    if (t.cited.empty()) cited = ids;
    // The refusal text is fixed to dollars and euros, so another mixed pair in the table would
    // need its own text.
    expect_cases({{t.name, diff("a", "b"),
                   t.answer.empty() ? refuses("mixed units ['$', 'EUR']", ids) : says(t.answer, cited)}});
  }

  db().execute("DELETE FROM fl_fact_events");
  // The score is the shared pull's: three episodic rows of six wanted,
  // while side A also reads the static row.
  const auto episodic = row("a", 3);
  const auto stat = row("a", 4, {}, "2024-02-03", "realized", "static");
  const auto valued = row("a", 1, "count", "2024-02-04");
  row("a", std::nullopt, {}, "2024-02-05");  // adds nothing, so is not cited
  // The last case names the p2 row as b + 2, which holds while exactly one row is written between
  // the two.
  const auto b = row("b", 2);
  row("a", 50, {}, "2024-02-06", "realized", "habitual");
  row("b", 50, {}, "2024-02-06", "realized", "episodic", "p2");
  // Side A is 3 + 4 + 1 = 8 and side B is 2, hence 6; the habitual 50 stays out, and so does the
  // 50 of p2 while the plan names a project. Without project and entity, side A takes in both b
  // rows as well: 3 + 2 + 4 + 1 + 50 = 60 against 2 + 50 = 52 gives 8. Rows on both sides are
  // cited twice, side A's first and by date.
  expect_cases({
      {"score of the shared pull", diff("a", "b", {{"expected_min", 6}, {"project_id", "default"}}),
       Json{{"answer", "6"}, {"support_ids", Ids{episodic, stat, valued, b}}, {"support_score", 0.5}}},
      {"a project reads its own rows", diff("a", "b", {{"project_id", "p2"}}),
       refuses("one side has no numeric value")},
      {"no entity: every row of the type", Json{{"op", "DIFF"}, {"event_type", "measurement"}, {"entity_b", "b"}},
       says("8", {episodic, b, stat, valued, b + 2, b, b + 2})},
  });
}

class PlanDelta : public PlanDiff {
 protected:
  // An extra key set to null is stored as null and not removed, which is how a case below drops
  // the anchor entity.
  static Json delta(Json extra = Json::object()) {
    Json plan{{"op", "DELTA_AROUND"}, {"entity", "weight"}, {"anchor_entity", "diet"}};
    if (!extra.is_null()) plan.update(extra, true);
    return plan;
  }
};

TEST_F(PlanDelta, TheValuesNearestTheAnchor) {
  const auto w1 = row("weight", 80, "kg", "2024-01-10");
  const auto w2 = row("weight", 82, "kg", "2024-02-01");
  const auto same_day = row("weight", 90, "kg", "2024-02-15");
  const auto bare = row("weight", std::nullopt, "kg", "2024-02-20");
  const auto w3 = row("weight", 78, "kg", "2024-03-05");
  const auto anchor = row("diet", std::nullopt, {}, "2024-02-15");
  // Written last but dated first, so the anchor is seen to be picked by date and not by order of
  // writing.
  const auto earliest = row("diet", std::nullopt, {}, "2024-01-01T00:00:00");
  expect_cases({
      // The earliest anchor row dates the anchor: nothing is before it.
      {"only the first anchor row counts", delta(),
       refuses("no value on both sides of the anchor", {w1, w2, same_day, bare, w3, earliest})},
  });
  // With the January row gone the anchor falls on 2024-02-15. The nearest value before is 82, and
  // the bare row of 02-20 is passed over for 78, so 78 - 82 = -4.
  db().execute("DELETE FROM fl_fact_events WHERE event_id = ?", {earliest});
  expect_cases({
      {"nearest values, the anchor's day left out", delta(), says("-4", {w2, w3, anchor})},
      {"the answer's score", delta({{"expected_min", 10}}), Json{{"support_score", 0.5}}},
  });
  // As text, 2024-02-15 is a prefix of 2024-02-15T10:00 and sorts before it. The row of the same
  // day now counts as before the anchor: 78 - 90 = -12.
  db().execute("UPDATE fl_fact_events SET t_valid = '2024-02-15T10:00' WHERE event_id = ?", {anchor});
  expect_cases({{"a date compares as text", delta(), says("-12", {same_day, w3, anchor})}});
}

TEST_F(PlanDelta, NumberTextUnitsAndTheAnchorRead) {
  struct Around {
    std::string name;
    double before, after;
    std::optional<std::string> first_unit, before_unit, after_unit;
    std::string answer;  // empty: mixed units
  };
  // The sign stands after the dollar: 245 - 250 reads $-5. Kilograms are left off the answer, yet
  // kilograms against pounds are still refused.
  const std::vector<Around> table = {
      {"a fraction", 10.0, 12.5, {}, {}, {}, "2.5"},
      {"whole", 10.0, 15.0, {}, {}, {}, "5"},
      {"dollars from the first row", 100, 250, "$", "$", "$", "$150"},
      {"a drop in dollars", 250, 245, "$", "$", "$", "$-5"},
      {"another unit is not shown", 60, 63, "kg", "kg", "kg", "3"},
      {"kilograms against pounds", 60, 130, "kg", "kg", "lb", ""},
  };
  for (const auto& t : table) {
    db().execute("DELETE FROM fl_fact_events");
    // This row has a unit but no value, so it is neither the nearest value nor cited.
    row("weight", std::nullopt, t.first_unit, "2024-01-01");
    const auto b = row("weight", t.before, t.before_unit, "2024-02-01");
    const auto a = row("weight", t.after, t.after_unit, "2024-03-01");
    const auto anchor = row("diet", std::nullopt, {}, "2024-02-15");
    expect_cases({{t.name, delta(),
                   t.answer.empty() ? refuses("mixed units ['kg', 'lb']", {b, a, anchor}) : says(t.answer, {b, a, anchor})}});
  }

  db().execute("DELETE FROM fl_fact_events");
  const auto first = row("weight", 80, "kg", "2024-01-10");
  const auto second = row("weight", 78, "kg", "2024-03-05");
  const auto none = undated({.event_type = "statement", .entity = "diet", .quote = "diet"});
  // An anchor without a date has no before or after, so both weights are cited with it and no
  // answer comes. With a null anchor entity the undated row is again the one taken, ahead of the
  // dated ones. The set outranks the diet entity still in the plan: the anchor becomes the first
  // weight, whose own day is left out, so nothing lies before it and it is cited both as a value
  // and as the anchor.
  expect_cases({
      {"an undated first anchor row", delta(), refuses("no value on both sides of the anchor", {first, second, none})},
      {"without an anchor entity the project's first row", delta({{"anchor_entity", nullptr}}),
       refuses("no value on both sides of the anchor", {first, second, none})},
      {"the anchor set replaces the entity", delta({{"anchor_set", {"WEIGHT"}}}),
       refuses("no value on both sides of the anchor", {first, second, first})},
  });
}

}  // namespace
