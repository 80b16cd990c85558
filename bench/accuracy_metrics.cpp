// The accuracy rollup over 1M telemetry rows, 100k write-gate rows and 100k
// injection rows (plus 20k assertions, 10k grounding rows, 20k file events
// and 50k code chunks), for all projects and for one project, with and
// without a window.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "core/storage/db.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/overlay/dashboard/accuracy_metrics.hpp"

namespace {

namespace fs = std::filesystem;

// Made once per process: 10 projects, times spread over the last 400 days;
// user turns of three calls in one session, one call in 11 without a turn id,
// one in 40 an MCP delivery, three in four with context, one in 50 cut short.
fs::path seeded() {
  const fs::path dir = fs::temp_directory_path() / ("qs-bench-accuracy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db = dir / "core.db";
  if (fs::exists(db)) return db;
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  engine::memory::store::apply_v6_schema(conn);
  const auto fill = [&conn](const std::string& sql, long n) {
    conn.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) " + sql, {n});
  };
  const std::string when = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-' || (x % 9600) || ' hours')";
  fill("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, provider, user_turn_id, "
       "is_user_turn_start, injected, incomplete, recorded_at) "
       "SELECT 's' || ((x / 3) % 5000), x, 'p' || (x % 10), CASE WHEN x % 40 = 1 THEN 'mcp' ELSE 'anthropic' END, "
       "CASE WHEN x % 11 = 0 THEN NULL ELSE 'u' || (x / 3) END, (x % 3 = 0), (x % 4 <> 0), (x % 50 = 0), "
       "datetime('now', '-' || (x % 9600) || ' hours') FROM c",
       1000000);
  fill("INSERT INTO gate_events (ts, project_id, candidate_text, decision, max_sim, llm_used) "
       "SELECT " + when + ", 'p' || (x % 10), 'candidate ' || x, "
       "CASE x % 5 WHEN 0 THEN 'contradict' WHEN 1 THEN 'duplicate' ELSE 'novel' END, 0.5, (x % 3 = 0) FROM c",
       100000);
  fill("INSERT INTO injection_events (ts, project_id, query_hash, candidate_id, kind, injected) "
       "SELECT " + when + ", 'p' || (x % 10), 'h', x, 'fact', (x % 2) FROM c",
       100000);
  fill("INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, embedding, "
       "importance, created_at, valid_from, valid_to, recorded_at, source_episode_ids, dirty, status) "
       "SELECT 'p' || (x % 10), 's' || x, 'r', 'o', 's' || x, 'r', 't', X'00', 5, " + when + ", " + when +
       ", CASE WHEN x % 2 = 0 THEN " + when + " END, " + when +
       ", '[]', (x % 17 = 0), CASE WHEN x % 2 = 0 THEN 'superseded' ELSE 'active' END FROM c",
       20000);
  fill("INSERT INTO grounding_events (ts, project_id, session_id, stale_value, current_value, checked) "
       "SELECT datetime('now', '-' || (x % 9600) || ' hours'), 'p' || (x % 10), 's', 'a', 'b', 1 FROM c",
       10000);
  fill("INSERT INTO file_watch_events (project_id, path, ts) SELECT 'p' || (x % 10), 'f' || (x % 3000), " + when +
       " FROM c",
       20000);
  fill("INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text) "
       "SELECT 'p' || (x % 10), 'f' || (x % 5000) || '.py', 'python', x, x + 1, 'h' || x, 'x' FROM c",
       50000);
  conn.commit();
  conn.execute("ANALYZE");
  return db;
}

void BM_AccuracyMetrics(benchmark::State& state) {
  core::Connection conn(seeded().string(), 5.0);
  const bool one_project = state.range(0) != 0;
  const std::string window = state.range(1) != 0 ? "7d" : "all";
  const std::optional<std::string> project = one_project ? std::optional<std::string>("p3") : std::nullopt;
  for (auto _ : state) {
    auto reply = engine::overlay::accuracy_metrics(conn, project, window, 6.0);
    if (reply["status"] != "ok") state.SkipWithError("not ok");
    benchmark::DoNotOptimize(reply);
  }
  state.SetLabel(std::string(one_project ? "project p3" : "all projects") + ", window " + window);
}
BENCHMARK(BM_AccuracyMetrics)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
