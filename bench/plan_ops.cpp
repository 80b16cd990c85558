// The plan executor's operations over the small ledger plus 10,000 or
// 100,000 other facts of the same project: one plan per operation
// (p50_ms and p99_ms of single calls, the statements each runs as
// queries_per_plan), the DURATION stem search that reads every realized or
// planned row of the project, and sixteen threads running every plan on
// connections of their own at once (the process's resident memory before,
// at its peak while they run, and the calls' p50 and p99).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plan_timing.hpp"
#include "core/sqlite_compat.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fl = engine::memory::fact_ledger;
namespace pe = engine::memory::plan_executor;

// None of these words is an entity that op_plans asks about (gas, weight, running and so on), so
// no generated row carries one of those entities. A word added here should keep to that, or the
// wanted answers may depend on the row count.
const std::vector<std::string> WORDS = {"gym",  "yoga",  "dentist", "groceries", "drive",   "rent",  "books",
                                        "train", "lunch", "concert", "tendon",    "plants",  "hike",  "cinema"};
const std::vector<std::string> TYPES = {"purchase", "payment", "activity", "travel", "consumption", "measurement"};

// The small ledger and `rows` other facts, 9 in 10 in its project p1.
struct Ledger {
  testsupport::TempDir dir;
  // Kept as a member so that BM_Sixteen can open further connections to the same file. It has to
  // stay between dir, which it is derived from, and conn, which opens it.
  std::string path = (dir.path() / "core.db").string();
  core::Connection conn{path};
  explicit Ledger(int rows) {
    engine::memory::entities::apply_ledger_schema(conn);
    std::ifstream in(testsupport::source_dir() / "tests/fixtures/ledger_small.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    conn.executescript(sql.str());
    conn.commit();
    std::mt19937 rng(7);
    core::Transaction tx(conn);
    // Sessions whose number ends in 0 go to p2, so 270 of the 300 are in p1.
    for (int s = 0; s < 300; ++s)
      conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,'t')",
                   {"b" + std::to_string(s), s % 10 ? "p1" : "p2",
                    "2024-0" + std::to_string(1 + s % 9) + "-1" + std::to_string(s % 10) + "T09:00:00Z"});
    for (int i = 0; i < rows; ++i) {
      const std::string& w = WORDS[rng() % WORDS.size()];
      // Spreads the facts evenly over the sessions, and the s % 10 test below puts each fact in
      // its session's project: i = 310 gives session b10 and p2.
      const int s = i % 300;
      conn.execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, "
          "value_num, unit, value_text, t_valid, quote, t_ingested) VALUES (?,?,?,?,?,'active',?,?,?,?,?,?,'t')",
          {"b" + std::to_string(s), s % 10 ? "p1" : "p2", TYPES[rng() % TYPES.size()],
           rng() % 10 ? "realized" : "planned", rng() % 8 ? "episodic" : "habitual",
           w + " " + std::to_string(rng() % 400), rng() % 2 ? std::optional<double>(rng() % 100) : std::nullopt,
           rng() % 2 ? std::optional<std::string>("$") : std::nullopt, std::to_string(rng() % 100) + " dollars",
           rng() % 3 ? std::optional<std::string>("2024-0" + std::to_string(1 + rng() % 9) + "-15") : std::nullopt,
           "I went to the " + w + " and paid " + std::to_string(rng() % 100)});
    }
    // The rows must be committed before other connections to the file can see them.
    tx.commit();
  }
};

// Keeps one ledger per row count, built on first use and reused by later benchmarks. The map has
// no lock, so call this from the main thread only; BM_Sixteen calls it before it starts its
// threads.
Ledger& ledger(int rows) {
  static std::map<int, std::unique_ptr<Ledger>> ledgers;
  auto& l = ledgers[rows];
  if (!l) l = std::make_unique<Ledger>(rows);
  return *l;
}

// want is compared with the whole answer text, so "$7.5" and "$7.50" would differ, and a plan that
// gives no answer at all counts as wrong.
struct OpPlan {
  const char* name;
  Json plan;
  const char* want;
};

// One plan per operation on the small ledger's rows, with its answer.
const std::vector<OpPlan>& op_plans() {
  // A function-local static, because op_args already needs the list while the benchmarks are being
  // registered, before main. Later the sixteen threads read it at once, which is fine as long as
  // it stays const.
  static const std::vector<OpPlan> plans = [] {
    const auto p1 = [](Json extra) {
      Json plan{{"project_id", "p1"}};
      // Merges the operation's own keys over the shared project_id; a project_id in extra would
      // win.
      plan.update(extra, true);
      return plan;
    };
    // The position in this list is the second argument of BM_Op, so BM_Op/10000/3 is WHEN;
    // inserting an entry in the middle renumbers the ones after it.
    return std::vector<OpPlan>{
        {"EXISTS", p1({{"op", "EXISTS"}, {"entity", "running"}}), "yes"},
        {"FREQ", p1({{"op", "FREQ"}, {"entity", "running"}}), "4.5 times per week"},
        {"DIFF", p1({{"op", "DIFF"}, {"entity", "coffee"}, {"entity_b", "tea"}}), "$7.5"},
        {"WHEN", p1({{"op", "WHEN"}, {"entity", "gas"}}), "$25.50"},
        {"ORDINAL", p1({{"op", "ORDINAL"}, {"entity", "gas"}, {"k", -1}}), "$25.50"},
        {"AGO", p1({{"op", "AGO"}, {"entity", "gas"}, {"qdate", "2024-03-20"}}), "10 days"},
        {"DURATION span", p1({{"op", "DURATION"}, {"entity", "weight"}}), "56 days"},
        {"DURATION entity_b", p1({{"op", "DURATION"}, {"entity", "diet start"}, {"entity_b", "weight"}}), "19 days"},
        {"DELTA_AROUND", p1({{"op", "DELTA_AROUND"}, {"entity", "weight"}, {"anchor_entity", "diet start"}}), "-4"},
        {"ASOF", p1({{"op", "ASOF"}, {"entity", "home city"}, {"asof", "2023-05-31"}}), "Boston"},
        // No row is "diet starting": the stem search reads the project.
        {"DURATION stem search", p1({{"op", "DURATION"}, {"entity", "weight"}, {"entity_b", "diet starting"}}),
         "19 days"},
    };
  }();
  return plans;
}

