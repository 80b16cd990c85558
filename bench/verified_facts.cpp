// Verified code facts and the embedding backfill: source verification of a
// quote at the end of a 4 MiB file, a whole verified write (the replay path
// after the first commit), and the backfill's cost per row without the
// embedding call over 10,000 rows, with the peak resident size before and
// after the runs (memory stays flat when the two match).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/storage/db.hpp"
#include "support/scoped_env.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/mcp_tools/verified_facts.hpp"
#include "engine/memory/code/code_recall/embed_backfill.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"

namespace fs = std::filesystem;
namespace ing = engine::ingest;

namespace {

// A throwaway project for one benchmark run: a temporary folder, process settings that point into
// it, and a core database with one registered repository. The destructor deletes the folder with
// everything in it, so connections and source files must not be needed after the Site goes.
struct Site {
  // The process id and a random number keep runs apart, since every benchmark here builds its own
  // Site and the library may call a benchmark function more than once.
  fs::path dir = fs::temp_directory_path() / ("qs-bench-facts-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  testsupport::ScopedEnv env;
  Site() {
    fs::create_directories(dir / "repo");
    env.set("TY_DB_PATH", (dir / "core.db").string());
    env.set("HOME", dir.string());
    env.set("QUILLMERE_PRODUCT", "scrivan");
    auto c = core::storage::open_core_file(dir / "core.db");
    core::storage::init_db(c);
    engine::projects::apply_orvo_schema(c);
    // fs::canonical throws on a path that does not exist, so the repo folder is created first. The
    // name "bench" is the project that the calls below pass.
    engine::projects::upsert_enabled(c, fs::canonical(dir / "repo").string(), "bench", "ide");
    // Committed and closed here because the benchmarks open connections of their own and must find
    // the registration.
    c.commit();
    c.close();
  }
  ~Site() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A high-water mark, in kilobytes on Linux, that does not fall when memory is freed. Equal
// readings mean that no later step went above the earlier peak.
long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void write_4mib(const fs::path& p) {
  std::string body;
  while (body.size() + 40 < engine::mcp_tools::MAX_SOURCE_BYTES) body += "    value = compute(value) + 1  # step\n";
  // The resize pads or cuts to 12 bytes short of the limit, and "PORT = 8443\n" is 12 bytes, so
  // the file is exactly MAX_SOURCE_BYTES long.
  body.resize(engine::mcp_tools::MAX_SOURCE_BYTES - 12, ' ');
  body += "PORT = 8443\n";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // anything reads the file.
  std::ofstream(p, std::ios::binary) << body;
}

void BM_verify_quote_4MiB(benchmark::State& state) {
  Site site;
  write_4mib(site.dir / "repo" / "big.py");
  auto conn = core::storage::open_core_file(site.dir / "core.db");
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::mcp_tools::_verified_source_quote(conn, "bench", "big.py", "PORT = 8443", "8443"));
}
BENCHMARK(BM_verify_quote_4MiB)->Unit(benchmark::kMillisecond);

void BM_verified_write_4MiB(benchmark::State& state) {
  Site site;
  write_4mib(site.dir / "repo" / "big.py");
  // Called once outside the timed loop so that the loop repeats identical arguments. The label
  // carries this first status, which shows whether the write went through.
  const auto first = engine::mcp_tools::tool_remember_verified_code_fact("bench", "the api", "port", "8443", "big.py",
                                                                        "PORT = 8443");
  state.SetLabel("first: " + first["status"].get<std::string>() + ", then replays");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        engine::mcp_tools::tool_remember_verified_code_fact("bench", "the api", "port", "8443", "big.py", "PORT = 8443"));
}
BENCHMARK(BM_verified_write_4MiB)->Unit(benchmark::kMillisecond);

void BM_backfill_per_row_10k(benchmark::State& state) {
  Site site;
  auto conn = core::storage::open_core_file(site.dir / "core.db");
  engine::memory::store::apply_v6_schema(conn);
  constexpr int kRows = 10000;
  // Forty envelopes of 250 items make the 10,000 rows. Subjects run from "module 0_0" to "module
  // 39_249" without repeating, while the ports 8000 to 8249 recur in each envelope.
  for (int e = 0; e * 250 < kRows; ++e) {
    ing::IngestEnvelope env;
    env.project_id = "bench";
    env.producer = "bench";
    for (int i = 0; i < 250; ++i)
      env.items.push_back({.kind = "assertion",
                           .subject = "module " + std::to_string(e) + "_" + std::to_string(i),
                           .relation = "port",
                           .object = std::to_string(8000 + i)});
    ing::commit_envelope(conn, env);
  }
  const std::vector<double> vec(768, 0.036);
  // Costs only a copy of 768 doubles per call, which leaves the backfill's own work in the timing.
  const engine::memory::code_recall::BackfillEmbedFn embed = [&vec](const std::string&) { return vec; };
  // Read after seeding, so the memory peak of the inserts is already in the "before" figure.
  const long rss_before = peak_rss_kb();
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Puts every envelope back to the same mode so that each iteration starts from the same state;
    // the reset and its commit stay outside the timing.
    conn.execute("UPDATE ingest_envelopes SET embed_mode = 'hash_v1'");
    conn.commit();
    state.ResumeTiming();
    rows += engine::memory::code_recall::run_backfill(conn, embed, std::nullopt, 1000000, 1e9).rows_reembedded;
  }
  state.counters["rows"] = static_cast<double>(rows);
  // The rate is rows over measured time, and kInvert turns it round: 30,000 rows in 60 seconds
  // give 0.002 seconds per row.
  state.counters["s_per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
  state.SetLabel("peak RSS " + std::to_string(rss_before) + " kB before, " + std::to_string(peak_rss_kb()) +
                 " kB after");
}
BENCHMARK(BM_backfill_per_row_10k)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
