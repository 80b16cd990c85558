// The code-context tool's costs: `get_code_context` with a query over a
// registered project of 2,000 chunks and of 20,000 chunks (about 30 MB of
// text), and `_record_delivery` alone. Percentiles as counters in ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/storage/db.hpp"
#include "engine/mcp_tools/code_context_tools.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"
#include "percentile.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A registered project "bench" with `chunks` chunks of about `chars`
// characters each, spread over files of 20 chunks. With `every_match` each
// chunk's text holds the query's words (the worst case: every chunk is cut
// into terms and ranked); otherwise one chunk in 50 does.
fs::path seed(long chunks, long chars, bool every_match) {
  auto dir = fs::temp_directory_path() / ("qs-bench-codectx-" + std::to_string(chunks) + (every_match ? "-all-" : "-") +
                                          std::to_string(::getpid()));
  fs::create_directories(dir / "root");
  auto path = dir / "core.db";
  auto conn = core::storage::open_core_file(path);
  core::storage::init_db(conn);
  engine::projects::apply_orvo_schema(conn);
  engine::projects::upsert_enabled(conn, (dir / "root").string(), "bench", "ide");
  conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?)"
      " INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text,"
      " token_estimate)"
      " SELECT 'bench', ? || '/src/module' || (i / 20) || '/file' || (i % 7) || '.ts', 'typescript', (i % 20) * 40 + 1,"
      " (i % 20) * 40 + 40, hex(randomblob(8)),"
      " substr(replace(hex(zeroblob(?)), '00', CASE WHEN ? OR i % 50 = 0"
      " THEN 'export function handler' || i || '(request, config) { return load(request); } '"
      " ELSE 'const widget' || i || ' = render(props.items, state.value); ' END), 1, ?),"
      " ? / 4 FROM n",
      {chunks, (dir / "root").string(), chars / 2 + 1, every_match ? 1 : 0, chars, chars});
  conn.commit();
  ::setenv("TY_DB_PATH", path.c_str(), 1);
  return path;
}

using bench::percentile;

void run(benchmark::State& state, const fs::path& db) {
  ::setenv("TY_DB_PATH", db.c_str(), 1);
  // The first call prepares the schema and works out the project's terms,
  // which later calls keep while the chunks stay the same.
  const auto first = Clock::now();
  engine::mcp_tools::tool_get_code_context("bench", "load config handler");
  state.counters["first_call_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = engine::mcp_tools::tool_get_code_context("bench", "load config handler");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r["status"] != "ready") state.SkipWithError("not ready");
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

void BM_GetCodeContext2k(benchmark::State& state) {
  static const auto db = seed(2'000, 600, false);
  run(state, db);
}
BENCHMARK(BM_GetCodeContext2k)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_GetCodeContext20k30MB(benchmark::State& state) {
  static const auto db = seed(20'000, 1'500, false);
  run(state, db);
}
BENCHMARK(BM_GetCodeContext20k30MB)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_GetCodeContext20k30MBEveryChunkMatches(benchmark::State& state) {
  static const auto db = seed(20'000, 1'500, true);
  run(state, db);
}
BENCHMARK(BM_GetCodeContext20k30MBEveryChunkMatches)->Unit(benchmark::kMillisecond)->Iterations(20);

// The first call after one file of the project changed (one chunk row
// replaced, as a reindex of an edited file does), at 36,000 chunks.
void BM_FirstCallAfterChange36k(benchmark::State& state) {
  static const auto db = seed(36'000, 830, false);
  ::setenv("TY_DB_PATH", db.c_str(), 1);
  engine::mcp_tools::tool_get_code_context("bench", "load config handler");
  auto conn = core::storage::open_core_file(db);
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto victim = conn.query_one("SELECT id, file_path, line_start, line_end FROM core_code_chunks"
                                       " WHERE project_id = 'bench' ORDER BY id LIMIT 1 OFFSET ?",
                                       {(round * 7919) % 30'000});
    conn.execute("DELETE FROM core_code_chunks WHERE id = ?", {(*victim)[0]});
    conn.execute("INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash,"
                 " text, token_estimate) VALUES ('bench', ?, 'typescript', ?, ?, hex(randomblob(8)),"
                 " 'export function handler' || ? || '(request) { return load(request); }', 12)",
                 {(*victim)[1], (*victim)[2], (*victim)[3], round++});
    conn.commit();
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto r = engine::mcp_tools::tool_get_code_context("bench", "load config handler");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r["status"] != "ready") state.SkipWithError("not ready");
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_FirstCallAfterChange36k)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RecordDelivery(benchmark::State& state) {
  static const auto db = seed(10, 100, true);
  auto conn = core::storage::open_core_file(db);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    engine::mcp_tools::_record_delivery(conn, "bench", "0123456789abcdef", 900, 12000);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_RecordDelivery)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
