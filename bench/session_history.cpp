// One project's memory over a long history: sessions written one after
// another through the answer program's session write (the span-copy write
// with the event graph's steps, as the kernel runs it) into one project, on
// one kept connection set up as the kernel's writer (write-ahead log,
// synchronous NORMAL). The histories are varied as people's are: each session
// tells four things, most of them recurring from a working set that drifts,
// the rest new; their names are pairs of words from small vocabularies, so
// that many names share a word ("staging cluster", "staging disk", "backup
// cluster"); values move, dates advance, amounts and holdings are mixed
// (BM_SessionHistory/1: and every other session restates one of five
// standing facts word for word).
//   BM_SessionHistory: QS_BENCH_SESSIONS sessions (default 10,000).
//     cpu_ms_at_1000 / cpu_ms_at_end: this thread's CPU for one session,
//     median of the 200 sessions before session 1,000 and of the last 200;
//     ratio_time = cpu_ms_at_end / cpu_ms_at_1000 (goal: at most 2).
//     kb_per_session_at_1000 / kb_per_session_at_end: the database file
//     (after a checkpoint) over the sessions written; ratio_file is the
//     growth of that figure (goal: at most 1.5, the file linear in sessions).
//     coref_rows_per_session: candidate pairs stored per session at the end.
// QS_BENCH_SLOW_SQL=ms prints the statements slower than that; with
// QS_BENCH_SQL_TOTALS set too, the statements' summed time over the last 200
// sessions instead, and how many texts they were (at most in one session:
// past the connection's kept statements, each is prepared again every
// session). Run as a bench, the program exits non-zero when a ratio is
// past its goal.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

using Json = nlohmann::ordered_json;

bool g_past_goal = false;

