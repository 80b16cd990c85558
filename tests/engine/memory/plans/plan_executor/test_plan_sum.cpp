// SUM and AVG of the plan executor, and the recovery fallbacks before the
// branches: each case writes its own rows into an empty ledger and runs one
// plan. Unit choice (with the mixed-unit refusal for a left-out currency or
// duration unit), the completeness gate, duplicate removal, the compound
// entity check, the total's text, AVG over the sum, and which fallback runs
// for which operation.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"
#include "engine/memory/plans/plan_executor/plan_recovery.hpp"
#include "engine/memory/plans/plan_executor/plan_sum.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
namespace fl = engine::memory::fact_ledger;
namespace pe = engine::memory::plan_executor;
using Ids = std::vector<std::int64_t>;

// A fact worth `n` in `unit` (none when empty), entity "x" unless given.
Fact amount(std::optional<double> n, std::string unit = "$", std::string entity = "x") {
  Fact f;
  f.event_type = "purchase";
  f.entity = std::move(entity);
  f.value_num = n;
  // An empty unit leaves the field unset instead of storing an empty string. Refusals list such a
  // row's unit as ''.
  if (!unit.empty()) f.unit = std::move(unit);
  return f;
}

// Refines a fact from amount(). The value text is overwritten even when {} is passed, whereas a
// missing quote or an empty date leaves the fact's own in place for load() to fill in.
Fact with(Fact f, std::optional<std::string> value_text, std::optional<std::string> quote = std::nullopt,
          std::string t_valid = "") {
  f.value_text = std::move(value_text);
  if (quote) f.quote = std::move(*quote);
  if (!t_valid.empty()) f.t_valid = std::move(t_valid);
  return f;
}

// One table row for check(). Exactly one of `answer` and `reason` is set, and `support` is
// compared in order as well as in content.
struct Case {
  std::string name;
  std::vector<Fact> facts;
  Json plan;  // merged over {"op": "SUM", "entity": "x"}
  std::optional<std::string> answer;
  std::optional<std::string> reason;
  std::vector<int> support;  // indexes into facts
};

class PlanSum : public fact_ledger_test::LedgerTest {
 protected:
  // Quotes and dates are made distinct unless a case gives its own ("-" for
  // no date of the fact's own), so rows are duplicates only on purpose.
  std::vector<std::int64_t> load(std::vector<Fact> facts) {
    db().execute("DELETE FROM fl_fact_events");
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      Fact f = facts[i];
      // "q" stands for "the case gave no quote". An empty quote is a different value and is kept,
      // which the empty-quote case relies on.
      if (f.quote == "q") f.quote = "quote " + std::to_string(i);
      // Index 0 becomes 2024-02-01 and index 9 becomes 2024-02-10. The dates stay valid for up to
      // 29 facts, the length of that February.
      if (!f.t_valid) f.t_valid = "2024-02-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
      // Has to come after the default date: "-" counts as a date there and is left alone, then is
      // cleared here. In the reverse order the row would be given a February date.
      if (f.t_valid == "-") f.t_valid.reset();
      ids.push_back(fact(f));
    }
    db().commit();
    return ids;
  }

  // Runs each case through the whole executor: load the rows, merge the plan, execute, then
  // compare answer, reason and cited rows. `op` lets the AVG table use the same path.
  void check(const std::vector<Case>& cases, std::string_view op = "SUM") {
    for (const auto& c : cases) {
      const auto ids = load(c.facts);
      Json plan{{"op", op}, {"entity", "x"}};
      // The case's keys replace the defaults, so {"entity", ""} removes the "x". A case that gives
      // only entity_set still carries entity "x", yet its rows are chosen by the set.
      for (const auto& [k, v] : c.plan.items()) plan[k] = v;
      const auto got = pe::execute_plan(db(), plan);
      Ids want;
      for (int i : c.support) want.push_back(ids[static_cast<std::size_t>(i)]);
      EXPECT_EQ(got.answer, c.answer) << c.name << ": " << got.abstain_reason.value_or("");
      EXPECT_EQ(got.abstain_reason, c.reason) << c.name;
      EXPECT_EQ(got.support_ids, want) << c.name;
      // Holds for every case here, including those that set quote_recover or use a pronoun as
      // entity.
      EXPECT_FALSE(got.recovered) << c.name;
      if (c.reason) {
        // A refusal scores zero even when it cites rows.
        EXPECT_EQ(got.support_score, 0.0) << c.name;
      }
    }
  }
};

