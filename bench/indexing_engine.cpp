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
//     "succeeded", with /health timed beside it and the process's peak RSS;
//   * the same against its parse floor (the same files parsed with the same
//     grammars on one thread per core, nothing else) on a Python tree and a
//     JavaScript/TypeScript tree: MB/s of both, their ratio, the cores the
//     core kept busy, the load average and what a fresh connection's first
//     statement on the indexed database took (the schema read that follows
//     an index rebuild);
//   * the writer alone against the same floor: the files prepared first,
//     then stored by one writer (the most a first index can reach through
//     it);
//   * the preparation against the parse on one thread: the CPU time of
//     hashing and chunking every file beside that of parsing it.
// Goal: the first index through the core reaches at least 0.6 of the parse
// floor on the JavaScript/TypeScript tree and on a tree given with --tree;
// run as a bench, the program exits 1 when one of them falls short (or an
// attach measured against the floor fails).
// QS_BENCH_SOURCE_MB changes the size of the first tree (default 100),
// QS_BENCH_ROUTE_MB that of the trees set against the parse floor (default 30).
#include <benchmark/benchmark.h>

#include "indexing_tree.hpp"
#include "keep_alive_client.hpp"
#include "common/resources.hpp"
#include "common/hashing.hpp"
#include "core/storage/db.hpp"
#include "core/indexing/branch_switch.hpp"
#include "core/indexing/indexing_pool.hpp"
#include "core/indexing/watcher.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/ingestion/text.hpp"
#include "core/ingestion/walker.hpp"
#include "core/storage/schema.hpp"
#include "support/api_process.hpp"
#include "support/proxy_process.hpp"
#include "common/grammars.hpp"

#include <tree_sitter/api.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include "percentile.hpp"

namespace fs = std::filesystem;
using namespace core::storage;
namespace ingestion = core::ingestion;
using namespace core::indexing;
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

