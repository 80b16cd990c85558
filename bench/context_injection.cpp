// The context block for a query on a seeded core database: 10,000 active
// facts, 2,000 assertions, locked rules, and 50,000 chunks in the core's
// chunk table; local decision engine (install key in a temporary home), an
// embedder answering at once in process, matrix cache on and warm (cache 1)
// or off (cache 0). Reports p50_ms and p95_ms of the whole answer (memory
// block, core block, combination) and the medians of its parts: embed_ms,
// proposal_ms, decisions_ms, pack_ms, rows_ms, code_ms. Aim (cache on): p95
// 20 ms.
//   BM_ContextInjectionWatcherStore/N: the same for projects whose code is in
//     the watcher's chunk table only (N chunks in N/20 files, 10,000 facts
//     each): p50_ms and p95_ms of the whole answer against the aim of 20 ms
//     (aim_ms), cpu_ms the median processor time of one whole answer,
//     code_ms the median of the code block alone, and sums_ms the median of
//     summing the chunk rows per file, which the code block did at every call
//     before it kept the sums while the table was unchanged; proposal_ms,
//     decisions_ms, rows_ms and pack_ms are the medians of the memory part's
//     steps, and vector_ms the median processor time of the proposal's
//     vector arm alone (reading and scoring every stored embedding).
//   BM_ContextInjectionHttp: the same project through the mounted overlay on
//     the in-process core server, 16 keep-alive clients (requests/s), while
//     one more client asks GET /health (health_p99_ms; aim 5 ms). No model
//     server runs, so the route's residency probe finds none (lexical).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keep_alive_client.hpp"
#include "common/net/http.hpp"
#include "core/api/context_injection.hpp"
#include "core/api_server/route_table.hpp"
#include "core/storage/db.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "support/memory_seed.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/recall/context/context_provider.hpp"
#include "engine/memory/write/proposal/propose.hpp"
#include "engine/memory/write/proposal/vector_arm.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/overlay/answers/context_routes.hpp"
#include "engine/overlay/mount.hpp"
#include "percentile.hpp"

namespace {

using namespace engine::memory;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 768;

std::vector<double> random_vector(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> v(kDim);
  for (double& x : v) x = normal(rng);
  return v;
}

std::string sentence(std::mt19937& rng, int words) {
  static const std::vector<std::string> common = {"the", "is", "on", "port", "and", "uses", "service", "api"};
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    text += i % 3 == 0 ? common[rng() % common.size()] : "w" + std::to_string(rng() % 5000);
  }
  return text;
}

struct Seeded {
  fs::path dir;
  std::unique_ptr<core::Connection> conn;

