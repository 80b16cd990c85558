// EXISTS, WHEN and ORDINAL of the plan executor: the small ledger through
// the engine probe (a habit exists, the latest gas payment, the first and
// last ones, positions out of range and that do not convert), then the
// edge cases on purpose-built rows, and the conversion of "k".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/errors.hpp"
#include "engine/memory/plans/plan_executor/ledger_small.hpp"
#include "engine/memory/plans/plan_executor/plan_when.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerSmall;
using fact_ledger_test::OpCase;
using fact_ledger_test::PlanProbe;
using fact_ledger_test::refuses;
using fact_ledger_test::says;
namespace pe = engine::memory::plan_executor;
using Ids = std::vector<std::int64_t>;

// Builds a plan for project p1 and lays the keys of extra over it. A null extra is skipped because
// update accepts only an object and throws on anything else. With true as its second argument,
// update merges nested objects instead of replacing them whole.
Json p1(const char* op, Json extra) {
  Json plan{{"op", op}, {"project_id", "p1"}};
  if (!extra.is_null()) plan.update(extra, true);
  return plan;
}

// Adds nothing to LedgerSmall; it gives these cases a suite name of their own while the rows come
// from the shared small ledger.
class PlanWhenSmall : public LedgerSmall {};

TEST_F(PlanWhenSmall, RowAnswersOnTheSmallLedger) {
  const Json gas{{"entity", "gas"}};
  // Takes k as Json so that one helper can pass a number, a text, a null or an array through
  // unchanged. The plan is built anew on each call, so no k carries over to the next case.
  auto ordinal = [&](Json k) {
    Json plan = p1("ORDINAL", gas);
    plan["k"] = std::move(k);
    return plan;
  };
  // Ids are listed in the order ORDINAL counts them: 1, 3, 2. That is why k=1 answers from row 1
  // and k=-1 from row 2, and why a refusal lists {1, 3, 2}. The huge positions must be refused
  // with their full digits: 1e30 is reported as 1000000000000000019884624838656, the exact value
  // of that double, and the largest unsigned 64-bit number is not wrapped to a negative one.
  expect_cases({
      {"a habit exists", p1("EXISTS", {{"entity", "running"}}), says("yes", {5, 6})},
      {"not in another project", Json{{"op", "EXISTS"}, {"project_id", "p2"}, {"entity", "running"}},
       refuses("no active facts for entity")},
      {"the day of the latest payment", p1("WHEN", gas), says("2024-03-10", {2})},
      {"the first", ordinal(1), says("$40", {1})},
      {"the last", ordinal(-1), says("$25.50", {2})},
      {"out of range", ordinal(5), refuses("k=5 out of range", {1, 3, 2})},
      {"a huge position keeps its digits", ordinal("123456789012345678901234567890"),
       refuses("k=123456789012345678901234567890 out of range", {1, 3, 2})},
      {"a huge real too", ordinal(1e30), refuses("k=1000000000000000019884624838656 out of range", {1, 3, 2})},
      {"beyond 64 bits", ordinal(Json(std::numeric_limits<std::uint64_t>::max())),
       refuses("k=18446744073709551615 out of range", {1, 3, 2})},
  });
  // These are errors, not refusals: a k that cannot become a whole number stops the plan instead
  // of reporting a position out of range. The text "2.5" belongs here although the real 2.5 would
  // be cut to 2.
  for (const Json& k : {Json("two"), Json(nullptr), Json("2.5"), Json::array({1})}) {
    const auto out = probe({ordinal(k)});
    EXPECT_TRUE(out[0].contains("error")) << k << ": " << out[0];
  }
  // Found only by the quote recovery: realized gas rows, never the negated
  // "$60".
  const auto recovered = probe({p1("WHEN", {{"entity", "pay for gas"}})})[0];
  EXPECT_EQ(recovered["fuzzy"], true);
  // ASSERT rather than EXPECT, because the next line reads element 0, and indexing past the end of
  // a const JSON array is undefined.
  ASSERT_EQ(recovered["support_ids"].size(), 1u);
  const auto id = recovered["support_ids"][0].get<int>();
  // Which of the three realized rows answers is left open, so a change in how recovered rows are
  // ranked does not break this check; a support id outside them does.
  EXPECT_TRUE(id == 1 || id == 2 || id == 3) << recovered;
  EXPECT_NE(recovered["answer"], "$60");
}

