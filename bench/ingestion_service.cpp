// The ingestion service inside the core: the core server runs in this
// process with its real start hook, so its ingestion service, watchers and
// sweeps share the process with the routes, as in the `api` command.
//
//   BM_IdleWithTwentyWatchedProjects: twenty small projects registered and
//     swept, then CPU time and resident size over an idle period.
//   BM_TelemetryWhileIndexing: POST /telemetry/session latency (p50, p99)
//     with nothing indexed, then while the ~100 MB tree (QS_BENCH_TREE_MB)
//     is swept after its registration.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/net/http.hpp"
#include "indexing_tree.hpp"
#include "core/api_server/core_server.hpp"
#include "core/ingestion_service/lifecycle.hpp"
#include "core/ingestion_service/resource_policy.hpp"
#include "percentile.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = core::ingestion_service;
using Clock = std::chrono::steady_clock;

// Runs a real core server on a background thread of this process and measures it through its own
// HTTP routes. Each benchmark iteration builds one Core, registers generated projects by POST,
// then takes the matching ProjectRuntime straight from the server's state to follow its sweep
// thread. Client, server, sweeps and watchers share one process, so the CPU and memory counters
// cover them together. Projects and database live under one temporary directory that goes away
// with the Core.
class Core {
 public:
  // The environment is set before the server is constructed, so anything it reads while being
  // built or started sees these values. The pid keeps concurrent runs apart, while successive
  // Cores in one run reuse the same path and rely on the destructor having emptied it.
  Core() : dir_(fs::temp_directory_path() / ("qs-bench-ingestion-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    ::setenv("TY_DB_PATH", (dir_ / "core.db").c_str(), 1);
    ::setenv("QUILLMERE_DISABLE_PRICING_SYNC", "1", 1);
    ::setenv("TY_OLLAMA_URL", "http://127.0.0.1:9", 1);
    core::api_server::CoreServerOptions options;
    // Port 0 lets the system pick a free port; start() returns the real one, which post() needs
    // for its URLs.
    options.port = 0;
    server_ = std::make_unique<core::api_server::CoreServer>(std::move(options));
    port_ = server_->start();
    thread_ = std::thread([this] { server_->serve_until_signal(); });
  }
  ~Core() {
    // The order matters: stop() lets the serving thread return, join() waits for that, and the
    // server is destroyed before the directory holding its database is deleted. Destroying a
    // std::thread that is still joinable would terminate the program.
    server_->stop();
    thread_.join();
    server_.reset();
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

  common::net::ClientResponse post(const std::string& path, const std::string& body) {
    common::net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    return common::net::fetch_blocking(std::move(req));
  }
  // The route's answer is used just for its status; the runtime is then looked up in the
  // in-process service under the same path string that was posted. The path goes into the JSON
  // unescaped, so it must hold no quotes or backslashes.
  std::shared_ptr<svc::ProjectRuntime> register_project(const fs::path& dir) {
    auto answer = post("/projects/register", "{\"path\":\"" + dir.string() + "\"}");
    if (answer.status != 200) throw std::runtime_error("register: " + answer.body);
    auto service = *server_->app().state().ingestion_service.get();
    return service->get_project(dir.string());
  }

 private:
  fs::path dir_;
  std::unique_ptr<core::api_server::CoreServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// User plus system time of all threads in the process. Seconds and microseconds are summed apart,
// so no carry is needed: 1 s 700000 us and 0 s 600000 us give 1 + 1.3 = 2.3.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using bench::percentile;

// Milliseconds for one blocking round trip; the body is built before the clock starts. Callers
// pass a growing n so that each request carries its own turn_id. A status other than 200 throws,
// so a quick refusal can't pass for a good sample.
double post_telemetry(Core& core, int n) {
  const std::string body = "{\"session_id\":\"bench\",\"turn_id\":" + std::to_string(n) +
                           ",\"project_id\":\"bench\",\"provider\":\"openai\",\"model\":\"gpt-4o\","
                           "\"actual_input_tokens\":100,\"actual_output_tokens\":10}";
  const auto begin = Clock::now();
  auto answer = core.post("/telemetry/session", body);
  if (answer.status != 200) throw std::runtime_error("telemetry: " + answer.body);
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void BM_IdleWithTwentyWatchedProjects(benchmark::State& state) {
  for (auto _ : state) {
    Core core;
    std::vector<std::shared_ptr<svc::ProjectRuntime>> runtimes;
    for (int p = 0; p < 20; ++p) {
      const fs::path root = core.dir() / ("project" + std::to_string(p));
      bench_tree::generate_project(root, 1000 * 1000, 100 + static_cast<std::uint64_t>(p));
      runtimes.push_back(core.register_project(root));
    }
    // Sweeps are waited for first, because their indexing work would otherwise count as idle CPU.
    for (auto& r : runtimes) r->sweep_thread->join_for(120.0);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settle: drains and the first Ollama poll
    const double cpu_before = cpu_seconds();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(wall);
    // Percent of one core: 0.05 CPU seconds over 10 s of wall time gives 0.5, and several busy
    // threads could pass 100.
    state.counters["idle_cpu_percent"] = (cpu_seconds() - cpu_before) / wall * 100.0;
    // A reported 0 means the resident size was not available.
    state.counters["rss_MB"] = static_cast<double>(svc::current_rss_bytes().value_or(0)) / 1048576.0;
    state.counters["watched"] = static_cast<double>(
        std::count_if(runtimes.begin(), runtimes.end(), [](const auto& r) { return r->watcher_started; }));
  }
}
// With manual time the report shows the idle period alone, not the generation, registration and
// sweeping before it.
BENCHMARK(BM_IdleWithTwentyWatchedProjects)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_TelemetryWhileIndexing(benchmark::State& state) {
  const char* mb = std::getenv("QS_BENCH_TREE_MB");
  for (auto _ : state) {
    Core core;
    const fs::path tree = core.dir() / "tree";
    bench_tree::generate_project(tree, (mb ? std::stoull(mb) : 100) * 1000 * 1000);
    int n = 0;
    std::vector<double> idle;
    // The baseline is taken before the tree is registered. The counter n runs on into the busy
    // phase, so turn ids don't repeat between the two.
    for (int i = 0; i < 300; ++i) idle.push_back(post_telemetry(core, n++));
    // Started before registration, so the sweep time includes the register request.
    const auto begin = Clock::now();
    auto runtime = core.register_project(tree);
    std::vector<double> busy;
    // One request at a time with a 5 ms pause, until the sweep thread ends. The last request and
    // pause may run past that end, so sweep_s can be longer by that much.
    while (runtime->sweep_thread->alive()) {
      busy.push_back(post_telemetry(core, n++));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double sweep = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(sweep);
    state.counters["idle_p50_ms"] = percentile(idle, 0.5);
    state.counters["idle_p99_ms"] = percentile(idle, 0.99);
    state.counters["indexing_p50_ms"] = percentile(busy, 0.5);
    state.counters["indexing_p99_ms"] = percentile(busy, 0.99);
    state.counters["indexing_requests"] = static_cast<double>(busy.size());
    state.counters["sweep_s"] = sweep;
    state.counters["files"] = runtime->sweep_result() ? static_cast<double>(runtime->sweep_result()->new_files) : 0;
  }
}
BENCHMARK(BM_TelemetryWhileIndexing)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