TEST_F(PlanSum, UnitChoice) {
  // Hours beside a single currency are left out silently and not cited, but a second currency, a
  // second duration unit or a number without a unit beside a currency refuses, naming the units in
  // sorted order and citing all rows. A demanded unit is trimmed but case-sensitive: " hours "
  // matches, "Hours" does not. In the last case the value text wins over the stored number, so "a
  // week and a half" gives 1.5 weeks and not 10.
  check({
      {"dollars beside hours: dollars only", {amount(10), amount(2, "hours"), amount(5)}, {}, "$15", {}, {0, 2}},
      {"hours beside days: a left-out duration unit refuses",
       {amount(3, "hours"), amount(2, "days")}, {}, {}, "mixed units ['days', 'hours']", {0, 1}},
      {"EUR and GBP", {amount(1, "EUR"), amount(2, "GBP")}, {}, {}, "mixed units ['EUR', 'GBP']", {0, 1}},
      {"dollars beside euros", {amount(1, "EUR"), amount(2), amount(3, "hours")}, {}, {},
       "mixed units ['$', 'EUR']", {0, 1, 2}},
      {"no unit beside EUR", {amount(4, ""), amount(2, "EUR")}, {}, {}, "mixed units ['', 'EUR']", {0, 1}},
      {"zero counts as a number", {amount(0, "EUR"), amount(5, "")}, {}, {}, "mixed units ['', 'EUR']", {0, 1}},
      {"no units at all", {amount(2, ""), amount(3, "")}, {}, "5", {}, {0, 1}},
      {"a demand is exact", {amount(2, "hours"), amount(std::nullopt, "")}, {{"unit", "Hours"}}, {},
       "no rows in demanded unit 'Hours'", {0, 1}},
      {"a demand is trimmed", {amount(1, "hours"), amount(2, "hours")}, {{"unit", " hours "}}, "3 hours", {}, {0, 1}},
      {"a demand keeps other currencies out", {amount(10), amount(5, "EUR")}, {{"unit", "$"}}, "$10", {}, {0}},
      {"a demand in another kind", {amount(10), amount(5, "EUR"), amount(2, "hours")}, {{"unit", "hours"}},
       "2 hours", {}, {2}},
      {"nothing numeric", {amount(std::nullopt, "")}, {}, {}, "rows missing numeric values", {0}},
      {"nothing numeric, a demand", {amount(std::nullopt, "")}, {{"unit", "$"}}, {}, "no rows in demanded unit '$'",
       {0}},
      {"a week and a half", {with(amount(10, "count"), "a week and a half")}, {}, "1.5 weeks", {}, {0}},
  });
}

