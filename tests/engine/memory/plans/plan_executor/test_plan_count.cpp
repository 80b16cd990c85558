// COUNT of the plan executor: the small ledger through the engine probe
// (state, stated totals and additions, occurrences, content rows, a very
// long entity set), then each strategy on purpose-built rows: the state
// count, stated counts per entity, stated totals, additions, occurrences,
// the event-graph count (a stand-in that answers, answers nothing or fails,
// and the real graph over two projects), the referent count and the last
// fall-backs, and the small passes the strategies decide with.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/log_capture.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/plans/plan_executor/ledger_small.hpp"
#include "engine/memory/plans/plan_executor/plan_count.hpp"
#include "engine/memory/plans/plan_executor/plan_count_stated.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerSmall;
using fact_ledger_test::LedgerTest;
namespace fl = engine::memory::fact_ledger;
namespace pe = engine::memory::plan_executor;
namespace eg = engine::memory::entities;
using Ids = std::vector<std::int64_t>;

// Writes ledger rows, runs COUNT plans over them and checks the number, the reason and the cited
// event ids. The strategies are tried in turn, and one that finds its evidence unfit leaves the
// plan to a later one, so many cases name the answer of the strategy that took over, not of the
// one under test. One fixture works on the shared small ledger, another replaces all facts for
// each case, and a third adds a graph counter that records its calls. Cases run either in this
// process or through the probe, which needs the rows committed.
Json count_plan(Json extra, const char* project = "p1") {
  Json plan{{"op", "COUNT"}};
  // A null project leaves the field out instead of writing null, which is how the cases without a
  // project are made.
  if (project) plan["project_id"] = project;
  for (auto& [k, v] : extra.items()) plan[k] = v;
  return plan;
}

// Cuts a result down to the three fields the tables compare. A missing field becomes null or an
// empty list, and the score is dropped, so tests that care about it check it on their own.
Json answer_of(const Json& got) {
  Json out{{"answer", got.value("answer", Json(nullptr))},
           {"abstain_reason", got.value("abstain_reason", Json(nullptr))},
           {"support_ids", got.value("support_ids", Json::array())}};
  return out;
}

Json answered(const std::string& text, Ids ids) {
  return Json{{"answer", text}, {"abstain_reason", nullptr}, {"support_ids", ids}};
}

class PlanCountSmall : public LedgerSmall {
 protected:
  // Writes one current-state row of p1. The event defaults to 13, so support {13} in a table says
  // that the state answered. The entity is stored just as given, with no folding of case, and a
  // unit of nullopt becomes NULL.
  void state(const std::string& entity, const std::string& predicate, std::optional<double> value,
             std::optional<std::string> unit = "count", std::string precision = "exact", std::int64_t event = 13) {
    db().execute(
        "INSERT INTO fl_current_state(project_id, entity, predicate, event_id, value_num, unit, precision, "
        "source_session_id) VALUES ('p1', ?, ?, ?, ?, ?, ?, 's1')",
        {entity, predicate, event, value, unit, precision});
  }
};

TEST_F(PlanCountSmall, CountsTheWayAPersonWould) {
  // The state says 4 while the ledger's row 7 states 3, so "4" with {13} and "3" with {7} tell
  // which source gave the answer.
  state("bike", "count", 4);
  const std::vector<std::pair<Json, Json>> cases = {
      {count_plan({{"entity", "bike"}}), answered("3", {7})},
      // Five stated, then "just got a new cactus plant" on a later day.
      {count_plan({{"entity", "plants"}}), answered("6", {8, 9})},
      // Row 3 tells row 1's purchase again in the second session (the same
      // sentence, amount and day): one occurrence, as a total adds it once.
      {count_plan({{"entity", "gas"}, {"count_type", "events"}}), answered("2", {1, 2})},
      // No graph: the rows about a real-world thing, in row order.
      {count_plan({{"entity", "gas"}}), answered("2", {1, 2})},
      {count_plan({{"entity", "bike"}, {"count_type", "state"}}, nullptr),
       Json{{"answer", nullptr},
            {"abstain_reason", "tenant-scope: project_id required for state COUNT (fail-closed)"},
            {"support_ids", Json::array()}}},
      {count_plan({{"entity", "bike"}, {"count_type", "state"}}), answered("4", {13})},
      // The negated row is no spending and no occurrence; p2 is not read.
      {count_plan({{"entity", "gas"}, {"count_type", "events"}}, "p2"), answered("1", {4})},
      {count_plan({{"entity", "unicorns"}}),
       Json{{"answer", nullptr}, {"abstain_reason", "empty support set"}, {"support_ids", Json::array()}}},
  };
  std::vector<Json> plans;
  for (const auto& c : cases) plans.push_back(c.first);
  const auto got = probe(plans);
  // Each plan is checked against the pair at its own index, and the plan is printed on failure.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answer_of(got[i]), cases[i].second) << plans[i];
  // Index 5 is the bike state count with a project, the one case here that the state row answers.
  EXPECT_EQ(got[5]["support_score"], 1.0);
}

