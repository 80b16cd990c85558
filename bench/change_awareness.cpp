// Code-change awareness costs: flagging the memory that depends on one file
// change among 50,000 active rows, the file-change intake as a whole
// (record, then mark, both committed), and symbol extraction per KB of
// memory text and on 32 KiB texts built to make a backtracking matcher slow.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/storage/db.hpp"
#include "engine/memory/code/change_awareness/dirty_marks.hpp"
#include "engine/memory/base/readings/symbols.hpp"
#include "engine/memory/base/store/schema.hpp"

using namespace engine::memory::change_awareness;
using engine::memory::readings::extract_symbols;

namespace {

namespace fs = std::filesystem;

struct TempDb {
  fs::path dir = fs::temp_directory_path() /
                 ("qs-bench-change-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  TempDb() { fs::create_directories(dir); }
  ~TempDb() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

constexpr int kRows = 50000;

// 50,000 active facts of one project, each naming two of 2,000 files and
// two of 5,000 symbols (what the ledger stores), so one changed file is
// named by about 50 of them.
void fill(core::Connection& conn) {
  std::mt19937 rng(36);
  auto file = [&] { return "src/mod" + std::to_string(rng() % 2000) + "/util.py"; };
  auto symbol = [&] { return "handler_" + std::to_string(rng() % 5000); };
  conn.execute("BEGIN");
  for (int i = 0; i < kRows; ++i) {
    const std::string files = "[\"" + file() + "\", \"" + file() + "\"]";
    const std::string symbols = "[\"" + symbol() + "\", \"" + symbol() + "\"]";
    conn.execute(
        "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at, "
        "source_episode_ids, referenced_files, referenced_symbols) "
        "VALUES ('bench', 'mutable_fact', 'fact text', x'00', 5, ?1, ?1, ?1, '[]', ?2, ?3)",
        {"2026-01-01T00:00:00Z", files, symbols});
  }
  conn.commit();
}

struct Db {
  TempDb tmp;
  core::Connection conn = core::storage::open_core_file(tmp.dir / "core.db");
  Db() {
    conn.execute("PRAGMA journal_mode = WAL");
    engine::memory::store::apply_v6_schema(conn);
    fill(conn);
  }
};

Db& db() {
  static Db d;
  return d;
}

FileChangeEvent event_for(int n) {
  return FileChangeEvent{.path = "C:\\work\\repo\\src\\mod" + std::to_string(n % 2000) + "\\helpers.py",
                         .timestamp = "2026-02-01T00:00:00Z",
                         .symbols_mutated = {"handler_" + std::to_string(n % 5000)}};
}

// One event over 50,000 active, unflagged rows. Arg 0: the changed file is
// named by no row (the scan alone); arg 1: about 25 rows name the changed
// symbol and are flagged (flags reset outside the timing).
void BM_mark_dirty_for_change(benchmark::State& state) {
  Db& d = db();
  const bool hits = state.range(0) == 1;
  int n = 0;
  std::int64_t flagged = 0;
  for (auto _ : state) {
    FileChangeEvent e = event_for(n++);
    if (!hits) e.symbols_mutated = {"no_such_symbol"};
    flagged += mark_dirty_for_change(d.conn, "bench", e).facts;
    state.PauseTiming();
    d.conn.execute("UPDATE facts SET dirty = 0 WHERE dirty = 1");
    d.conn.commit();
    state.ResumeTiming();
  }
  state.counters["flagged_per_event"] = static_cast<double>(flagged) / static_cast<double>(state.iterations());
  state.SetLabel(std::to_string(kRows) + " active rows");
}
BENCHMARK(BM_mark_dirty_for_change)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the file-change route does with a report once it has read the body:
// record the event (commit), then mark (commit); the flags are committed
// when it returns.
void BM_file_change_intake(benchmark::State& state) {
  Db& d = db();
  int n = 0;
  for (auto _ : state) {
    const FileChangeEvent e = event_for(n++);
    record_file_change(d.conn, "bench", e);
    benchmark::DoNotOptimize(mark_dirty_for_change(d.conn, "bench", e));
    state.PauseTiming();
    d.conn.execute("UPDATE facts SET dirty = 0 WHERE dirty = 1");
    d.conn.commit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_file_change_intake)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// Memory text as the ledger sees it: prose with paths, calls, constants,
// compound and dotted names. Reported per KB.
void BM_extract_symbols_per_kb(benchmark::State& state) {
  const std::string text = repeat_to(
      "The retry loop in src/net/client.py calls os.path.join(base, name) before MAX_RETRIES attempts; "
      "RetryPolicy wraps JSONDecodeError and reads config.yaml and the .env file. ",
      1024);
  for (auto _ : state) benchmark::DoNotOptimize(extract_symbols(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  state.SetLabel("1 KB of prose");
}
BENCHMARK(BM_extract_symbols_per_kb)->Unit(benchmark::kMicrosecond);

// 32 KiB texts that make a backtracking matcher work: long runs of path
// characters without a usable extension, a usable one followed by a dead
// run, separators, identifier chains and spaces before a missing bracket.
void BM_extract_symbols_adversarial(benchmark::State& state) {
  static const std::vector<std::pair<std::string, std::string>> texts = {
      {"a.pyx run", repeat_to("a.pyx", 32768)},
      {"a.a. run", repeat_to("a.a.", 32768)},
      {"a/a. run", repeat_to("a/a.", 32768)},
      {"x.py then dots", "x.py" + repeat_to(".a", 32764)},
      {"word run", std::string(32768, 'a')},
      {"snake chain", repeat_to("a_", 32767) + "\xc3\xa9"},
      {"camel chain", repeat_to("Ab", 32766) + "\xc3\xa9"},
      {"dotted chain", repeat_to("a.b", 32768)},
      {"spaces, no bracket", "f" + std::string(32767, ' ')},
      {"accented run", repeat_to("\xc3\xa9.p", 32768)},
  };
  const auto& [name, text] = texts[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(extract_symbols(text));
  state.SetLabel(name);
}
BENCHMARK(BM_extract_symbols_adversarial)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