// A row without a number refuses the sum only when one entity is asked for, and a set with one
// entry counts as one. Several entities, a pronoun as the subject, or quote_recover let the sum go
// on with the rows that have numbers, and only those are cited.
TEST_F(PlanSum, CompletenessAndDuplicates) {
  // Of two duplicates the first is kept and cited. Entities and quotes are compared without regard
  // to case or extra spaces, values at four decimal places: 12.00004 and 12.00001 both become
  // 12.0000, while 12.00006 becomes 12.0001 and counts separately. The same quote under two dates
  // is one payment unless the sentence names both days.
  check({
      {"same entity, value, unit and date", {with(amount(40, "$", "Gas"), {}, {}, "2024-03-01"),
                                             with(amount(40, "$", "gas "), {}, {}, "2024-03-01")},
       {{"entity", ""}}, "$40", {}, {0}},
      {"two dates, two quotes", {amount(40), amount(40)}, {}, "$80", {}, {0, 1}},
      {"no dates of their own: the session's day", {with(amount(40), {}, {}, "-"), with(amount(40), {}, {}, "-")},
       {}, "$40", {}, {0}},
      {"one sentence twice", {with(amount(12, "$", "a"), {}, "Paid 12"), with(amount(12, "$", "b"), {}, "paid  12")},
       {{"entity_set", {"a", "b"}}}, "$12", {}, {0}},
      {"one sentence naming two days", {with(amount(12), {}, "paid 12 on May 2 and on May 9", "2024-05-02"),
                                        with(amount(12), {}, "paid 12 on May 2 and on May 9", "2024-05-09")},
       {}, "$24", {}, {0, 1}},
      {"one sentence naming one day, dated twice",
       {with(amount(12), {}, "paid 12 on May 2", "2024-05-02"), with(amount(12), {}, "paid 12 on May 2", "2024-05-09")},
       {}, "$12", {}, {0}},
      {"empty quotes never match", {with(amount(12, "$", "a"), {}, ""), with(amount(12, "$", "b"), {}, "")},
       {{"entity_set", {"a", "b"}}}, "$24", {}, {0, 1}},
      {"four places", {with(amount(12.00004), {}, {}, "2024-03-01"), with(amount(12.00001), {}, {}, "2024-03-01")},
       {}, "$12.0", {}, {0}},
      {"four places apart", {with(amount(12.00004), {}, {}, "2024-03-01"),
                             with(amount(12.00006), {}, {}, "2024-03-01")},
       {}, "$24.0", {}, {0, 1}},
      {"a row without a number refuses one entity", {amount(5), amount(std::nullopt, "")}, {}, {},
       "rows missing numeric values", {0, 1}},
      {"several entities tolerate it", {amount(5, "$", "a"), amount(std::nullopt, "", "b"), amount(6, "$", "b")},
       {{"entity_set", {"a", "b"}}}, "$11", {}, {0, 2}},
      {"one entry is one entity", {amount(5, "$", "a"), amount(std::nullopt, "", "a")},
       {{"entity_set", {"a"}}}, {}, "rows missing numeric values", {0, 1}},
      {"a pronoun subject was recovered", {amount(5, "$", "I"), amount(std::nullopt, "", "i")}, {{"entity", "i"}},
       "$5", {}, {0}},
      {"the gatekeeper's quote retry", {amount(5), amount(std::nullopt, "")}, {{"quote_recover", true}}, "$5", {},
       {0}},
  });
}

// Totals follow the same rule as the weekly rates of FREQ: 12.0 is whole and prints "$12", but
// 8.999 is not whole before rounding and prints "9.0". Adding 0.1, 0.2 and 0.3 leaves a tiny
// binary remainder that the rounding removes.
TEST_F(PlanSum, CompoundEntitiesAndTotals) {
  const Json coffee_latte{{"entity_set", {"coffee", "latte"}}};
  // The set picks the rows while the entity text is only checked for its parts, so one pair of
  // rows can be tried against many texts.
  auto plan = [&](std::string entity) {
    Json p = coffee_latte;
    p["entity"] = std::move(entity);
    return p;
  };
  const std::vector<Fact> coffee = {amount(5, "$", "coffee"), with(amount(3, "$", "latte"), {}, "a latte")};
  // Same rows and amounts as `coffee`; only the second quote differs. Its plural "teas" is enough
  // to support the part "tea".
  const std::vector<Fact> teas = {amount(5, "$", "coffee"), with(amount(3, "$", "latte"), {}, "two teas at lunch")};
  // The text is split at the word "and" once case and spaces are normalised; "&" and a comma do
  // not split, so those texts pass unchecked. Each part needs support in the rows, and the first
  // one without it is named in the refusal. With all parts found the sum is 5 + 3 = 8.
  check({
      {"tea not found", coffee, plan("coffee and tea"), {}, "compound sum: no support for 'tea'", {0, 1}},
      {"tea in a quote", teas, plan("coffee and tea"), "$8", {}, {0, 1}},
      {"normal form first", teas, plan("Coffee   AND Tea"), "$8", {}, {0, 1}},
      {"no separator", coffee, plan("coffee&tea"), "$8", {}, {0, 1}},
      {"no separator either", coffee, plan("coffee, tea"), "$8", {}, {0, 1}},
      {"both parts needed", coffee, plan("rock and coffee"), {}, "compound sum: no support for 'rock'", {0, 1}},
      {"a part of stop words passes", coffee, plan("the and coffee"), "$8", {}, {0, 1}},
      {"a hyphenated word is never found", {amount(5, "$", "t-shirt"), amount(3, "$", "latte")},
       Json{{"entity_set", {"t-shirt", "latte"}}, {"entity", "t-shirt and latte"}}, {},
       "compound sum: no support for 't-shirt'", {0, 1}},
      {"a quote in the part", coffee, plan("kid's toys and coffee"), {},
       "compound sum: no support for \"kid's toys\"", {0, 1}},
      {"the first unsupported part", coffee, plan("juice and tea"), {}, "compound sum: no support for 'juice'",
       {0, 1}},
      {"a set without an entity text", coffee, coffee_latte, "$8", {}, {0, 1}},
      {"whole dollars", {amount(12.0)}, {}, "$12", {}, {0}},
      {"negative dollars", {amount(-5.0)}, {}, "$-5", {}, {0}},
      {"hours", {amount(3.3333, "hours")}, {}, "3.33 hours", {}, {0}},
      {"count", {amount(3.0, "count")}, {}, "3", {}, {0}},
      {"whole only after rounding", {amount(8.999, "")}, {}, "9.0", {}, {0}},
      {"left to right", {amount(0.1, ""), amount(0.2, ""), amount(0.3, "")}, {}, "0.6", {}, {0, 1, 2}},
  });
}

