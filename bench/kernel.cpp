// The embedded memory kernel over a file database (write-ahead log), in hash
// mode with the local decision engine:
//  * assert_value, every call committing its episode and assertion (2,000
//    calls on distinct keys): p50/p99 of the lane's own latency_us;
//  * current_value with its connection open (2,000 calls): p50/p99, alone
//    and while another connection holds the write lock for 2 s;
//  * stats over 100,000 rows of the project;
//  * one 256-item envelope through ingest.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "core/sqlite_compat.hpp"
#include "engine/ingest/schema_v0.hpp"
#include "engine/kernel/kernel_core.hpp"

namespace {

namespace fs = std::filesystem;
namespace k = engine::kernel;
using Clock = std::chrono::steady_clock;

// Times the kernel's assert, read, stats and ingest paths, each on a new database in its own
// subdirectory of one per-process directory, which main removes at the end. The benchmarks gather
// latencies in milliseconds and reduce them through percentile() to counters, since the
// framework's own time would show no tail. Two of them also open a second connection to the
// kernel's file, one to hold the write lock and one to insert rows in bulk.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("qs-bench-kernel-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Takes a copy, so sorting leaves the caller's samples in order. The rank is cut down, not
// interpolated: for 2,000 samples p99 is index 1979 (0.99 * 1999 = 1979.01) and p50 is index 999.
// A p of 1.0 gives the maximum, and no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_KernelAssertValueEachCommits(benchmark::State& state) {
  for (auto _ : state) {
    k::KernelCore kern((fresh_dir("assert") / "k.db").string());
    std::vector<double> ms;
    int novel = 0;
    for (int i = 0; i < 2000; ++i) {
      // The subject changes with i, so no call meets an earlier value for the same subject and
      // relation.
      const auto r = kern.assert_value("p", "service " + std::to_string(i), "port", std::to_string(8000 + i));
      novel += r.decision == "novel";
      ms.push_back(static_cast<double>(r.latency_us) / 1000.0);
    }
    // Any other decision means a different path was timed, so the run is marked as failed rather
    // than reported.
    if (novel != 2000) state.SkipWithError("not every assertion was novel");
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
  }
}
BENCHMARK(BM_KernelAssertValueEachCommits)->Iterations(1)->Unit(benchmark::kSecond);

void BM_KernelCurrentValue(benchmark::State& state) {
  for (auto _ : state) {
    const std::string path = (fresh_dir("current") / "k.db").string();
    k::KernelCore kern(path);
    // 200 subjects are stored and the reads below cycle through them with i % 200, so each read
    // should find a row; 2,000 reads make ten rounds.
    for (int i = 0; i < 200; ++i) kern.assert_value("p", "service " + std::to_string(i), "port", "1");
    std::vector<double> alone;
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = Clock::now();
      if (!kern.current_value("p", "service " + std::to_string(i % 200), "port")) state.SkipWithError("no row");
      alone.push_back(ms_since(t0));
    }
    // Another connection holds the write lock (an open write transaction).
    std::promise<void> held;
    // Written by the holder thread and polled by the reading loop, hence atomic.
    std::atomic<bool> done{false};
    // The async policy forces a thread of its own. A deferred task would not start until
    // holder.get(), and the wait on the promise before it would never end.
    auto holder = std::async(std::launch::async, [&] {
      core::Connection writer(path);
      // IMMEDIATE takes the write lock at once instead of at the first write. The promise is set
      // after the insert, so the timed reads begin with the lock held and a change pending.
      writer.execute("BEGIN IMMEDIATE");
      writer.execute("INSERT INTO episodes (project_id, ts, role, content) VALUES ('p', 'z', 'x', 'y')");
      held.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // Rolled back, so the extra episode never reaches the database.
      writer.rollback();
      done = true;
    });
    held.get_future().wait();
    std::vector<double> locked;
    // Reads go on for as long as the lock is held, so the sample count varies and is reported as
    // locked_calls. In write-ahead mode a writer does not block readers, so these figures should
    // stay near the ones taken alone.
    for (int i = 0; !done; ++i) {
      const auto t0 = Clock::now();
      if (!kern.current_value("p", "service " + std::to_string(i % 200), "port")) state.SkipWithError("no row");
      locked.push_back(ms_since(t0));
    }
    // Rethrows anything the holder thread threw after signalling.
    holder.get();
    state.counters["p50_ms"] = percentile(alone, 0.50);
    state.counters["p99_ms"] = percentile(alone, 0.99);
    state.counters["locked_calls"] = static_cast<double>(locked.size());
    state.counters["locked_p50_ms"] = percentile(locked, 0.50);
    state.counters["locked_p99_ms"] = percentile(locked, 0.99);
    // The maximum matters here: a single read that waited for the lock would hardly move p99 among
    // thousands.
    state.counters["locked_max_ms"] = percentile(locked, 1.0);
  }
}
BENCHMARK(BM_KernelCurrentValue)->Iterations(1)->Unit(benchmark::kSecond);

