// Memory consolidation on a seeded core database (write-ahead log,
// synchronous NORMAL, as the core opens it): 10,000 active facts of one
// project (short texts, 768-value float32 embeddings); the first 200 form
// 100 pairs at cosine about 0.98, the rest are random (cosine about 0). The
// plan comes from the local decision engine, which sees the first 256
// candidates; the model answers at once. Reports p50_ms and p95_ms.
//   BM_Run: run_consolidation (trigger "manual", no report), 100 clusters
//     summarised and written; each run is undone outside the timing. Beside
//     it the phases timed on their own in the same iteration: load_ms
//     (select_candidates of the 257 the plan needs), plan_ms
//     (plan_consolidation), summaries_ms
//     (synthesize_abstraction of every planned cluster) and write_ms (the
//     run's time less those three). Aim: 400 ms.
//   BM_Undo100: undo_consolidation of a 100-cluster run (the run itself
//     outside the timing). Aim: 50 ms.
//   BM_AliasHit: canonicalize_entity of a recorded surface. Aim: p50 0.2 ms.
//   BM_AliasMiss1000: canonicalize_entity of a new surface against 1,000
//     canonical entities (the embedder answers at once; the surface joins an
//     entity, so their number stays 1,000). Aim: p50 3 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/storage/db.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/private_consolidation_policy.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/write/consolidation/canonicalize.hpp"
#include "engine/memory/write/consolidation/run.hpp"
#include "engine/memory/write/consolidation/synthesis.hpp"
#include "engine/memory/write/consolidation/undo_report.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 768;
constexpr int kFacts = 10000;
constexpr int kPairs = 100;
constexpr int kEntities = 1000;

std::vector<double> random_vector(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> v(kDim);
  for (double& x : v) x = normal(rng);
  return v;
}

