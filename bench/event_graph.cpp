// The event graph: one session's pass (20 new mentions: candidates,
// decisions, canonical events) over 10k and 100k stored mentions, and the
// per-project distinct count on a ledger of 10k facts. Peak RSS is reported
// as a counter ("rss_mb").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/ledger_seed.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace eg = engine::memory::entities;

// Linux reports VmHWM in kB, the highest resident size the process has reached so far, so dividing
// by 1024 gives MB. Being a peak for the whole process, it also covers benchmarks that ran earlier
// in it. Without the file or the line the result is 0.0.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// conn is declared after dir, so it is destroyed first and the database closes while its directory
// object still exists.
struct Graph {
  testsupport::TempDir dir;
  std::unique_ptr<core::Connection> conn;
  explicit Graph(int facts) {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
    testsupport::LedgerSeed seed;
    seed.facts = facts;
    // 10,000 facts give 500 sessions and 100,000 give 5,000; below 2,000 facts the floor of 100
    // applies.
    seed.sessions = std::max(100, facts / 20);
    testsupport::seed_ledger(*conn, seed);
    // The three steps run here once over the seeded data, in the order BM_SessionPass times them,
    // so that work stays out of the measured passes.
    eg::generate_coref_candidates(*conn, 1 << 30);
    eg::rule_decide_coref(*conn);
    eg::materialize_canonical_events(*conn);
  }
};

// 20 new mentions of one new session, each linked to a new ledger row; half
// retell an existing entity so that the pass has pairs to find.
void add_session(core::Connection& conn, int round) {
  const std::string session = "bench-s" + std::to_string(round);
  conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?, 'p1', '2024-06-01', 't')",
               {session});
  for (int i = 0; i < 20; ++i) {
    // Odd i picks a name below item20000, even i a new one from item900000 up, so the two ranges
    // never meet. In round 2, i = 3 gives item43 and i = 4 gives item900044.
    const std::string entity = "item" + std::to_string(i % 2 ? (round * 20 + i) % 20000 : 900000 + round * 20 + i);
    const std::string quote = entity + " b" + std::to_string(round) + "x" + std::to_string(i);
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, entity, t_valid, quote, "
        "t_ingested) VALUES (?, 'p1', 'purchase', 'realized', 'active', ?, '2024-06-01', ?, 't')",
        {session, entity, quote});
    // last_insert_rowid() must be read before another insert on this connection: it links the
    // mention to the fact row just written.
    conn.execute(
        "INSERT INTO eg_event_mentions(session_id, event_id_raw, trigger_span, subject_span, quote, t_ingested) "
        "VALUES (?, ?, ?, ?, ?, 't')",
        {session, conn.last_insert_rowid(), entity, entity, quote});
  }
  conn.commit();
}

void BM_SessionPass(benchmark::State& state) {
  // The graph is kept across iterations, so it grows by 20 mentions a round; the fifth pass sees
  // 100 more than were seeded.
  Graph graph(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    add_session(*graph.conn, round++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(eg::generate_coref_candidates(*graph.conn));
    benchmark::DoNotOptimize(eg::rule_decide_coref(*graph.conn));
    benchmark::DoNotOptimize(eg::materialize_canonical_events(*graph.conn));
  }
  state.counters["rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_SessionPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CountDistinct(benchmark::State& state) {
  static Graph graph(10000);
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(eg::graph_count_distinct(*graph.conn, "item" + std::to_string((i * 7) % 20000) + "s",
                                                      std::nullopt, "2022-01-01", "2030-12-31",
                                                      "p" + std::to_string(i % 10)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    ++i;
  }
  std::sort(ms.begin(), ms.end());
  // With 200 sorted samples the index is 190, the 191st smallest. The vector must not be empty,
  // which the fixed iteration count ensures.
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_CountDistinct)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
