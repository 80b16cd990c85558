// The plan executor's dispatch, shared row pull and side selection: the
// small ledger through the engine probe (operation and tenant checks, SUM
// and AVG answers, widening marks, bad slots, a very long entity set), the
// dispatch's slot readings and number presentation, and the pull ladder
// and DIFF sides on purpose-built rows.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "engine/memory/plans/plan_executor/ledger_small.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerSmall;
using fact_ledger_test::LedgerTest;
namespace pe = engine::memory::plan_executor;
namespace lr = engine::memory::ledger_read;
using Ids = std::vector<std::int64_t>;

// Builds the whole result a probe is expected to return, without its plan. The keys stand in a
// fixed order because ordered_json compares objects in order too. An empty id list becomes an
// empty array, not null.
Json result(Json answer, Json reason, Ids ids, double score, bool fuzzy) {
  return Json{{"answer", std::move(answer)}, {"abstain_reason", std::move(reason)}, {"support_ids", ids},
              {"support_score", score},      {"recovered", false},                  {"fuzzy", fuzzy}};
}

// The defaults describe a full answer from rows found without widening; cases pass a lower score
// or the fuzzy mark only where they differ.
Json answered(const std::string& text, Ids ids, double score = 1.0, bool fuzzy = false) {
  return result(text, nullptr, std::move(ids), score, fuzzy);
}

// An abstention scores 0.0 however many rows it cites, so the score is no parameter here.
Json abstained(const std::string& reason, Ids ids = {}, bool fuzzy = false) {
  return result(nullptr, reason, std::move(ids), 0.0, fuzzy);
}

// Starts from a SUM in project p1 and lets the extra slots replace any key, the operation and the
// project included.
Json sum(Json extra) {
  Json plan{{"op", "SUM"}, {"project_id", "p1"}};
  for (auto& [k, v] : extra.items()) plan[k] = v;
  return plan;
}

struct PlanCase {
  Json plan;
  Json expected;
};

// Compares results and cases by position. The size check comes first because it leaves this helper
// before an index can run past the results.
void expect_table(const std::vector<PlanCase>& cases, const std::vector<Json>& results) {
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json got = results[i];
    // The result echoes its plan, which the expected values leave out. The type check is needed
    // because erasing a key from anything but an object throws.
    if (got.is_object()) got.erase("plan");
    EXPECT_EQ(got, cases[i].expected) << common::dumps(cases[i].plan);
  }
}

class PlanExecutor : public LedgerSmall {};

// The cases fix the order of the checks. "median" with project "*" is refused for its operation,
// so the operation is looked at before the tenant. The name is upper-cased but not trimmed, which
// keeps " SUM" unknown, and a name with an apostrophe is quoted with double quotes. The project is
// trimmed before the test for emptiness, so two blanks count as none.
TEST_F(PlanExecutor, OperationAndTenantChecksComeFirst) {
  const std::vector<PlanCase> cases = {
      {{{"op", "median"}, {"project_id", "*"}}, abstained("unknown op 'MEDIAN'")},
      {{{"op", " SUM"}, {"project_id", "p1"}}, abstained("unknown op ' SUM'")},
      {{{"project_id", "p1"}}, abstained("unknown op ''")},
      {{{"op", "it's"}}, abstained("unknown op \"IT'S\"")},
      {{{"op", "SUM"}, {"project_id", "*"}}, abstained("tenant-scope: cross-project scan is disabled")},
      {{{"op", "SUM"}, {"project_id", "all"}}, abstained("tenant-scope: cross-project scan is disabled")},
      {{{"op", "SUM"}, {"project_id", "ANY"}}, abstained("tenant-scope: cross-project scan is disabled")},
      {{{"op", "SUM"}, {"project_id", "  "}},
       abstained("tenant-scope: project_id is required for ledger access (fail-closed tenant scope)")},
      {{{"op", "SUM"}, {"project_id", ""}},
       abstained("tenant-scope: project_id is required for ledger access (fail-closed tenant scope)")},
      // "any" in lower case is an ordinary project, with no rows here.
      {{{"op", "SUM"}, {"project_id", "any"}, {"entity", "gas"}}, abstained("empty support set")},
      // The executor's own check answers before the state-delta reader.
      {{{"op", "BALANCE"}, {"project_id", "all"}}, abstained("tenant-scope: cross-project scan is disabled")},
      // Without a project the state-delta reader refuses by itself.
      {{{"op", "balance"}, {"entity", "gas"}},
       abstained("tenant-scope: project_id is required for ledger access (fail-closed tenant scope)")},
      {{{"op", "ROLLUP"}, {"project_id", "p1"}}, abstained("state key is required")},
  };
  // The plans go through one probe call, and the results come back in the same order.
  std::vector<Json> plans;
  for (const auto& c : cases) plans.push_back(c.plan);
  expect_table(cases, probe(plans));
}

