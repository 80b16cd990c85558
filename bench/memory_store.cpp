// Memory store costs: the TQ1 codec and the float32 blob form per 768-value
// embedding, loading a project's active memory as typed rows (time and peak
// heap), the novelty sketch's projection, encoding and stored update, and
// the history compression pass in rows per second.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>

#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/history_compression.hpp"
#include "engine/memory/base/store/routable.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/memory/base/store/sketch.hpp"
#include "engine/memory/base/store/turboquant.hpp"

using namespace core;
using namespace engine::memory;
using namespace engine::memory::store;
namespace fs = std::filesystem;

// Live heap bytes and their peak, for the loader's peak-memory figure.
namespace {
// While this is off, an allocation or a free costs one extra relaxed load, so the timed loops are
// hardly disturbed.
std::atomic<bool> g_counting{false};
// Net bytes since the last reset. Freeing a block that was allocated before counting began lowers
// it too, so it can fall below zero.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Asks for at least one byte, because malloc(0) may return null, which would be taken for a
// failure here. A real failure must throw, as operator new may not return null.
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (!g_counting.load(std::memory_order_relaxed)) return p;
  // fetch_add returns the value before the addition, so the size is added again: 100 live bytes
  // and a block of 32 give now = 132. The usable size is counted rather than n, because the free
  // can ask for the same figure.
  const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                           static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  // A failed exchange loads the current peak into `peak`. The loop ends once `now` is stored or
  // another thread has raised the peak to at least `now`.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  // The size has to be read before the block is given back.
  if (g_counting.load(std::memory_order_relaxed)) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

// These replace the global operators for the whole program. They belong together: a block from
// malloc must end in free, whichever form of delete is used. Direct malloc calls and the
// over-aligned forms of new are not counted.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The sized forms ignore the size they are given, so every free subtracts what malloc_usable_size
// reports, matching the addition.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// A private directory for one benchmark's database. Declare it before the Connection: locals are
// destroyed in reverse order, so the connection goes first and the directory is removed after it,
// with any log files beside the database.
struct TempFile {
  fs::path dir = fs::temp_directory_path() / ("qs-bench-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  TempFile() { fs::create_directories(dir); }
  ~TempFile() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string db() const { return (dir / "core.db").string(); }
};

// Draws 768 normal values. The generator is passed by reference, so successive calls give
// different vectors, while the fixed seeds in the benchmarks repeat the same input on every run.
std::vector<double> random_embedding(std::mt19937_64& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> v(768);
  for (auto& x : v) x = g(rng);
  return v;
}

// A file prepared as the core keeps it (write-ahead log) with the schema.
Connection open_store(const TempFile& tmp) {
  Connection c(tmp.db(), 10.0);
  c.execute("PRAGMA journal_mode = WAL");
  apply_v6_schema(c);
  return c;
}

void BM_TQ1Encode768(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const auto v = random_embedding(rng);
  for (auto _ : state) benchmark::DoNotOptimize(quantize_blob(v));
}
BENCHMARK(BM_TQ1Encode768)->Unit(benchmark::kMicrosecond);

void BM_TQ1Decode768(benchmark::State& state) {
  std::mt19937_64 rng(2);
  // The blob comes from quantize_blob here and from pack_embedding in the float32 benchmark. Both
  // loops call the same unpack_embedding, so the two results differ by the blob's form.
  const std::string blob = quantize_blob(random_embedding(rng));
  for (auto _ : state) benchmark::DoNotOptimize(store::unpack_embedding(blob));
}
BENCHMARK(BM_TQ1Decode768)->Unit(benchmark::kMicrosecond);

void BM_Float32Decode768(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const std::string blob = store::pack_embedding(random_embedding(rng));
  for (auto _ : state) benchmark::DoNotOptimize(store::unpack_embedding(blob));
}
BENCHMARK(BM_Float32Decode768)->Unit(benchmark::kMicrosecond);

void BM_LoadActiveRoutables(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  TempFile tmp;
  Connection c = open_store(tmp);
  std::mt19937_64 rng(4);
  for (std::int64_t i = 0; i < rows; ++i) {
    c.execute(
        "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
        " source_episode_ids, referenced_symbols) VALUES ('p', 'mutable_fact', ?, ?, 5, '2026-01-01T00:00:00Z',"
        " '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[1]', '[\"f\"]')",
        {"fact number " + std::to_string(i), Blob{store::pack_embedding(random_embedding(rng))}});
  }
  c.commit();
  // Second variant: the file mapped into memory instead of read page by page
  // through the connection's small page cache.
  if (state.range(1) != 0) c.execute("PRAGMA mmap_size = 268435456");
  for (auto _ : state) {
    // The rows are destroyed at the end of each pass, so the time includes freeing them.
    auto rs = load_active_routables(c, "p");
    benchmark::DoNotOptimize(rs.data());
  }
  // Peak heap of one more load, counted apart so the counting does not
  // weigh on the timing (only blocks allocated during the load are seen).
  g_live.store(0);
  // Both figures are reset before counting is switched on, so the peak belongs to this one load.
  g_peak.store(0);
  g_counting.store(true);
  {
    auto rs = load_active_routables(c, "p");
    benchmark::DoNotOptimize(rs.data());
  }
  // The inner block has already destroyed the rows, so their frees were counted as well; the peak
  // keeps its highest value regardless.
  g_counting.store(false);
  const std::int64_t peak = g_peak.load();
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  // Gives the report a rate in rows per second instead of loads per second.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LoadActiveRoutables)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond);

void BM_SketchProjectionBuild(benchmark::State& state) {
  std::int64_t seed = 1000;
  // A new seed each time: every call misses the cache and builds.
  for (auto _ : state) benchmark::DoNotOptimize(_projection(++seed, 768, 4096, 4));
}
BENCHMARK(BM_SketchProjectionBuild)->Unit(benchmark::kMicrosecond);

void BM_SketchEncode(benchmark::State& state) {
  std::mt19937_64 rng(5);
  const auto v = random_embedding(rng);
  // Without this call the first timed pass would also pay for building the projection.
  encode_hv(v);  // projection cached
  for (auto _ : state) benchmark::DoNotOptimize(encode_hv(v));
}
BENCHMARK(BM_SketchEncode)->Unit(benchmark::kMicrosecond);

void BM_SketchUpdate(benchmark::State& state) {
  TempFile tmp;
  Connection c = open_store(tmp);
  std::mt19937_64 rng(6);
  const auto v = random_embedding(rng);
  // The first update for project 'p' is made outside the timing, so the loop measures repeated
  // updates of a project already seen.
  update_sketch_with_embedding(c, "p", v);
  for (auto _ : state) benchmark::DoNotOptimize(update_sketch_with_embedding(c, "p", v));
}
BENCHMARK(BM_SketchUpdate)->Unit(benchmark::kMicrosecond);

void BM_CompressHistory(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  TempFile tmp;
  Connection c = open_store(tmp);
  std::mt19937_64 rng(7);
  // One vector serves all the rows, so preparing them needs no new random values.
  const Blob float32{store::pack_embedding(random_embedding(rng))};
  for (std::int64_t i = 0; i < rows; ++i) {
    // Each row is superseded and has a valid_to, which makes it history; the check in the loop
    // expects the pass to rewrite every one.
    c.execute(
        "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text,"
        " embedding, importance, created_at, valid_from, valid_to, recorded_at, source_episode_ids, status)"
        " VALUES ('p', ?, 'port', '1', ?, 'port', ? || ' port 1', ?, 5, 't', 't', 't', 't', '[]', 'superseded')",
        {"s" + std::to_string(i), "s" + std::to_string(i), "s" + std::to_string(i), float32});
  }
  c.commit();
  for (auto _ : state) {
    state.PauseTiming();
    // The pass replaces the embeddings, so each iteration first puts the float32 form back;
    // otherwise the second would find its work already done. The restore is committed while the
    // timer is paused, so its cost stays out of the result.
    c.execute("UPDATE assertions SET embedding = ?", {float32});
    c.commit();
    state.ResumeTiming();
    // The returned count must equal the rows inserted, so a pass that skips rows is reported as an
    // error and not as a fast time.
    if (compress_history_embeddings(c) != rows) state.SkipWithError("not every row was rewritten");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
// The fixed count also limits the untimed restores, each of which rewrites 10,000 rows.
BENCHMARK(BM_CompressHistory)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