// QS_BENCH_SLOW_SQL=ms: statements slower than that, printed as they end.
// With QS_BENCH_SQL_TOTALS as well, each statement's time over the last
// 200 sessions is summed instead and the largest are printed at the end.
std::map<std::string, double> g_sql_ms;
bool g_sql_window = false;
std::set<std::string> g_session_texts;  // the statement texts of the session being written
int slow_statement(unsigned, void*, void* stmt, void* ns) {
  static const double limit = std::atof(std::getenv("QS_BENCH_SLOW_SQL"));
  const double ms = static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6;
  if (std::getenv("QS_BENCH_SQL_TOTALS")) {
    if (g_sql_window) g_sql_ms[std::string(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))).substr(0, 160)] += ms;
    if (g_sql_window) g_session_texts.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  } else if (ms >= limit) {
    std::fprintf(stderr, "  %.1f ms: %.300s\n", ms, sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  }
  return 0;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

const char* const kFirst[] = {"staging", "backup", "primary", "legacy", "shared", "remote", "nightly", "local",
                              "blue",    "green",  "north",   "south",  "old",    "new",    "spare",   "main"};
const char* const kSecond[] = {"cluster", "server", "disk",   "queue",  "pool",   "cache",  "runner", "gateway",
                               "router",  "bucket", "vault",  "relay",  "broker", "mirror", "shard",  "sensor",
                               "bike",    "laptop", "camera", "lamp",   "desk",   "phone",  "tent",   "kettle"};

std::string name_of(int k) {
  constexpr int n1 = sizeof(kFirst) / sizeof(*kFirst), n2 = sizeof(kSecond) / sizeof(*kSecond);
  return std::string(kFirst[k % n1]) + " " + kSecond[(k / n1 + k) % n2];
}

struct Session {
  std::string raw, reply, day;
};

// Session k of a history: four things, three from a working set of twelve
// names that drifts by one name every ten sessions, one from all 384.
class History {
 public:
  explicit History(bool restating) : restating_(restating) {}

  Session next(int k) {
    Session s;
    s.day = day_of(k);
    Json mentions = Json::array();
    std::vector<int> told;
    for (int i = 0; i < 4; ++i) {
      int thing = 0;
      do
        thing = i < 3 ? (k / 10 + static_cast<int>(rng_() % 12)) % 384 : static_cast<int>(rng_() % 384);
      while (std::find(told.begin(), told.end(), thing) != told.end());
      // Now and then a thing is told again word for word, as people restate
      // what stands ("The main cluster has 8 cores").
      const bool restated = restating_ && i == 3 && k % 2 == 0;
      if (restated) thing = static_cast<int>(k / 2 % 5) * 7;
      const std::string value = restated ? "8" : std::to_string(2 + static_cast<int>(rng_() % 40));
      const bool bought = !restated && rng_() % 3 == 0;
      if (std::find(told.begin(), told.end(), thing) != told.end()) thing = (thing + 1) % 384;
      told.push_back(thing);
      const std::string name = name_of(thing);
      const std::string quote = bought ? "I paid " + value + " dollars for the " + name
                                       : "The " + name + " has " + value + " cores";
      s.raw += "user: Today: " + quote + (bought ? " yesterday.\n" : " since last week.\n");
      s.raw += "assistant: Noted.\n";
      mentions.push_back(bought ? Json{{"trigger_span", "paid"},
                                       {"subject_span", name},
                                       {"value_span", value + " dollars"},
                                       {"date_span", "yesterday"},
                                       {"quote", quote},
                                       {"event_type", "purchase"},
                                       {"disposition", "event"}}
                                : Json{{"trigger_span", "has"},
                                       {"subject_span", name},
                                       {"value_span", value},
                                       {"date_span", "last week"},
                                       {"quote", quote},
                                       {"event_type", "possession"},
                                       {"disposition", "static"}});
    }
    s.reply = common::dumps(Json{{"mentions", mentions}});
    return s;
  }

 private:
  static std::string day_of(int k) {
    // One session a day from 2020-01-01 on, months of 28 days.
    const int year = 2020 + k / (12 * 28), month = 1 + (k / 28) % 12, day = 1 + k % 28;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT10:00:00Z", year, month, day);
    return out;
  }
  bool restating_;
  std::mt19937 rng_{20240501};
};

double file_kb(core::Connection& conn) {
  conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall();
  const auto pages = conn.scalar("PRAGMA page_count")->as_int();
  const auto size = conn.scalar("PRAGMA page_size")->as_int();
  return static_cast<double>(pages * size) / 1024.0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_SessionHistory(benchmark::State& state) {
  const int sessions = std::getenv("QS_BENCH_SESSIONS") ? std::atoi(std::getenv("QS_BENCH_SESSIONS")) : 10000;
  const int first_window = std::min(1000, sessions / 2);
  for (auto _ : state) {
    testsupport::TempDir dir;
    core::Connection conn((dir.path() / "core.db").string());
    for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON", "PRAGMA temp_store = MEMORY",
                               "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"})
      conn.execute(pragma).fetchall();
    engine::memory::entities::apply_ledger_schema(conn);
    if (std::getenv("QS_BENCH_SLOW_SQL")) sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_PROFILE, slow_statement, nullptr);
    History history(state.range(0) == 1);
    g_sql_ms.clear();
    std::vector<double> early, late;
    std::size_t most_texts = 0;
    double kb_early = 0;
    for (int k = 0; k < sessions; ++k) {
      const Session s = history.next(k);
      g_sql_window = k >= sessions - 200;
      int calls = 0;
      auto llm = [&](const std::string&) { return ++calls == 2 ? std::string(R"({"mentions": []})") : s.reply; };
      const double c = thread_cpu_ms();
      const auto report = engine::memory::certified::ingest_answer_program_session(conn, s.raw, s.day, llm, "p1");
      const double ms = thread_cpu_ms() - c;
      most_texts = std::max(most_texts, g_session_texts.size());
      g_session_texts.clear();
      if (report.n_verified != 4) {
        std::fprintf(stderr, "session %d: %lld verified, skipped %d\n", k, static_cast<long long>(report.n_verified),
                     static_cast<int>(report.skipped));
        state.SkipWithError("not every mention verified");
        return;
      }
      if (k >= first_window - 200 && k < first_window) early.push_back(ms);
      if (k >= sessions - 200) late.push_back(ms);
      if (k + 1 == first_window) kb_early = file_kb(conn) / first_window;
      if ((k + 1) % 1000 == 0) std::fprintf(stderr, "  %d sessions, last %.1f ms\n", k + 1, ms);
    }
    std::vector<std::pair<double, std::string>> totals;
    for (const auto& [sql, ms] : g_sql_ms) totals.emplace_back(ms, sql);
    std::sort(totals.rbegin(), totals.rend());
    for (std::size_t i = 0; i < totals.size() && i < 15; ++i)
      std::fprintf(stderr, "  %8.1f ms  %s\n", totals[i].first, totals[i].second.c_str());
    if (!totals.empty())
      std::fprintf(stderr, "  %zu statement texts over the last 200 sessions, at most %zu in one\n", totals.size(),
                   most_texts);
    const double kb_late = file_kb(conn) / sessions;
    const double pairs = static_cast<double>(conn.scalar("SELECT count(*) FROM eg_coref_candidates")->as_int());
    const double at_1000 = median(early), at_end = median(late);
    state.counters["sessions"] = sessions;
    state.counters["cpu_ms_at_1000"] = at_1000;
    state.counters["cpu_ms_at_end"] = at_end;
    state.counters["ratio_time"] = at_end / at_1000;
    state.counters["kb_per_session_at_1000"] = kb_early;
    state.counters["kb_per_session_at_end"] = kb_late;
    state.counters["ratio_file"] = kb_late / kb_early;
    state.counters["coref_rows_per_session"] = pairs / sessions;
    std::printf("%s: session write over %d sessions: %.2f ms at 1,000, %.2f ms at the end (%.2fx, goal 2x); "
                "%.1f KB per session at 1,000, %.1f at the end (%.2fx, goal 1.5x)\n",
                state.range(0) == 1 ? "restating history" : "varied history", sessions, at_1000, at_end,
                at_end / at_1000, kb_early, kb_late, kb_late / kb_early);
    if (at_end / at_1000 > 2.0 || kb_late / kb_early > 1.5) g_past_goal = true;
  }
}
// 0: the varied history; 1: the same with every other session restating one
// of five standing facts word for word.
BENCHMARK(BM_SessionHistory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return g_past_goal ? 1 : 0;
}