// The divisor is the number of rows the sum cites: 40 + 50 + 60 = 150 over 3 gives 50. A refusal
// by SUM, whether for mixed units or for no rows, passes through with its own reason.
TEST_F(PlanSum, AverageOverTheSum) {
  check(
      {
          {"$150 over 3", {amount(40), amount(50), amount(60)}, {}, "$50", {}, {0, 1, 2}},
          {"$100 over 3", {amount(30), amount(30.5), amount(39.5)}, {}, "$33.33", {}, {0, 1, 2}},
          {"$7 over 2", {amount(3), amount(4)}, {}, "$3.5", {}, {0, 1}},
          {"the unit stays behind", {amount(3.5, "hours"), amount(4, "hours")}, {}, "3.75 hours", {}, {0, 1}},
          {"bare over 4", {amount(1, ""), amount(2, ""), amount(3, ""), amount(4, "")}, {}, "2.5", {}, {0, 1, 2, 3}},
          {"bare over 5", {amount(1, ""), amount(2, ""), amount(3, ""), amount(2, ""), amount(2, "")}, {}, "2", {},
           {0, 1, 2, 3, 4}},
          {"a negative sum keeps its sign", {amount(-5), amount(-15)}, {}, "$-10", {}, {0, 1}},
          {"the sum's abstention as it is", {amount(1, "EUR"), amount(2, "GBP")}, {}, {},
           "mixed units ['EUR', 'GBP']", {0, 1}},
          {"no rows", {amount(1, "$", "y")}, {}, {}, "empty support set", {}},
      },
      "AVG");
}

// Calls the averaging step directly, with sum texts and row lists that need not come from a real
// ledger.
TEST(PlanAverage, FromTheSumsAnswer) {
  struct Case {
    std::optional<std::string> sum;
    Ids ids;
    std::optional<std::string> answer;
    std::optional<std::string> reason;
  };
  // The number is read back out of the answer's text, so a currency sign, a minus, a thousands
  // comma and a trailing unit must all survive parsing: "$1,200" over two ids gives "$600". An
  // empty id list refuses instead of dividing by zero.
  const std::vector<Case> cases = {
      {"$150", {1, 2, 3}, "$50", {}},
      {"$100", {1, 2, 3}, "$33.33", {}},
      {"$7", {1, 2}, "$3.5", {}},
      {"7.5 hours", {1, 2}, "3.75 hours", {}},
      {"10", {1, 2, 3, 4}, "2.5", {}},
      {"10", {1, 2, 3, 4, 5}, "2", {}},
      {"$-20", {1, 2}, "$-10", {}},
      {"$1,200", {1, 2}, "$600", {}},
      {"5", {}, {}, "no rows for average"},
      {"many", {4}, {}, "unparseable sum for average"},
  };
  for (const auto& c : cases) {
    const auto got = pe::avg_of_sum(fl::LedgerAnswer{c.sum, std::nullopt, c.ids, 0.5});
    EXPECT_EQ(got.answer, c.answer) << *c.sum;
    EXPECT_EQ(got.abstain_reason, c.reason) << *c.sum;
    EXPECT_EQ(got.support_ids, c.ids) << *c.sum;
    // The sum's score is handed on with an average, but a refusal made by the averaging step
    // itself resets it to zero.
    EXPECT_EQ(got.support_score, c.answer ? 0.5 : 0.0) << *c.sum;
  }
  // An abstaining sum comes back unchanged, score included.
  const fl::LedgerAnswer refused{std::nullopt, "mixed units ['EUR', 'GBP']", {3, 4}, 0.7};
  // The score of 0.7 shows the difference from the refusals above: an answer that was already
  // missing is returned before any score is reset.
  EXPECT_EQ(pe::avg_of_sum(refused), refused);
}