TEST_F(PlanCountSmall, StateCountNeedsOneWholeExactValue) {
  struct Case {
    const char* name;
    // Runs after the state table is emptied, so that a case sees its own state rows and no others;
    // that is why it is a function and not data written up front.
    std::function<void()> states;
    Json plan;
    Json want;
  };
  // Wherever this plan gives "3" with {7}, the state count stood aside and the count stated in the
  // ledger answered.
  const Json bike = count_plan({{"entity", "bike"}, {"count_type", "state"}});
  // The state answers only when one usable value is left. Counts of 4 and 2 under two predicates
  // are two values, so neither is taken. 4.5, -2, the unit days, an approximate value and a
  // missing one are each turned down, while 0 and a NULL unit are accepted. The plan's entity is
  // normalized before the lookup but the stored one is not, so "  BIKE " finds "bike" and a stored
  // "Bike" is never found.
  const std::vector<Case> cases = {
      {"two predicates with exact counts", [&] { state("bike", "count", 4); state("bike", "owned", 2, std::nullopt, "exact", 8); },
       bike, answered("3", {7})},
      {"one of two set members", [&] { state("plants", "count", 7, std::nullopt); },
       count_plan({{"entity_set", {"bike", "plants"}}, {"count_type", "state"}}), answered("7", {13})},
      {"zero", [&] { state("bike", "count", 0.0, std::nullopt); }, bike, answered("0", {13})},
      {"a fraction", [&] { state("bike", "count", 4.5); }, bike, answered("3", {7})},
      {"negative", [&] { state("bike", "count", -2); }, bike, answered("3", {7})},
      {"another unit", [&] { state("bike", "count", 4, "days"); }, bike, answered("3", {7})},
      {"not exact", [&] { state("bike", "count", 4, "count", "approximate"); }, bike, answered("3", {7})},
      {"no value", [&] { state("bike", "count", std::nullopt); }, bike, answered("3", {7})},
      {"the target in normal form", [&] { state("bike", "count", 4); },
       count_plan({{"entity", "  BIKE "}, {"count_type", "state"}}), answered("4", {13})},
      {"only the normal form is looked up", [&] { state("Bike", "count", 4); }, bike, answered("3", {7})},
      {"\"State\" is no state count", [&] { state("bike", "count", 4); },
       count_plan({{"entity", "bike"}, {"count_type", "State"}}), answered("3", {7})},
      {"rows of every project, state refused", [&] { state("bike", "count", 4); },
       count_plan({{"entity", "bike"}, {"count_type", "state"}}, nullptr),
       Json{{"answer", nullptr},
            {"abstain_reason", "tenant-scope: project_id required for state COUNT (fail-closed)"},
            {"support_ids", Json::array()}}},
  };
  for (const auto& c : cases) {
    db().execute("DELETE FROM fl_current_state");
    c.states();
    // The executor takes the plan by reference and may write into it, so each run gets a copy of
    // the table's plan.
    Json plan = c.plan;
    const auto a = run(plan);
    // Puts the in-process answer into the shape of a probe result, with null for an empty
    // optional, so both kinds of run share one comparison.
    EXPECT_EQ(answer_of(Json{{"answer", a.answer ? Json(*a.answer) : Json(nullptr)},
                             {"abstain_reason", a.abstain_reason ? Json(*a.abstain_reason) : Json(nullptr)},
                             {"support_ids", a.support_ids}}),
              c.want)
        << c.name;
  }
  // The state answer cites the state's event and keeps the pulled rows' score.
  db().execute("DELETE FROM fl_current_state");
  state("bike", "count", 4);
  Json plan = count_plan({{"entity", "bike"}, {"count_type", "state"}, {"expected_min", 2}});
  // One bike row is pulled where two are expected, hence 1 / 2 = 0.5, although the state value
  // itself is exact.
  EXPECT_EQ(run(plan).support_score, 0.5);
}

TEST_F(PlanCountSmall, AVeryLongEntitySetAnswers) {
  // 300000 names are more than SQLite's default limit of bound variables in one statement, so a
  // query with one placeholder per name would fail here.
  Json big = Json::array();
  for (int i = 0; i < 300000; ++i) big.push_back("thing " + std::to_string(i));
  big[1000] = "gas";
  // The very last name, so an answer from the bike state shows that the set was read to its end.
  big[299999] = "bike";
  state("bike", "count", 4);
  const auto got = probe({count_plan({{"entity_set", big}}), count_plan({{"entity_set", big}, {"count_type", "state"}})});
  // The episodic gas rows are pulled first: one member with rows.
  EXPECT_EQ(answer_of(got[0]), answered("1", {1, 3, 2})) << got[0];
  // Gas has no current-state row, so bike's 4 is the one value found in the whole set.
  EXPECT_EQ(answer_of(got[1]), answered("4", {13})) << got[1];
}

TEST_F(PlanCountSmall, ProbeGraphStandIn) {
  // The probe is called directly here and not through `probe`, so the commit that helper would
  // make has to be made by hand.
  db().commit();
  const Json gas = count_plan({{"entity", "gas"}, {"expected_min", 4}});
  // The graph field replaces the event graph for one call: a count with ids, null for no answer,
  // or raise for a failure. The 7 is none of these and must be rejected.
  const auto got = testsupport::run_engine_probe(
      {Json{{"fn", "execute_plan"}, {"plan", gas}, {"graph", {{"count", 2}, {"ids", {50, 51}}, {"ledger_ids", {1, 2}}}}},
       Json{{"fn", "execute_plan"}, {"plan", gas}, {"graph", nullptr}},
       Json{{"fn", "execute_plan"}, {"plan", gas}, {"graph", {{"raise", "disk I/O error"}}}},
       Json{{"fn", "execute_plan"}, {"plan", gas}, {"graph", 7}}},
      {"--db", path()});
  // The answer cites the ledger ids 1 and 2, never the graph's own ids 50 and 51.
  EXPECT_EQ(answer_of(got[0]), answered("2", {1, 2}));
  // A count of 2 against an expected 4 scores 0.5.
  EXPECT_EQ(got[0]["support_score"], 0.5);
  // A graph with no answer and one that fails both end at the row count, which finds the same two
  // gas purchases.
  EXPECT_EQ(answer_of(got[1]), answered("2", {1, 2}));
  EXPECT_EQ(answer_of(got[2]), answered("2", {1, 2}));
  EXPECT_EQ(got[3]["error"], "bad_argument");
}

// Purpose-built rows: each case writes its facts into an empty ledger.
class PlanCount : public LedgerTest {
 protected:
  // Replaces all facts with the given ones and returns their ids in the same order, so a case can
  // name its rows by index. Just the fact rows are deleted: sessions from earlier cases stay in
  // place.
  std::vector<std::int64_t> load(const std::vector<Fact>& facts) {
    db().execute("DELETE FROM fl_fact_events");
    std::vector<std::int64_t> ids;
    for (const auto& f : facts) ids.push_back(fact(f));
    db().commit();
    return ids;
  }
  // Runs in this process on the fixture's own connection and always in project "default", so facts
  // of other projects must never show in the answer.
  fl::LedgerAnswer count(Json extra) {
    Json plan = count_plan(std::move(extra), "default");
    return pe::execute_plan(db(), plan);
  }
  // Builds the call that a strategy gets from the executor, for tests that enter at a single pass
  // instead of through a whole plan.
  pe::PlanCall call(std::string ent, std::vector<std::string> eset = {}) {
    plan_ = Json::object();
    pe::PlanCall c{.conn = db(), .plan = plan_, .op = "COUNT", .pid = "default", .ent = std::move(ent),
                   .etype = std::monostate{}, .t0 = std::nullopt, .t1 = std::nullopt, .eset = std::move(eset),
                   .incl_planned = false};
    // The passes work on rows already pulled, and pulling also sets the rung, so this has to
    // happen before the call is handed out.
    c.pull_support();
    return c;
  }
  // A member and not a local of `call`, so the plan is still there when a returned PlanCall is
  // used.
  Json plan_ = Json::object();
};

// A fact that tells how many of something there are. Unit and day have defaults, so a case spells
// out only what makes it different.
Fact stated(std::string entity, std::optional<double> n, std::string quote, std::string day = "2024-02-01",
            std::optional<std::string> unit = "count") {
  return Fact{.entity = std::move(entity), .value_num = n, .unit = std::move(unit), .t_valid = std::move(day),
              .quote = std::move(quote)};
}

