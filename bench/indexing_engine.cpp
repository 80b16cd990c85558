// Figures of the code indexing engine on generated trees (embeddings off):
//   * first index of a ~100 MB tree of Python, JavaScript and TypeScript
//     (walk + hash + chunk + store): MB/s of source, files/s, rows/s, peak
//     RSS of the pass;
//   * an unchanged re-sweep of the same tree (warm page cache);
//   * the reindex of one edited 1,000-line file;
//   * event to commit: a saved file until its new hash row is committed by
//     a running watcher;
//   * branch switch: checkout of a branch that differs in 5,000 files while
//     watched, until the stored hashes equal the branch's files.
//   * the same first index without a database: the walk, reads, policy and
//     chunking on the same pool, results dropped (the floor that the
//     writer is measured against);
//   * with --tree=PATH, both on a real tree given by the user (read only;
//     nothing is copied);
//   * the first index as the core serves it: the built core process, the
//     tree registered through POST /projects/register until its operation
//     "succeeded", with /health timed beside it and the process's peak RSS.
// QS_BENCH_SOURCE_MB changes the size of the first tree (default 100).
#include <benchmark/benchmark.h>

#include "indexing_tree.hpp"
#include "keep_alive_client.hpp"
#include "common/resources.hpp"
#include "common/hashing.hpp"
#include "quillmere/layer3/db.hpp"
#include "quillmere/layer3/indexing/branch_switch.hpp"
#include "quillmere/layer3/indexing/indexing_pool.hpp"
#include "quillmere/layer3/indexing/watcher.hpp"
#include "quillmere/layer3/ingestion/orchestrator.hpp"
#include "quillmere/layer3/ingestion/text.hpp"
#include "quillmere/layer3/ingestion/walker.hpp"
#include "quillmere/layer3/schema.hpp"
#include "support/api_process.hpp"
#include "support/proxy_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace quillmere::layer3;
using namespace quillmere::layer3::indexing;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

