// Dashboard figures: the snapshot over 100k and 1M telemetry rows, and the
// core's processor use with 50 idle live sockets open at 100k rows.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/net/http.hpp"
#include "common/net/websocket_client.hpp"
#include "core/api/app.hpp"
#include "core/api/dashboard_state.hpp"
#include "core/api/telemetry_live.hpp"
#include "core/storage/db.hpp"

namespace {

namespace fs = std::filesystem;

// A core database with `rows` telemetry rows (one in 40 an MCP call, turns of
// three invocations, 500 sessions), made once per size.
fs::path seeded(long rows) {
  const fs::path dir = fs::temp_directory_path() / ("qs-bench-dashboard-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db = dir / ("core-" + std::to_string(rows) + ".db");
  if (fs::exists(db)) return db;
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  conn.execute(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?)"
      " INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, client_source, provider,"
      " user_turn_id, actual_input_tokens, actual_output_tokens, cached_input_tokens,"
      " counterfactual_input_tokens, injected, saved_input_cost_usd, saved_cache_cost_usd)"
      " SELECT 's' || (x % 500), x, 'p', CASE WHEN x % 3 = 0 THEN 'chat' ELSE 'coding' END,"
      " CASE WHEN x % 40 = 0 THEN 'mcp' ELSE 'anthropic' END, 'u' || (x / 3), 1000 + x % 97, 200,"
      " CASE WHEN x % 5 = 0 THEN 300 ELSE 0 END, CASE WHEN x % 7 = 0 THEN 1500 END, x % 2, 0.0012, 0.0003"
      " FROM c",
      {rows});
  conn.commit();
  return db;
}

void BM_ComputeDashboardState(benchmark::State& state) {
  const fs::path db = seeded(state.range(0));
  core::Connection conn(db.string(), 5.0);
  for (auto _ : state) benchmark::DoNotOptimize(core::api::_compute_dashboard_state(conn));
  state.SetLabel(std::to_string(state.range(0)) + " rows");
}
BENCHMARK(BM_ComputeDashboardState)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 50 sockets open and idle (no telemetry arrives) for 10 s: the core's share
// of one processor. The clients only hold their connections meanwhile.
void BM_FiftyIdleSockets(benchmark::State& state) {
  const fs::path db = seeded(100000);
  core::api::CoreApp app;
  core::api::TelemetryLiveOptions options;
  options.open_db = [db] { return core::Connection(db.string(), 5.0); };
  core::api::register_telemetry_live(app, options);
  common::net::HttpServer server({}, [&app](common::net::Request& r, common::net::ResponseWriter& w) {
    return app.handle(r, w);
  });
  const auto port = server.listen();
  std::thread loop([&server] { server.run(); });
  std::vector<std::unique_ptr<common::net::WebSocketClient>> clients;
  for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<common::net::WebSocketClient>(port, "/telemetry/live"));
  for (auto& c : clients) c->read_text(std::chrono::seconds(5));  // the first update
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_pct"] = 100.0 * (cpu_seconds() - cpu0) / wall;
  }
  for (auto& c : clients) c->drop();
  server.stop();
  loop.join();
}
BENCHMARK(BM_FiftyIdleSockets)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
