// Candidate proposal on seeded core databases (768-value embeddings, file
// databases in a temporary directory). Each benchmark reports the median
// and 95th percentile of its iterations (p50_ms, p95_ms); the cache
// benchmarks also report the matrix cache's memory (cache_MB).
//   BM_VectorArm/<items>/<cache>: the vector arm over 10,000 or 50,000
//     active facts, n = 32; cache 0 = off (aims 25 ms and 150 ms), 1 = warm
//     (aims 5 ms and 25 ms).
//   BM_FullTextArm/<arm>: one full-text arm over 100,000 rows with pruning
//     (0 facts, 1 assertions); aim 3 ms each.
//   BM_Propose: `propose` over 10,000 facts and 2,000 assertions with a warm
//     cache and an instant decision client; aim p95 8 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/write/proposal/fulltext_arm.hpp"
#include "engine/memory/write/proposal/matrix_cache.hpp"
#include "engine/memory/write/proposal/propose.hpp"
#include "engine/memory/write/proposal/vector_arm.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory;
using namespace engine::memory::proposal;
namespace fs = std::filesystem;

// Stored embeddings and query vectors both come from `random_vector`, so they share this length.
constexpr std::size_t kDim = 768;

// Independent normal components give directions spread evenly over the sphere, so no stored vector
// is favoured by the way the data is made.
std::vector<double> random_vector(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> v(kDim);
  for (double& x : v) x = normal(rng);
  return v;
}

// Every third word, starting with the first, is a common one and the others are drawn from w0 to
// w4999. A 12-word fact has 4 common and 8 rare words, so a given rare word turns up about 160
// times in 100,000 facts (100,000 * 8 / 5000).
std::string sentence(std::mt19937& rng, int words) {
  static const std::vector<std::string> common = {"the", "is", "on", "port", "and", "uses", "service"};
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    if (i % 3 == 0)
      text += common[rng() % common.size()];
    else
      text += "w" + std::to_string(rng() % 5000);
  }
  return text;
}

// One database file per shape, built on first use and removed at exit.
struct Seeded {
  fs::path dir;
  std::unique_ptr<core::Connection> conn;