void BM_KernelStatsHundredThousandRows(benchmark::State& state) {
  const std::string path = (fresh_dir("stats") / "k.db").string();
  k::KernelCore kern(path);
  // Must come before the bulk insert, which copies this row (id 1) as its template.
  kern.assert_value("p", "api", "port", "1");
  {
    // 50,000 episodes and 50,000 superseded copies of the one assertion.
    core::Connection fill(path);
    fill.execute(
        "INSERT INTO episodes (project_id, ts, role, content) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "SELECT 'p', '2026-01-01T00:00:00Z', 'kernel', 'episode ' || i FROM n");
    // Normalized names and embedding are copied from a row the kernel wrote itself, while object
    // and text get the number appended: object "1" becomes "11" for i = 1 and "150000" for the
    // last. Marking the copies superseded leaves the original as the one current assertion.
    fill.execute(
        "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, "
        "embedding, importance, created_at, valid_from, recorded_at, source_episode_ids, status) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "SELECT project_id, subject, relation, object || i, subject_norm, relation_norm, text || i, embedding, "
        "importance, created_at, valid_from, recorded_at, source_episode_ids, 'superseded' "
        "FROM assertions, n WHERE assertions.id = 1");
    // Until the commit the kernel's own connection can't see these rows.
    fill.commit();
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto s = kern.stats("p");
    ms.push_back(ms_since(t0));
    benchmark::DoNotOptimize(s);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  // Taken from stats itself after the timed loop, so the counter shows what the kernel counted,
  // not what was meant to be inserted.
  state.counters["rows"] = static_cast<double>(kern.stats("p")["episodes"].get<std::int64_t>() +
                                               kern.stats("p")["assertions"].get<std::int64_t>());
}
BENCHMARK(BM_KernelStatsHundredThousandRows)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_KernelIngestEnvelope256(benchmark::State& state) {
  k::KernelCore kern((fresh_dir("ingest") / "k.db").string());
  int n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    // Building and parsing the envelope counts toward the framework's time but not toward the ms
    // samples, which cover ingest alone. The number n keeps item texts distinct across envelopes,
    // as all of them go into the same database.
    nlohmann::ordered_json envelope{{"project_id", "p"}, {"items", nlohmann::ordered_json::array()}};
    for (int i = 0; i < 256; ++i)
      envelope["items"].push_back(
          {{"kind", "episode"}, {"text", "envelope " + std::to_string(n) + " item " + std::to_string(i)}});
    ++n;
    const auto env = engine::ingest::IngestEnvelope::from_json(envelope);
    const auto t0 = Clock::now();
    const auto ack = kern.ingest(env);
    ms.push_back(ms_since(t0));
    if (ack.items.size() != 256) state.SkipWithError("not every item acknowledged");
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  // With ten samples p99 would pick index 8 (0.99 * 9 = 8.91), the second largest, so the maximum
  // is reported instead.
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_KernelIngestEnvelope256)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

// A hand-written main, because the environment must be set before the first KernelCore is built.
// The home directory is a sibling of the benchmark directories, so fresh_dir calls for those leave
// it alone, and removing its parent at the end clears everything together.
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
