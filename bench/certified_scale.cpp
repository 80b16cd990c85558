// Certified answers over a grown memory: the ledger is written through the
// answer program's session write (the span-copy write with the event graph's
// steps), sessions of eight things whose names are pairs of words from small
// vocabularies, so that many projects share a name; then questions are
// routed in process, strict, answered by this machine's decision engine
// (SUM, COUNT, EXISTS and WHEN over names the asked project holds and names
// only other projects hold).
//   BM_CertifiedManyProjects: 100,000 rows (QS_BENCH_ROWS) over 12,500
//     projects of eight rows each;
//   BM_CertifiedOneProject: 10,000 rows (QS_BENCH_ONE_ROWS) in one project.
// Each reports p50_ms, p95_ms and max_ms of 300 questions; goal p95 at most
// 50 ms. Run as a bench, the program exits non-zero when a p95 is past it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/json_text.hpp"
#include "core/storage/db.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"
#include "engine/memory/answer/certified/read_path.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "percentile.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace br = engine::memory::bridges;

bool g_past_goal = false;

// QS_BENCH_SLOW_SQL=ms: the statements of the questions slower than that,
// printed as they end (what an answer's time goes to).
int slow_statement(unsigned, void*, void* stmt, void* ns) {
  static const double limit = std::getenv("QS_BENCH_SLOW_SQL") ? std::atof(std::getenv("QS_BENCH_SLOW_SQL")) : 1e18;
  const double ms = static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6;
  if (ms >= limit) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    std::fprintf(stderr, "  %.1f ms: %.400s\n", ms, sql ? sql : "?");
    sqlite3_free(sql);
  }
  return 0;
}

const char* const kFirst[] = {"staging", "backup", "primary", "legacy", "shared", "remote", "nightly", "local",
                              "blue",    "green",  "north",   "south",  "old",    "new",    "spare",   "main"};
const char* const kSecond[] = {"cluster", "server", "disk",   "queue",  "pool",   "cache",  "runner", "gateway",
                               "router",  "bucket", "vault",  "relay",  "broker", "mirror", "shard",  "sensor",
                               "bike",    "laptop", "camera", "lamp",   "desk",   "phone",  "tent",   "kettle"};
constexpr int kNames = 16 * 24;

std::string name_of(int k) { return std::string(kFirst[k % 16]) + " " + kSecond[(k / 16) % 24]; }

std::string day_of(int k) {
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT10:00:00Z", 2020 + (k / 336) % 6, 1 + (k / 28) % 12, 1 + k % 28);
  return out;
}

// Writes `sessions` sessions of eight things each, session k into project
// `project_of(k)`; returns the names each project holds.
template <class ProjectOf>
std::vector<std::vector<int>> grow(core::Connection& conn, int sessions, int projects, ProjectOf project_of) {
  std::mt19937 rng(4242);
  std::vector<std::vector<int>> held(static_cast<std::size_t>(projects));
  for (int k = 0; k < sessions; ++k) {
    std::string raw;
    Json mentions = Json::array();
    std::vector<int> told;
    for (int i = 0; i < 8; ++i) {
      int thing = 0;
      do
        thing = static_cast<int>(rng() % kNames);
      while (std::find(told.begin(), told.end(), thing) != told.end());
      told.push_back(thing);
      const std::string name = name_of(thing);
      const std::string value = std::to_string(2 + static_cast<int>(rng() % 90));
      const bool bought = rng() % 2 == 0;
      const std::string quote = bought ? "I paid " + value + " dollars for the " + name
                                       : "The " + name + " has " + value + " cores";
      raw += "user: " + quote + (bought ? " yesterday.\n" : " since last week.\n") + "assistant: Noted.\n";
      mentions.push_back(Json{{"trigger_span", bought ? "paid" : "has"},
                              {"subject_span", name},
                              {"value_span", bought ? value + " dollars" : value},
                              {"date_span", bought ? "yesterday" : "last week"},
                              {"quote", quote},
                              {"event_type", bought ? "purchase" : "possession"},
                              {"disposition", bought ? "event" : "static"}});
    }
    const std::string reply = common::dumps(Json{{"mentions", mentions}});
    int calls = 0;
    auto llm = [&](const std::string&) { return ++calls == 2 ? std::string(R"({"mentions": []})") : reply; };
    const int p = project_of(k);
    engine::memory::certified::ingest_answer_program_session(conn, raw, day_of(k), llm, "p" + std::to_string(p));
    auto& names = held[static_cast<std::size_t>(p)];
    names.insert(names.end(), told.begin(), told.end());
    if ((k + 1) % 2000 == 0) std::fprintf(stderr, "  %d sessions written\n", k + 1);
  }
  return held;
}

using bench::percentile;

void ask(benchmark::State& state, int rows, int projects) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::TempDir dir;
  // QS_BENCH_KEEP=dir: the database is written there and kept.
  const std::filesystem::path where = std::getenv("QS_BENCH_KEEP") ? std::filesystem::path(std::getenv("QS_BENCH_KEEP"))
                                                                   : dir.path();
  core::Connection conn = core::storage::open_core_file(where / ("core-" + std::to_string(projects) + ".db"));
  core::storage::init_db(conn);
  const int sessions = rows / 8;
  const auto held = grow(conn, sessions, projects, [&](int k) { return k % projects; });
  std::fprintf(stderr, "  %lld rows in the ledger\n",
               static_cast<long long>(conn.scalar("SELECT count(*) FROM fl_fact_events")->as_int()));
  auto client = br::_default_client("scrivan");
  if (std::getenv("QS_BENCH_SLOW_SQL")) sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_PROFILE, slow_statement, nullptr);
  std::mt19937 rng(99);
  static const char* ops[] = {"SUM", "COUNT", "EXISTS", "WHEN"};
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    for (int q = 0; q < 300; ++q, ++i) {
      const int p = static_cast<int>(rng() % projects);
      const auto& names = held[static_cast<std::size_t>(p)];
      // Half the questions name a thing the project holds, half one that
      // only other projects hold.
      const int thing = q % 2 == 0 && !names.empty() ? names[rng() % names.size()] : static_cast<int>(rng() % kNames);
      Json plan = {{"op", ops[i % 4]}, {"entity", name_of(thing)}, {"project_id", "p" + std::to_string(p)}};
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(
          engine::memory::certified::route_question(conn, plan, nullptr, {.strict = true, .engine_client = client.get()}));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  const double p95 = percentile(ms, 0.95);
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = p95;
  state.counters["max_ms"] = percentile(ms, 1.0);
  std::printf("certified answers, %d rows over %d project(s): p50 %.1f ms, p95 %.1f ms (goal 50 ms), max %.1f ms\n",
              rows, projects, percentile(ms, 0.5), p95, percentile(ms, 1.0));
  if (p95 > 50.0) g_past_goal = true;
}

int env_or(const char* name, int fallback) { return std::getenv(name) ? std::atoi(std::getenv(name)) : fallback; }

void BM_CertifiedManyProjects(benchmark::State& state) {
  const int rows = env_or("QS_BENCH_ROWS", 100000);
  ask(state, rows, std::max(1, rows / 8));
}
BENCHMARK(BM_CertifiedManyProjects)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CertifiedOneProject(benchmark::State& state) { ask(state, env_or("QS_BENCH_ONE_ROWS", 10000), 1); }
BENCHMARK(BM_CertifiedOneProject)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return g_past_goal ? 1 : 0;
}
