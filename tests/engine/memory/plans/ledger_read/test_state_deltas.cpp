// BALANCE and ROLLUP over seeded state streams, through the engine probe:
// the listed outcomes with their exact texts and support, the number text,
// and calendar-day bounds.
#include <gtest/gtest.h>

#include "support/engine_probe.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerTest;
using Ids = std::vector<std::int64_t>;

// Seeds streams of set and delta rows, runs BALANCE and ROLLUP plans on them through the engine
// probe, and compares each result object. Control goes one way: `stream` writes the rows and hands
// back their event ids, the test commits, `run` sends the plans, and the ids return as expected
// support through `answer` and `refusal`. The probe opens the database by its path, so rows that
// are not committed before `run` would not be seen. Results match plans by position alone.
struct Delta {
  std::string kind;
  double amount;
  // Left out, the day is stored as NULL and the row counts on its session's day, which the plants
  // and stock streams rely on.
  std::optional<std::string> t_valid{};
  std::string unit = "count";
  // One row that is not "exact" makes the plan refuse: the rough stream's ROLLUP gives no sum.
  std::string precision = "exact";
};

class StateDeltaPlan : public LedgerTest {
 protected:
  // Writes the rows of one key in insertion order; returns their event ids.
  Ids stream(const std::string& key, const std::vector<Delta>& deltas, const std::string& project = "default") {
    Ids ids;
    for (const auto& d : deltas) {
      // The fact comes first because its id is the delta row's event_id, the number that later
      // shows up as support. The session name holds the project, so one key in two projects never
      // shares a session.
      const auto id = fact({.session = "s-" + project, .entity = key, .value_num = d.amount, .quote = "q",
                            .project = project});
      // Nine values are bound for eleven columns: the quote and the provenance hash are literals
      // inside the statement, so precision is bound last, after t_valid.
      db().execute(
          "INSERT INTO fl_state_deltas(project_id, state_key, session_id, event_id, delta_kind, amount, unit, t_valid, "
          "quote, precision, provenance_hash) VALUES (?,?,?,?,?,?,?,?,'q',?,'h')",
          {project, key, "s-" + project, id, d.kind, d.amount, d.unit, d.t_valid, d.precision});
      ids.push_back(id);
    }
    return ids;
  }
  std::vector<Json> run(const std::vector<Json>& plans) {
    std::vector<Json> calls;
    // One call per plan, in the order given, so the result at index i belongs to plan i.
    for (const auto& p : plans) calls.push_back(Json{{"fn", "_execute_state_delta_plan"}, {"plan", p}});
    return testsupport::run_engine_probe(calls, {"--db", path()});
  }
};