TEST_F(PlanCount, StatedCountsAndTheirEntities) {
  struct Case {
    const char* name;
    std::vector<Fact> facts;
    std::string ent;
    std::vector<std::pair<double, int>> stated;  // value, index of its row
    // At most one count per entity, the first one stated, in the order in which the container
    // yields them.
    std::vector<std::pair<std::string, double>> by_entity;
  };
  // The number stands only in the value text, with neither a value nor a unit stored, so the count
  // has to be read from "4".
  Fact text_four = stated("bikes", std::nullopt, "four bikes", "2024-02-02", std::nullopt);
  text_four.value_text = "4";
  // A static row is not in the first pull once other bike rows are found there, so it can only
  // arrive through the second one.
  Fact static_row = stated("bike", 3, "I own 3 bikes");
  static_row.aspect = "static";
  // "my bikes" and "Bike" meet in the stem bike, while ox is too short to give one. In the third
  // case no row is a count: 1 and 0 are too small, 2.5 is not whole and $ is money. Equal values
  // collapse into one entry that keeps the later row, so 5 for bike and 5 for bike rack give a
  // single 5 at index 1, yet both entities keep their own count.
  const std::vector<Case> cases = {
      {"stems match", {stated("Bike", 3, "a")}, "my bikes", {{3, 0}}, {{"bike", 3}}},
      {"short words give no stems", {stated("ox", 3, "a")}, "my ox", {}, {}},
      {"not counts",
       {stated("bike", 1, "a"), stated("bike", 2.5, "b"), stated("bike", 5, "c", "2024-02-01", "$"),
        stated("bike", 0, "d")},
       "bikes", {}, {}},
      {"a number in the value text", {text_four}, "bikes", {{4, 0}}, {{"bikes", 4}}},
      {"one value, the later row; both entities",
       {stated("bike", 5, "a"), stated("bike rack", 5, "b")}, "bike", {{5, 1}}, {{"bike", 5}, {"bike rack", 5}}},
      {"the first value of an entity", {stated("bike", 3, "a"), stated("bike", 4, "b", "2024-02-02")}, "bike",
       {{3, 0}, {4, 1}}, {{"bike", 3}}},
      {"a static row through the second pull",
       {Fact{.entity = "bike", .t_valid = "2024-01-05", .quote = "rode my bike"}, static_row}, "bike", {{3, 1}},
       {{"bike", 3}}},
  };
  for (const auto& c : cases) {
    const auto ids = load(c.facts);
    // Every entity of the case goes into the set, so membership decides nothing here: ox is in the
    // set and is still left out for want of a stem.
    std::vector<std::string> eset;
    for (const auto& f : c.facts) eset.push_back(f.entity);
    const auto sc = pe::build_stated_counts(call(c.ent, eset));
    std::vector<std::pair<double, std::int64_t>> got_stated;
    for (const auto& [n, r] : sc.stated) got_stated.emplace_back(n, r.event_id);
    std::vector<std::pair<double, std::int64_t>> want_stated;
    // The table names rows by index because ids exist only after the load; here they become real
    // event ids.
    for (const auto& [n, i] : c.stated) want_stated.emplace_back(n, ids[i]);
    EXPECT_EQ(got_stated, want_stated) << c.name;
    std::vector<std::pair<std::string, double>> got_by(sc.by_entity.begin(), sc.by_entity.end());
    EXPECT_EQ(got_by, c.by_entity) << c.name;
  }
  // A row in both pulls is listed once, at its place in the rows.
  const auto ids = load({Fact{.entity = "bike", .t_valid = "2024-01-05", .quote = "a"},
                         Fact{.aspect = "static", .entity = "bike", .t_valid = "2024-01-01", .quote = "b"}});
  Ids cand;
  // The static row has the earlier day and still comes second, so the candidates are not ordered
  // by date.
  for (const auto& r : pe::build_stated_counts(call("bike", {"bike"})).cand_rows) cand.push_back(r.event_id);
  EXPECT_EQ(cand, (Ids{ids[0], ids[1]}));
}

TEST_F(PlanCount, TheRungThatFoundTheRowsDecidesTheSecondPull) {
  // One entity has nothing but a static row and the other an ordinary one, so they are found on
  // different rungs.
  const auto ids = load({Fact{.aspect = "static", .entity = "bike", .value_num = 3, .unit = "count", .quote = "a"},
                         Fact{.entity = "kayak", .quote = "b"}});
  // The first rung finds kayak at once, bike needs the second, and 0 means that neither found a
  // row.
  EXPECT_EQ(call("kayak").rung, 1);
  EXPECT_EQ(call("bike").rung, 2);
  EXPECT_EQ(call("nothing").rung, 0);
  // Found by the second rung: the second pull would bring the same rows.
  Ids cand;
  for (const auto& r : pe::build_stated_counts(call("bike")).cand_rows) cand.push_back(r.event_id);
  EXPECT_EQ(cand, Ids{ids[0]});
}

// A case run through a whole plan. An empty answer means that the plan must abstain.
struct AnswerCase {
  const char* name;
  std::vector<Fact> facts;
  Json plan;
  std::optional<std::string> answer;
  std::vector<int> support;  // indexes into facts
};

// Loads, counts and compares each case. The two functions are passed in because `load` and `count`
// are protected members of the fixture, which a free function can't call; each test wraps them in
// lambdas of its own.
void expect_answers(PlanCount& t, const std::vector<AnswerCase>& cases,
                    const std::function<std::vector<std::int64_t>(const std::vector<Fact>&)>& load,
                    const std::function<fl::LedgerAnswer(Json)>& count) {
  for (const auto& c : cases) {
    const auto ids = load(c.facts);
    const auto a = count(c.plan);
    // On a mismatch the abstain reason is printed too, which tells a refusal from a wrong number.
    EXPECT_EQ(a.answer, c.answer) << c.name << ": " << a.abstain_reason.value_or("");
    Ids want;
    // Support is compared in order, so the indexes of a case must follow the order in which the
    // answer cites its rows.
    for (int i : c.support) want.push_back(ids[i]);
    EXPECT_EQ(a.support_ids, want) << c.name;
  }
  (void)t;
}

