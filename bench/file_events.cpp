// File-change intake: one report recorded through the de-duplicating
// recorder with 100,000 rows already in `file_watch_events` (a new save and
// a repeated report of the same save), the time the recorder's lock is held,
// and a "save all" of 500 Python files refreshed on the worker pool until
// every file's scopes are stored, embedded by the fake Ollama; and the
// context route's latency while 20 refreshes run.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "fake_ollama_process.hpp"
#include "keep_alive_client.hpp"
#include "common/net/http.hpp"
#include "core/api_server/route_table.hpp"
#include "core/storage/db.hpp"
#include "engine/overlay/mount.hpp"
#include "engine/file_events/file_event_dedup.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/overlay/writes/code_refresh.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = engine::memory::change_awareness;
using Clock = std::chrono::steady_clock;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qs-bench-events-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct EventsDb {
  TempDir tmp;
  core::Connection conn = core::storage::open_core_file(tmp.path / "core.db");
  EventsDb() {
    core::storage::init_db(conn);
    engine::memory::store::apply_v6_schema(conn);
    conn.execute("BEGIN");
    for (int i = 0; i < 100000; ++i)
      conn.execute(
          "INSERT INTO file_watch_events (project_id, path, ts, change_type, symbols_mutated) VALUES (?, ?, ?, "
          "'modified', '[]')",
          {i % 3 ? "bench" : "other", "/home/u/repo/src/mod" + std::to_string(i % 5000) + "/f" + std::to_string(i) + ".py",
           "2026-01-01T00:00:00Z"});
    conn.commit();
  }
};

void BM_RecordReportWith100kRows(benchmark::State& state) {
  EventsDb db;
  const bool repeat = state.range(0) == 1;
  std::vector<double> samples;
  int i = 0;
  for (auto _ : state) {
    // A new save, or the second report of the save just recorded.
    const std::string path = "/home/u/repo/src/new/f" + std::to_string(repeat ? 0 : i++) + ".py";
    const ca::FileChangeEvent event{.path = path, .timestamp = "2026-03-01T12:00:00Z", .symbols_mutated = {"load"}};
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(engine::file_events::record_file_change(db.conn, "bench", event));
    samples.push_back(ms_since(t0));
  }
  state.counters["p50_ms"] = benchsupport::quantile(samples, 0.50);
  state.counters["p99_ms"] = benchsupport::quantile(samples, 0.99);
}
BENCHMARK(BM_RecordReportWith100kRows)->Arg(0)->Arg(1)->ArgName("repeat")->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The lock covers the lookup, the write and its commit: timed from the moment
// another thread could take it again, as seen by a thread waiting for it.
void BM_LockHeldPerReport(benchmark::State& state) {
  EventsDb db;
  std::vector<double> held;
  int i = 0;
  for (auto _ : state) {
    const ca::FileChangeEvent event{.path = "/home/u/repo/x" + std::to_string(i++) + ".py",
                                    .timestamp = "2026-03-01T12:00:00Z"};
    std::lock_guard lock(engine::file_events::_FILE_EVENT_LOCK);
    const auto t0 = Clock::now();
    if (const auto id = ca::find_merge_candidate(db.conn, "bench", event)) ca::merge_file_change(db.conn, *id, event);
    else ca::record_file_change(db.conn, "bench", event);
    held.push_back(ms_since(t0));
  }
  state.counters["p50_ms"] = benchsupport::quantile(held, 0.50);
  state.counters["p99_ms"] = benchsupport::quantile(held, 0.99);
}
BENCHMARK(BM_LockHeldPerReport)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// One fake for the program: the engine reads OLLAMA_BASE_URL once, at its
// first model call.
benchsupport::FakeOllamaProcess& shared_ollama() {
  static benchsupport::FakeOllamaProcess ollama;
  static const bool set = ::setenv("OLLAMA_BASE_URL", ollama.base_url.c_str(), 1) == 0;
  (void)set;
  return ollama;
}