// Every operation has a branch: none ends in the fall-through, whatever
// its entity and slots.
TEST_F(PlanExecutor, NoOperationIsUnreachable) {
  std::vector<Json> plans;
  // Each operation runs with five entities, once with bare slots and once with all the optional
  // ones filled, among them a negative k. An operation added to OPS is covered without a change
  // here.
  for (const auto op : engine::memory::fact_ledger::OPS)
    for (const char* entity : {"gas", "weight", "running", "home city", "nothing"})
      for (const Json& extra : {Json::object(), Json{{"entity_b", "tea"}, {"anchor_entity", "diet start"},
                                                      {"qdate", "2024-03-20"}, {"asof", "2023-07-01"}, {"k", -1}}}) {
        Json plan{{"op", op}, {"project_id", "p1"}, {"entity", entity}};
        if (!extra.is_null()) plan.update(extra, true);
        plans.push_back(plan);
      }
  const auto results = probe(plans);
  ASSERT_EQ(results.size(), plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    EXPECT_FALSE(results[i].contains("error")) << plans[i] << results[i];
    // A result without a reason reads as null, which passes; what must not appear is the reason of
    // the fall-through.
    EXPECT_NE(results[i].value("abstain_reason", Json(nullptr)), "unreachable") << plans[i];
  }
}