TEST_F(PlanCount, PerEntityStatedSum) {
  // Money is no count, so this row adds nothing to 3 + 2, yet it is about the cat and the answer
  // still cites it.
  Fact cat_dollars = stated("cat", 40, "the cat cost $40", "2024-02-03", "$");
  // The sum needs "and" in the question and a single count for each of several entities: cat 3 and
  // dogs 2 give 5, however often the 3 is repeated. A dog count of 1 is no stated count, so the
  // lone 3 stands and cites its own row. Entities are matched by stem, so cat food joins through
  // cat for 3 + 2 + 2 = 7, and salt and pepper joins through the word "and" itself for 3 + 2 + 4 =
  // 9.
  const std::vector<AnswerCase> cases = {
      {"cats and dogs",
       {stated("cat", 3, "3 cats"), stated("dogs", 2, "2 dogs"), stated("cat", 3, "still 3 cats", "2024-02-02"),
        cat_dollars},
       {{"entity", "cats and dogs"}, {"entity_set", {"cat", "dogs"}}}, "5", {0, 1, 2, 3}},
      // Cat stated 3 and 4: no per-entity sum; no stated total either, so
      // the set's members with rows are counted.
      {"one entity with two values",
       {stated("cat", 3, "3 cats"), stated("dogs", 2, "2 dogs"), stated("cat", 4, "4 cats", "2024-02-02")},
       {{"entity", "cats and dogs"}, {"entity_set", {"cat", "dogs"}}}, "2", {0, 1, 2}},
      {"no \"and\" in the question", {stated("cat", 3, "3 cats"), stated("cat food", 2, "2 bags of cat food")},
       {{"entity", "cats"}, {"entity_set", {"cat", "cat food"}}}, "2", {0, 1}},
      {"one entity stated a count", {stated("cat", 3, "3 cats"), stated("dogs", 1, "a dog")},
       {{"entity", "cats and dogs"}, {"entity_set", {"cat", "dogs"}}}, "3", {0}},
      {"written with capitals and blanks", {stated("cat", 3, "3 cats"), stated("dogs", 2, "2 dogs")},
       {{"entity", "Cats  And Dogs"}, {"entity_set", {"cat", "dogs"}}}, "5", {0, 1}},
      {"a third entity sharing a stem",
       {stated("cat", 3, "3 cats"), stated("dogs", 2, "2 dogs"), stated("cat food", 2, "2 bags")},
       {{"entity", "cats and dogs"}, {"entity_set", {"cat", "dogs", "cat food"}}}, "7", {0, 1, 2}},
      {"\"and\" itself is a stem",
       {stated("cat", 3, "3 cats"), stated("dogs", 2, "2 dogs"), stated("salt and pepper", 4, "4 shakers")},
       {{"entity", "cats and dogs"}, {"entity_set", {"cat", "dogs", "salt and pepper"}}}, "9", {0, 1, 2}},
  };
  expect_answers(*this, cases, [&](const auto& f) { return load(f); }, [&](Json p) { return count(std::move(p)); });
}

TEST_F(PlanCount, StatedTotals) {
  // With this head the two quotes differ only from their 52nd character on, which is too late to
  // make them two sentences.
  const std::string long_head(50, 'x');
  // Values are added only if the plan asks for it and they come from different sentences: 5 + 3 =
  // 8, 5 + 3 + 2 = 10. When one sentence was read as both 5 and 3, nothing is added and the two
  // rows are counted instead. A value stated twice goes in once through its later row, so 5, 5 and
  // 3 make 8 and cite rows 1 and 2.
  const std::vector<AnswerCase> cases = {
      {"two sentences",
       {stated("plants", 5, "five plants in the living room", "2024-02-02"),
        stated("plants", 3, "three plants in the kitchen", "2024-02-01")},
       {{"entity", "plants"}, {"stated_total", true}}, "8", {0, 1}},
      {"three sentences",
       {stated("plants", 5, "a"), stated("plants", 3, "b"), stated("plants", 2, "c")},
       {{"entity", "plants"}, {"stated_total", 1}}, "10", {0, 1, 2}},
      // Not added: two stated values give no single total either, and the
      // rows are counted.
      {"not asked", {stated("plants", 5, "a"), stated("plants", 3, "b")}, {{"entity", "plants"}}, "2", {0, 1}},
      {"one stated value", {stated("plants", 5, "a")}, {{"entity", "plants"}, {"stated_total", true}}, "5", {0}},
      {"one sentence read twice",
       {stated("plants", 5, long_head + " five"), stated("plants", 3, long_head + " three")},
       {{"entity", "plants"}, {"stated_total", true}}, "2", {0, 1}},
      {"case and blanks do not make another sentence",
       {stated("plants", 5, "I have  Plants"), stated("plants", 3, "i have plants")},
       {{"entity", "plants"}, {"stated_total", true}}, "2", {0, 1}},
      {"one value stated twice",
       {stated("plants", 5, "a"), stated("plants", 5, "b"), stated("plants", 3, "c")},
       {{"entity", "plants"}, {"stated_total", true}}, "8", {1, 2}},
  };
  expect_answers(*this, cases, [&](const auto& f) { return load(f); }, [&](Json p) { return count(std::move(p)); });
}

TEST_F(PlanCount, OneStatedTotalAndLaterAdditions) {
  // A purchase with no number, by default a month after the stated count, so that its day
  // qualifies it as an addition.
  const auto later = [](std::string entity, std::string quote, std::string day = "2024-03-01") {
    return Fact{.event_type = "purchase", .entity = std::move(entity), .t_valid = std::move(day),
                .quote = std::move(quote)};
  };
  // An addition counts as one thing. A row that tells of three is therefore not used, and the
  // total stays 5 instead of becoming 6 or 8.
  Fact three_new = later("fern", "three new ferns");
  three_new.value_num = 3;
  Fact undated = stated("plants", 5, "five plants");
  undated.t_valid.reset();
  // A session of its own, so that blanking its date below leaves the other facts' days alone.
  undated.session = "s-undated";
  Fact other_project = later("fern", "just added a fern plant");
  other_project.project = "p2";
  other_project.session = "s-p2";
  // Stated on 2024-02-01: an addition has to come on a later day, so one of the same day is taken
  // as already included.
  const Fact five = stated("plants", 5, "I have five plants");
  // Each new entity adds one: a fern and a cactus make 5 + 1 + 1 = 7. The fern told twice adds one
  // but both its rows are cited. The wording has to say that something was added, which "added
  // another" does and "added an" does not, and "news" is not read as "new". The thing counted may
  // be named by the quote or by the entity, so "got a new one" with the entity plant is enough.
  const std::vector<AnswerCase> cases = {
      {"two additions",
       {five, later("fern", "just added a fern plant"), later("cactus", "just got a cactus plant", "2024-03-02")},
       {{"entity", "plants"}}, "7", {0, 1, 2}},
      {"not about the counted thing", {five, later("guitar", "just got a new guitar")}, {{"entity", "plants"}}, "5",
       {0}},
      {"one entity added twice",
       {five, later("fern", "just added a fern plant"), later("fern", "added another fern plant", "2024-03-03")},
       {{"entity", "plants"}}, "6", {0, 1, 2}},
      {"same day or earlier",
       {five, later("fern", "just added a fern plant", "2024-02-01"),
        later("cactus", "just got a cactus plant", "2024-01-20")},
       {{"entity", "plants"}}, "5", {0}},
      {"a later count of three", {five, three_new}, {{"entity", "plants"}}, "5", {0}},
      {"\"added an\" is no addition", {five, later("orchid", "added an orchid plant")}, {{"entity", "plants"}}, "5",
       {0}},
      {"\"added another\" is", {five, later("orchid", "added another orchid plant")}, {{"entity", "plants"}}, "6",
       {0, 1}},
      {"news is not new", {five, later("plants", "plant news today")}, {{"entity", "plants"}}, "5", {0}},
      {"the entity alone", {five, later("plant", "got a new one")}, {{"entity", "plants"}}, "6", {0, 1}},
      {"another project's row", {five, other_project}, {{"entity", "plants"}}, "5", {0}},
  };
  expect_answers(*this, cases, [&](const auto& f) { return load(f); }, [&](Json p) { return count(std::move(p)); });

  // A statement without any date (its session has none either) stands alone.
  const auto ids = load({undated, later("fern", "just added a fern plant")});
  // Done after the load so that the statement ends up with neither its own day nor its session's.
  // With no day to be later than, the fern can't be an addition and the answer stays 5. No commit
  // is needed, because the count runs on the same connection.
  db().execute("UPDATE fl_sessions SET t_occurred = '' WHERE session_id = 's-undated'");
  const auto a = count({{"entity", "plants"}});
  EXPECT_EQ(a.answer, "5");
  EXPECT_EQ(a.support_ids, Ids{ids[0]});
}