  Seeded() {
    std::string tmpl = (fs::temp_directory_path() / "context-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("HOME", dir.c_str(), 1);  // the local engine's install key goes here
    ::setenv("QUILLMERE_PRODUCT", "scrivan", 1);
    conn = std::make_unique<core::Connection>(core::storage::open_core_file(dir / "core.db"));
    core::storage::init_db(*conn);
    store::apply_v6_schema(*conn);
    std::mt19937 rng(7);
    conn->execute("INSERT INTO project_invariants VALUES ('p', 'Never edit generated files.', 't')");
    for (int i = 0; i < 10000; ++i)
      conn->execute(
          "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
          " source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
          {sentence(rng, 12), core::Blob{store::pack_embedding(random_vector(rng))}});
    for (int i = 0; i < 2000; ++i)
      conn->execute(
          "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text,"
          " embedding, importance, created_at, valid_from, recorded_at, source_episode_ids)"
          " VALUES ('p', ?, 'is', ?, ?, 'is', ?, ?, 5, 't', 't', 't', '[1]')",
          {"s" + std::to_string(i), "o", "s" + std::to_string(i), sentence(rng, 8),
           core::Blob{store::pack_embedding(random_vector(rng))}});
    for (int f = 0; f < 500; ++f) {
      const std::string path = "src/m" + std::to_string(f) + ".py";
      conn->execute("INSERT INTO codebase_files (project_id, path, sha1, size_bytes, token_count) VALUES ('p', ?, 's', 1, 800)",
                    {path});
      for (int c = 0; c < 100; ++c)
        conn->execute("INSERT INTO codebase_chunks (project_id, path, chunk_idx, text, token_count) VALUES ('p', ?, ?, ?, 8)",
                      {path, static_cast<std::int64_t>(c), sentence(rng, 20)});
    }
    conn->commit();
    for (const std::int64_t chunks : {1000, 100000}) {
      const std::string project = "w" + std::to_string(chunks);
      testsupport::seed_many_facts(*conn, project, 10000, static_cast<std::uint32_t>(chunks));
      for (std::int64_t c = 0; c < chunks; ++c) {
        const std::string path = "/repo/src/m" + std::to_string(c / 20) + (c % 400 == 0 ? ".md" : ".py");
        conn->execute(
            "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text,"
            " token_estimate) VALUES (?, ?, 'python', ?, ?, ?, ?, ?)",
            {project, path, (c % 20) * 10 + 1, (c % 20) * 10 + 10, "h" + std::to_string(c), sentence(rng, 20),
             static_cast<std::int64_t>(20 + rng() % 80)});
      }
      conn->commit();
    }
  }
  ~Seeded() {
    conn.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Seeded& seeded() {
  static Seeded db;
  return db;
}

// The value at fraction `q` of the sorted samples (0.5: the median).
using bench::percentile;

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Processor time of the calling thread, in milliseconds: what a step costs
// whatever else the machine runs.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_ContextInjection(benchmark::State& state) {
  Seeded& db = seeded();
  LocalRuntimeConfig cfg = LocalRuntimeConfig::for_product("scrivan");
  cfg.propose_matrix_cache = state.range(0) != 0;
  std::mt19937 rng(11);
  const std::vector<double> q = random_vector(rng);
  const llm::EmbedFn embed{.one = [&q](const std::string&) { return q; }};
  context::BuildTimings t;
  const context::BuildArgs args{.query = "Which port does the api service use?", .embed_fn = embed, .config = &cfg,
                                .timings = &t};
  context::build_v6_injection_block(*db.conn, "p", args);  // warm (cache, key)

  std::vector<double> total, embed_ms, proposal, decisions, pack, rows, code;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto block = context::build_v6_injection_block(*db.conn, "p", args);
    const auto code_start = Clock::now();
    auto core = core::api::_build_injection_block(*db.conn, "p");
    code.push_back(std::chrono::duration<double, std::milli>(Clock::now() - code_start).count());
    benchmark::DoNotOptimize(block ? engine::overlay::_combine(*block, core) : core);
    total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    embed_ms.push_back(t.embedding_ms);
    proposal.push_back(t.proposal_ms);
    decisions.push_back(t.decisions_ms);
    pack.push_back(t.pack_ms);
    rows.push_back(t.injection_rows_ms);
  }
  state.counters["p50_ms"] = median(total);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["embed_ms"] = median(embed_ms);
  state.counters["proposal_ms"] = median(proposal);
  state.counters["decisions_ms"] = median(decisions);
  state.counters["pack_ms"] = median(pack);
  state.counters["rows_ms"] = median(rows);
  state.counters["code_ms"] = median(code);
}
BENCHMARK(BM_ContextInjection)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_ContextInjectionWatcherStore(benchmark::State& state) {
  Seeded& db = seeded();
  const std::string project = "w" + std::to_string(state.range(0));
  LocalRuntimeConfig cfg = LocalRuntimeConfig::for_product("scrivan");
  std::mt19937 rng(11);
  const std::vector<double> q = random_vector(rng);
  const llm::EmbedFn embed{.one = [&q](const std::string&) { return q; }};
  context::BuildTimings t;
  const context::BuildArgs args{.query = "Which port does the api service use?", .embed_fn = embed, .config = &cfg,
                                .timings = &t};
  const auto whole = [&] {
    auto block = context::build_v6_injection_block(*db.conn, project, args);
    auto core = core::api::_build_injection_block(*db.conn, project);
    return block ? engine::overlay::_combine(*block, core) : core;
  };
  benchmark::DoNotOptimize(whole());  // warm
  std::vector<double> total, cpu, code, sums, proposal, decisions, rows, pack, vector;
  for (auto _ : state) {
    auto start = Clock::now();
    double cpu_start = thread_cpu_ms();
    benchmark::DoNotOptimize(whole());
    total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(thread_cpu_ms() - cpu_start);
    proposal.push_back(t.proposal_ms);
    decisions.push_back(t.decisions_ms);
    rows.push_back(t.injection_rows_ms);
    pack.push_back(t.pack_ms);
    start = Clock::now();
    benchmark::DoNotOptimize(core::api::_build_injection_block(*db.conn, project));
    code.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    benchmark::DoNotOptimize(core::indexing::file_token_sums(*db.conn, project));
    sums.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_start = thread_cpu_ms();
    benchmark::DoNotOptimize(proposal::_vector_top_n(*db.conn, project, q, proposal::VECTOR_TOPN, cfg));
    vector.push_back(thread_cpu_ms() - cpu_start);
  }
  state.counters["p50_ms"] = median(total);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["aim_ms"] = 20;
  state.counters["cpu_ms"] = median(cpu);
  state.counters["vector_ms"] = median(vector);
  state.counters["code_ms"] = median(code);
  state.counters["sums_ms"] = median(sums);
  state.counters["proposal_ms"] = median(proposal);
  state.counters["decisions_ms"] = median(decisions);
  state.counters["rows_ms"] = median(rows);
  state.counters["pack_ms"] = median(pack);
}
BENCHMARK(BM_ContextInjectionWatcherStore)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(60);

using Client = benchsupport::KeepAliveClient;

void BM_ContextInjectionHttp(benchmark::State& state) {
  Seeded& db = seeded();
  ::setenv("TY_DB_PATH", (db.dir / "core.db").c_str(), 1);
  ::setenv("OLLAMA_BASE_URL", "http://127.0.0.1:9", 1);
  core::api::CoreApp app;
  core::api_server::register_core_routes(app);
  engine::overlay::mount(app);
  common::net::HttpServer server(common::net::ServerOptions{},
                                 [&app](common::net::Request& r, common::net::ResponseWriter& w) { return app.handle(r, w); });
  const std::uint16_t port = server.listen();
  std::thread loop([&server] { server.run(); });

  const std::string path = "/context/injection?project_id=p&query=Which%20port%20does%20the%20api%20service%20use%3F";
  Client(port).get(path);  // warm
  constexpr int kClients = 16;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<double> health_ms;
  for (auto _ : state) {
    stop = false;
    done = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        Client c(port);
        for (int k = 0; k < 25; ++k) {
          if (c.get(path)) ++done;
        }
      });
    }
    std::thread health([&] {
      Client c(port);
      while (!stop) {
        const auto start = Clock::now();
        c.get("/health");
        health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = Clock::now();
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    health.join();
    state.counters["requests_per_s"] = static_cast<double>(done.load()) / seconds;
  }
  std::sort(health_ms.begin(), health_ms.end());
  if (!health_ms.empty()) {
    state.counters["health_p99_ms"] = health_ms[std::min(health_ms.size() - 1, health_ms.size() * 99 / 100)];
  }
  server.stop();
  loop.join();
}
BENCHMARK(BM_ContextInjectionHttp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
