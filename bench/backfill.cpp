// Figures of the whole-project backfill on a generated tree of Python,
// JavaScript and TypeScript (the indexing engine's ~100 MB tree):
//   * scan + parse from no row: MB/s of source, files/s, rows/s, peak RSS;
//   * embed of every stored chunk with the deterministic NoOp embedder
//     (vectors/s, peak RSS), the resource policy's probes answering "no
//     signal" so that only the job's own work is timed;
//   * verify.
// QS_BENCH_SOURCE_MB changes the size of the tree (default 100).
#include <benchmark/benchmark.h>

#include "indexing_tree.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion_service/backfill_job.hpp"
#include "core/storage/schema.hpp"

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
using namespace core::storage;
namespace ingestion = core::ingestion;
namespace ingestion_service = core::ingestion_service;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

struct Workspace {
  fs::path base;
  fs::path root;
  fs::path db;
  bench_tree::TreeStats stats;
  Workspace() {
    base = fs::temp_directory_path() / ("qs-bench-backfill-" + std::to_string(::getpid()));
    root = base / "project";
    db = base / "core.db";
    const char* mb = std::getenv("QS_BENCH_SOURCE_MB");
    stats = bench_tree::generate_project(root, (mb ? std::stoull(mb) : 100) * 1000 * 1000);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Configured as the core's own connections are (get_conn): in write-ahead
// log mode with synchronous NORMAL a commit does not wait for the disk.
core::Connection open_db(const fs::path& path) {
  auto conn = open_core_file(path);
  init_db(conn);
  conn.execute("PRAGMA synchronous = NORMAL");
  if (const char* kib = std::getenv("QS_BENCH_CACHE_KIB")) conn.execute("PRAGMA cache_size = -" + std::string(kib));
  return conn;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

ingestion_service::BackfillOptions quiet_options() {
  ingestion_service::BackfillOptions o;
  ingestion_service::ResourcePolicy policy;
  policy.battery_detector = [] { return ingestion_service::no_battery(); };
  policy.typing_idle_detector = [] { return std::optional<double>(); };
  policy.memory_probe = [] { return std::optional<std::int64_t>(); };
  o.resource_policy = policy;
  o.control_state = std::make_shared<ingestion::ControlState>();
  return o;
}

bool parsed = false;

void BM_ScanAndParse(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    fs::remove(w.db);
    auto conn = open_db(w.db);
    ingestion::record_opt_in(conn, w.root);
    ingestion_service::BackfillOrchestrator job(conn, "bench", w.root, quiet_options());
    reset_peak_rss();
    const auto t = Steady::now();
    auto s = job._phase_parse(job._phase_scan(job._ensure_job_row()));
    const double secs = seconds_since(t);
    state.SetIterationTime(secs);
    state.counters["source_MB"] = static_cast<double>(w.stats.source_bytes) / 1e6;
    state.counters["MB_per_s"] = static_cast<double>(w.stats.source_bytes) / 1e6 / secs;
    state.counters["files"] = static_cast<double>(s.files_processed);
    state.counters["files_per_s"] = static_cast<double>(s.files_processed) / secs;
    state.counters["rows"] = static_cast<double>(s.entities_total);
    state.counters["rows_per_s"] = static_cast<double>(s.entities_total) / secs;
    state.counters["peak_rss_MB"] = peak_rss_mb();
  }
  parsed = true;
}
BENCHMARK(BM_ScanAndParse)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EmbedNoOp(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    auto conn = open_db(w.db);
    ingestion_service::BackfillOrchestrator job(conn, "bench", w.root, quiet_options());
    if (!parsed) job._phase_parse(job._phase_scan(job._ensure_job_row()));
    conn.execute("DELETE FROM code_chunks_vec");
    conn.commit();
    auto start = job._update_state({{"phase", "embed"}, {"entities_embedded", 0}});
    reset_peak_rss();
    const auto t = Steady::now();
    auto s = job._phase_embed(start);
    const double secs = seconds_since(t);
    state.SetIterationTime(secs);
    if (s.phase != "verify") state.SkipWithError("embed did not finish");
    state.counters["vectors"] = static_cast<double>(s.entities_embedded);
    state.counters["vectors_per_s"] = static_cast<double>(s.entities_embedded) / secs;
    state.counters["peak_rss_MB"] = peak_rss_mb();
    const auto v0 = Steady::now();
    auto done = job._phase_verify(s);
    state.counters["verify_ms"] = seconds_since(v0) * 1000;
    if (done.phase != "complete") state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_EmbedNoOp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
