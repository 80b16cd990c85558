// The overlay's dashboard figures over 1M telemetry rows: the state and
// sessions routes (the core's computation plus the overlay's own queries),
// the overlay's queries alone, and the baseline cohort's work per telemetry
// row (window test, plus the close step the core runs when the test says
// no) on a project inside and one past its window.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/api/dashboard_state.hpp"
#include "core/storage/db.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "engine/baseline/cohort.hpp"
#include "engine/overlay/dashboard/dashboard_overrides.hpp"

namespace {

namespace fs = std::filesystem;

// One in 40 rows an MCP call, one in 25 of Ollama, a third chat, turns of
// three invocations, 500 sessions; made once.
fs::path seeded(long rows) {
  const fs::path dir = fs::temp_directory_path() / ("qs-bench-dashboard-overlay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db = dir / ("core-" + std::to_string(rows) + ".db");
  if (fs::exists(db)) return db;
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  conn.execute(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?)"
      " INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, client_source, provider,"
      " user_turn_id, actual_input_tokens, actual_output_tokens, cached_input_tokens,"
      " counterfactual_input_tokens, injected, saved_input_cost_usd, saved_cache_cost_usd, baseline_period)"
      " SELECT 's' || (x % 500), x, 'p' || (x % 10), CASE WHEN x % 3 = 0 THEN 'chat' ELSE 'coding' END,"
      " CASE WHEN x % 40 = 0 THEN 'mcp' WHEN x % 25 = 0 THEN 'ollama' ELSE 'anthropic' END, 'u' || (x / 3),"
      " 1000 + x % 97, 200, CASE WHEN x % 5 = 0 THEN 300 ELSE 0 END, CASE WHEN x % 7 = 0 THEN 1500 END, x % 2,"
      " 0.0012, 0.0003, x % 2 FROM c",
      {rows});
  conn.commit();
  return db;
}

core::Connection open(const fs::path& db) {
  auto conn = core::storage::open_core_file(db);
  conn.execute("PRAGMA synchronous = NORMAL");
  return conn;
}

void BM_StateRoute(benchmark::State& state) {
  auto conn = open(seeded(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::overlay::dashboard_state_orvo(conn).dump());
}
BENCHMARK(BM_StateRoute)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SessionsRoute(benchmark::State& state) {
  auto conn = open(seeded(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::overlay::dashboard_sessions_orvo(conn).dump());
}
BENCHMARK(BM_SessionsRoute)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OverlayStateQueryAlone(benchmark::State& state) {
  auto conn = open(seeded(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::storage::timeline_overlay_figures(conn));
}
BENCHMARK(BM_OverlayStateQueryAlone)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OverlaySessionsQueryAlone(benchmark::State& state) {
  auto conn = open(seeded(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::storage::timeline_session_tokens(conn));
}
BENCHMARK(BM_OverlaySessionsQueryAlone)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What the telemetry route asks of the cohort for one stored row. Range 0:
// a project inside its window (the test says yes); 1: a project whose
// window is closed (the test says no, the close step finds nothing to do).
void BM_CohortPerTelemetryRow(benchmark::State& state) {
  auto conn = open(seeded(1000000));
  const std::string project = state.range(0) == 0 ? "p1" : "p2";
  namespace cohort = engine::baseline;
  cohort::ensure_table(conn);
  cohort::is_in_baseline_window(project, conn);
  if (state.range(0) == 1) cohort::compute_and_close_baseline(project, conn);
  for (auto _ : state) {
    if (!cohort::is_in_baseline_window(project, conn)) cohort::compute_and_close_baseline(project, conn);
  }
  state.SetLabel(state.range(0) == 0 ? "in window" : "closed window");
}
BENCHMARK(BM_CohortPerTelemetryRow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The close itself, once per window: the averaging query over a project's
// 100k marked rows.
void BM_CohortClose(benchmark::State& state) {
  auto conn = open(seeded(1000000));
  namespace cohort = engine::baseline;
  for (auto _ : state) {
    state.PauseTiming();
    conn.execute("DELETE FROM cohort_baseline WHERE project_id = 'p3'");
    conn.execute("INSERT INTO cohort_baseline (project_id, baseline_started) VALUES ('p3', '2000-01-01T00:00:00+00:00')");
    conn.commit();
    state.ResumeTiming();
    cohort::compute_and_close_baseline("p3", conn);
  }
}
BENCHMARK(BM_CohortClose)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
