// Code recall: a hybrid search over 50,000 indexed scopes (the query's
// embedding excluded), the block's ranking of as many, re-indexing a 500-line file whose one function changed
// with its one embedding from the fake Ollama and its rows written, the code
// recall lookup of a context request while 20 refreshes run, and the
// property-test oracle's time limit firing on an endless loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "fake_ollama_process.hpp"
#include "core/storage/db.hpp"
#include "engine/memory/code/code_recall/code_index_cache.hpp"
#include "engine/memory/code/code_recall/logic_verify.hpp"
#include "engine/memory/code/code_recall/recall_ranking.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = engine::memory::code_recall;
namespace llm = engine::memory::llm;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qs-bench-recall-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(768);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_SearchHybrid50kScopes(benchmark::State& state) {
  std::mt19937 rng(35);
  const auto query_vector = [&] {
    std::vector<float> f = random_vector(rng);
    return std::vector<double>(f.begin(), f.end());
  }();
  // The query's embedding is precomputed: only the scan and the ordering count.
  auto index = std::make_shared<cr::CodeChunkIndex>(llm::EmbedFn{.one = [&](const std::string&) { return query_vector; }});
  cr::ChunkList records;
  for (int i = 0; i < 50000; ++i)
    records.push_back(std::make_shared<const cr::Chunk>(
        "scope_" + std::to_string(i), "def scope_" + std::to_string(i) + "(): pass", "h", random_vector(rng),
        std::set<std::string>{"scope_" + std::to_string(i), "load_config", "path" + std::to_string(i % 100)}));
  index->append_restored(std::move(records));
  const auto symbols = cr::query_symbols("why does load_config fail for path7");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(index->search_hybrid("why does load_config fail for path7", symbols, 6));
    samples.push_back(ms_since(t0));
  }
  state.counters["p50_ms"] = benchsupport::quantile(samples, 0.50);
  state.counters["p95_ms"] = benchsupport::quantile(samples, 0.95);
}
BENCHMARK(BM_SearchHybrid50kScopes)->Iterations(200)->Unit(benchmark::kMillisecond);

// The block's ranking of 50,000 scopes of about 15 lines for a question
// (and of 2,000, a typical project): the scopes' words are split when the
// index is loaded (`warm_ms`), the first question after it (`first_ms`) and
// later ones reuse them. `answered` 0: every scope holds the question's
// words and no vector is near the question's, so every scope is scored;
// 1: the question is answered by 20 scopes that alone hold its rarer words
// and whose vectors are the question's, as a good embedding places them.
void BM_RankForQuestion50kScopes(benchmark::State& state) {
  const int scopes = static_cast<int>(state.range(0));
  const bool answered = state.range(1) != 0;
  std::mt19937 rng(36);
  const auto query_vector = [&] {
    std::vector<float> f = random_vector(rng);
    return std::vector<double>(f.begin(), f.end());
  }();
  auto index = std::make_shared<cr::CodeChunkIndex>(llm::EmbedFn{.one = [&](const std::string&) { return query_vector; }});
  const char* const words[] = {"config", "path", "request", "header", "cookie", "session", "parse", "value",
                               "retry", "order", "stock", "price", "token", "cache", "route", "match"};
  cr::ChunkList records;
  for (int i = 0; i < scopes; ++i) {
    std::string body = "def scope_" + std::to_string(i) + "(self, path, value=None):\n    \"\"\"";
    for (int w = 0; w < 12; ++w) body += std::string(words[(i * 7 + w * 3) % 16]) + " ";
    body += "\"\"\"\n";
    const bool answer = answered && i % (scopes / 20) == 0;
    if (answer) body += "    refund_cancelled_payment(self)\n";
    for (int line = 0; line < 12; ++line)
      body += "    result_" + std::to_string(line) + " = self." + words[(i + line) % 16] + "Handler(path, " +
              words[(i * 3 + line) % 16] + "_value)\n";
    std::vector<float> vector = random_vector(rng);
    if (answer) vector.assign(query_vector.begin(), query_vector.end());
    records.push_back(std::make_shared<const cr::Chunk>("scope_" + std::to_string(i), body, "h", std::move(vector),
                                                        std::set<std::string>{}));
  }
  index->append_restored(std::move(records));
  const std::string question = answered ? "Where is a cancelled payment refunded?"
                                        : "Where do we parse the session cookie from the request header?";
  auto t0 = Clock::now();
  cr::warm_recall_words(*index);
  state.counters["warm_ms"] = ms_since(t0);
  t0 = Clock::now();
  benchmark::DoNotOptimize(cr::rank_for_question(*index, question, 6));
  const double first = ms_since(t0);
  std::vector<double> samples;
  for (auto _ : state) {
    t0 = Clock::now();
    benchmark::DoNotOptimize(cr::rank_for_question(*index, question, 6));
    samples.push_back(ms_since(t0));
  }
  state.counters["first_ms"] = first;
  state.counters["p50_ms"] = benchsupport::quantile(samples, 0.50);
  state.counters["p95_ms"] = benchsupport::quantile(samples, 0.95);
}
BENCHMARK(BM_RankForQuestion50kScopes)
    ->ArgsProduct({{50000, 2000}, {0, 1}})
    ->ArgNames({"scopes", "answered"})
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

