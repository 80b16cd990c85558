// The plan executor's small ledger (tests/fixtures/ledger_small.sql) in a
// fresh database file, with the executor run directly or through the engine
// probe, and tables of plans with the fields their results must hold.
// Shared by the executor's tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"

namespace fact_ledger_test {

/// One row of a table of plans: a name for the failure message, the plan,
/// and what the result must hold (any of the probe result's fields; the
/// fields left out are not compared).
struct OpCase {
  std::string name;
  nlohmann::ordered_json plan;
  nlohmann::ordered_json expected;
};

/// An answer with its support ids.
inline nlohmann::ordered_json says(const std::string& text, std::vector<std::int64_t> ids) {
  return {{"answer", text}, {"abstain_reason", nullptr}, {"support_ids", std::move(ids)}};
}

/// An abstention with its support ids and score 0.0.
inline nlohmann::ordered_json refuses(const std::string& reason, std::vector<std::int64_t> ids = {}) {
  return {{"answer", nullptr}, {"abstain_reason", reason}, {"support_ids", std::move(ids)}, {"support_score", 0.0}};
}

/// The executor over a ledger built by the test, run through the engine
/// probe.
class PlanProbe : public LedgerTest {
 protected:
  using Json = nlohmann::ordered_json;

  /// Runs each plan through the engine probe's execute_plan.
  std::vector<Json> probe(const std::vector<Json>& plans) {
    db().commit();
    std::vector<Json> calls;
    for (const auto& p : plans) calls.push_back(Json{{"fn", "execute_plan"}, {"plan", p}});
    return testsupport::run_engine_probe(calls, {"--db", path()});
  }

  /// A fact without any date: neither its own nor its session's (the
  /// session row is removed).
  std::int64_t undated(Fact f) {
    f.t_valid.reset();
    f.session = "no-session";
    const auto id = fact(f);
    db().execute("DELETE FROM fl_sessions WHERE session_id = 'no-session'");
    return id;
  }

  /// Runs the cases' plans in one probe and checks each expected field.
  void expect_cases(const std::vector<OpCase>& cases) {
    std::vector<Json> plans;
    for (const auto& c : cases) plans.push_back(c.plan);
    const auto got = probe(plans);
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
      for (const auto& [key, want] : cases[i].expected.items())
        EXPECT_EQ(got[i].value(key, Json("<absent>")), want) << cases[i].name << ": " << key << " of " << got[i];
  }
};

class LedgerSmall : public PlanProbe {
 protected:
  void SetUp() override {
    PlanProbe::SetUp();
    std::ifstream in(testsupport::source_dir() / "tests/fixtures/ledger_small.sql");
    ASSERT_TRUE(in) << "ledger_small.sql not found";
    std::stringstream sql;
    sql << in.rdbuf();
    db().executescript(sql.str());
    db().commit();
  }

  /// Runs `plan` in this process; the plan keeps what the executor wrote.
  engine::memory::fact_ledger::LedgerAnswer run(Json& plan) {
    return engine::memory::plan_executor::execute_plan(db(), plan);
  }

};

}  // namespace fact_ledger_test
