// The plan executor on the small ledger plus 100,000 other facts: the
// shared pull and whole SUM, AVG and widened plans (p50_ms and p99_ms of
// single calls, and the statements each plan runs as queries_per_plan),
// the quote recovery that scans the project, and the pull's query plan
// (printed once to standard error).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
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

// Rows are drawn as rng() % WORDS.size(), so adding or reordering a word changes the generated
// facts even though the seed stays the same.
const std::vector<std::string> WORDS = {"gym",  "yoga",  "dentist", "coffee", "bike",     "groceries", "drive",
                                        "rent", "books", "train",   "lunch",  "concert", "tendon",    "plants"};
const std::vector<std::string> TYPES = {"purchase", "payment", "activity", "travel", "consumption", "measurement"};

struct Ledger {
  // The order of these two members matters: conn opens a file under dir, and since members are
  // destroyed in reverse order, the connection closes before the directory object goes.
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};
  Ledger() {
    engine::memory::entities::apply_ledger_schema(conn);
    std::ifstream in(testsupport::source_dir() / "tests/fixtures/ledger_small.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    conn.executescript(sql.str());
    conn.commit();
    // The fixed seed gives the same 100,000 facts on each run, which keeps timings comparable
    // between runs.
    std::mt19937 rng(11);
    // One transaction spans all the inserts below; otherwise SQLite would commit, and sync, after
    // each row.
    core::Transaction tx(conn);
    // Two sessions in three belong to p1. The modulos keep the dates valid: s = 7 gives
    // 2024-08-17, with months 1 to 9 and days 10 to 19.
    for (int s = 0; s < 300; ++s)
      conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,'t')",
                   {"b" + std::to_string(s), s % 3 ? "p1" : "p2",
                    "2024-0" + std::to_string(1 + s % 9) + "-1" + std::to_string(s % 10) + "T09:00:00Z"});
    for (int i = 0; i < 100000; ++i) {
      const std::string& w = WORDS[rng() % WORDS.size()];
      // About a quarter of the facts get the bare entity "i"; the others look like "coffee 17". No
      // generated entity mentions gas, so rows with the entity "gas" can come only from the
      // fixture.
      const std::string entity = rng() % 4 == 0 ? "i" : w + " " + std::to_string(rng() % 400);
      // The session index also decides the project below, with the same s % 3 test as in the
      // session loop, so a fact and its session agree: i = 301 gives session b1 and project p1 in
      // both tables.
      const int s = i % 300;
      conn.execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, "
          "value_num, unit, value_text, t_valid, quote, t_ingested) VALUES (?,?,?,?,?,'active',?,?,?,?,?,?,'t')",
          {"b" + std::to_string(s), s % 3 ? "p1" : "p2", TYPES[rng() % TYPES.size()],
           rng() % 10 ? "realized" : "planned", rng() % 8 ? "episodic" : "habitual", entity,
           rng() % 2 ? std::optional<double>(rng() % 100) : std::nullopt,
           rng() % 2 ? std::optional<std::string>("$") : std::nullopt, std::to_string(rng() % 100) + " dollars",
           rng() % 3 ? std::optional<std::string>("2024-0" + std::to_string(1 + rng() % 9) + "-15") : std::nullopt,
           "I went to the " + w + " and paid " + std::to_string(rng() % 100)});
    }
    tx.commit();
    // Tracing starts after the load, so the callback does not run for the inserts.
    plan_bench::count_statements(conn);
    print_pull_plan();
  }

  void print_pull_plan() {
    const auto q = lr::_active_rows_query("gas", std::vector<std::string>{"payment", "purchase"}, std::nullopt,
                                          std::nullopt,
                                          lr::ActiveRowsOptions{.project = lr::ProjectFilter::only("p1"),
                                                                .aspect = "episodic"});
    std::cerr << "pull query plan (first rung of SUM gas):\n";
    // EXPLAIN QUERY PLAN returns id, parent, an unused column and the detail text, hence column 3.
    // It takes the same bound parameters as the query itself.
    for (const auto& row : conn.query("EXPLAIN QUERY PLAN " + q.sql, core::Params(q.params)))
      std::cerr << "  " << row[3].as_text() << "\n";
  }
};

// Built on the first call and shared by the benchmarks in this program, so a benchmark that wrote
// to it would change what the later ones measure.
Ledger& ledger() {
  static Ledger l;
  return l;
}

fl::LedgerAnswer run(Json plan) { return pe::execute_plan(ledger().conn, plan); }

void BM_Pull(benchmark::State& state) {
  auto& db = ledger().conn;
  Json plan = Json::object();
  plan_bench::timed(state, [&] {
    // A new PlanCall for each iteration keeps one pull's results out of the next. Returning the
    // size of ids gives timed() a value to hold on to.
    pe::PlanCall call{.conn = db, .plan = plan, .op = "SUM", .pid = "p1", .ent = "gas",
                      .etype = std::vector<std::string>{"payment", "purchase"}, .t0 = std::nullopt,
                      .t1 = std::nullopt, .eset = {}, .incl_planned = false};
    call.pull_support();
    return call.ids.size();
  });
}
BENCHMARK(BM_Pull);

void BM_SumGas(benchmark::State& state) {
  // Builds the ledger before timing starts; otherwise the first sample would include loading
  // 100,000 rows. The plan's JSON, by contrast, is built inside the lambda and is part of each
  // sample.
  ledger();
  plan_bench::timed(state, [] { return run({{"op", "SUM"}, {"project_id", "p1"}, {"entity", "gas"}, {"event_type", "purchase"}}); });
}
BENCHMARK(BM_SumGas);

void BM_AvgGas(benchmark::State& state) {
  ledger();
  // Same filters as BM_SumGas, so the two differ only in the operation.
  plan_bench::timed(state, [] { return run({{"op", "AVG"}, {"project_id", "p1"}, {"entity", "gas"}, {"event_type", "purchase"}}); });
}
BENCHMARK(BM_AvgGas);

// The type matches nothing: three typed rungs, the mark, the untyped ones.
void BM_SumWidened(benchmark::State& state) {
  ledger();
  plan_bench::timed(state, [] {
    // The inner {"gas", "coffee"} becomes a JSON array, because its elements are plain strings;
    // the outer list becomes an object because each element is a pair starting with a string.
    return run({{"op", "SUM"}, {"project_id", "p1"}, {"entity_set", {"gas", "coffee"}}, {"event_type", "travel"}});
  });
}
BENCHMARK(BM_SumWidened);

// No row has the entity: the quote recovery reads every realized row of
// the project.
void BM_SumRecovered(benchmark::State& state) {
  ledger();
  plan_bench::timed(state, [] { return run({{"op", "SUM"}, {"project_id", "p1"}, {"entity", "pay for gas"}}); });
}
BENCHMARK(BM_SumRecovered);

}  // namespace

BENCHMARK_MAIN();