TEST_F(PlanCount, EventOccurrences) {
  const auto row = [](std::string entity, std::string quote, std::string day) {
    return Fact{.event_type = "activity", .entity = std::move(entity), .t_valid = std::move(day),
                .quote = std::move(quote)};
  };
  // The set mixes real things with "it" and "times", so that one plan serves both the rows that
  // count as content and those that don't.
  const Json events{{"entity_set", {"gym", "it", "times", "gym session"}}, {"count_type", "events"}};
  // Sixty characters fill the compared part of a quote, so the endings " a" and " b" lie beyond it
  // and the two rows are one occurrence.
  const std::string head(60, 'g');
  // Rows of the same day and the same quote, after folding case and blanks, are one occurrence,
  // cited by its first row. The gym sentence in three rows gives 1 with {0}, and on two days it
  // gives 2. Without a quote the entity takes its place, so gym, gym and gym session give 2 with
  // {0, 2}.
  const std::vector<AnswerCase> cases = {
      {"one sentence, three rows",
       {row("gym", "went to the gym", "2024-02-01"), row("gym session", "went to the gym", "2024-02-01"),
        row("gym", "went to the gym", "2024-02-01")},
       events, "1", {0}},
      {"one sentence on two days",
       {row("gym", "went to the gym", "2024-02-02"), row("gym", "went to the gym", "2024-02-01")}, events, "2",
       {0, 1}},
      {"quotes that differ in 60 code points",
       {row("gym", "gym in the morning", "2024-02-01"), row("gym", "gym at night", "2024-02-01")}, events, "2",
       {0, 1}},
      {"differing only after 60 code points",
       {row("gym", head + " a", "2024-02-01"), row("gym", head + " b", "2024-02-01")}, events, "1", {0}},
      {"empty quotes key by entity",
       {row("gym", "", "2024-02-01"), row("gym", "", "2024-02-01"), row("gym session", "", "2024-02-01")}, events,
       "2", {0, 2}},
      {"case and blanks", {row("gym", "Went  to the gym", "2024-02-01"), row("gym", "went to the GYM", "2024-02-01")},
       events, "1", {0}},
      // No content entity: the graph has nothing, the set members with
      // rows are none, no content rows, so the distinct texts count.
      {"pronouns and category words",
       {row("it", "did it", "2024-02-01"), row("times", "three times", "2024-02-02")}, events, "2", {0, 1}},
      // distinct: not occurrences; the set members with rows are counted.
      {"distinct",
       {row("gym", "went to the gym", "2024-02-01"), row("gym", "went to the gym", "2024-02-02")},
       {{"entity_set", {"gym", "pool"}}, {"count_type", "events"}, {"distinct", true}}, "1", {0, 1}},
      {"another count type",
       {row("gym", "went to the gym", "2024-02-01"), row("gym", "went to the gym", "2024-02-02")},
       {{"entity", "gym"}, {"count_type", "things"}}, "2", {0, 1}},
  };
  expect_answers(*this, cases, [&](const auto& f) { return load(f); }, [&](Json p) { return count(std::move(p)); });
}

// A row whose words told how many times it happened counts that many; one
// whose told count is in doubt counts none.
TEST_F(PlanCount, TimesToldAndCountsInDoubt) {
  struct Row {
    std::string quote, day;
    // Stored as t_valid_end, the last day of the span in which the told times fell.
    std::optional<std::string> last_day = std::nullopt;
    // How often the words say it happened, such as 2 for "twice"; without it the row is a single
    // occurrence.
    std::optional<std::int64_t> times = std::nullopt;
    std::optional<double> value = std::nullopt;
    std::string unit = "";
    // Names what is uncertain, the count or the amount. Setting it also stores the row as
    // approximate.
    std::optional<std::string> doubt = std::nullopt;
    // An undated row takes the day of this session, which decides whether it falls inside another
    // row's span.
    std::string session = "s1";
    bool no_day = false;  // stored with the empty day, which no session fills
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    Json plan;
    std::optional<std::string> answer;
  };
  const Json events{{"entity", "gym"}, {"count_type", "events"}};
  // Two visits somewhere between 10 and 12 June, told by `times` and not by a stated value.
  const Row twice{"I went to the gym twice this week", "2024-06-10", "2024-06-12", 2, std::nullopt, "", "count"};
  // A single visit may be added to the two only if it can't be one of them. 3 June lies outside
  // the span, so 2 + 1 = 3; 11 June lies inside and a row without any day could, so both leave the
  // plan without an answer. Two visits say nothing about how many distinct things or what state
  // there is, so those plans abstain too. A doubtful amount matters only where it would be read as
  // the count: 20 minutes stored as a count blocks the answer, a doubtful $20 is still one visit.
  const std::vector<Case> cases = {
      {"twice this week", {twice}, events, "2"},
      {"and once before the week", {twice, {"I went to the gym on June 3", "2024-06-03"}}, events, "3"},
      {"and once within the week: maybe one of the two",
       {twice, {"I went to the gym on June 11", "2024-06-11"}}, events, std::nullopt},
      // An undated row is of its session's day.
      {"and once undated in a session of the week",
       {twice, {"I went to the gym", "", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, "s12"}}, events,
       std::nullopt},
      {"and once undated in a session before it",
       {twice, {"I went to the gym", "", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, "s1"}}, events,
       "3"},
      {"and once with no day at all",
       {twice, {"I went to the gym", "", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, "s1", true}},
       events, std::nullopt},
      {"told again in other words is one telling",
       {twice, twice}, events, "2"},
      {"no count of distinct things", {twice}, {{"entity", "gym"}, {"count_type", "events"}, {"distinct", true}},
       std::nullopt},
      {"no count of a state", {twice}, {{"entity", "gym"}, {"count_type", "state"}}, std::nullopt},
      // «20 to 30 minutes» copied as «20»: no stated count.
      {"a count in doubt", {{"I did gym for 20 to 30 minutes", "2024-06-03", std::nullopt, std::nullopt, 20, "count",
                             "amount"}},
       events, std::nullopt},
      {"an amount in doubt is still an occurrence",
       {{"I paid about $20 for the gym", "2024-06-03", std::nullopt, std::nullopt, 20, "$", "amount"}}, events, "1"},
  };
  // Its day is the last one of the span, so an undated row of this session might be one of the two
  // visits.
  session("s12", "default", "2024-06-12");
  for (const auto& c : cases) {
    db().execute("DELETE FROM fl_fact_events");
    for (const auto& r : c.rows) {
      // Empty strings in the table stand for NULL: without a unit the row has none, and without a
      // day it is left to its session.
      const auto id = fact(Fact{.session = r.session, .event_type = "activity", .entity = "gym", .value_num = r.value,
                                .unit = r.unit.empty() ? std::nullopt : std::optional(r.unit),
                                .t_valid = r.day.empty() ? std::nullopt : std::optional(r.day), .quote = r.quote,
                                .precision = r.doubt ? std::optional<std::string>("approximate") : std::nullopt});
      db().execute("UPDATE fl_fact_events SET t_valid_end=?, times=?, doubt=? WHERE event_id=?",
                   {r.last_day, r.times, r.doubt, id});
      // An empty text is not NULL: the session's day fills a NULL but leaves this, so the row has
      // no place in time at all.
      if (r.no_day) db().execute("UPDATE fl_fact_events SET t_valid='' WHERE event_id=?", {id});
    }
    db().commit();
    const auto a = count(c.plan);
    EXPECT_EQ(a.answer, c.answer) << c.name << ": " << a.abstain_reason.value_or("");
  }
}