TEST_F(PlanSum, ScoreFollowsThePulledRows) {
  load({amount(1), amount(2), amount(3)});
  // Three rows against five expected give 3 / 5 = 0.6.
  Json plan{{"op", "SUM"}, {"entity", "x"}, {"expected_min", 5}};
  EXPECT_EQ(pe::execute_plan(db(), plan).support_score, 0.6);
  // Three rows for one expected would be 3, so the score is capped at 1.
  plan["expected_min"] = 1;
  EXPECT_EQ(pe::execute_plan(db(), plan).support_score, 1.0);
  // Zero must not end up as a divisor; it scores as fully supported.
  plan["expected_min"] = 0;
  EXPECT_EQ(pe::execute_plan(db(), plan).support_score, 1.0);
}

TEST(PlanSumPasses, TriplesAndPronouns) {
  // Builds a triple with a number, an empty middle field and a fact of which only the id and the
  // entity matter here.
  auto triple = [](std::optional<double> n, std::string entity) {
    return pe::NumericTriple{n, "", {.event_id = 1, .entity = std::move(entity)}};
  };
  EXPECT_FALSE(pe::_numbers_present({}));
  // Presence is what counts, not the value: 0.0 is a number, and one such row is enough.
  EXPECT_TRUE(pe::_numbers_present({triple(std::nullopt, "a"), triple(0.0, "a")}));
  // The entity is trimmed and lower-cased before it is compared, so " We " matches.
  EXPECT_TRUE(pe::any_pronoun_row({triple(std::nullopt, "x"), triple(2, " We ")}));
  // The pronoun has to stand on a row that has a number. Here "i" has none, and the row with the
  // number is about gas.
  EXPECT_FALSE(pe::any_pronoun_row({triple(std::nullopt, "i"), triple(2, "gas")}));
  EXPECT_FALSE(pe::any_pronoun_row({triple(2, "mine")}));
  EXPECT_EQ(pe::sum_values({triple(7, "a")}), 7.0);
}

// Which fallback runs, on which rows, through the call state.
class PlanRecovery : public fact_ledger_test::LedgerTest {
 protected:
  // Shared by the calls made from it: a fallback that finds rows writes "_fuzzy" into this object,
  // where the test reads it. It therefore has to be emptied before a later call is checked for the
  // mark.
  Json plan_ = Json::object();
  // Fills the call state by hand with no event type, window or entity set, so a test can run
  // pull_support() and recover_support() as separate steps and look at the ids in between.
  pe::PlanCall call(std::string op, std::string ent, std::optional<std::string> pid = std::nullopt) {
    return pe::PlanCall{.conn = db(), .plan = plan_, .op = std::move(op), .pid = std::move(pid),
                        .ent = std::move(ent), .etype = std::monostate{}, .t0 = std::nullopt, .t1 = std::nullopt,
                        .eset = {}, .incl_planned = false};
  }
};