void BM_SaveAllOf500PythonFiles(benchmark::State& state) {
  shared_ollama();
  TempDir tmp;
  const fs::path repo = tmp.path / "repo";
  for (int i = 0; i < 500; ++i) {
    fs::create_directories(repo);
    std::ofstream(repo / ("f" + std::to_string(i) + ".py"))
        << "def scope_" << i << "(x):\n    return x + " << i << "\n\ndef helper_" << i << "(y):\n    return y\n";
  }
  const fs::path db = tmp.path / "core.db";
  {
    auto conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
    engine::projects::apply_orvo_schema(conn);
    engine::memory::store::apply_v6_schema(conn);
    engine::projects::upsert_enabled(conn, fs::weakly_canonical(repo).string(), "bench", "api");
    conn.commit();
  }
  auto config = std::make_shared<const engine::memory::LocalRuntimeConfig>();
  int round = 0;
  for (auto _ : state) {
    // Each round changes every file so that each scope is embedded again.
    for (int i = 0; i < 500; ++i)
      std::ofstream(repo / ("f" + std::to_string(i) + ".py"))
          << "def scope_" << i << "(x):\n    return x + " << i + round << "\n\ndef helper_" << i << "(y):\n    return y\n";
    ++round;
    engine::overlay::CodeIndexRefresher refresher({.db_path = [&] { return db; }});
    const auto t0 = Clock::now();
    for (int i = 0; i < 500; ++i) refresher.schedule("bench", (repo / ("f" + std::to_string(i) + ".py")).string(), config);
    refresher.wait_idle(std::chrono::minutes(5));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_SaveAllOf500PythonFiles)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

using Client = benchsupport::KeepAliveClient;

// GET /context/injection with a query on the mounted overlay (4 keep-alive
// clients, 100 requests each) for a project with 200 indexed scopes, alone
// (refreshes 0) and while 20 other projects' files are reported changed
// over and over, so that 20 refreshes run on the worker pool at once
// (refreshes 20). The query embedding and the refreshes share the fake.
void BM_ContextInjectionWhileRefreshesRun(benchmark::State& state) {
  auto& ollama = shared_ollama();
  (void)ollama;
  TempDir tmp;
  const fs::path db = tmp.path / "core.db";
  {
    auto conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
    engine::projects::apply_orvo_schema(conn);
    engine::memory::store::apply_v6_schema(conn);
    for (int p = 0; p <= 20; ++p) {
      const fs::path root = tmp.path / ("p" + std::to_string(p));
      fs::create_directories(root);
      engine::projects::upsert_enabled(conn, fs::weakly_canonical(root).string(), "p" + std::to_string(p), "api");
    }
    conn.commit();
  }
  core::api::CoreApp app(core::api::CoreAppOptions{.conn_factory = [&] {
    auto c = core::storage::open_core_file(db);
    c.execute("PRAGMA busy_timeout = 10000");
    return c;
  }});
  core::api_server::register_core_routes(app);
  engine::overlay::mount(app, {.db_path = [&] { return db; }});
  common::net::HttpServer server(common::net::ServerOptions{},
                                 [&app](common::net::Request& r, common::net::ResponseWriter& w) { return app.handle(r, w); });
  const std::uint16_t port = server.listen();
  std::thread loop([&server] { server.run(); });

  // Project p0: 20 files of 10 functions, indexed through the route.
  {
    Client c(port);
    for (int f = 0; f < 20; ++f) {
      const fs::path file = tmp.path / "p0" / ("m" + std::to_string(f) + ".py");
      std::ofstream out(file);
      for (int k = 0; k < 10; ++k) out << "def load_config_" << f << "_" << k << "(path):\n    return open(path).read()[" << k << "]\n";
      out.close();
      c.call("POST", "/memory/file-changed", "{\"project_id\": \"p0\", \"path\": \"" + file.string() + "\"}");
    }
    auto conn = core::storage::open_core_file(db);
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (conn.scalar("SELECT count(*) FROM code_chunks WHERE project_id = 'p0'")->as_int() < 200 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string path = "/context/injection?project_id=p0&query=why%20does%20load_config_3_4%20fail";
  const bool refreshing = state.range(0) > 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  if (refreshing)
    for (int p = 1; p <= 20; ++p)
      reporters.emplace_back([&, p] {
        Client c(port);
        const fs::path file = tmp.path / ("p" + std::to_string(p)) / "x.py";
        for (int v = 0; !stop; ++v) {
          std::ofstream(file, std::ios::trunc) << "def refreshed(x):\n    return x * " << v << "\n";
          c.call("POST", "/memory/file-changed",
                 "{\"project_id\": \"p" + std::to_string(p) + "\", \"path\": \"" + file.string() + "\"}");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
  std::vector<double> samples;
  std::mutex samples_mutex;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        Client c(port);
        for (int k = 0; k < 100; ++k) {
          const auto t0 = Clock::now();
          const int status = c.call("GET", path);
          const double ms = ms_since(t0);
          std::lock_guard lock(samples_mutex);
          if (status == 200) samples.push_back(ms);
        }
      });
    for (auto& t : clients) t.join();
  }
  stop = true;
  for (auto& t : reporters) t.join();
  state.counters["p50_ms"] = benchsupport::quantile(samples, 0.50);
  state.counters["p99_ms"] = benchsupport::quantile(samples, 0.99);
  state.counters["ok"] = static_cast<double>(samples.size());
  server.stop();
  loop.join();
}
BENCHMARK(BM_ContextInjectionWhileRefreshesRun)->Arg(0)->Arg(20)->ArgName("refreshes")->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