TEST_F(PlanCount, ReferentsContentRowsAndTheLastFallBacks) {
  // Each row without a quote gets a numbered one of its own, so that rows alike in entity and day
  // are not taken for one sentence told again.
  const auto row = [](std::string entity, std::string event_type = "purchase", std::string quote = "") {
    // Static, so the numbers run on across all the cases and never repeat.
    static int n = 0;
    return Fact{.event_type = std::move(event_type), .entity = std::move(entity), .t_valid = "2024-02-01",
                .quote = quote.empty() ? "quote " + std::to_string(++n) : std::move(quote)};
  };
  const std::vector<AnswerCase> cases = {
      {"set members with rows",
       {row("Kayak"), row("kayak"), row("tent")},
       {{"entity_set", {"kayak", "tent", "stove"}}, {"use_graph", false}}, "2", {0, 1, 2}},
      {"content rows, not texts",
       {row("kayak"), row("kayak"), row("it")},
       {{"event_type", "purchase"}}, "2", {0, 1}},
      {"an acquisition of two things",
       {row("a tent and a stove"), row("kayak")},
       {{"entity_set", {"a tent and a stove", "kayak"}}}, "3", {0, 1}},
      {"a payment is not split",
       {row("a tent and a stove", "payment"), row("kayak")},
       {{"entity_set", {"a tent and a stove", "kayak"}}}, "2", {0, 1}},
      {"four pieces are not split",
       {row("tent and stove and lamp and rope"), row("kayak")},
       {{"entity_set", {"tent and stove and lamp and rope", "kayak"}}}, "2", {0, 1}},
      {"short pieces are dropped",
       {row("tv and a tent"), row("kayak")},
       {{"entity_set", {"tv and a tent", "kayak"}}}, "2", {0, 1}},
      {"a piece that is no thing",
       {row("tent and those"), row("kayak")},
       {{"entity_set", {"tent and those", "kayak"}}}, "2", {0, 1}},
      {"one referent with distinct",
       {row("visit to dr. x", "appointment", "my tendon issues flared up"),
        row("chronic tendonitis diagnosis", "appointment", "diagnosed today")},
       {{"entity_set", {"visit to dr. x", "chronic tendonitis diagnosis"}}, {"distinct", true}}, "1", {0, 1}},
      {"two without",
       {row("visit to dr. x", "appointment", "my tendon issues flared up"),
        row("chronic tendonitis diagnosis", "appointment", "diagnosed today")},
       {{"entity_set", {"visit to dr. x", "chronic tendonitis diagnosis"}}}, "2", {0, 1}},
      {"pronouns: distinct texts",
       {row("i"), row("we"), row("I")},
       {{"event_type", "purchase"}}, "2", {0, 1, 2}},
      {"no entity: the rows",
       {row(""), row(" ")},
       {{"event_type", "purchase"}}, "2", {0, 1}},
  };
  expect_answers(*this, cases, [&](const auto& f) { return load(f); }, [&](Json p) { return count(std::move(p)); });

  // The content-row count keeps the score of all rows: 1 of 4, expected 4.
  load({row("kayak"), row("i"), row("we"), row("it")});
  const auto a = count({{"event_type", "purchase"}, {"expected_min", 4}});
  EXPECT_EQ(a.answer, "1");
  // All four pulled rows meet the expected four, so the score is 1.0 although only the kayak is
  // counted.
  EXPECT_EQ(a.support_score, 1.0);
}

// The graph stand-in: records what it was asked and answers as told.
class PlanCountGraph : public PlanCount {
 protected:
  // The arguments of one graph call, copied so that they can be checked after the plan has
  // finished. The connection is not kept.
  struct Asked {
    std::optional<std::string> entity_like;
    std::optional<std::vector<std::string>> entity_set;
    std::optional<std::string> t0, t1, project_id;
  };
  // The returned function writes into this fixture, so it must not be used after the test has
  // ended.
  pe::GraphCounter stand_in(std::optional<eg::GraphCount> result, bool raise = false) {
    return [this, result, raise](core::Connection&, std::optional<std::string> e,
                                 std::optional<std::vector<std::string>> s, std::optional<std::string> t0,
                                 std::optional<std::string> t1,
                                 std::optional<std::string> p) -> std::optional<eg::GraphCount> {
      // Recorded before any throw, so that a failing call leaves its trace too.
      asked_.push_back(Asked{e, s, t0, t1, p});
      // The message carries words that belong in no log, which lets the log test prove that only
      // the kind of error is written.
      if (raise) throw core::OperationalError("no such table: eg_event_members (secret question text)");
      return result;
    };
  }
  std::vector<Asked> asked_;
};