core::Connection open_db(const fs::path& path) {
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

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Bytes of the files that a pass chunked (the indexed source).
struct PassFigures {
  double seconds = 0;
  double writer_cpu_seconds = 0;  // the pass's own thread (the writer), with a database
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
  const double cpu = thread_cpu_seconds();
  SweepResult r = sweep_branch_switch(conn, project, root);
  PassFigures out;
  out.seconds = seconds_since(t);
  out.writer_cpu_seconds = thread_cpu_seconds() - cpu;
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
  std::function<std::size_t(const PreparedFile&)> weight = [](const PreparedFile& f) { return held_bytes(f); };
  ordered_pipeline<PreparedFile>(IndexingPool::shared(), files.size(), prepare, drop, nullptr, nullptr, weight);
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
  if (f.writer_cpu_seconds > 0) state.counters["writer_cpu_s"] = f.writer_cpu_seconds;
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

using bench::percentile;

// The body of the last answer of `client`.
nlohmann::json answer_body(const benchsupport::KeepAliveClient& client) {
  const std::string& raw = client.last_response();
  const auto at = raw.find("\r\n\r\n");
  return nlohmann::json::parse(at == std::string::npos ? std::string() : raw.substr(at + 4), nullptr, false);
}

// What one first index through the core measured.
struct RouteFigures {
  std::string error;  // empty when the attach succeeded
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::int64_t files = 0;
  std::int64_t rows = 0;
  double cores_busy = 0;  // the core's CPU time over the wall time
  std::vector<double> health_ms;
  double peak_rss_mb = 0;
  double schema_read_ms = 0;  // a fresh connection's first statement on the indexed database
};

// The first index through the core: registration of `root` until the
// attach operation's end (its state asked every 2 ms), /health asked every
// 5 ms meanwhile by another client. Bytes are those of the files that got
// a hash row.
RouteFigures route_first_index(const fs::path& root) {
  // The executable beside the bench folder, unless one is named.
  ::setenv("QS_TEST_BINARY", (common::executable_dir().parent_path() / "quillmere-scrivan").c_str(), 0);
  testsupport::ApiProcess api;
  RouteFigures out;
  std::atomic<bool> indexing{true};
  std::thread health([&] {
    benchsupport::KeepAliveClient client(api.port());
    while (indexing) {
      const auto t = Steady::now();
      if (!client.get("/health")) break;
      out.health_ms.push_back(seconds_since(t) * 1000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  benchsupport::KeepAliveClient client(api.port());
  const long ticks_before = api.cpu_ticks();
  const auto t = Steady::now();
  const int status = client.call("POST", "/projects/register",
                                 nlohmann::json{{"path", root.string()}, {"project_id", "bench"}}.dump());
  std::string state_text = "missing";
  const std::string operation = status == 200 ? answer_body(client).value("operation_id", "") : "";
  while (!operation.empty() && seconds_since(t) < 600) {
    if (client.call("GET", "/api/project-operations/" + operation) != 200) break;
    state_text = answer_body(client).value("state", "");
    if (state_text == "succeeded" || state_text == "failed") break;
    // Asked often: the pass's end is seen within 2 ms rather than up to a
    // tenth of a pass late.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  out.seconds = seconds_since(t);
  out.cores_busy = static_cast<double>(api.cpu_ticks() - ticks_before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                   out.seconds;
  indexing = false;
  health.join();
  if (state_text != "succeeded") {
    out.error = "the attach ended as " + state_text;
    return out;
  }
  // What every connection that comes after an index rebuild pays once: the
  // whole schema read again, the summary's triggers among it.
  const auto opened = Steady::now();
  auto conn = open_core_file(api.db_path());
  conn.scalar("PRAGMA page_count");
  out.schema_read_ms = seconds_since(opened) * 1000.0;
  for (const auto& row : conn.query("SELECT file_path FROM file_hashes WHERE project_id = 'bench'")) {
    std::error_code ec;
    out.bytes += fs::file_size(row[0].as_text(), ec);
    ++out.files;
  }
  out.rows = conn.scalar("SELECT COUNT(*) FROM " + std::string(CODE_CHUNKS_TABLE) + " WHERE project_id = 'bench'")
                 ->as_int();
  out.peak_rss_mb = static_cast<double>(testsupport::proc_status_kib(api.pid(), "VmHWM")) / 1024.0;
  return out;
}

void report_route(benchmark::State& state, const RouteFigures& f) {
  state.SetIterationTime(f.seconds);
  state.counters["source_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["MB_per_s"] = static_cast<double>(f.bytes) / 1e6 / f.seconds;
  state.counters["files"] = static_cast<double>(f.files);
  state.counters["rows"] = static_cast<double>(f.rows);
  state.counters["cores_busy"] = f.cores_busy;
  state.counters["health_p50_ms"] = percentile(f.health_ms, 0.5);
  state.counters["health_p99_ms"] = percentile(f.health_ms, 0.99);
  state.counters["health_max_ms"] = percentile(f.health_ms, 1.0);
  state.counters["peak_rss_MB"] = f.peak_rss_mb;
  state.counters["schema_read_ms"] = f.schema_read_ms;
}

// Arg 0: the generated tree; 1: the tree given with --tree=PATH.
void BM_RouteFirstIndex(benchmark::State& state) {
  if (state.range(0) && given_tree().empty()) {
    state.SkipWithError("no --tree=PATH given");
    return;
  }
  const fs::path root = state.range(0) ? fs::path(given_tree()) : big_project().root;
  for (auto _ : state) {
    RouteFigures f = route_first_index(root);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      return;
    }
    report_route(state, f);
  }
}
BENCHMARK(BM_RouteFirstIndex)
    ->ArgName("given_tree")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One source file as the parse floor takes it.
struct Source {
  const TSLanguage* grammar = nullptr;
  std::string bytes;
};

// The files that a first index of `root` stores (the sweep's walk and skip
// rules), read into memory, with the grammar of each.
std::vector<Source> indexable_sources(const fs::path& given_root) {
  const fs::path root(ingestion::normalize_project_path(given_root));
  const auto& policy = ingestion::default_skip_policy();
  auto matcher = ingestion::load_gitignore(root);
  std::vector<Source> out;
  ingestion::walk_project_files(
      root,
      {.on_file =
           [&](const fs::path& f) {
             const auto language = ingestion::detect_language(f);
             if (!language || !ingestion::should_index(f, root, policy, matcher).indexed) return;
             Source s;
             s.grammar = common::load_grammar(*language).language;
             std::string error;
             if (s.grammar && ingestion::text::read_file(f, s.bytes, error) && !s.bytes.empty())
               out.push_back(std::move(s));
           },
       .defer_file_checks = true},
      policy, matcher);
  return out;
}

// The parse floor: every source parsed once with its grammar on one thread
// per core, nothing else (no walk, no read, no chunking, no database).
// Returns the wall time in seconds.
double parse_floor_seconds(const std::vector<Source>& sources) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::map<const TSLanguage*, TSParser*> parsers;
    for (std::size_t i; (i = next.fetch_add(1)) < sources.size();) {
      const Source& s = sources[i];
      TSParser*& parser = parsers[s.grammar];
      if (!parser) {
        parser = ts_parser_new();
        ts_parser_set_language(parser, s.grammar);
      }
      TSTree* tree = ts_parser_parse_string(parser, nullptr, s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size()));
      benchmark::DoNotOptimize(tree);
      ts_tree_delete(tree);
    }
    for (auto& [grammar, parser] : parsers) ts_parser_delete(parser);
  };
  const auto t = Steady::now();
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < std::max(1u, std::thread::hardware_concurrency()); ++k) threads.emplace_back(work);
  for (auto& th : threads) th.join();
  return seconds_since(t);
}

// The share of the parse floor a first index through the core must reach
// on a JavaScript/TypeScript tree or a given one.
constexpr double kRouteGoalOfFloor = 0.6;
// Set when such a tree falls short of it or an attach against the floor
// fails: the program's exit status.
bool g_route_failed = false;

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// A tree of one language mix (QS_BENCH_ROUTE_MB of source, default 30),
// made once per run.
const fs::path& mix_project(bench_tree::Mix mix) {
  static std::map<bench_tree::Mix, fs::path> made;
  auto [it, fresh] = made.try_emplace(mix);
  if (fresh) {
    const char* mb = std::getenv("QS_BENCH_ROUTE_MB");
    it->second = workspace().base / ("mix" + std::to_string(static_cast<int>(mix)));
    bench_tree::generate_project(it->second, (mb ? std::stoull(mb) : 30) * 1000 * 1000, 3, mix);
  }
  return it->second;
}

// The first index through the core against the parse floor of the same
// files, in one run: the floor is taken before and after the index and its
// mean is the anchor, so that a change of the machine's load during the run
// weighs on both. Arg 0: a generated Python tree; 1: a generated JavaScript
// and TypeScript tree; 2: the tree given with --tree=PATH.
void BM_RouteAgainstParseFloor(benchmark::State& state) {
  if (state.range(0) == 2 && given_tree().empty()) {
    state.SkipWithError("no --tree=PATH given");
    return;
  }
  const fs::path root = state.range(0) == 2 ? fs::path(given_tree())
                                            : mix_project(state.range(0) ? bench_tree::Mix::scripts : bench_tree::Mix::python);
  const std::vector<Source> sources = indexable_sources(root);
  std::uint64_t source_bytes = 0;
  for (const auto& s : sources) source_bytes += s.bytes.size();
  for (auto _ : state) {
    const double load_before = load_average();
    const double floor_before = parse_floor_seconds(sources);
    RouteFigures f = route_first_index(root);
    const double floor_after = parse_floor_seconds(sources);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      g_route_failed = true;
      return;
    }
    report_route(state, f);
    const double floor_mb_per_s = static_cast<double>(source_bytes) / 1e6 / ((floor_before + floor_after) / 2);
    const double of_floor = static_cast<double>(f.bytes) / 1e6 / f.seconds / floor_mb_per_s;
    const double load = (load_before + load_average()) / 2;
    state.counters["floor_MB_per_s"] = floor_mb_per_s;
    state.counters["of_floor"] = of_floor;
    state.counters["load"] = load;
    static const char* const kTrees[] = {"generated Python", "generated JavaScript/TypeScript", "given"};
    // The Python tree is shown, not held to the goal.
    const bool held = state.range(0) != 0;
    std::printf("first index through the core, %s tree (%.1f MB): %.3f of the parse floor",
                kTrees[state.range(0)], static_cast<double>(f.bytes) / 1e6, of_floor);
    if (held) std::printf(" (goal at least %.1f)", kRouteGoalOfFloor);
    std::printf(", load %.1f\n", load);
    if (held && of_floor < kRouteGoalOfFloor) g_route_failed = true;
  }
}
BENCHMARK(BM_RouteAgainstParseFloor)
    ->ArgName("tree")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The tree of the argument (0: a generated Python tree; 1: a generated
// JavaScript and TypeScript tree; 2: the tree given with --tree=PATH) and its
// files as the walk lists them, in path order; none (the state told why) for
// 2 without --tree.
struct TreeFiles {
  fs::path root;
  const ingestion::ProjectSkipPolicy& policy = ingestion::default_skip_policy();
  ingestion::GitignoreMatcher matcher;
  std::vector<fs::path> files;
};
std::optional<TreeFiles> tree_files(benchmark::State& state) {
  if (state.range(0) == 2 && given_tree().empty()) {
    state.SkipWithError("no --tree=PATH given");
    return std::nullopt;
  }
  const fs::path given = state.range(0) == 2 ? fs::path(given_tree())
                                             : mix_project(state.range(0) ? bench_tree::Mix::scripts : bench_tree::Mix::python);
  std::optional<TreeFiles> tree(std::in_place);
  tree->root = fs::path(ingestion::normalize_project_path(given));
  tree->matcher = ingestion::load_gitignore(tree->root);
  ingestion::walk_project_files(
      tree->root, {.on_file = [&](const fs::path& f) { tree->files.push_back(f); }, .defer_file_checks = true},
      tree->policy, tree->matcher);
  std::sort(tree->files.begin(), tree->files.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return tree;
}

// The writer alone against the parse floor of the same files: every file of
// the tree prepared first (read, hashed, chunked; not timed), then stored
// by one writer into a fresh database as a first index stores it (grouped
// transactions, the hash index built at the end). Its rate is the most a
// first index can reach through one writer, however many cores prepare.
// Arg 0: a generated Python tree; 1: a generated JavaScript and TypeScript
// tree; 2: the tree given with --tree=PATH.
void BM_WriterAgainstParseFloor(benchmark::State& state) {
  std::optional<TreeFiles> tree = tree_files(state);
  if (!tree) return;
  const fs::path& root = tree->root;
  const auto& policy = tree->policy;
  const auto& matcher = tree->matcher;
  const std::vector<fs::path>& files = tree->files;
  std::vector<PreparedFile> prepared;
  std::uint64_t source_bytes = 0;
  std::function<PreparedFile(std::size_t)> prepare = [&](std::size_t i) {
    return prepare_file(root, files[i], policy, matcher);
  };
  std::function<void(std::size_t, PreparedFile&&)> keep = [&](std::size_t i, PreparedFile&& f) {
    if (f.kind != PreparedFile::Kind::chunked) return;
    source_bytes += fs::file_size(files[i]);
    prepared.push_back(std::move(f));
  };
  ordered_pipeline<PreparedFile>(IndexingPool::shared(), files.size(), prepare, keep);
  const double floor_seconds = parse_floor_seconds(indexable_sources(root));
  const fs::path db = workspace().base / "writer.db";
  for (auto _ : state) {
    fs::remove(db);
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    auto conn = open_db(db);
    std::int64_t rows = 0;
    // Copied and freed outside the timed part, as a pass's writer is handed
    // its files and has them freed on the pool.
    std::vector<PreparedFile> batch = prepared, spent;
    spent.reserve(batch.size());
    const auto t = Steady::now();
    const double cpu = thread_cpu_seconds();
    {
      std::optional<DeferredHashIndex> deferred;
      if (defer_hash_index_for(conn, "writer", prepared.size())) deferred.emplace(conn);
      GroupedWrites writer(
          conn, false,
          [&](PreparedFile& f, ChunkInsert& insert) { return apply_prepared(conn, "writer", f, false, nullptr, &insert); },
          [&](ReindexResult&& r, PreparedFile&& f) {
            rows += r.added;
            spent.push_back(std::move(f));
          });
      for (auto& f : batch) writer.write(std::move(f));
      writer.flush();
      if (deferred) deferred->restore();
    }
    const double seconds = seconds_since(t);
    state.SetIterationTime(seconds);
    state.counters["writer_cpu_s"] = thread_cpu_seconds() - cpu;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["source_MB"] = static_cast<double>(source_bytes) / 1e6;
    state.counters["MB_per_s"] = static_cast<double>(source_bytes) / 1e6 / seconds;
    state.counters["floor_MB_per_s"] = static_cast<double>(source_bytes) / 1e6 / floor_seconds;
    state.counters["of_floor"] = floor_seconds / seconds;
    state.counters["load"] = load_average();
  }
}
BENCHMARK(BM_WriterAgainstParseFloor)
    ->ArgName("tree")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The preparation of every file against its parse alone, on one thread:
// the CPU seconds of hashing and chunking each file of the tree (its bytes
// already in memory) beside those of parsing it with its grammar, so that
// what a first index does beyond the parse is seen whatever the machine's
// load. Arg 0: a generated Python tree; 1: a generated JavaScript and
// TypeScript tree; 2: the tree given with --tree=PATH.
void BM_PrepareAgainstParse(benchmark::State& state) {
  std::optional<TreeFiles> tree = tree_files(state);
  if (!tree) return;
  const fs::path& root = tree->root;
  const auto& policy = tree->policy;
  const auto& matcher = tree->matcher;
  const std::vector<fs::path>& files = tree->files;
  struct Held {
    fs::path path;
    std::string bytes;
    const TSLanguage* grammar = nullptr;
  };
  std::vector<Held> held;
  std::uint64_t source_bytes = 0;
  for (const auto& f : files) {
    const auto language = ingestion::detect_language(f);
    if (!language || !ingestion::should_index(f, root, policy, matcher).indexed) continue;
    Held h{f, {}, common::load_grammar(*language).language};
    std::string error;
    if (!h.grammar || !ingestion::text::read_file(f, h.bytes, error) || h.bytes.empty()) continue;
    source_bytes += h.bytes.size();
    held.push_back(std::move(h));
  }
  std::map<const TSLanguage*, TSParser*> parsers;
  for (const auto& h : held) {
    TSParser*& parser = parsers[h.grammar];
    if (!parser) {
      parser = ts_parser_new();
      ts_parser_set_language(parser, h.grammar);
    }
  }
  std::int64_t chunks = 0;
  for (auto _ : state) {
    double cpu = thread_cpu_seconds();
    for (const auto& h : held) {
      TSTree* tree =
          ts_parser_parse_string(parsers[h.grammar], nullptr, h.bytes.data(), static_cast<std::uint32_t>(h.bytes.size()));
      benchmark::DoNotOptimize(tree);
      ts_tree_delete(tree);
    }
    const double parse = thread_cpu_seconds() - cpu;
    cpu = thread_cpu_seconds();
    chunks = 0;
    for (const auto& h : held) {
      PreparedFile f = prepare_file(root, h.path, policy, matcher, nullptr, &h.bytes);
      chunks += static_cast<std::int64_t>(f.chunks.size());
      benchmark::DoNotOptimize(f);
    }
    const double prepare = thread_cpu_seconds() - cpu;
    state.SetIterationTime(prepare);
    state.counters["parse_cpu_s"] = parse;
    state.counters["prepare_cpu_s"] = prepare;
    state.counters["parse_of_prepare"] = parse / prepare;
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["source_MB"] = static_cast<double>(source_bytes) / 1e6;
    state.counters["load"] = load_average();
  }
  for (auto& [grammar, parser] : parsers) ts_parser_delete(parser);
}
BENCHMARK(BM_PrepareAgainstParse)
    ->ArgName("tree")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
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
    std::function<std::size_t(const PreparedFile&)> weight = [](const PreparedFile& f) { return held_bytes(f); };
    ordered_pipeline<PreparedFile>(pool, files.size(), prepare, drop, nullptr, nullptr, weight);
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

std::optional<std::string> stored_hash(core::Connection& conn, const std::string& project, const fs::path& file) {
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
  return g_route_failed ? 1 : 0;
}