struct Workspace {
  fs::path base;
  Workspace() {
    base = fs::temp_directory_path() / ("qs-bench-index-" + std::to_string(::getpid()));
    fs::create_directories(base);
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

struct Project {
  fs::path root;
  fs::path db;
  bench_tree::TreeStats stats;
  bool indexed = false;
};

Project& big_project() {
  static Project p = [] {
    Project out;
    out.root = workspace().base / "project";
    out.db = workspace().base / "core.db";
    const char* mb = std::getenv("QS_BENCH_SOURCE_MB");
    out.stats = bench_tree::generate_project(out.root, (mb ? std::stoull(mb) : 100) * 1000 * 1000);
    return out;
  }();
  return p;
}

quillmere::Connection open_db(const fs::path& path) {
  auto conn = open_core_file(path);
  init_db(conn);
  return conn;
}

// Peak resident memory since the last reset, in MB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The tree given with --tree=PATH (empty: the real-tree cases skip).
std::string& given_tree() {
  static std::string tree;
  return tree;
}

// Bytes of the files that a pass chunked (the indexed source).
struct PassFigures {
  double seconds = 0;
  std::uint64_t indexed_bytes = 0;
  std::int64_t files = 0;
  std::int64_t rows = 0;
};

// The first index of `root` into a fresh database at `db`.
PassFigures index_with_database(const fs::path& root, const fs::path& db, const std::string& project) {
  fs::remove(db);
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  auto conn = open_db(db);
  const auto t = Steady::now();
  SweepResult r = sweep_branch_switch(conn, project, root);
  PassFigures out;
  out.seconds = seconds_since(t);
  out.files = r.new_files;
  out.rows = r.chunks_added;
  for (const auto& f : r.file_results)
    if (!f.skipped_reason) out.indexed_bytes += fs::file_size(f.file_path);
  return out;
}

// The same pass with no database: walk, read, hash, policy and chunking on
// the same pool, in the same order, results dropped.
PassFigures index_without_database(const fs::path& given_root) {
  const fs::path root(ingestion::normalize_project_path(given_root));
  const auto& policy = ingestion::default_skip_policy();
  const auto t = Steady::now();
  auto matcher = ingestion::load_gitignore(root);
  // As the sweep does: the walk lists, the pool asks the skip rules.
  std::vector<fs::path> files;
  ingestion::walk_project_files(
      root, {.on_file = [&](const fs::path& f) { files.push_back(f); }, .defer_file_checks = true}, policy, matcher);
  std::sort(files.begin(), files.end());
  PassFigures out;
  std::function<PreparedFile(std::size_t)> prepare = [&](std::size_t i) {
    if (!ingestion::should_index(files[i], root, policy, matcher).indexed) return PreparedFile{};
    std::string bytes, error;
    if (!ingestion::text::read_file(files[i], bytes, error)) return PreparedFile{};
    benchmark::DoNotOptimize(common::sha256_hex(bytes));
    return prepare_file(root, files[i], policy, matcher, nullptr, &bytes);
  };
  std::function<void(std::size_t, PreparedFile&&)> drop = [&](std::size_t i, PreparedFile&& f) {
    if (f.kind != PreparedFile::Kind::chunked) return;
    ++out.files;
    out.rows += static_cast<std::int64_t>(f.chunks.size());
    out.indexed_bytes += fs::file_size(files[i]);
  };
  ordered_pipeline<PreparedFile>(IndexingPool::shared(), files.size(), prepare, drop);
  out.seconds = seconds_since(t);
  return out;
}

void report(benchmark::State& state, const PassFigures& f) {
  state.SetIterationTime(f.seconds);
  state.counters["source_MB"] = static_cast<double>(f.indexed_bytes) / 1e6;
  state.counters["MB_per_s"] = static_cast<double>(f.indexed_bytes) / 1e6 / f.seconds;
  state.counters["files"] = static_cast<double>(f.files);
  state.counters["files_per_s"] = static_cast<double>(f.files) / f.seconds;
  state.counters["rows"] = static_cast<double>(f.rows);
  state.counters["rows_per_s"] = static_cast<double>(f.rows) / f.seconds;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// Arg 1: with the database; 0: without.
void BM_FirstIndex(benchmark::State& state) {
  auto& p = big_project();
  for (auto _ : state) {
    reset_peak_rss();
    report(state, state.range(0) ? index_with_database(p.root, p.db, "big") : index_without_database(p.root));
  }
  if (state.range(0)) p.indexed = true;
}
BENCHMARK(BM_FirstIndex)->ArgName("db")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same on the tree given with --tree=PATH.
void BM_RealTreeFirstIndex(benchmark::State& state) {
  if (given_tree().empty()) {
    state.SkipWithError("no --tree=PATH given");
    return;
  }
  const fs::path db = workspace().base / "real.db";
  for (auto _ : state) {
    reset_peak_rss();
    report(state, state.range(0) ? index_with_database(given_tree(), db, "real") : index_without_database(given_tree()));
  }
}
BENCHMARK(BM_RealTreeFirstIndex)
    ->ArgName("db")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The body of the last answer of `client`.
nlohmann::json answer_body(const benchsupport::KeepAliveClient& client) {
  const std::string& raw = client.last_response();
  const auto at = raw.find("\r\n\r\n");
  return nlohmann::json::parse(at == std::string::npos ? std::string() : raw.substr(at + 4), nullptr, false);
}

// The first index through the core: registration of `root` until the
// attach operation's end, /health asked every 5 ms meanwhile by another
// client. Bytes are those of the files that got a hash row.
void route_first_index(benchmark::State& state, const fs::path& root) {
  // The executable beside the bench folder, unless one is named.
  ::setenv("QS_TEST_BINARY", (common::executable_dir().parent_path() / "quillmere-scrivan").c_str(), 0);
  testsupport::ApiProcess api;
  std::atomic<bool> indexing{true};
  std::vector<double> health_ms;
  std::thread health([&] {
    benchsupport::KeepAliveClient client(api.port());
    while (indexing) {
      const auto t = Steady::now();
      if (!client.get("/health")) break;
      health_ms.push_back(seconds_since(t) * 1000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  benchsupport::KeepAliveClient client(api.port());
  const auto t = Steady::now();
  const int status = client.call("POST", "/projects/register",
                                 nlohmann::json{{"path", root.string()}, {"project_id", "bench"}}.dump());
  std::string state_text = "missing";
  const std::string operation = status == 200 ? answer_body(client).value("operation_id", "") : "";
  while (!operation.empty() && seconds_since(t) < 600) {
    if (client.call("GET", "/api/project-operations/" + operation) != 200) break;
    state_text = answer_body(client).value("state", "");
    if (state_text == "succeeded" || state_text == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double took = seconds_since(t);
  indexing = false;
  health.join();
  if (state_text != "succeeded") {
    state.SkipWithError(("the attach ended as " + state_text).c_str());
    return;
  }
  auto conn = open_core_file(api.db_path());
  std::uint64_t bytes = 0;
  std::int64_t files = 0;
  for (const auto& row : conn.query("SELECT file_path FROM file_hashes WHERE project_id = 'bench'")) {
    std::error_code ec;
    bytes += fs::file_size(row[0].as_text(), ec);
    ++files;
  }
  const std::int64_t rows = conn.scalar("SELECT COUNT(*) FROM " + std::string(CODE_CHUNKS_TABLE) +
                                        " WHERE project_id = 'bench'")->as_int();
  state.SetIterationTime(took);
  state.counters["source_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / took;
  state.counters["files"] = static_cast<double>(files);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["health_p50_ms"] = percentile(health_ms, 0.5);
  state.counters["health_p99_ms"] = percentile(health_ms, 0.99);
  state.counters["health_max_ms"] = percentile(health_ms, 1.0);
  state.counters["peak_rss_MB"] = static_cast<double>(testsupport::proc_status_kib(api.pid(), "VmHWM")) / 1024.0;
}

// Arg 0: the generated tree; 1: the tree given with --tree=PATH.
void BM_RouteFirstIndex(benchmark::State& state) {
  if (state.range(0) && given_tree().empty()) {
    state.SkipWithError("no --tree=PATH given");
    return;
  }
  const fs::path root = state.range(0) ? fs::path(given_tree()) : big_project().root;
  for (auto _ : state) route_first_index(state, root);
}
BENCHMARK(BM_RouteFirstIndex)
    ->ArgName("given_tree")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_UnchangedResweep(benchmark::State& state) {
  auto& p = big_project();
  auto conn = open_db(p.db);
  if (!p.indexed) sweep_branch_switch(conn, "big", p.root);
  std::int64_t files = 0;
  for (auto _ : state) {
    SweepResult r = sweep_branch_switch(conn, "big", p.root);
    files = r.unchanged_files;
    if (r.new_files + r.modified_files + r.deleted_files) state.SkipWithError("tree changed");
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_UnchangedResweep)->Iterations(3)->Unit(benchmark::kMillisecond);

// Reading, hashing and chunking alone, on one thread: the per-core rate
// that the pool multiplies.
void BM_ChunkOneCore(benchmark::State& state) {
  auto& p = big_project();
  auto files = _enumerate_files(p.root, ingestion::default_skip_policy(), nullptr);
  files.resize(std::min<std::size_t>(files.size(), 300));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : files) {
      auto prepared = prepare_file(p.root, f, ingestion::default_skip_policy(), nullptr);
      benchmark::DoNotOptimize(prepared);
      bytes += fs::file_size(f);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ChunkOneCore)->Unit(benchmark::kMillisecond);

// The same on a pool of N threads, without a writer.
void BM_ChunkOnPool(benchmark::State& state) {
  auto& p = big_project();
  auto files = _enumerate_files(p.root, ingestion::default_skip_policy(), nullptr);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  IndexingPool pool(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::function<PreparedFile(std::size_t)> prepare = [&](std::size_t i) {
      return prepare_file(p.root, files[i], ingestion::default_skip_policy(), nullptr);
    };
    std::function<void(std::size_t, PreparedFile&&)> drop = [](std::size_t, PreparedFile&& f) {
      benchmark::DoNotOptimize(f);
    };
    ordered_pipeline<PreparedFile>(pool, files.size(), prepare, drop);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ChunkOnPool)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string thousand_lines(int edited) {
  std::string s;
  for (int k = 0; k < 200; ++k)
    s += "def f" + std::to_string(k) + "(a):\n    b = a * " + std::to_string(k) + "\n    return b" +
         (k == edited ? " + 1" : "") + "\n\n\n";
  return s;
}

void BM_Reindex1000LineFile(benchmark::State& state) {
  auto& p = big_project();
  auto conn = open_db(p.db);
  const fs::path file = p.root / "src" / "long_module.py";
  bench_tree::write_file(file, thousand_lines(-1));
  reindex_file(conn, "big", p.root, file, {.vec_loaded = false});
  int edit = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench_tree::write_file(file, thousand_lines(edit++ % 200));
    state.ResumeTiming();
    auto r = reindex_file(conn, "big", p.root, file, {.vec_loaded = false});
    benchmark::DoNotOptimize(r);
  }
  fs::remove(file);
  reindex_file(conn, "big", p.root, file);
}
BENCHMARK(BM_Reindex1000LineFile)->Unit(benchmark::kMillisecond);

std::optional<std::string> stored_hash(quillmere::Connection& conn, const std::string& project, const fs::path& file) {
  auto v = conn.scalar("SELECT content_hash FROM file_hashes WHERE project_id = ? AND file_path = ?",
                       {project, file.string()});
  if (!v) return std::nullopt;
  return v->as_text();
}

void BM_EventToCommit(benchmark::State& state) {
  auto& p = big_project();
  auto conn = open_db(p.db);
  auto watcher_conn = open_db(p.db);
  ingestion::record_opt_in(conn, p.root);
  CodebaseWatcher watcher(watcher_conn, "big", p.root);
  watcher.start();
  const fs::path file = p.root / "src" / "pkg0" / "saved.py";
  int round = 0;
  for (auto _ : state) {
    const std::string content = "def saved():\n    return " + std::to_string(round++) + "\n";
    const std::string want = common::sha256_hex(content);
    bench_tree::write_file(file, content);
    const auto t = Steady::now();
    while (stored_hash(conn, "big", file) != want && seconds_since(t) < 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.SetIterationTime(seconds_since(t));
  }
  watcher.stop();
}
BENCHMARK(BM_EventToCommit)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BranchSwitchSettle(benchmark::State& state) {
  const fs::path root = workspace().base / "repo";
  const fs::path db = workspace().base / "repo.db";
  if (!fs::exists(root) && !bench_tree::generate_repository(root, 60 * 1000 * 1000, 5000)) {
    state.SkipWithError("git is not available");
    return;
  }
  auto conn = open_db(db);
  auto watcher_conn = open_db(db);
  ingestion::record_opt_in(conn, root);
  sweep_branch_switch(conn, "repo", root);
  CodebaseWatcher watcher(watcher_conn, "repo", root);
  watcher.start();
  const char* branches[] = {"other", "main"};
  int round = 0;
  for (auto _ : state) {
    const auto t = Steady::now();
    bench_tree::git(root, std::string("checkout -q ") + branches[round++ % 2]);
    const double checkout = seconds_since(t);
    // What the branch's files hash to.
    std::map<std::string, std::string> want;
    for (const auto& f : _enumerate_files(root, ingestion::default_skip_policy(), ingestion::load_gitignore(root)))
      want[f.string()] = *_file_sha256(f);
    const auto settle_start = Steady::now();
    for (;;) {
      std::map<std::string, std::string> got;
      for (const auto& r : conn.query("SELECT file_path, content_hash FROM file_hashes WHERE project_id = 'repo'"))
        got[r[0].as_text()] = r[1].as_text();
      if (got == want || seconds_since(settle_start) > 30) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.SetIterationTime(seconds_since(t));
    state.counters["checkout_s"] = checkout;
    state.counters["settle_after_checkout_s"] = seconds_since(t) - checkout;
    state.counters["pending_peak"] = static_cast<double>(watcher.pending_peak());
  }
  watcher.stop();
}
BENCHMARK(BM_BranchSwitchSettle)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --tree=PATH is ours; the rest goes to the benchmark library.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--tree=", 0) == 0)
      given_tree() = arg.substr(7);
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