std::vector<double> sorted(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms;
}

// Expects ms in ascending order. The index is truncated: 220 samples at 99 give 220 * 99 / 100 =
// 217, the 218th value. The min keeps pct = 100 in range, and no samples give 0.
double at(const std::vector<double>& ms, std::size_t pct) {
  return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, ms.size() * pct / 100)];
}

void BM_Op(benchmark::State& state) {
  auto& db = ledger(static_cast<int>(state.range(0))).conn;
  const OpPlan& op = op_plans()[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(op.name);
  // One untimed call checks the answer first, since timed() discards results; a wrong answer skips
  // the benchmark instead of reporting the speed of a plan that went astray.
  const auto first = pe::execute_plan(db, op.plan);
  if (first.answer != op.want) {
    state.SkipWithError(("unexpected answer " + first.answer.value_or("none")).c_str());
    return;
  }
  plan_bench::count_statements(db);
  plan_bench::timed(state, [&] { return pe::execute_plan(db, op.plan); });
  // Removes the trace callback again, because the connection is cached and BM_EntityTexts later
  // runs on it.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
}

void op_args(benchmark::internal::Benchmark* b) {
  // Runs while benchmarks are registered, so it only counts the plans and opens no ledger. Two
  // sizes times eleven plans give 22 runs, all the 10,000-row ones first.
  for (const int rows : {10000, 100000})
    for (int i = 0; i < static_cast<int>(op_plans().size()); ++i) b->Args({rows, i});
}
BENCHMARK(BM_Op)->Apply(op_args)->Unit(benchmark::kMillisecond);

// The first read of the stem search alone: the distinct entity texts.
void BM_EntityTexts(benchmark::State& state) {
  auto& db = ledger(static_cast<int>(state.range(0))).conn;
  // Timed by hand instead of through timed(), so no queries_per_plan is reported here.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(engine::memory::ledger_read::active_entity_texts(db));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ms = sorted(std::move(ms));
  state.counters["p50_ms"] = at(ms, 50);
  state.counters["p99_ms"] = at(ms, 99);
}
BENCHMARK(BM_EntityTexts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Sixteen threads, each on a connection of its own, run every plan 20
// times at once over the 100,000-row ledger.
void BM_Sixteen(benchmark::State& state) {
  // Builds the ledger, if no earlier benchmark did, before the memory baseline is read, so that
  // loading the rows is not counted as growth.
  const std::string path = ledger(100000).path;
  constexpr int kThreads = 16, kRounds = 20;
  for (auto _ : state) {
    const long rss_before = testsupport::proc_status_kib(::getpid(), "VmRSS");
    std::atomic<long> rss_peak{rss_before};
    std::atomic<bool> running{true};
    // Polls resident memory about every 2 ms, so a shorter spike can be missed. Only this thread
    // writes rss_peak after its start, which is why a separate compare and store is enough.
    std::thread sampler([&] {
      while (running) {
        const long now = testsupport::proc_status_kib(::getpid(), "VmRSS");
        if (now > rss_peak) rss_peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::mutex mutex;
    std::vector<double> all;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        // Opened inside the thread, so no connection is shared; the opening falls outside the
        // per-call samples but inside the benchmark's total time.
        core::Connection conn(path);
        // Samples stay local until the thread has finished its rounds, so the lock is taken once
        // per thread and never while a call is being timed.
        std::vector<double> mine;
        for (int r = 0; r < kRounds; ++r)
          for (const auto& op : op_plans()) {
            const auto t0 = Clock::now();
            if (pe::execute_plan(conn, op.plan).answer != op.want) ++wrong;
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          }
        std::lock_guard lock(mutex);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    // The workers are joined first, so that sampling covers their whole run and all can then be
    // read without the lock. The sampler is joined before its captured locals go out of scope.
    for (auto& t : threads) t.join();
    running = false;
    sampler.join();
    all = sorted(std::move(all));
    // 16 threads * 20 rounds * 11 plans make 3,520 samples, so p99 is the one at index 3484.
    state.counters["plans"] = static_cast<double>(all.size());
    state.counters["wrong_answers"] = wrong.load();
    state.counters["p50_ms"] = at(all, 50);
    state.counters["p99_ms"] = at(all, 99);
    state.counters["rss_before_MiB"] = rss_before / 1024.0;
    state.counters["rss_peak_MiB"] = rss_peak / 1024.0;
  }
}
// Real time is used because the main thread mostly waits in join, and its CPU time would say
// little. One iteration is enough, as each would overwrite the counters of the one before.
BENCHMARK(BM_Sixteen)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
