// COUNT of the plan executor over 10,000 and 100,000 rows of one entity
// (p50_ms and p99_ms of single calls, queries_per_plan), beside the shared
// pull that every COUNT runs before its strategies: answered from the
// current state, from two stated totals, and through the last fall-back
// (the rows about a real-world thing), each of which pulls every row of the
// entity first; and the referent grouping of a distinct COUNT over 200
// representatives.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plan_timing.hpp"
#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fl = engine::memory::fact_ledger;
namespace pe = engine::memory::plan_executor;
namespace lr = engine::memory::ledger_read;

// `rows` purchases of one entity in project "pc" over 30 sessions, two of
// them stating counts (5 and 3) in different sentences, one current state.
struct OneEntity {
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};
  explicit OneEntity(int rows) {
    engine::memory::entities::apply_ledger_schema(conn);
    core::Transaction tx(conn);
    for (int s = 0; s < 30; ++s)
      conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,'pc',?,'t')",
                   {"s" + std::to_string(s), "2024-0" + std::to_string(1 + s % 9) + "-01T09:00:00Z"});
    for (int i = 0; i < rows; ++i) {
      const bool stated = i == 10 || i == rows / 2;
      conn.execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, "
          "value_num, unit, t_valid, quote, t_ingested) VALUES (?,'pc','purchase','realized','episodic','active',"
          "'tent',?,?,?,?,'t')",
          {"s" + std::to_string(i % 30), stated ? std::optional<double>(i == 10 ? 5 : 3) : std::nullopt,
           stated ? std::optional<std::string>("count") : std::nullopt,
           "2024-0" + std::to_string(1 + i % 9) + "-" + std::to_string(10 + i % 18),
           stated ? "I have " + std::to_string(i == 10 ? 5 : 3) + " tents in shed " + std::to_string(i)
                  : "bought tent number " + std::to_string(i)});
    }
    conn.execute(
        "INSERT INTO fl_current_state(project_id, entity, predicate, event_id, value_num, unit, source_session_id) "
        "VALUES ('pc', 'tent', 'count', 11, 4, 'count', 's0')");
    tx.commit();
    plan_bench::count_statements(conn);
  }
};

OneEntity& ledger(int rows) {
  static std::map<int, std::unique_ptr<OneEntity>> ledgers;
  auto& l = ledgers[rows];
  if (!l) l = std::make_unique<OneEntity>(rows);
  return *l;
}

void run_count(benchmark::State& state, Json extra, const char* want) {
  auto& db = ledger(static_cast<int>(state.range(0))).conn;
  Json plan{{"op", "COUNT"}, {"project_id", "pc"}, {"entity", "tent"}};
  for (auto& [k, v] : extra.items()) plan[k] = v;
  const auto first = pe::execute_plan(db, plan);
  if (first.answer != want) state.SkipWithError(("unexpected answer " + first.answer.value_or("none")).c_str());
  plan_bench::timed(state, [&] { return pe::execute_plan(db, plan); });
}

// The shared pull alone, which every COUNT runs first: the floor of the
// figures below.
void BM_SharedPull(benchmark::State& state) {
  auto& db = ledger(static_cast<int>(state.range(0))).conn;
  Json plan = Json::object();
  plan_bench::timed(state, [&] {
    pe::PlanCall call{.conn = db, .plan = plan, .op = "COUNT", .pid = "pc", .ent = "tent", .etype = std::monostate{},
                      .t0 = std::nullopt, .t1 = std::nullopt, .eset = {}, .incl_planned = false};
    call.pull_support();
    return call.ids.size();
  });
}
BENCHMARK(BM_SharedPull)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CountState(benchmark::State& state) { run_count(state, {{"count_type", "state"}}, "4"); }
BENCHMARK(BM_CountState)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CountStatedTotals(benchmark::State& state) { run_count(state, {{"stated_total", true}}, "8"); }
BENCHMARK(BM_CountStatedTotals)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CountFallBack(benchmark::State& state) {
  run_count(state, Json::object(), std::to_string(state.range(0)).c_str());
}
BENCHMARK(BM_CountFallBack)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// 200 representatives whose entities share words in pairs, with quotes.
void BM_SameReferentGroups200(benchmark::State& state) {
  std::vector<lr::LedgerRow> reps;
  for (int i = 0; i < 200; ++i)
    reps.push_back(lr::LedgerRow{.event_id = i,
                                 .entity = "appointment " + std::to_string(i / 2) + " clinic" + std::to_string(i / 2),
                                 .quote = "visited clinic" + std::to_string(i / 2) + " for tendon" +
                                          std::to_string(i) + " treatment"});
  plan_bench::timed(state, [&] { return lr::_same_referent_groups(reps, std::string("appointments")).size(); });
}
BENCHMARK(BM_SameReferentGroups200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
