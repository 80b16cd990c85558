// Entities over a ledger of 10k seeded facts: the activation tail
// (collision signatures and ledger-shape types, also each alone) with nothing
// changed and with every signature changed; one session's 50 entities folded
// into a 10k vocabulary; the merge proposals over the whole ledger; and the
// merge trial over 100 cited rows, with the time the trial holds the write
// lock (first mark to release) as "lock_p95_ms".
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/ledger_seed.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/facts/entities/entity_registry.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"

namespace {

namespace er = engine::memory::entities::entity_resolution;
namespace reg = engine::memory::entities::entity_registry;
namespace ae = engine::memory::entities;
using Clock = std::chrono::steady_clock;

struct Ledger {
  testsupport::TempDir dir;
  std::unique_ptr<core::Connection> conn;
  explicit Ledger(int projects = 10) {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
    testsupport::LedgerSeed seed;
    seed.facts = 10000;
    seed.sessions = 500;
    seed.projects = projects;
    seed.mentions = false;
    testsupport::seed_ledger(*conn, seed);
  }
};

void tail(core::Connection& conn) {
  benchmark::DoNotOptimize(ae::refresh_ledger_types(conn));
  benchmark::DoNotOptimize(er::assign_event_clusters(conn));
}

void BM_ActivationTailUnchanged(benchmark::State& state) {
  Ledger ledger;
  tail(*ledger.conn);
  for (auto _ : state) tail(*ledger.conn);
}
BENCHMARK(BM_ActivationTailUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ClustersUnchanged(benchmark::State& state) {
  Ledger ledger;
  tail(*ledger.conn);
  for (auto _ : state) benchmark::DoNotOptimize(er::assign_event_clusters(*ledger.conn));
}
BENCHMARK(BM_ClustersUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LedgerTypes(benchmark::State& state) {
  Ledger ledger;
  tail(*ledger.conn);
  for (auto _ : state) benchmark::DoNotOptimize(ae::refresh_ledger_types(*ledger.conn));
}
BENCHMARK(BM_LedgerTypes)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ProposeMerges(benchmark::State& state) {
  Ledger ledger;
  tail(*ledger.conn);
  for (auto _ : state) benchmark::DoNotOptimize(er::propose_merges(*ledger.conn));
}
BENCHMARK(BM_ProposeMerges)->Unit(benchmark::kMillisecond)->Iterations(20);

// Every signature is cleared (untimed) before each timed run of `fn`.
template <class Fn>
void after_clearing_signatures(benchmark::State& state, Fn fn) {
  Ledger ledger;
  tail(*ledger.conn);
  for (auto _ : state) {
    state.PauseTiming();
    ledger.conn->execute("UPDATE fl_fact_events SET event_cluster_id = NULL");
    ledger.conn->commit();
    state.ResumeTiming();
    fn(*ledger.conn);
  }
}

void BM_ActivationTailAllChanged(benchmark::State& state) { after_clearing_signatures(state, tail); }
BENCHMARK(BM_ActivationTailAllChanged)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ClustersAllChanged(benchmark::State& state) {
  after_clearing_signatures(state, [](core::Connection& c) { benchmark::DoNotOptimize(er::assign_event_clusters(c)); });
}
BENCHMARK(BM_ClustersAllChanged)->Unit(benchmark::kMillisecond)->Iterations(20);

// The first activation of a seeded ledger: every signature and every
// ledger-shape type written.
void BM_ActivationTailFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Ledger ledger;
    state.ResumeTiming();
    tail(*ledger.conn);
  }
}
BENCHMARK(BM_ActivationTailFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

// One project, so that the vocabulary holds about 10k entities; half of the
// session's 50 entities are another spelling of a seeded name (they fold when
// that name was seeded), half are new.
void BM_GrowRegistry(benchmark::State& state) {
  Ledger ledger(1);
  auto& conn = *ledger.conn;
  const auto vocab = conn.scalar("SELECT count(DISTINCT entity) FROM fl_fact_events")->as_int();
  conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES ('bench','p0','x','x')");
  conn.commit();
  std::int64_t folds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    conn.execute("DELETE FROM fl_fact_events WHERE session_id='bench'");
    conn.execute("DELETE FROM fl_entity_aliases");
    for (int i = 0; i < 50; ++i) {
      const std::string entity = i % 2 ? "The Item" + std::to_string(i * 37) + "s" : "gadget" + std::to_string(i);
      conn.execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, entity, quote, "
          "t_ingested) VALUES ('bench', 'p0', 'purchase', 'realized', 'active', ?, 'q', 't')",
          {entity});
    }
    conn.commit();
    state.ResumeTiming();
    folds = reg::grow_registry(conn, "bench");
  }
  state.counters["vocabulary"] = static_cast<double>(vocab);
  state.counters["folds"] = static_cast<double>(folds);
}
BENCHMARK(BM_GrowRegistry)->Unit(benchmark::kMillisecond)->Iterations(20);

// The write lock is taken by the trial's first mark and held until its
// release; the statement trace timestamps both.
Clock::time_point lock_from, lock_to;
int on_statement(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  const std::string_view text = sql ? sql : "";
  if (text.rfind("UPDATE fl_fact_events SET dedup_of", 0) == 0 && lock_from == Clock::time_point{})
    lock_from = Clock::now();
  if (text.rfind("RELEASE er_merge_sensitivity", 0) == 0) lock_to = Clock::now();
  return 0;
}

void BM_MergeSensitivity(benchmark::State& state) {
  Ledger ledger;
  auto& conn = *ledger.conn;
  // 50 pairs of retold purchases: the 100 cited rows.
  std::vector<std::int64_t> cited;
  for (int i = 0; i < 50; ++i)
    for (int copy = 0; copy < 2; ++copy) {
      conn.execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, entity, value_num, "
          "unit, t_valid, quote, t_ingested) VALUES ('seed-s1', 'p1', 'purchase', 'realized', 'active', ?, ?, '$', "
          "'2030-01-01', ?, 't')",
          {"told" + std::to_string(i), 10.0 + i, "told " + std::to_string(i)});
      cited.push_back(conn.last_insert_rowid());
    }
  conn.commit();
  er::assign_event_clusters(conn);
  // Stands in for the plan executor's COUNT: it reads the cited rows that
  // the active view still shows.
  nlohmann::json cited_json = cited;
  const er::PlanExecutor count = [ids = cited_json.dump()](core::Connection& c, const nlohmann::ordered_json&) {
    const auto n =
        c.scalar("SELECT count(*) FROM fl_active_facts WHERE event_id IN (SELECT value FROM json_each(?))", {ids})
            ->as_int();
    return engine::memory::fact_ledger::LedgerAnswer{.answer = std::to_string(n)};
  };
  sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, on_statement, nullptr);
  std::vector<double> holds;
  std::size_t proposals = 0;
  for (auto _ : state) {
    lock_from = lock_to = Clock::time_point{};
    const auto r = er::merge_sensitivity(conn, {{"op", "COUNT"}}, cited, count);
    proposals = r.proposals.size();
    holds.push_back(std::chrono::duration<double, std::milli>(lock_to - lock_from).count());
  }
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  std::sort(holds.begin(), holds.end());
  state.counters["proposals"] = static_cast<double>(proposals);
  state.counters["lock_p95_ms"] = holds[std::min(holds.size() - 1, holds.size() * 95 / 100)];
}
BENCHMARK(BM_MergeSensitivity)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