TEST_F(PlanRecovery, FallbacksByOperation) {
  // The entity is "i" and "bed" occurs only in the quote, so a pull by entity misses this row and
  // only a fallback can find it.
  const auto bed = fact({.event_type = "activity", .entity = "i", .value_text = "2 AM", .t_valid = "2024-03-01",
                         .quote = "didn't get to bed until 2 AM"});
  // Found by its entity but without a number, while the next row has the amount and mentions gas
  // only in its quote.
  const auto gas_text = fact({.event_type = "purchase", .entity = "gas", .value_text = "plenty", .quote = "gas again"});
  const auto gas_paid = fact({.event_type = "purchase", .entity = "i", .value_num = 30, .unit = "$",
                              .value_text = "$30", .quote = "spent $30 on gas"});
  // The id is not kept because no call below may return this row.
  fact({.session = "s9", .event_type = "purchase", .entity = "i", .value_num = 9, .unit = "$", .quote = "gas 9",
        .project = "other"});
  const auto tea = fact({.event_type = "purchase", .entity = "tea", .value_num = 4, .unit = "$", .quote = "tea"});
  const auto tea_bag = fact({.event_type = "purchase", .entity = "tea", .quote = "tea bags"});
  db().commit();

  auto when = call("WHEN", "go to bed");
  when.pull_support();
  // An empty result means the executor can carry on with the ids in the call; a value would be the
  // final abstention.
  EXPECT_EQ(pe::recover_support(when), std::nullopt);
  EXPECT_EQ(when.ids, Ids{bed});
  EXPECT_EQ(plan_["_fuzzy"], true);

  // Clears the mark left by the previous call, which would otherwise make the check for its
  // absence fail.
  plan_ = Json::object();
  auto pulled = call("WHEN", "tea");
  pulled.pull_support();
  EXPECT_EQ(pe::recover_support(pulled), std::nullopt);
  EXPECT_EQ(pulled.ids, (Ids{tea, tea_bag}));
  EXPECT_FALSE(plan_.contains("_fuzzy"));

  // Rows without a number bring in the fallback although there are rows;
  // the other project's gas stays out.
  auto sum = call("SUM", "gas", "default");
  sum.pull_support();
  EXPECT_EQ(sum.ids, Ids{gas_text});
  EXPECT_EQ(pe::recover_support(sum), std::nullopt);
  // The recovered rows replace the pulled ones: the gas row without a number is gone, not merely
  // joined by the paid one.
  EXPECT_EQ(sum.ids, Ids{gas_paid});
  EXPECT_EQ(plan_["_fuzzy"], true);

  plan_ = Json::object();
  auto one_number = call("SUM", "tea");
  one_number.pull_support();
  EXPECT_EQ(pe::recover_support(one_number), std::nullopt);
  // One number among the pulled rows is enough to keep them all, including the tea bags without a
  // value. No fallback runs.
  EXPECT_EQ(one_number.ids, (Ids{tea, tea_bag}));
  EXPECT_FALSE(plan_.contains("_fuzzy"));

  auto nothing = call("SUM", "kites");
  nothing.pull_support();
  EXPECT_EQ(pe::recover_support(nothing)->abstain_reason, "empty support set");
  // A fallback that was tried and found nothing must leave the plan unmarked.
  EXPECT_FALSE(plan_.contains("_fuzzy"));

  // Without an entity text no fallback finds anything.
  for (const char* op : {"WHEN", "SUM", "COUNT"}) {
    // No row belongs to project "nobody", so the pull is empty and each operation reaches the
    // point where a fallback would be needed.
    auto blank = call(op, "", "nobody");
    blank.pull_support();
    EXPECT_EQ(pe::recover_support(blank), pe::abstain("empty support set")) << op;
  }
}

TEST_F(PlanRecovery, OperationsWithoutAFallbackAbstainAtOnce) {
  // A tempting row: its quote has the wording and the number a fallback could pick up, so an empty
  // answer shows that none was used.
  fact({.event_type = "activity", .entity = "i", .value_num = 2, .unit = "hours", .quote = "ran for 2 hours"});
  db().commit();
  for (const char* op : {"ORDINAL", "AGO", "DURATION", "DELTA_AROUND", "ASOF", "COUNT"}) {
    Json plan{{"op", op}, {"entity", "hours run"}, {"project_id", "default"}};
    // COUNT is asked for a word that the row does not contain, so it ends with the same empty
    // support set as the others.
    if (std::string_view(op) == "COUNT") plan["entity"] = "kites";
    const auto got = pe::execute_plan(db(), plan);
    EXPECT_EQ(got, pe::abstain("empty support set")) << op;
    EXPECT_FALSE(plan.contains("_fuzzy")) << op;
  }
}

TEST_F(PlanRecovery, RecoveredRowsGetTheirOwnScore) {
  // The amounts exist only as text, "1 hours" to "3 hours", and the subject is "i", so neither the
  // entity nor a stored number leads to them. Distinct dates and quotes keep the rows from being
  // taken for duplicates.
  for (int i = 0; i < 3; ++i)
    fact({.event_type = "travel", .entity = "i", .value_text = std::to_string(i + 1) + " hours",
          .t_valid = "2024-03-0" + std::to_string(i + 1), .quote = "drove " + std::to_string(i + 1) + " hours"});
  db().commit();
  Json plan{{"op", "SUM"}, {"entity", "driving"}, {"expected_min", 5}};
  const auto got = pe::execute_plan(db(), plan);
  // The texts are read as 1 + 2 + 3 hours.
  EXPECT_EQ(got.answer, "6 hours");
  // The score counts the three recovered rows against the five expected, 3 / 5, although the
  // direct pull had found none.
  EXPECT_EQ(got.support_score, 0.6);
  EXPECT_EQ(plan["_fuzzy"], true);
}

}  // namespace