// Starts from rows each test inserts itself, so expected ids are taken from the insert helpers and
// not written as literals.
class PlanWhen : public PlanProbe {
 protected:
  // Inserts a dated activity and returns its id. Text, date and number can each be absent, which
  // lets a test choose the field that has to supply the answer. Rows without a date are inserted
  // through undated instead.
  std::int64_t row(std::optional<std::string> text, std::optional<std::string> t_valid,
                   std::optional<double> value = std::nullopt, std::string entity = "nap") {
    return fact({.event_type = "activity", .entity = std::move(entity), .value_num = value,
                 .value_text = std::move(text), .t_valid = std::move(t_valid), .quote = "q"});
  }
};

TEST_F(PlanWhen, ExistsCountsOnlyRealizedRowsOfEveryAspect) {
  // One dentist row for each status that is not realized. All five must stay invisible to EXISTS,
  // even in the case that sets include_planned.
  for (const char* status : {"planned", "recommended", "hypothetical", "negated", "cancelled"})
    fact({.event_type = "appointment", .event_status = status, .entity = "dentist", .quote = status});
  const auto habit = fact({.event_type = "activity", .aspect = "habitual", .entity = "yoga", .quote = "yoga"});
  const auto owned = fact({.event_type = "possession", .aspect = "static", .entity = "bike", .quote = "bike"});
  const auto none = undated({.event_type = "travel", .entity = "trip", .quote = "trip"});
  const Json exists{{"op", "EXISTS"}};
  // Copies the bare plan before merging, so the keys of one case cannot leak into another.
  auto with = [&](Json extra) {
    Json plan = exists;
    if (!extra.is_null()) plan.update(extra, true);
    return plan;
  };
  // The bike is stored as a possession; asked for as travel through entity_set it is still found,
  // but the answer is marked fuzzy. The yoga habit and the undated trip differ under a window: the
  // habit is refused even by one spanning 2000 to 2100, while the trip passes one in 2030.
  expect_cases({
      {"other statuses", with({{"entity", "dentist"}, {"include_planned", true}}),
       refuses("no active facts for entity")},
      {"a habit", with({{"entity", "yoga"}}), says("yes", {habit})},
      // A routine has no day to place inside a window.
      {"a habit in a window", with({{"entity", "yoga"}, {"t0", "2000-01-01"}, {"t1", "2100-01-01"}}),
       refuses("no active facts for entity")},
      {"a static row", with({{"entity", "bike"}}), says("yes", {owned})},
      {"another type through the set", with({{"entity_set", {"bike"}}, {"event_type", "travel"}}),
       Json{{"answer", "yes"}, {"support_ids", Ids{owned}}, {"fuzzy", true}}},
      {"no entity: any realized row", with({{"event_type", "possession"}}), says("yes", {owned})},
      {"an undated fact passes any window", with({{"entity", "trip"}, {"t0", "2030-01-01"}, {"t1", "2030-02-01"}}),
       says("yes", {none})},
  });
}

// Rows found only through their quotes (the subject stored as a pronoun)
// still answer within the plan's window: the latest visit inside it, none
// outside it, and never a day the window leaves out.
TEST_F(PlanWhen, ARecoveredWhenKeepsToThePlansWindow) {
  // The entity column holds "i" in all three rows, so a plan for "gym" can match them only through
  // the quote text.
  const auto march = fact({.event_type = "activity", .entity = "i", .t_valid = "2024-03-05", .quote = "I went to the gym"});
  const auto april = fact({.event_type = "activity", .entity = "i", .t_valid = "2024-04-12",
                           .quote = "I went to the gym after work"});
  const auto may = fact({.event_type = "activity", .entity = "i", .t_valid = "2024-05-05", .quote = "I went to the gym"});
  // Either end of the window may be missing, and an empty object leaves the plan without one.
  auto when = [](Json window) {
    Json plan{{"op", "WHEN"}, {"entity", "gym"}};
    plan.update(window, true);
    return plan;
  };
  // A recovered answer rests on a single row and carries the fuzzy mark, so each case names one
  // day and one id.
  const auto recovered = [](const std::string& day, std::int64_t id) {
    return Json{{"answer", day}, {"support_ids", Ids{id}}, {"fuzzy", true}};
  };
  // With t1 at 2024-04-30 the answer is 2024-04-12 and not the overall latest, 2024-05-05: the
  // window has to apply before the latest row is picked. June holds no visit and gives an empty
  // support set.
  expect_cases({
      {"no window: the latest", when(Json::object()), recovered("2024-05-05", may)},
      {"March only", when({{"t0", "2024-03-01"}, {"t1", "2024-03-31"}}), recovered("2024-03-05", march)},
      {"up to April", when({{"t1", "2024-04-30"}}), recovered("2024-04-12", april)},
      {"from April on", when({{"t0", "2024-04-01"}}), recovered("2024-05-05", may)},
      {"a window without a visit", when({{"t0", "2024-06-01"}, {"t1", "2024-06-30"}}),
       refuses("empty support set")},
  });
}