struct Fixture {
  benchsupport::FakeOllamaProcess ollama;
  TempDir tmp;
  core::Connection conn = core::storage::open_core_file(tmp.path / "core.db");
  llm::EmbedFn embed;
  Fixture() {
    core::storage::init_db(conn);
    engine::memory::store::apply_v6_schema(conn);
    embed = llm::make_embed_fn(engine::memory::LocalRuntimeConfig{}, {.base_url = ollama.base_url});
  }
};

// 50 functions of 10 lines.
std::string source_500_lines(int changed, int version) {
  std::string out;
  for (int f = 0; f < 50; ++f) {
    out += "def handler_" + std::to_string(f) + "(request, limit):\n";
    for (int l = 0; l < 8; ++l) out += "    value_" + std::to_string(l) + " = request.get_value(" + std::to_string(l) + ")\n";
    out += "    return limit + " + std::to_string(f == changed ? version : 0) + "\n";
  }
  return out;
}

void BM_ReindexFileWithOneChangedFunction(benchmark::State& state) {
  Fixture fx;
  const fs::path file = fx.tmp.path / "handlers.py";
  std::ofstream(file) << source_500_lines(7, 0);
  cr::index_file("bench", file, fx.embed, &fx.conn);
  std::vector<double> samples;
  int version = 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(file, std::ios::trunc) << source_500_lines(7, version++);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(cr::index_file("bench", file, fx.embed, &fx.conn));
    samples.push_back(ms_since(t0));
  }
  state.counters["p50_ms"] = benchsupport::quantile(samples, 0.50);
  state.counters["p95_ms"] = benchsupport::quantile(samples, 0.95);
  cr::clear();
}
BENCHMARK(BM_ReindexFileWithOneChangedFunction)->Iterations(100)->Unit(benchmark::kMillisecond);

// The code-recall part of a context request (lookup and search over 2,000
// scopes; the query embedded in-process, so that the fake's queue of 20
// refreshers' embedding calls is not counted) alone, and while 20 threads
// re-index files of the same project with the fake's embeddings. The core
// itself runs at most one refresh per project; 20 at once is the harder case.
void BM_RecallLookupDuringRefreshes(benchmark::State& state) {
  Fixture fx;
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(fx.tmp.path / ("m" + std::to_string(i) + ".py"));
    std::ofstream(files.back()) << source_500_lines(-1, 0);
    std::string text;
    for (int f = 0; f < 50; ++f)
      text += "def m" + std::to_string(i) + "_f" + std::to_string(f) + "(x):\n    return x + " + std::to_string(f) + "\n";
    std::ofstream(files.back(), std::ios::trunc) << text;
    cr::index_file("bench", files.back(), fx.embed, &fx.conn);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> refreshers;
  if (state.range(0) > 0) {
    for (int t = 0; t < 20; ++t)
      refreshers.emplace_back([&, t] {
        auto conn = core::storage::open_core_file(fx.tmp.path / "core.db");
        int v = 0;
        while (!stop) {
          const fs::path f = fx.tmp.path / ("r" + std::to_string(t) + ".py");
          std::ofstream(f, std::ios::trunc) << "def refreshed_" << t << "(x):\n    return x * " << v++ << "\n";
          cr::index_file("bench", f, fx.embed, &conn);
        }
      });
  }
  const std::vector<double> query_vector(768, 0.03);
  const llm::EmbedFn query_embed{.one = [&](const std::string&) { return query_vector; }};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto recall = cr::code_index_fn("bench", &fx.conn, query_embed, 6);
    benchmark::DoNotOptimize(recall("why does m7_f3 fail"));
    samples.push_back(ms_since(t0));
  }
  stop = true;
  for (auto& t : refreshers) t.join();
  state.counters["p50_ms"] = benchsupport::quantile(samples, 0.50);
  state.counters["p99_ms"] = benchsupport::quantile(samples, 0.99);
  cr::clear();
}
BENCHMARK(BM_RecallLookupDuringRefreshes)->Arg(0)->Arg(20)->ArgName("refreshes")->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_OracleTimeLimitFires(benchmark::State& state) {
  TempDir tmp;
  for (auto _ : state) {
    const auto r = cr::verify_function("def spin(x: int):\n    while True:\n        pass", 30, 8.0,
                                       {.python = "/usr/bin/python3", .temp_dir = tmp.path.string()});
    if (r.reason != "harness error: TimeoutExpired") state.SkipWithError(r.reason.c_str());
    if (!fs::is_empty(tmp.path)) state.SkipWithError("the oracle left a file behind");
  }
}
BENCHMARK(BM_OracleTimeLimitFires)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