  Seeded(int facts, int assertions, bool embeddings) {
    // `mkdtemp` overwrites the XXXXXX in place, so it needs a writable string and not a temporary.
    std::string tmpl = (fs::temp_directory_path() / "proposal-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    conn = std::make_unique<core::Connection>((dir / "core.db").string());
    store::apply_v6_schema(*conn);
    // The fixed seed gives a shape the same rows in every run, so figures from different runs
    // compare.
    std::mt19937 rng(7);
    // Without embeddings each row gets this one-value blob, which keeps the 200,000-row full-text
    // database small and quick to build.
    const std::string tiny = store::pack_embedding(std::vector<double>{1.0});
    auto blob = [&] { return embeddings ? store::pack_embedding(random_vector(rng)) : tiny; };
    for (int i = 0; i < facts; ++i)
      conn->execute(
          "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
          " source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
          {sentence(rng, 12), core::Blob{blob()}});
    for (int i = 0; i < assertions; ++i)
      conn->execute(
          "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text,"
          " embedding, importance, created_at, valid_from, recorded_at, source_episode_ids)"
          " VALUES ('p', ?, 'is', ?, ?, 'is', ?, ?, 5, 't', 't', 't', '[1]')",
          {"s" + std::to_string(i), "o", "s" + std::to_string(i), sentence(rng, 8), core::Blob{blob()}});
    // One commit after both loops, not one per row, keeps the seeding time down.
    conn->commit();
  }
  ~Seeded() {
    // The connection is closed before its files are deleted. The error code overload keeps a
    // failed removal from throwing out of the destructor.
    conn.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The library may call a benchmark function several times while it settles the iteration count,
// and the static map keeps those calls from seeding again. The vector arm's cache-on and cache-off
// rows share one database per size; `BM_Propose` has 2,000 assertions, so it gets its own.
Seeded& seeded(int facts, int assertions, bool embeddings) {
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<Seeded>> dbs;
  auto& slot = dbs[{facts, assertions, embeddings}];
  if (!slot) slot = std::make_unique<Seeded>(facts, assertions, embeddings);
  return *slot;
}

// Times each call of `fn` separately and needs at least one iteration. The clamp in `at` keeps the
// index in range: 20 samples give indexes 10 and 19, a single sample gives 0 for both.
template <class Fn>
void timed(benchmark::State& state, Fn&& fn) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

void BM_VectorArm(benchmark::State& state) {
  Seeded& db = seeded(static_cast<int>(state.range(0)), 0, true);
  LocalRuntimeConfig cfg;
  cfg.propose_matrix_cache = state.range(1) != 0;
  // A seed other than the seeding one, so the query is not simply the first stored vector.
  std::mt19937 rng(11);
  const std::vector<double> q = random_vector(rng);
  // The untimed call fills the cache, so its building cost stays out of the samples.
  if (cfg.propose_matrix_cache) _vector_top_n(*db.conn, "p", q, 32, cfg);  // warm
  timed(state, [&] { benchmark::DoNotOptimize(_vector_top_n(*db.conn, "p", q, 32, cfg)); });
  state.counters["cache_MB"] = static_cast<double>(matrix_cache_stats().bytes) / 1e6;
}
BENCHMARK(BM_VectorArm)->Args({10000, 0})->Args({10000, 1})->Args({50000, 0})->Args({50000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_FullTextArm(benchmark::State& state) {
  Seeded& db = seeded(100000, 100000, false);
  LocalRuntimeConfig cfg;
  // Mixes common words with rare ones. "port" alone is in about 46% of the facts (1 - (6/7)^4),
  // while w17, w4242 and w999 are each in well under 1%.
  const std::string query = "Which port does the service use and is w17 on w4242 for w999?";
  timed(state, [&] {
    benchmark::DoNotOptimize(state.range(0) == 0 ? _fts_fact_routables(*db.conn, "p", query, 16, &cfg)
                                                 : _fts_assertion_routables(*db.conn, "p", query, 16, &cfg));
  });
}
BENCHMARK(BM_FullTextArm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Ranks the pool as it came, without any I/O.
class EchoClient final : public bridges::DecisionClient {
 public:
  // Copies each candidate's id in input order, so 7, 3, 9 comes back as 7, 3, 9. The time of
  // `propose` then holds almost nothing for the decision itself.
  bridges::PrivateEngineDecision decide(std::string_view operation, const bridges::Json& input) override {
    bridges::PrivateEngineDecision decision;
    decision.operation = std::string(operation);
    decision.result = bridges::Json::object();
    decision.result["ordered_candidate_ids"] = bridges::Json::array();
    for (const auto& c : input["candidates"]) decision.result["ordered_candidate_ids"].push_back(c["id"]);
    return decision;
  }
};

void BM_Propose(benchmark::State& state) {
  Seeded& db = seeded(10000, 2000, true);
  LocalRuntimeConfig cfg;
  cfg.propose_matrix_cache = true;
  std::mt19937 rng(13);
  EchoClient client;
  // `args` keeps plain pointers to `cfg` and `client`, so both must outlive every `propose` call.
  // The query vector is drawn once here, outside the timing.
  ProposeArgs args{.query_vec = random_vector(rng), .config = &cfg, .engine_client = &client};
  const std::string query = "Which port does the service use for w17?";
  propose(*db.conn, "p", query, args);  // warm
  timed(state, [&] { benchmark::DoNotOptimize(propose(*db.conn, "p", query, args)); });
  state.counters["cache_MB"] = static_cast<double>(matrix_cache_stats().bytes) / 1e6;
}
BENCHMARK(BM_Propose)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