// WHEN answers the latest row's day (its own date, else its session's) and
// abstains without one; ORDINAL the row's text, date or number.
TEST_F(PlanWhen, TheLatestRowAnswersWithItsDayAndOrdinalWithItsTextDateOrNumber) {
  const Json when{{"op", "WHEN"}, {"entity", "nap"}};
  // One stored row with the answer expected from each operation; a null answer means the operation
  // finds nothing to say.
  struct Last {
    std::string name;
    std::optional<std::string> text, t_valid;
    std::optional<double> value;
    Json when_answer, ordinal_answer;
  };
  // ORDINAL prefers a non-empty text, then the date as stored, then the number. The row stored as
  // 2024-03-05T10:00:00 shows the difference between the two: WHEN cuts it to 2024-03-05, ORDINAL
  // returns it whole. Whole numbers keep a decimal part, so 3 comes out as "3.0", and 1e16 as
  // "1e+16".
  const std::vector<Last> table = {
      {"value text", "2 AM", "2024-03-05", 3.0, "2024-03-05", "2 AM"},
      {"date as stored", std::nullopt, "2024-03-05T10:00:00", 3.0, "2024-03-05", "2024-03-05T10:00:00"},
      {"an empty text is passed over", "", "2024-03-05", std::nullopt, "2024-03-05", "2024-03-05"},
      {"a whole number", std::nullopt, std::nullopt, 3.0, nullptr, "3.0"},
      {"a fraction", std::nullopt, std::nullopt, 2.5, nullptr, "2.5"},
      {"negative whole", std::nullopt, std::nullopt, -3.0, nullptr, "-3.0"},
      {"small", std::nullopt, std::nullopt, 1e-05, nullptr, "1e-05"},
      {"large", std::nullopt, std::nullopt, 1e16, nullptr, "1e+16"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr},
  };
  for (const auto& t : table) {
    // Leaves the row inserted next as the only one, so it is both the latest for WHEN and position
    // 1 for ORDINAL.
    db().execute("DELETE FROM fl_fact_events");
    const auto id = t.t_valid ? row(t.text, t.t_valid, t.value)
                              : undated({.event_type = "activity", .entity = "nap", .value_num = t.value,
                                         .value_text = t.text, .quote = "q"});
    Json ordinal = when;
    ordinal["op"] = "ORDINAL";
    // The row is listed as support even when WHEN abstains for lack of a date.
    const Json expected_when{{"answer", t.when_answer},
                             {"abstain_reason", t.when_answer.is_null() ? Json("no date for the latest row") : Json()},
                             {"support_ids", Ids{id}}};
    // A row with no text, date or number gives a null answer without an abstain reason, unlike
    // WHEN.
    const Json expected_ordinal{{"answer", t.ordinal_answer}, {"abstain_reason", nullptr}, {"support_ids", Ids{id}}};
    expect_cases({{t.name + " (WHEN)", when, expected_when}, {t.name + " (ORDINAL)", ordinal, expected_ordinal}});
  }

  db().execute("DELETE FROM fl_fact_events");
  row("2 AM", "2024-03-01");
  const auto later = row(std::nullopt, "2024-03-05");
  // The earlier row has a text and the later one only a date; the answer and its support must come
  // from the later row alone.
  expect_cases({{"the later row only", when, says("2024-03-05", {later})}});
}