TEST_F(PlanCountGraph, WhenTheGraphIsAsked) {
  const auto ids = load({Fact{.event_type = "travel", .entity = "trip", .t_valid = "2024-02-01", .quote = "a"},
                         Fact{.event_type = "travel", .entity = "trip", .t_valid = "2024-02-02", .quote = "b"}});
  // The ledger ids repeat one row and are out of order on purpose: the answer must pass them on as
  // they are, neither sorted nor made unique.
  const eg::GraphCount three{3, {1, 2, 3}, {ids[1], ids[0], ids[1]}};
  pe::ScopedGraphCounter scope(stand_in(three));
  // The flag says whether the graph must be asked. It is on when use_graph is left out, and null
  // or "" turns it off just as false does. The count type must be missing, null or exactly
  // "referents", and an empty one is not the same as null. A true distinct opens the way for the
  // types that would otherwise keep the graph out.
  const std::vector<std::pair<Json, bool>> cases = {
      {{{"entity", "trip"}}, true},
      {{{"entity", "trip"}, {"use_graph", false}}, false},
      {{{"entity", "trip"}, {"use_graph", nullptr}}, false},
      {{{"entity", "trip"}, {"use_graph", ""}}, false},
      {{{"entity", "trip"}, {"use_graph", "yes"}}, true},
      {{{"entity", "trip"}, {"count_type", "events"}}, false},
      {{{"entity", "trip"}, {"count_type", "events"}, {"distinct", true}}, true},
      {{{"entity", "trip"}, {"count_type", "referents"}}, true},
      {{{"entity", "trip"}, {"count_type", "Referents"}}, false},
      {{{"entity", "trip"}, {"count_type", ""}}, false},
      {{{"entity", "trip"}, {"count_type", ""}, {"distinct", 1}}, true},
      {{{"entity", "trip"}, {"count_type", nullptr}}, true},
      {{{"entity", "trip"}, {"count_type", "state"}, {"distinct", true}}, true},
  };
  for (const auto& [plan, graph] : cases) {
    // The record grows with every call, so it is emptied to make the size check speak of this plan
    // alone.
    asked_.clear();
    const auto a = count(plan);
    EXPECT_EQ(asked_.size(), graph ? 1u : 0u) << plan;
    // The graph's answer cites ledger rows, one per canonical event.
    if (graph) EXPECT_EQ(a.support_ids, (Ids{ids[1], ids[0], ids[1]})) << plan;
    else EXPECT_EQ(a.answer, "2") << plan;
  }

  asked_.clear();
  auto a = count({{"entity", "trip"}, {"expected_min", 4}, {"t0", "2024-01-01"}});
  EXPECT_EQ(a.answer, "3");
  // The score comes from the graph's count, 3 of the expected 4, not from the two ledger rows.
  EXPECT_EQ(a.support_score, 0.75);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].entity_like, "trip");
  EXPECT_FALSE(asked_[0].entity_set);
  EXPECT_EQ(asked_[0].t0, "2024-01-01");
  // A bound missing from the plan arrives as no value, not as an empty text.
  EXPECT_FALSE(asked_[0].t1);
  EXPECT_EQ(asked_[0].project_id, "default");

  // An empty entity is passed as none; the set as it is.
  pe::ScopedGraphCounter one(stand_in(eg::GraphCount{1, {9}, {ids[0]}}));
  asked_.clear();
  a = count({{"entity_set", {"trip", "Trip"}}, {"expected_min", 2}});
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_FALSE(asked_[0].entity_like);
  // Both spellings reach the graph: the set is neither folded nor made unique on the way.
  EXPECT_EQ(asked_[0].entity_set, (std::vector<std::string>{"trip", "Trip"}));
  EXPECT_EQ(a.answer, "1");
  EXPECT_EQ(a.support_score, 0.5);
}