// `base` nudged a little: cosine with it about 0.98.
std::vector<double> near(const std::vector<double>& base, std::mt19937& rng) {
  std::normal_distribution<double> normal(0.0, 0.2);
  std::vector<double> v = base;
  for (double& x : v) x += normal(rng);
  return v;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Store {
  fs::path dir = fs::temp_directory_path() / ("qs_bench_consolidation_" + std::to_string(::getpid()));
  std::unique_ptr<core::Connection> conn;

  Store() {
    fs::create_directories(dir);
    // The local decision engine keeps its signing key under the home.
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("QUILLMERE_PRODUCT", "scrivan", 1);
    // As the core opens its database: write-ahead log, synchronous NORMAL.
    conn = std::make_unique<core::Connection>(core::storage::open_core_file(dir / "core.db"));
    core::storage::init_db(*conn);
    conn->execute("PRAGMA synchronous = NORMAL");
    store::apply_v6_schema(*conn);
    std::mt19937 rng(5);
    conn->execute("BEGIN");
    std::vector<double> pair_base;
    for (int i = 0; i < kFacts; ++i) {
      std::vector<double> v;
      if (i < 2 * kPairs) {
        if (i % 2 == 0) pair_base = random_vector(rng);
        v = near(pair_base, rng);
      } else {
        v = random_vector(rng);
      }
      conn->execute("INSERT INTO facts(project_id, type, text, embedding, importance, uses, created_at, valid_from, "
                    "recorded_at, source_episode_ids, status) VALUES ('p', 'mutable_fact', ?, ?, 5, 0, "
                    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[1]', 'active')",
                    {core::Value("fact number " + std::to_string(i) + " about the build"),
                     core::Value(core::Blob{store::pack_embedding(v)})});
    }
    conn->commit();
  }
  ~Store() {
    conn.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Store& store_once() {
  static Store s;
  return s;
}

void report(benchmark::State& state, std::vector<double>& ms, const std::string& prefix = "") {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[prefix + "p50_ms"] = ms[ms.size() / 2];
  state.counters[prefix + "p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0.0 : ms[ms.size() / 2];
}

consolidation::RunOptions run_options() {
  consolidation::RunOptions options;
  options.llm_fn = [](const std::string&) {
    return std::string(R"({"abstraction":"The build reads its settings once","member_ids":[1,2]})");
  };
  options.config = LocalRuntimeConfig{};
  return options;
}

void BM_Run(benchmark::State& state) {
  Store& s = store_once();
  const consolidation::RunOptions options = run_options();
  std::vector<double> run_ms, load_ms, plan_ms, summaries_ms, write_ms;
  std::size_t clusters = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::vector<store::Routable> candidates =
        consolidation::select_candidates(*s.conn, "p", bridges::CONSOLIDATION_MAX_CANDIDATES + 1);
    load_ms.push_back(ms_since(t0));
    std::vector<const store::Routable*> pointers;
    for (const auto& c : candidates) pointers.push_back(&c);
    const auto t1 = Clock::now();
    const auto plan = bridges::plan_consolidation(pointers, "manual", common::system_clock().now());
    plan_ms.push_back(ms_since(t1));
    const auto t2 = Clock::now();
    for (const auto& cluster : plan.clusters)
      benchmark::DoNotOptimize(consolidation::synthesize_abstraction(cluster.members, options.llm_fn, options.config));
    summaries_ms.push_back(ms_since(t2));
    clusters = plan.clusters.size();

    const auto t3 = Clock::now();
    const auto run = consolidation::run_consolidation(*s.conn, "p", options);
    run_ms.push_back(ms_since(t3));
    write_ms.push_back(run_ms.back() - load_ms.back() - plan_ms.back() - summaries_ms.back());
    state.PauseTiming();
    consolidation::undo_consolidation(*s.conn, run.run_id);
    state.ResumeTiming();
  }
  report(state, run_ms);
  state.counters["load_ms"] = median(load_ms);
  state.counters["plan_ms"] = median(plan_ms);
  state.counters["summaries_ms"] = median(summaries_ms);
  state.counters["write_ms"] = median(write_ms);
  state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_Run)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Undo100(benchmark::State& state) {
  Store& s = store_once();
  const consolidation::RunOptions options = run_options();
  std::vector<double> ms;
  std::size_t clusters = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto run = consolidation::run_consolidation(*s.conn, "p", options);
    clusters = run.clusters.size();
    state.ResumeTiming();
    const auto start = Clock::now();
    consolidation::undo_consolidation(*s.conn, run.run_id);
    ms.push_back(ms_since(start));
  }
  report(state, ms);
  state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_Undo100)->Unit(benchmark::kMillisecond)->Iterations(10);

struct Entities {
  std::vector<std::vector<double>> vectors;
  llm::EmbedFn embed;
  std::vector<double> next;  // what the embedder answers

  Entities() {
    Store& s = store_once();
    std::mt19937 rng(9);
    embed.one = [this](const std::string&) { return next; };
    for (int i = 0; i < kEntities; ++i) {
      next = random_vector(rng);
      vectors.push_back(next);
      consolidation::canonicalize_entity(*s.conn, "p", "entity " + std::to_string(i), embed);
    }
  }
};

Entities& entities_once() {
  static Entities e;
  return e;
}

void BM_AliasHit(benchmark::State& state) {
  Store& s = store_once();
  Entities& e = entities_once();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(consolidation::canonicalize_entity(*s.conn, "p", "Entity 17", e.embed));
    ms.push_back(ms_since(start));
  }
  report(state, ms);
}
BENCHMARK(BM_AliasHit)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_AliasMiss1000(benchmark::State& state) {
  Store& s = store_once();
  Entities& e = entities_once();
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    e.next = e.vectors[static_cast<std::size_t>(i) % e.vectors.size()];
    const std::string surface = "another name " + std::to_string(i++);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(consolidation::canonicalize_entity(*s.conn, "p", surface, e.embed));
    ms.push_back(ms_since(start));
  }
  report(state, ms);
  state.counters["entities"] =
      static_cast<double>(s.conn->scalar("SELECT count(*) FROM canonical_entities WHERE project_id = 'p'")->as_int());
}
BENCHMARK(BM_AliasMiss1000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