TEST_F(PlanWhen, OrdinalPositions) {
  const auto first = undated({.event_type = "activity", .entity = "nap", .value_text = "first", .quote = "q"});
  const auto second = row("second", "2024-01-02");
  const auto third = row("third", "2024-01-03");
  const auto last = row("last", "2024-01-04");
  // The order ORDINAL counts in, with the undated row ahead of the dated ones; refusals must list
  // the ids in this order.
  const Ids all = {first, second, third, last};
  // A discarded value means that k is left out of the plan. Null cannot play that part, since a
  // null k is a conversion error.
  auto at = [](Json k) {
    Json plan{{"op", "ORDINAL"}, {"entity", "nap"}};
    if (!k.is_discarded()) plan["k"] = std::move(k);
    return plan;
  };
  // With four rows, 1 to 4 count from the start and -1 to -4 from the end, and 0 reads as 1. Reals
  // are cut toward zero before counting: 2.9 gives position 2, and -1.5 gives -1, the last row.
  expect_cases({
      {"no k: the first, undated rows first", at(Json(Json::value_t::discarded)), says("first", {first})},
      {"1", at(1), says("first", {first})},
      {"0", at(0), says("first", {first})},
      {"4", at(4), says("last", {last})},
      {"-1", at(-1), says("last", {last})},
      {"-4", at(-4), says("first", {first})},
      {"5", at(5), refuses("k=5 out of range", all)},
      {"-5", at(-5), refuses("k=-5 out of range", all)},
      {"a text", at("2"), says("second", {second})},
      {"a real cut toward zero", at(2.9), says("second", {second})},
      {"a negative real", at(-1.5), says("last", {last})},
      {"true", at(true), says("first", {first})},
      {"the score of the rows", at(3), Json{{"answer", "third"}, {"support_score", 1.0}}},
  });

  // With a single row left, 1, 0 and -1 all reach it, and the range ends right after them at 2 and
  // -2.
  db().execute("DELETE FROM fl_fact_events WHERE event_id <> ?", {second});
  expect_cases({
      {"one row, 1", at(1), says("second", {second})},
      {"one row, 0", at(0), says("second", {second})},
      {"one row, -1", at(-1), says("second", {second})},
      {"one row, 2", at(2), refuses("k=2 out of range", {second})},
      {"one row, -2", at(-2), refuses("k=-2 out of range", {second})},
  });
}

TEST(PlanOrdinalK, ConvertsAsIntDoes) {
  // Each entry pairs a plan with the value and digits expected. A missing k counts as 1. Past 64
  // bits the value is empty but the digits remain for the refusal text: 9.3e18 exceeds
  // 9223372036854775807, so only "9300000000000000000" is left. Texts may carry spaces, a sign,
  // leading zeros and underscores.
  const std::vector<std::pair<Json, std::pair<std::optional<std::int64_t>, std::string>>> ok = {
      {Json::object(), {1, "1"}},
      {Json{{"k", 3}}, {3, "3"}},
      {Json{{"k", 2.9}}, {2, "2"}},
      {Json{{"k", -2.9}}, {-2, "-2"}},
      {Json{{"k", -0.5}}, {0, "0"}},
      {Json{{"k", " +07 "}}, {7, "7"}},
      {Json{{"k", "1_0"}}, {10, "10"}},
      {Json{{"k", false}}, {0, "0"}},
      {Json{{"k", "-99999999999999999999"}}, {std::nullopt, "-99999999999999999999"}},
      {Json{{"k", -1e19}}, {std::nullopt, "-10000000000000000000"}},
      {Json{{"k", 9.3e18}}, {std::nullopt, "9300000000000000000"}},
  };
  for (const auto& [plan, want] : ok) {
    const auto k = pe::ordinal_k(plan);
    EXPECT_EQ(k.value, want.first) << plan;
    EXPECT_EQ(k.digits, want.second) << plan;
  }
  // The kind of error depends on the input: a text that is no whole number, or a NaN, is a
  // ValueError, a null or an object is a TypeError, and infinity is an OverflowError.
  EXPECT_THROW(pe::ordinal_k(Json{{"k", "two"}}), engine::ValueError);
  EXPECT_THROW(pe::ordinal_k(Json{{"k", "2.5"}}), engine::ValueError);
  EXPECT_THROW(pe::ordinal_k(Json{{"k", nullptr}}), engine::TypeError);
  EXPECT_THROW(pe::ordinal_k(Json{{"k", Json::object()}}), engine::TypeError);
  EXPECT_THROW(pe::ordinal_k(Json{{"k", std::nan("")}}), engine::ValueError);
  EXPECT_THROW(pe::ordinal_k(Json{{"k", std::numeric_limits<double>::infinity()}}), engine::OverflowError);
}

}  // namespace