TEST_F(PlanCountGraph, AFailingGraphIsLoggedByKindAndAMissingOneIsNot) {
  load({Fact{.event_type = "travel", .entity = "trip", .t_valid = "2024-02-01", .quote = "a"},
        Fact{.event_type = "travel", .entity = "trip", .t_valid = "2024-02-02", .quote = "b"}});
  {
    testsupport::LogCapture log(pe::PLAN_COUNT_LOGGER);
    pe::ScopedGraphCounter scope(stand_in(std::nullopt, true));
    // The failure is not passed on to the caller: the rows take over and give 2.
    const auto a = count({{"entity", "trip"}});
    EXPECT_EQ(a.answer, "2");
    EXPECT_EQ(log.count("warning event-graph count failed (OperationalError)"), 1) << log.text();
    // One line break means one line in all, so nothing else was logged beside the warning.
    EXPECT_EQ(log.count("\n"), 1) << log.text();
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    // The entity of the question must stay out of the log as well.
    EXPECT_EQ(log.text().find("trip"), std::string::npos);
  }
  {
    // The real graph on a database without its tables: no answer, no word.
    db().executescript("DROP TABLE IF EXISTS eg_event_members;");
    testsupport::LogCapture log(pe::PLAN_COUNT_LOGGER);
    EXPECT_EQ(count({{"entity", "trip"}}).answer, "2");
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(PlanCountGraph, CanonicalEventsOfTheRealGraph) {
  // Filler rows first, so that ledger ids and canonical ids differ.
  std::vector<Fact> facts;
  // Five milk purchases on five days push the ledger ids of the gas rows up, so they can't happen
  // to equal the graph's numbering.
  for (int i = 0; i < 5; ++i)
    facts.push_back(Fact{.session = "s0", .event_type = "purchase", .entity = "milk",
                         .t_valid = "2024-01-0" + std::to_string(i + 1), .quote = "milk " + std::to_string(i)});
  const auto gas = [](std::string quote, std::string day, std::string project = "p1") {
    // One session per project, and one amount for all, so that only quotes and days can tell the
    // fill-ups apart.
    return Fact{.session = "g-" + project, .event_type = "purchase", .entity = "gas", .value_num = 40, .unit = "$",
                .t_valid = std::move(day), .quote = std::move(quote), .project = std::move(project)};
  };
  // Three fill-ups told seven times: one quote three times, one day's
  // amount twice, and two more rows of a third.
  facts.push_back(gas("filled up gas for $40", "2024-03-01"));
  facts.push_back(gas("filled up gas for $40", "2024-03-01"));
  facts.push_back(gas("filled up gas for $40", "2024-03-01"));
  facts.push_back(gas("gas was $40 on tuesday", "2024-03-05"));
  facts.push_back(gas("paid $40 at the gas station", "2024-03-05"));
  facts.push_back(gas("another $40 of gas", "2024-03-09"));
  facts.push_back(gas("another $40 of gas", "2024-03-09"));
  const auto ids = load(facts);
  // Builds the graph from the facts, so it has to run after the load; rows written later are not
  // in it until it runs again.
  eg::run_p40_pipeline(db(), true);
  // The graph is also asked directly, to get the ids that the plan's answer must repeat.
  const auto p1_only = eg::graph_count_distinct(db(), "gas", std::nullopt, std::nullopt, std::nullopt, "p1");
  ASSERT_TRUE(p1_only);
  // A hard stop, because the checks below say nothing if the rows were merged differently.
  ASSERT_EQ(p1_only->count, 3) << "the pipeline should merge the seven rows into three events";

  Json plan = count_plan({{"entity", "gas"}, {"expected_min", 4}});
  auto a = pe::execute_plan(db(), plan);
  EXPECT_EQ(a.answer, "3");
  // Three canonical events of the expected four; the seven rows behind them would have filled the
  // score to 1.0.
  EXPECT_EQ(a.support_score, 0.75);
  EXPECT_EQ(a.support_ids, p1_only->ledger_ids);
  // Citing canonical event ids would look plausible but point at other ledger rows, so the two
  // lists must differ.
  EXPECT_NE(a.support_ids, p1_only->ids);
  for (const auto id : a.support_ids)
    EXPECT_EQ(db().scalar("SELECT project_id FROM fl_fact_events WHERE event_id = ?", {id})->as_text(), "p1");
  (void)ids;

  // A second project with its own gas events leaves p1's count alone.
  fact(gas("gas for the van", "2024-03-02", "p2"));
  fact(gas("more gas for the van", "2024-03-03", "p2"));
  db().commit();
  // Run again after the commit so that the p2 rows are in the graph; otherwise the count of p1
  // would stay at 3 without proving anything.
  eg::run_p40_pipeline(db(), true);
  // A fresh plan, since the executor may have written into the first one.
  Json again = count_plan({{"entity", "gas"}, {"expected_min", 4}});
  const auto b = pe::execute_plan(db(), again);
  EXPECT_EQ(b.answer, "3");
  EXPECT_EQ(b.support_ids, a.support_ids);

  // Without the graph the rows count as a total adds them: a sentence or
  // an amount told again on its day once, so the same three.
  Json off = count_plan({{"entity", "gas"}, {"use_graph", false}});
  EXPECT_EQ(pe::execute_plan(db(), off).answer, "3");
  // By sentence and day, one amount told twice on its day counting once:
  // the graph's three events.
  Json events = count_plan({{"entity", "gas"}, {"count_type", "events"}});
  EXPECT_EQ(pe::execute_plan(db(), events).answer, "3");
}

TEST(PlanCountPasses, SmallPassesDecideAsTheStrategiesNeed) {
  // With one value per entity the values may be added: 2 + 4 = 6.0. As soon as one entity has both
  // 2 and 3, the sets are not single and there is no sum to trust. Event ids come out in rising
  // order, so 9, 2, 5 become 2, 5, 9. With several stems it is enough that one long stem is found:
  // car is too short, but plant matches "two plants". No stems at all match nothing.
  const std::vector<std::pair<Json, Json>> cases = {
      {{{"fn", "_single_value_sets"}, {"per_ent", {{"a", {2}}, {"b", {4}}}}}, true},
      {{{"fn", "_sole_values"}, {"per_ent", {{"a", {2}}, {"b", {4}}}}}, 6.0},
      {{{"fn", "_single_value_sets"}, {"per_ent", {{"a", {2, 3}}, {"b", {4}}}}}, false},
      {{{"fn", "_event_ids_of"}, {"rows", {{9, nullptr}, {2}, {5, 1.0, "count"}}}}, {2, 5, 9}},
      // A stem found inside the quote though the entity (rack) differs.
      {{{"fn", "_long_stems_in_quote"}, {"p_stems", {"bike"}}, {"q2", "i just added a bike rack"}}, true},
      // A stem of three never matches by quote.
      {{{"fn", "_long_stems_in_quote"}, {"p_stems", {"car"}}, {"q2", "my new car"}}, false},
      {{{"fn", "_long_stems_in_quote"}, {"p_stems", {"car", "plant"}}, {"q2", "two plants"}}, true},
      {{{"fn", "_long_stems_in_quote"}, {"p_stems", Json::array()}, {"q2", "anything"}}, false},
      {{{"fn", "_content_parts"}, {"parts", {"tent", "stove"}}}, true},
      {{{"fn", "_content_parts"}, {"parts", {"tent", "those"}}}, false},
      {{{"fn", "_content_parts"}, {"parts", 5}}, {{"error", "bad_argument"}, {"message", "argument parts has the wrong type"}}},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.first);
  // These passes need no ledger, so the probe starts without a database.
  const auto got = testsupport::run_engine_probe(calls, {});
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;

  // The length is checked on the whole word, before every trailing s is cut. "My" is shorter than
  // 3 and drops out, glass becomes gla, and sss passes with its three letters and leaves an empty
  // stem.
  const std::vector<std::tuple<std::string, std::size_t, std::set<std::string>>> stems = {
      {"My  Bikes", 3, {"bike"}}, {"glass bus", 0, {"gla", "bu"}}, {"a of ox", 3, {}}, {"sss", 3, {""}}};
  for (const auto& [text, min, want] : stems) EXPECT_EQ(pe::word_stems(text, min), want) << text;
}

}  // namespace

// A level is how many there are, told on a day: no count of events within
// days. Counted with no window it is the level (how many the user has);
// within a window it is no answer. A second purchase of a thing told as
// «another» on the same day and amount is one more, never the first told
// again.
TEST_F(PlanCount, ALevelInAWindowAndASecondPurchaseOfAThing) {
  // A static row that gives a level of 6 on 5 March, a day inside the window asked for below.
  load({Fact{.event_type = "possession", .aspect = "static", .entity = "chairs", .value_num = 6, .unit = "count",
             .t_valid = "2024-03-05", .quote = "I have 6 chairs now"}});
  EXPECT_EQ(count({{"entity", "chairs"}}).answer, std::optional<std::string>("6"));
  // The row's day lies between the bounds, so it is the kind of row and not its date that keeps
  // the answer back.
  const auto windowed = count({{"entity", "chairs"}, {"t0", "2024-03-01"}, {"t1", "2024-03-10"}});
  // The answer is read only if the check fails, that is, when there is one to read.
  EXPECT_FALSE(windowed.answer) << *windowed.answer;

  // Same thing, same amount, same day: only the words "another" and "second" show that these are
  // two purchases.
  const auto ids = load({Fact{.event_type = "purchase", .entity = "plant", .value_num = 15, .unit = "$",
                              .t_valid = "2024-03-05", .quote = "I bought a plant for $15"},
                         Fact{.event_type = "purchase", .entity = "plant", .value_num = 15, .unit = "$",
                              .t_valid = "2024-03-05", .quote = "I spent another $15 for a second plant"}});
  // Deduplication runs on the stored facts before the count, so the second purchase has to survive
  // this step as well as the counting.
  fl::dedup_events(db(), 0, "default");
  db().commit();
  const auto plants = count({{"entity", "plant"}});
  // 1 would mean that the second purchase was taken for the first told again.
  EXPECT_NE(plants.answer, std::optional<std::string>("1"));
  // Either 2 or no answer will do here; any other number fails.
  EXPECT_TRUE(!plants.answer || *plants.answer == "2") << *plants.answer;
}
