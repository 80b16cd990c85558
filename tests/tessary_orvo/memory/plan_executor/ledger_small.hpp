// The plan executor's small ledger (tests/fixtures/ledger_small.sql) in a
// fresh database file, with the executor run directly or through the engine
// probe. Shared by the executor's tests.
#pragma once

#include <fstream>
#include <sstream>

#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "tessary_orvo/memory/fact_ledger/ledger_fixture.hpp"
#include "tessary_orvo/memory/plan_executor/plan_executor.hpp"

namespace fact_ledger_test {

class LedgerSmall : public LedgerTest {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    LedgerTest::SetUp();
    std::ifstream in(testsupport::source_dir() / "tests/fixtures/ledger_small.sql");
    ASSERT_TRUE(in) << "ledger_small.sql not found";
    std::stringstream sql;
    sql << in.rdbuf();
    db().executescript(sql.str());
    db().commit();
  }

  /// Runs `plan` in this process; the plan keeps what the executor wrote.
  tessary_orvo::memory::fact_ledger::LedgerAnswer run(Json& plan) {
    return tessary_orvo::memory::plan_executor::execute_plan(db(), plan);
  }

  /// Runs each plan through the engine probe's execute_plan.
  std::vector<Json> probe(const std::vector<Json>& plans) {
    db().commit();
    std::vector<Json> calls;
    for (const auto& p : plans) calls.push_back(Json{{"fn", "execute_plan"}, {"plan", p}});
    return testsupport::run_engine_probe(calls, {"--db", path()});
  }
};

}  // namespace fact_ledger_test
