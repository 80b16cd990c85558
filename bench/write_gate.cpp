// The write gate end to end: 10,000 distinct candidates through
// process_candidate into an empty project (local decision engine, an
// in-process deterministic embedder of 768 values, sketch off) inside one
// ledger batch; facts per second overall and per-candidate p50/p95 around
// 1k and 10k active facts. Then 2,000 candidates with every write committing
// on its own (write-ahead log, synchronous NORMAL, as the core runs).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/hashing.hpp"
#include "engine/memory/gate/candidate_gate.hpp"
#include "engine/memory/gate/fact_matrix.hpp"
#include "engine/memory/ledger/batch.hpp"
#include "engine/memory/store/schema.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::memory;

// A unit vector of 768 values drawn from the SHA-256 of the text.
std::vector<double> embed(const std::string& text) {
  std::uint64_t s = std::stoull(common::sha256_hex(text).substr(0, 16), nullptr, 16) | 1;
  std::vector<double> v(768);
  double norm = 0;
  for (auto& x : v) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    x = static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("qs-bench-gate-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Run {
  double seconds = 0;
  std::vector<double> ms;  // per candidate
};

Run run(core::Connection& conn, int n, bool batched) {
  const LocalRuntimeConfig cfg;
  const gate::CandidateArgs args{.source_episode_ids = {1},
                                 .embed_fn = {.one = embed},
                                 .judge_fn = [](const std::string&) { return std::string(R"({"verdict":"novel"})"); },
                                 .config = &cfg};
  Run out;
  std::optional<ledger::BatchScope> batch;
  if (batched) batch.emplace(conn);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const auto c0 = std::chrono::steady_clock::now();
    gate::process_candidate(conn, "p", {.text = "candidate fact number " + std::to_string(i)}, args);
    out.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count());
  }
  if (batch) batch->commit();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

void BM_GateTenThousandInOneBatch(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = fresh_dir("batch");
    core::Connection conn((dir / "core.db").string());
    conn.execute("PRAGMA journal_mode = WAL");
    conn.execute("PRAGMA synchronous = NORMAL");
    store::apply_v6_schema(conn);
    const Run r = run(conn, 10000, true);
    const auto facts = conn.scalar("SELECT COUNT(*) FROM facts WHERE status = 'active'")->as_int();
    if (facts != 10000) {
      std::string seen;
      for (const auto& row : conn.query("SELECT decision, COUNT(*) FROM gate_events GROUP BY decision"))
        seen += row[0].as_text() + "=" + std::to_string(row[1].as_int()) + " ";
      state.SkipWithError(("not every candidate became a fact: " + seen).c_str());
    }
    state.counters["facts_per_s"] = 10000 / r.seconds;
    const std::vector<double> at1k(r.ms.begin() + 900, r.ms.begin() + 1100);
    const std::vector<double> at10k(r.ms.end() - 200, r.ms.end());
    state.counters["p50_ms_1k"] = percentile(at1k, 0.50);
    state.counters["p95_ms_1k"] = percentile(at1k, 0.95);
    state.counters["p50_ms_10k"] = percentile(at10k, 0.50);
    state.counters["p95_ms_10k"] = percentile(at10k, 0.95);
  }
}
BENCHMARK(BM_GateTenThousandInOneBatch)->Iterations(1)->Unit(benchmark::kSecond);

void BM_GateEachWriteCommits(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = fresh_dir("single");
    core::Connection conn((dir / "core.db").string());
    conn.execute("PRAGMA journal_mode = WAL");
    conn.execute("PRAGMA synchronous = NORMAL");
    store::apply_v6_schema(conn);
    const Run r = run(conn, 2000, false);
    state.counters["facts_per_s"] = 2000 / r.seconds;
    state.counters["matrix_loads"] = static_cast<double>(gate::_fact_matrix_loads());
    state.counters["p50_ms"] = percentile(r.ms, 0.50);
    state.counters["p95_ms"] = percentile(r.ms, 0.95);
  }
}
BENCHMARK(BM_GateEachWriteCommits)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The local engine's install key goes to a private home, not the user's;
  // the product profile is the shipped one (scrivan).
  const fs::path home = fresh_dir("home");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QUILLMERE_PRODUCT", "scrivan", 1);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  fs::remove_all(home.parent_path());
  return 0;
}