Json answer(const std::string& text, const Ids& support) {
  return {{"answer", text}, {"abstain_reason", nullptr}, {"support_ids", support}, {"support_score", 1.0},
          {"recovered", false}};
}
// A refusal scores 0.0 but may still cite the rows it looked at, as the pens BALANCE does.
Json refusal(const std::string& reason, const Ids& support = {}) {
  return {{"answer", nullptr}, {"abstain_reason", reason}, {"support_ids", support}, {"support_score", 0.0},
          {"recovered", false}};
}
Json plan(const std::string& op, const std::string& key, Json extra = Json::object()) {
  Json p = {{"op", op}, {"state_key", key}, {"project_id", "default"}};
  // Extras overwrite the defaults, so {"project_id", "all"} replaces "default". A plan with no
  // project at all can't come from here and is written out by hand.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST_F(StateDeltaPlan, Outcomes) {
  const auto only_deltas = stream("pens", {{"delta", 5}, {"delta", 3}});
  // BALANCE starts at the last set: 50 + 5 = 55. ROLLUP adds the deltas on both sides of it and
  // skips the sets: -30 + 5 = -25.
  const auto reset = stream("cats", {{"set", 100}, {"delta", -30}, {"set", 50}, {"delta", 5}});
  const auto dollars = stream("savings", {{"set", 1500, {}, "$"}});
  const auto counted = stream("books", {{"set", 1500}});
  const auto hours = stream("overtime", {{"set", 1500, {}, "h"}});
  const auto owed = stream("wallet", {{"set", 10, {}, "$"}, {"delta", -30, {}, "$"}});
  // Rounding to two places makes 1.999 a 2.0 that keeps its decimal, while 1500, whole from the
  // start, prints without one.
  const auto near_two = stream("near two", {{"set", 1.999}});
  const auto near_two_kg = stream("near two kg", {{"set", 1.999, {}, "kg"}});
  // In doubles 0.1 + 0.2 is 0.30000000000000004; the text must still be "0.3".
  const auto tenths = stream("tenths", {{"set", 0.1}, {"delta", 0.2}});
  // The double nearest 2.675 lies just below it, so two places give 2.67 and not 2.68.
  const auto tie = stream("tie", {{"set", 2.675}});
  const auto dated_last = stream("plants", {{"set", 7, "2024-01-01"}, {"set", 3}});
  const auto approx = stream("rough", {{"set", 4}, {"delta", 1, {}, "count", "approximate"}});
  const auto mixed = stream("mixed", {{"set", 4, {}, "count"}, {"delta", 1, {}, "$"}});
  const auto other = stream("cats", {{"set", 9}}, "p2");
  const auto spaced = stream("gym sessions", {{"set", 12}});
  db().commit();

  const auto out = run({
      plan("BALANCE", "pens"),
      plan("ROLLUP", "pens"),
      plan("BALANCE", "cats"),
      plan("ROLLUP", "cats"),
      plan("BALANCE", "savings"),
      plan("BALANCE", "books"),
      plan("BALANCE", "overtime"),
      plan("BALANCE", "wallet"),
      plan("BALANCE", "near two"),
      plan("BALANCE", "near two kg"),
      plan("BALANCE", "tenths"),
      plan("BALANCE", "tie"),
      plan("BALANCE", "plants"),
      plan("ROLLUP", "rough"),
      plan("BALANCE", "mixed"),
      plan("rollup", "books"),
      plan("BALANCE", "nothing here"),
      plan("BALANCE", "", {{"entity", "  Gym   SESSIONS "}}),
      plan("BALANCE", ""),
      {{"op", "BALANCE"}, {"state_key", "cats"}},
      plan("BALANCE", "cats", {{"project_id", "all"}}),
      plan("BALANCE", "cats", {{"project_id", " p2 "}}),
  });
  const std::vector<Json> expected = {
      refusal("opening balance unknown; no SET fact", only_deltas),
      answer("8", only_deltas),
      answer("55", {reset[2], reset[3]}),
      answer("-25", {reset[1], reset[3]}),
      answer("$1500", dollars),
      answer("1500", counted),
      answer("1500 h", hours),
      answer("$-20", owed),
      answer("2.0", near_two),
      answer("2.0 kg", near_two_kg),
      answer("0.3", tenths),
      answer("2.67", tie),
      // The undated SET takes its session's day (later than 2024-01-01), so
      // it is the last SET: never placed before every dated row.
      answer("3", {dated_last[1]}),
      refusal("state stream contains non-exact delta", approx),
      refusal("mixed state units ['$', 'count']", mixed),
      refusal("no delta entries in rollup window", counted),
      refusal("no state deltas for key"),
      answer("12", spaced),
      refusal("state key is required"),
      refusal("tenant-scope: project_id is required for ledger access (fail-closed tenant scope)"),
      refusal("tenant-scope: cross-project scan is disabled"),
      answer("9", other),
  };
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i]) << "plan " << i;
}

// The opening set has no day of its own. It takes its session's, which has to be no later than
// 2024-02-29 for the last plan to start from 100.
TEST_F(StateDeltaPlan, BoundsCompareCalendarDays) {
  const auto s = stream("stock", {{"set", 100},
                                  {"delta", -10, "2024-02-29"},
                                  {"delta", 4, "2024-03-01"},
                                  {"delta", 6, "2024-03-31T20:00:00Z"},
                                  {"delta", 1, "2024-04-01"},
                                  {"delta", 2, "2024-06-01"}});
  db().commit();
  const auto out = run({
      plan("ROLLUP", "stock", {{"t0", "2024-03-01T00:00:00Z"}, {"t1", "2024-03-31"}}),
      // BALANCE ignores the window, not the as-of day (cut to its date).
      plan("BALANCE", "stock", {{"t0", "2024-03-01"}, {"t1", "2024-03-01"}, {"asof", "2024-05-31T10:00:00Z"}}),
      plan("BALANCE", "stock", {{"qdate", "2024-03-31"}}),
      plan("BALANCE", "stock", {{"asof", ""}, {"qdate", "2024-02-29T23:59:59Z"}}),
  });
  // 4 + 6 = 10: the row of 20:00 on the closing day is inside, since only its date is compared.
  EXPECT_EQ(out[0], answer("10", {s[2], s[3]}));
  // 100 - 10 + 4 + 6 + 1 = 101; the 2 of 1 June lies after the as-of day.
  EXPECT_EQ(out[1], answer("101", {s[0], s[1], s[2], s[3], s[4]}));
  // With no asof, qdate is the as-of day: 100 - 10 + 4 + 6 = 100.
  EXPECT_EQ(out[2], answer("100", {s[0], s[1], s[2], s[3]}));
  // An empty asof gives way to qdate, which leaves 100 - 10 = 90.
  EXPECT_EQ(out[3], answer("90", {s[0], s[1]}));
}

}  // namespace