// Three things vary here: which rows count, how the score is formed and when the fuzzy mark
// appears. Rows 1 and 2 make $65.5, or $32.75 on average. Row 3 is pulled but not added, so it
// raises the score without entering the sum: 3 / 4 = 0.75. An expected_min of 2.9 reads as 2, and
// 3 / 2 is capped at 1.0.
TEST_F(PlanExecutor, SumAndAvgOnTheSmallLedger) {
  const Json gas{{"entity", "gas"}, {"event_type", "purchase"}};
  // Each call copies the gas plan afresh, so a slot set for one case cannot leak into the next.
  auto with = [&](Json extra) {
    Json p = sum(gas);
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  // Support ids follow the date and not the id, as {1, 4, 2} shows. An answer cites the rows it
  // added up, while the refusal for "km" cites all that were pulled, the retold row 3 included. A
  // compound sum needs support for every part, so missing juice refuses the whole although coffee
  // was found.
  const std::vector<PlanCase> cases = {
      // Row 3 tells row 1's sentence again.
      {sum(gas), answered("$65.5", {1, 2})},
      {with({{"op", "avg"}}), answered("$32.75", {1, 2})},
      {with({{"project_id", "p2"}}), answered("$999", {4})},
      // The score counts the pulled rows: three of four.
      {with({{"expected_min", 4}}), answered("$65.5", {1, 2}, 0.75)},
      {with({{"expected_min", 2.9}}), answered("$65.5", {1, 2}, 1.0)},
      {with({{"expected_min", " 4 "}}), answered("$65.5", {1, 2}, 0.75)},
      {with({{"project_id", " p1 "}}), answered("$65.5", {1, 2})},
      // "ſ" upper-cases to "S".
      {with({{"op", "ſum"}}), answered("$65.5", {1, 2})},
      // Without a project every project is read.
      {Json{{"op", "SUM"}, {"entity", "gas"}, {"event_type", "payment"}}, answered("$1064.5", {1, 4, 2})},
      {sum({{"entity", "coffee and tea"}}), answered("$16.5", {10, 11}, 1.0, true)},
      {sum({{"entity", "coffee and juice"}}), abstained("compound sum: no support for 'juice'", {10}, true)},
      {with({{"unit", "km"}}), abstained("no rows in demanded unit 'km'", {1, 3, 2})},
      {with({{"unit", " $ "}}), answered("$65.5", {1, 2})},
      // The negated "$60" is no spending.
      {sum({{"entity", "pay for gas"}}), answered("$65.5", {1, 2}, 1.0, true)},
      // The type matched nothing: widened, and marked even when the
      // untyped rungs find nothing either.
      {sum({{"entity_set", {"gas"}}, {"event_type", "travel"}}), answered("$65.5", {1, 2}, 1.0, true)},
      {sum({{"entity_set", {"nothing here"}}, {"event_type", "travel"}}), abstained("empty support set", {}, true)},
      // No widening without an entity set; the quote recovery finds the rows.
      {sum({{"entity", "gas"}, {"event_type", "travel"}}), answered("$65.5", {1, 2}, 1.0, true)},
      // Habitual rows are never summed; static ones are when nothing else is.
      {sum({{"entity", "running"}}), abstained("empty support set")},
      {sum({{"entity", "plants"}}), answered("5", {8})},
      {Json{{"op", "SUM"}, {"project_id", 42}, {"entity", "gas"}}, abstained("empty support set")},
  };
  std::vector<Json> plans;
  for (const auto& c : cases) plans.push_back(c.plan);
  expect_table(cases, probe(plans));
}

// Two currencies cannot be added and make the sum refuse. A value of another kind, such as hours
// beside dollars, is left out and the sum still answers.
TEST_F(PlanExecutor, MixedCurrenciesAbstainAndOtherKindsStayOut) {
  fact({.session = "s2", .event_type = "purchase", .entity = "gas", .value_num = 10, .unit = "EUR",
        .value_text = "10 EUR", .t_valid = "2024-03-04", .quote = "gas was 10 EUR", .project = "p1"});
  const auto eur = probe({sum({{"entity", "pay for gas"}})});
  EXPECT_EQ(eur[0]["abstain_reason"], "mixed units ['$', 'EUR']");
  EXPECT_EQ(eur[0]["support_ids"].size(), 4u);

  // The EUR row has to go first, or the mixed currencies would refuse again and hide what the row
  // in hours does.
  db().execute("DELETE FROM fl_fact_events WHERE unit = 'EUR'");
  fact({.session = "s2", .event_type = "purchase", .entity = "gas", .value_num = 3, .unit = "hours",
        .value_text = "3 hours", .t_valid = "2024-03-04", .quote = "queued 3 hours for gas", .project = "p1"});
  // The same question as before: the new row matches by entity and type, but neither the total nor
  // the support changes.
  const auto hours = probe({sum({{"entity", "pay for gas"}})});
  EXPECT_EQ(hours[0]["answer"], "$65.5");
  EXPECT_EQ(hours[0]["support_ids"], Json::array({1, 2}));
}

// One probe call takes four unreadable plans and a good one, so it also shows that an error in one
// plan does not stop those after it.
TEST_F(PlanExecutor, BadSlotsAreErrorsAndALongEntitySetAnswers) {
  // The set is long enough to be read in chunks. "Gas" and " gas " share a normal form, so both
  // find the same rows, and these must still count once: a second count would double the $65.5.
  Json big = Json::array();
  for (int i = 0; i < 300000; ++i) big.push_back("thing " + std::to_string(i));
  big[150000] = "Gas";
  big[299999] = " gas ";  // the same normal form again, in another chunk
  const auto out = probe({
      Json{{"op", 5}},
      sum({{"entity", "gas"}, {"expected_min", nullptr}}),
      sum({{"entity", "gas"}, {"expected_min", "2.0"}}),
      sum({{"entity", "gas"}, {"expected_min", "two"}}),
      sum({{"entity_set", big}, {"event_type", "purchase"}}),
  });
  // An operation that is a number, and an expected_min that is null, "2.0" or "two", are errors
  // and not abstentions.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(out[i].contains("error")) << out[i];
  EXPECT_EQ(out[2]["message"], "invalid literal for int() with base 10: '2.0'");
  EXPECT_EQ(out[4]["answer"], "$65.5");
  EXPECT_EQ(out[4]["support_ids"], Json::array({1, 2}));
}

// The inner SUM of an AVG widened its event type: the average rests on the
// same widened rows, so the caller's plan carries the mark its certificate
// reads.
TEST_F(PlanExecutor, AvgCarriesItsInnerWideningAndTheCallerKeepsMarks) {
  // No row of type "travel" matches gas, and there is an entity set, so the pull drops the type
  // and marks the plan.
  Json avg{{"op", "AVG"}, {"project_id", "p1"}, {"entity_set", {"gas"}}, {"event_type", "travel"}};
  const auto a = run(avg);
  EXPECT_EQ(a.answer, "$32.75");
  EXPECT_EQ(avg["_fuzzy"], true);
  // AVG is worked out through a SUM, but the caller's plan must still name the operation it asked
  // for.
  EXPECT_EQ(avg["op"], "AVG");

  // The copy already carries the mark that AVG left, so what follows shows that a mark survives
  // further calls.
  Json s = avg;
  s["op"] = "SUM";
  EXPECT_EQ(run(s).answer, "$65.5");
  EXPECT_EQ(s["_fuzzy"], true);
  // A read-only plan is read the same way; the mark goes nowhere.
  const Json ro = avg;
  EXPECT_EQ(pe::execute_plan(db(), ro).answer, "$32.75");
  // Never cleared: the same plan on a call that needs no widening.
  s["event_type"] = "purchase";
  // A purchase of gas is found with its type, so this call has no reason to mark the plan; the
  // mark seen afterwards is the old one.
  EXPECT_EQ(run(s).answer, "$65.5");
  EXPECT_EQ(s["_fuzzy"], true);
}

// A whole number prints without decimals, even one beyond 64 bits. Anything else is rounded to two
// places and keeps at least one decimal, so 8.999 gives "9.0". The double nearest 2.675 lies just
// below it and gives "2.67". Negative zero is whole and prints "0", while -0.001 is rounded and
// keeps its sign.
TEST(PlanExecutorText, NumberTextAndAmounts) {
  const std::vector<std::pair<double, std::string>> numbers = {
      {12.0, "12"},       {-5.0, "-5"},     {2.675, "2.67"}, {8.999, "9.0"},   {0.001, "0.0"},
      {-0.001, "-0.0"},   {33.333, "33.33"}, {2.5, "2.5"},   {-0.0, "0"},      {1e20, "100000000000000000000"},
      {1.005 + 1, "2.0"},
  };
  for (const auto& [v, text] : numbers) EXPECT_EQ(pe::number_text(v), text) << v;
  // The dollar sign goes in front, before a minus too, and other units follow after a blank.
  // "count" and an empty unit print the bare number, and no unit is put in the singular for 1.
  const std::vector<std::tuple<double, std::string, std::string>> amounts = {
      {1234.5, "$", "$1234.5"}, {12.0, "$", "$12"},       {-5.0, "$", "$-5"},   {7.25, "hours", "7.25 hours"},
      {3.0, "count", "3"},      {3.333, "", "3.33"},      {8.999, "EUR", "9.0 EUR"}, {1.0, "weeks", "1 weeks"},
  };
  for (const auto& [v, unit, text] : amounts) EXPECT_EQ(pe::amount_text(v, unit), text) << v << unit;
}

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, while text must hold a whole
// number, with blanks around it allowed. A missing slot gives 1, but a slot that is there and null
// throws. Zero and negative values pass through unchanged.
TEST(PlanExecutorText, ExpectedMinReadsAsInt) {
  const std::vector<std::pair<Json, std::int64_t>> ok = {
      {Json::object(), 1},           {Json{{"expected_min", 3}}, 3},    {Json{{"expected_min", 2.9}}, 2},
      {Json{{"expected_min", -2.9}}, -2}, {Json{{"expected_min", "2"}}, 2}, {Json{{"expected_min", " -7 "}}, -7},
      {Json{{"expected_min", true}}, 1},  {Json{{"expected_min", 0}}, 0},
  };
  for (const auto& [plan, n] : ok) EXPECT_EQ(pe::expected_min(plan), n) << plan;
  for (const Json& bad : {Json(nullptr), Json("2.0"), Json("two"), Json(""), Json::array({1}),
                          Json(std::numeric_limits<double>::infinity())})
    EXPECT_ANY_THROW(pe::expected_min(Json{{"expected_min", bad}})) << bad;
}

// The ladder and the sides on purpose-built rows, through the call state.
class PlanPull : public LedgerTest {
 protected:
  // The calls refer to this plan instead of copying it: they read expected_min from it and write
  // the mark into it. A test that looks at the mark has to reset the plan first.
  Json plan_ = Json::object();

  // Builds the call state directly, without the checks of the dispatch. There is no project and no
  // time window, so rows of every project count until a test sets pid.
  pe::PlanCall call(std::string op, lr::OneOrMany etype = std::monostate{}, std::string ent = "",
                    std::vector<std::string> eset = {}, bool planned = false) {
    return pe::PlanCall{.conn = db(), .plan = plan_, .op = std::move(op), .pid = std::nullopt, .ent = std::move(ent),
                        .etype = std::move(etype), .t0 = std::nullopt, .t1 = std::nullopt,
                        .eset = std::move(eset), .incl_planned = planned};
  }
  // Takes the call by value, since the pull writes the ids it found into the call itself.
  Ids pulled(pe::PlanCall c) {
    c.pull_support();
    return c.ids;
  }
  // Looks only at whether the key is there, because a call that did not widen leaves the plan
  // without it.
  bool marked() const { return plan_.contains("_fuzzy"); }
};

// One row for each reason a rung can let a row in or keep it out: habitual, static, planned, and
// realized with or without a date. Each check names the operation, the type and the entity or set,
// and expects both the ids and the mark.
TEST_F(PlanPull, LadderRungs) {
  const auto hab = fact({.event_type = "activity", .aspect = "habitual", .entity = "yoga", .value_num = 2,
                         .unit = "per_week", .quote = "yoga twice a week"});
  const auto stat = fact({.event_type = "possession", .aspect = "static", .entity = "bikes", .value_num = 3,
                          .quote = "3 bikes"});
  const auto planned = fact({.event_type = "appointment", .event_status = "planned", .entity = "dentist",
                             .t_valid = "2024-05-01", .quote = "dentist next month"});
  // The trips are stored out of date order, so {early, session_day, late} can only come from
  // sorting by date and not from the ids.
  const auto late = fact({.event_type = "travel", .entity = "trip", .t_valid = "2024-05-02", .quote = "trip b"});
  const auto session_day = fact({.event_type = "travel", .entity = "trip", .quote = "trip a"});
  const auto early = fact({.event_type = "travel", .entity = "trip", .t_valid = "2023-01-01", .quote = "trip c"});
  db().commit();

  const auto check = [&](const char* name, pe::PlanCall c, const Ids& ids, bool mark) {
    // The call was built before this body runs and refers to plan_, so assigning here changes the
    // plan it will see and clears the mark of the check before.
    plan_ = Json::object();
    EXPECT_EQ(pulled(std::move(c)), ids) << name;
    EXPECT_EQ(marked(), mark) << name;
  };
  check("numeric op never sees habitual rows", call("SUM", std::monostate{}, "yoga"), {}, false);
  // A routine has no day: no day, position or elapsed time rests on it.
  check("nor does WHEN", call("WHEN", std::monostate{}, "yoga"), {}, false);
  check("nor AGO", call("AGO", std::monostate{}, "yoga"), {}, false);
  check("nor ORDINAL", call("ORDINAL", std::monostate{}, "yoga"), {}, false);
  check("EXISTS without a window does", call("EXISTS", std::monostate{}, "yoga"), {hab}, false);
  check("a value as of a date does", call("ASOF", std::monostate{}, "yoga"), {hab}, false);
  check("static rows through rung 2", call("SUM", std::monostate{}, "bikes"), {stat}, false);
  check("planned rows only for COUNT with include_planned", call("COUNT", std::monostate{}, "dentist", {}, true),
        {planned}, false);
  check("COUNT without include_planned", call("COUNT", std::monostate{}, "dentist"), {}, false);
  check("SUM ignores include_planned", call("SUM", std::monostate{}, "dentist", {}, true), {}, false);
  check("WHEN never sees planned rows", call("WHEN", std::monostate{}, "dentist"), {}, false);
  // A row without a date of its own takes its session's day (2024-01-01).
  check("by date", call("WHEN", std::monostate{}, "trip"), {early, session_day, late}, false);
  // The entity text "bikes" would find the static row, but a set that is not empty decides alone,
  // and "Trip " matches once trimmed and lower-cased.
  check("the entity set replaces the entity text", call("SUM", std::monostate{}, "bikes", {"Trip "}),
        {early, session_day, late}, false);
  check("neither: every entity", call("DIFF", std::string("possession")), {stat}, false);
  check("no widening without a set", call("SUM", std::string("purchase"), "trip"), {}, false);
  check("no widening without a type", call("SUM", std::monostate{}, "", {"nobody"}), {}, false);
  // Widening needs both a set and a type, as the two checks above show by lacking one each. It
  // drops the type and keeps the set.
  check("widened and marked", call("SUM", std::string("purchase"), "", {"trip"}), {early, session_day, late}, true);
  check("marked though nothing is found", call("SUM", std::string("purchase"), "", {"nobody"}), {}, true);
  check("widened untyped rung 6 for COUNT", call("COUNT", std::string("travel"), "", {"dentist"}, true), {planned},
        true);
  check("non-numeric widening", call("EXISTS", std::string("purchase"), "", {"yoga"}), {hab}, true);
  // With a list of types a row needs to match only one of them, so the trips are found as "travel"
  // without widening.
  check("a pair of types", call("SUM", std::vector<std::string>{"purchase", "travel"}, "trip"),
        {early, session_day, late}, false);
}

TEST_F(PlanPull, ScoreAndProject) {
  fact({.event_type = "purchase", .entity = "gas", .value_num = 1, .quote = "a", .project = "p1"});
  fact({.event_type = "purchase", .entity = "gas", .value_num = 2, .quote = "b", .project = "p1"});
  const auto other = fact({.session = "s9", .event_type = "purchase", .entity = "gas", .value_num = 3, .quote = "c",
                           .project = "p2"});
  db().commit();
  plan_ = Json{{"expected_min", 4}};
  auto c = call("SUM", std::monostate{}, "gas");
  c.pid = "p1";
  c.pull_support();
  EXPECT_EQ(c.ids.size(), 2u);
  EXPECT_EQ(c.score, 0.5);
  plan_ = Json{{"expected_min", 3}};
  c.pid = "p2";
  // The same call is pulled again. The new ids replace the old ones; if they were appended, the
  // two rows of p1 would still be in the list.
  c.pull_support();
  EXPECT_EQ(c.ids, Ids{other});
  EXPECT_EQ(c.score, 1.0 / 3.0);
  c.ent = "nothing";
  c.pull_support();
  EXPECT_EQ(c.score, 0.0);
}

// A side of a DIFF needs a number. For "run" the realized row has none, so the planned row with
// the value 5 is taken and the plan is marked. For "swim" a realized row has a value, so both
// realized rows come back without a mark and the habitual one stays out.
TEST_F(PlanPull, DiffSides) {
  const auto no_value = fact({.event_type = "activity", .entity = "run", .quote = "ran"});
  const auto planned = fact({.event_type = "activity", .event_status = "planned", .entity = "run", .value_num = 5,
                             .quote = "will run 5"});
  const auto valued = fact({.event_type = "activity", .entity = "swim", .value_num = 2, .quote = "swam 2"});
  const auto bare = fact({.event_type = "activity", .entity = "swim", .quote = "swam"});
  fact({.event_type = "activity", .aspect = "habitual", .entity = "swim", .value_num = 3, .quote = "swim weekly"});
  fact({.event_type = "purchase", .event_status = "planned", .entity = "bike", .value_num = 9, .quote = "bike"});
  db().commit();

  auto c = call("DIFF", std::string("activity"));
  EXPECT_EQ(c._side("swim", {}).size(), 2u);
  // This has to be checked before the "run" side, which sets the mark that later calls do not
  // clear.
  EXPECT_FALSE(marked());
  const auto side = c._side("run", {});
  // Stops the test here if the side is empty, so that the next line does not index into nothing.
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(side[0].event_id, planned);
  EXPECT_TRUE(marked());
  plan_ = Json::object();
  // The set decides with an empty entity text; the event type is kept.
  const auto by_set = c._side("", {"SWIM"});
  EXPECT_EQ(by_set[0].event_id, valued);
  EXPECT_EQ(by_set[1].event_id, bare);
  // The bike is a planned purchase and the call asks for activities, so it stays out; the plan
  // ends up marked although this side is empty.
  EXPECT_TRUE(c._side("bike", {}).empty());
  EXPECT_TRUE(marked());
  (void)no_value;
}

// Chunks are read one by one, so their rows have to be merged afterwards: sorted by date over all
// chunks, and each row listed once even when two chunks name its entity.
TEST_F(PlanPull, LongEntitySetsReadInChunksAsOneList) {
  std::vector<std::string> set;
  for (int i = 0; i < 25000; ++i) set.push_back("e" + std::to_string(i));
  std::vector<std::int64_t> want;
  // The entities come from the end, the start and the middle of the set, stored in an order that
  // differs from their dates. e3 gets two rows with the same day and quote, and both must come
  // back.
  for (int i : {24999, 3, 12000, 3}) {
    // The day is 10 plus the last digit of the number, so it has two digits and needs no padding:
    // 24999 gives the 19th, 3 the 13th and 12000 the 10th.
    want.push_back(fact({.event_type = "travel", .entity = "e" + std::to_string(i),
                         .t_valid = "2024-01-" + std::to_string(10 + i % 10), .quote = "q" + std::to_string(i)}));
  }
  set.push_back("E3 ");  // a repeat of e3 in the last chunk
  db().commit();
  const Ids ids = pulled(call("WHEN", std::monostate{}, "", set));
  // 2024-01-10 (e12000), 2024-01-13 (e3 twice, by id), 2024-01-19 (e24999).
  EXPECT_EQ(ids, (Ids{want[2], want[1], want[3], want[0]}));
}

}  // namespace
