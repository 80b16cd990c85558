// The span-copy session ingest of a 50-turn session (30 user turns each
// stating one number, 20 assistant turns) with 30 mentions, the model
// answering at once:
//   BM_SpanIngest/0: into an empty ledger (aim: 100 ms);
//   BM_SpanIngest/100000: into a ledger of 100,000 fact rows (aim: 1.5 s).
// Counters: total_ms (the whole call), lock_ms (the write lock's hold: from
// the completeness reply to the return, the batch being one BEGIN IMMEDIATE
// transaction), and per post-write step, timed again on the ingested ledger
// in a transaction that is rolled back: registry_ms, dedup_ms, activate_ms,
// precision_ms, census_ms, coref_ms; writes_ms is the rest of the lock's
// hold (session, turns, mentions, fact rows, verification, certificates).
//   BM_SessionWriteByStoredFacts/N: the same session (its model replies
//     scripted) written into a ledger that already holds N facts with their
//     linked mentions over 10 projects, the event graph's pairs of those
//     mentions already found, decided and grouped (as after the sessions
//     that wrote them): ms_per_session (median) against the anchor
//     anchor_ms_at_60 (8 ms for a session into a ledger of 60 facts) and
//     cpu_ms_per_session (this thread's CPU time, steadier under load);
//     then, in CPU time and rolled back, the post-write steps on the grown
//     ledger: registry_ms (the last session's entities folded again),
//     precision_ms, census_ms, dedup_ms, activate_ms (with its refreshes
//     projections_ms, types_ms, clusters_ms, deltas_ms), and the graph's
//     steps for one more session: candidates_ms, decide_ms, materialise_ms.
//     The cost of one session should not depend on N.
//   BM_SessionWriteRecurringEntities/3: as G=1 over a varied history: each
//     session tells thirty of 64 names that share words ("staging cluster",
//     "backup cluster"), drawn anew each session; ratio at most 1.5.
//   BM_SessionWriteRecurringEntities/4: as G=1 over a mixed history, three
//     sessions a day, names that share words: what things hold (moved two
//     sessions in three) beside the day's payments told once, told again
//     and corrected (make_mixed_session); /5 the same without the graph's
//     steps. The program exits 1 when either's ratio is past 1.5.
//   BM_SessionWriteRecurringEntities/G: sessions written one after another
//     on one kept connection into one project whose 30 entities (names that
//     share no word) recur in every session, two thirds of the values moved
//     each time, until the ledger holds 2,000 rows (QS_BENCH_ROWS): the
//     ledger's schema applied, then the span-copy write, with the event
//     graph's steps (G=1, the kernel's answer-program session write) or
//     without (G=0), or without them for sessions that tell payments
//     instead (G=2: point events, never retired). cpu_ms_at_100 (this thread's CPU for one session,
//     median of the sessions that find 100-250 rows, the anchor),
//     cpu_ms_at_500 and cpu_ms_at_1000 (500-650, 1,000-1,150 rows) beside
//     cpu_ms_at_2000 (those that find the last 250) and their ratio (flat:
//     at most 1.5; with QS_BENCH_ROWS above 2,000, cpu_ms_at_2000 is taken
//     at 1,750-2,000 rows, beside cpu_ms_at_end, the last 250, and
//     ratio_2000_to_end); the schema check, activation and coverage steps
//     in CPU time, rolled back, at 100 rows and at the end (schema_ms_100 ...).
//     The connection is set up as the kernel sets up its writer (write-ahead
//     log, synchronous NORMAL): with the default rollback journal every
//     commit copies each page it changes twice and waits on the disk, a cost
//     that grows with the file and that no session in the product pays.
//     Under callgrind (--instr-atstart=no) only the sessions of the measured
//     windows are instrumented and each window's totals are dumped under its
//     name (at_100, at_2000 when past 2,000 rows, at_end); sessions_at_100,
//     sessions_at_2000 and sessions_at_end say how many sessions each holds,
//     so that a window's instructions per session are its Ir over that.
//   BM_SpanIngestHealth: a running core while four engine probes ingest
//     five such sessions each into its database; health_p99_ms and
//     health_max_ms of GET /health asked every 10 ms, ingest_s the wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <valgrind/callgrind.h>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/api_process.hpp"
#include "support/engine_probe.hpp"
#include "support/ledger_seed.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/entities/entity_registry.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/facts/fact_ingest/fact_span_extract.hpp"
#include "engine/memory/facts/entities/activation.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/fact_ledger/state_delta.hpp"
#include "engine/memory/facts/fact_ledger/state_projection.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace ex = engine::memory::fact_ingest;

// The mixed histories' ratios (a session's CPU at 2,000 rows over at 100),
// checked against kMostRatio as the program ends.
std::vector<std::pair<std::string, double>> g_ratios;
constexpr double kMostRatio = 1.5;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const std::vector<std::string> kKinds = {"staging", "backup", "primary", "legacy", "shared", "remote", "nightly", "local"};
const std::vector<std::string> kThings = {"cluster", "server", "disk", "queue", "pool", "cache", "runner", "gateway"};

// Thirty names of distinct word pairs, which the entity registry keeps apart.
std::string thing_name(int k) {
  return kKinds[static_cast<std::size_t>(k % 8)] + " " + kThings[static_cast<std::size_t>((k + k / 8) % 8)];
}

// A 50-turn transcript (turn 2k user, 2k+1 assistant for k < 20, then ten
// user turns) and the span-copy reply naming its 30 facts; `tag` keeps the
// transcripts of one run apart.
struct Session {
  std::string raw;
  std::string reply;
};

// Thirty names that share no word: only the same name's mentions block
// together.
std::string distinct_name(int k) {
  static const char* first[] = {"amber", "birch", "cobalt", "dune", "ember", "fjord", "granite", "harbor", "indigo",
                                "juniper", "kelp", "lagoon", "maple", "nimbus", "onyx", "pebble", "quartz", "raven",
                                "saffron", "tundra", "umber", "violet", "willow", "xenon", "yarrow", "zephyr",
                                "alder", "basalt", "cedar", "delta"};
  static const char* second[] = {"cluster", "server", "disk", "queue", "pool", "cache", "runner", "gateway", "router",
                                 "bucket", "vault", "relay", "broker", "mirror", "shard", "ledger", "beacon", "portal",
                                 "engine", "sensor", "socket", "switch", "tunnel", "worker", "bridge", "archive",
                                 "console", "daemon", "index", "kernel"};
  return std::string(first[k % 30]) + " " + second[k % 30];
}

// Session k of a varied history: thirty of the 64 names of word pairs
// ("staging cluster", "staging disk", "backup cluster": names that share
// words, as people's do), drawn anew each session, so that the things told
// drift and recur unevenly.
std::vector<std::string> varied_names(int k) {
  std::vector<int> pool(64);
  for (int i = 0; i < 64; ++i) pool[static_cast<std::size_t>(i)] = i;
  std::mt19937 rng(static_cast<unsigned>(1000 + k));
  std::shuffle(pool.begin(), pool.end(), rng);
  std::vector<std::string> out;
  for (int i = 0; i < 30; ++i) {
    const int n = pool[static_cast<std::size_t>(i)];
    out.push_back(kKinds[static_cast<std::size_t>(n % 8)] + " " + kThings[static_cast<std::size_t>(n / 8)]);
  }
  return out;
}

// `purchases`: each user turn tells a payment for the thing on one day
// instead of what it holds, so that no later row retires an earlier one.
// `varied`: the names of varied_names(*varied) instead.
Session make_session(const std::string& tag, int shift = 0, bool distinct = false, bool purchases = false,
                     std::optional<int> varied = std::nullopt) {
  Session s;
  Json mentions = Json::array();
  const std::vector<std::string> names = varied ? varied_names(*varied) : std::vector<std::string>();
  int user = 0;
  for (int turn = 0; turn < 50; ++turn) {
    const bool assistant = turn < 40 && turn % 2 == 1;
    if (assistant) {
      s.raw += "assistant: Thanks, noted for the " + tag + " inventory.\n";
      continue;
    }
    const std::string thing = varied ? names[static_cast<std::size_t>(user)] : distinct ? distinct_name(user) : thing_name(user);
    const std::string value = std::to_string(4 + user * 3 + shift);
    if (purchases) {
      const std::string quote = "I paid " + value + " dollars for the " + thing;
      s.raw += "user: In the " + tag + " setup: " + quote + " yesterday.\n";
      mentions.push_back(Json{{"trigger_span", "paid"},
                              {"subject_span", thing},
                              {"value_span", value + " dollars"},
                              {"date_span", "yesterday"},
                              {"quote", quote},
                              {"event_type", "purchase"},
                              {"disposition", "event"}});
      ++user;
      continue;
    }
    const std::string quote = "The " + thing + " has " + value + " cores";
    s.raw += "user: In the " + tag + " setup: " + quote + " since last week.\n";
    mentions.push_back(Json{{"trigger_span", "has"},
                            {"subject_span", thing},
                            {"value_span", value},
                            {"date_span", "last week"},
                            {"quote", quote},
                            {"event_type", "possession"},
                            {"disposition", "static"}});
    ++user;
  }
  s.reply = common::dumps(Json{{"mentions", mentions}});
  return s;
}

// Session k of a mixed history, three sessions a day (day k / 3): half its
// user turns tell what a thing holds, over varied_names(k) (names that share
// words), the value moved two sessions in three; the other half tell a
// payment of the day before for one of the day's fifteen things (the same in
// the day's three sessions): the first session tells it, the second tells it
// again, the third tells it again or corrects its amount («Sorry, I mean»).
Session make_mixed_session(const std::string& tag, int k) {
  Session s;
  Json mentions = Json::array();
  const int day = k / 3, told = k % 3;
  const std::vector<std::string> names = varied_names(k), paid_for = varied_names(100000 + day);
  for (int turn = 0, user = 0; turn < 50; ++turn) {
    if (turn < 40 && turn % 2 == 1) {
      s.raw += "assistant: Thanks, noted for the " + tag + " inventory.\n";
      continue;
    }
    if (user % 2 == 0) {
      const std::string thing = names[static_cast<std::size_t>(user)];
      const std::string value = std::to_string(4 + user * 3 + (k % 3 == 0 ? 0 : k));
      const std::string quote = "The " + thing + " has " + value + " cores";
      s.raw += "user: In the " + tag + " setup: " + quote + " since last week.\n";
      mentions.push_back(Json{{"trigger_span", "has"}, {"subject_span", thing}, {"value_span", value},
                              {"date_span", "last week"}, {"quote", quote}, {"event_type", "possession"},
                              {"disposition", "static"}});
    } else {
      const std::string thing = paid_for[static_cast<std::size_t>(user / 2)];
      const bool corrected = told == 2 && user % 4 == 1;
      const std::string value = std::to_string(10 + user + day % 7 + (corrected ? 5 : 0)) + " dollars";
      const std::string quote = std::string(told == 0 ? "" : corrected ? "Sorry, I mean " : "As I said, ") +
                                "I paid " + value + " for the " + thing;
      s.raw += "user: In the " + tag + " setup: " + quote + " yesterday.\n";
      mentions.push_back(Json{{"trigger_span", "paid"}, {"subject_span", thing}, {"value_span", value},
                              {"date_span", "yesterday"}, {"quote", quote}, {"event_type", "purchase"},
                              {"disposition", "event"}});
    }
    ++user;
  }
  s.reply = common::dumps(Json{{"mentions", mentions}});
  return s;
}

struct Ledger {
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};

  // `rows` active fact rows in 1,000 sessions of project "bench", about a
  // third of them stateful, with quotes, values and dates.
  explicit Ledger(int rows) {
    engine::memory::entities::apply_ledger_schema(conn);
    if (rows == 0) return;
    std::mt19937 rng(7);
    conn.execute("BEGIN");
    const int sessions = 1000;
    for (int s = 0; s < sessions; ++s)
      conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?, 'bench', ?, ?)",
                   {"seed-" + std::to_string(s), "2023-01-01", "2023-01-01"});
    static const char* types[] = {"possession", "payment", "activity", "measurement", "purchase", "travel"};
    for (int i = 0; i < rows; ++i) {
      const std::string entity = "thing " + std::to_string(static_cast<int>(rng() % 5000));
      const double value = static_cast<double>(rng() % 1000);
      const std::string day = "2023-" + std::to_string(10 + static_cast<int>(rng() % 3)) + "-1" + std::to_string(rng() % 10);
      conn.execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, "
          "predicate, value_num, unit, value_text, t_valid, quote, t_ingested, writer_kind) "
          "VALUES (?, 'bench', ?, 'realized', 'episodic', 'active', ?, 'has', ?, 'count', ?, ?, ?, ?, 'span_copy')",
          {"seed-" + std::to_string(i % sessions), types[i % 6], entity, value, std::to_string(static_cast<int>(value)),
           day, "The " + entity + " has " + std::to_string(static_cast<int>(value)) + " parts", day});
    }
    conn.commit();
  }
};

double timed_rolled_back(core::Connection& conn, const std::function<void()>& step) {
  engine::memory::ledger::BatchScope batch(conn);
  const auto t = Clock::now();
  step();
  const double ms = ms_since(t);
  batch.rollback();
  return ms;
}

// CPU time of this thread: what a step costs, whatever the machine's load.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double cpu_rolled_back(core::Connection& conn, const std::function<void()>& step) {
  engine::memory::ledger::BatchScope batch(conn);
  const double t = thread_cpu_ms();
  step();
  const double ms = thread_cpu_ms() - t;
  batch.rollback();
  return ms;
}

void BM_SpanIngest(benchmark::State& state) {
  const int seeded = static_cast<int>(state.range(0));
  // The empty case takes a fresh ledger for every session; the seeded one
  // keeps its ledger (seeding takes seconds).
  auto ledger = std::make_unique<Ledger>(seeded);
  int run = 0;
  std::vector<double> totals, locks;
  std::string last_session;
  for (auto _ : state) {
    if (seeded == 0 && run > 0) {
      state.PauseTiming();
      ledger = std::make_unique<Ledger>(0);
      state.ResumeTiming();
    }
    auto& conn = ledger->conn;
    const Session s = make_session("run" + std::to_string(run++));
    int calls = 0;
    Clock::time_point second_reply;
    auto llm = [&](const std::string&) {
      if (++calls == 2) {
        second_reply = Clock::now();
        return std::string(R"({"mentions": []})");
      }
      return s.reply;
    };
    const auto t = Clock::now();
    const auto report = ex::ingest_session_span_copy(conn, s.raw, "2024-05-01T10:00:00Z", llm, std::nullopt, 0.5,
                                                     nullptr, true, true, "bench");
    totals.push_back(ms_since(t));
    locks.push_back(ms_since(second_reply));
    if (report.n_verified != 30) state.SkipWithError("not every mention verified");
    last_session = report.session_id;
  }
  auto& conn = ledger->conn;
  std::sort(totals.begin(), totals.end());
  std::sort(locks.begin(), locks.end());
  state.counters["total_ms"] = totals[totals.size() / 2];
  const double lock_ms = locks[locks.size() / 2];
  state.counters["lock_ms"] = lock_ms;
  namespace cert = engine::memory::certification;
  namespace fl = engine::memory::fact_ledger;
  namespace ent = engine::memory::entities;
  const double registry = timed_rolled_back(conn, [&] { ent::entity_registry::grow_registry(conn, last_session); });
  const double dedup = timed_rolled_back(conn, [&] { fl::dedup_events(conn, 1, "bench"); });
  const double activate = timed_rolled_back(conn, [&] { ent::activate_and_supersede(conn, "bench"); });
  const double precision = timed_rolled_back(conn, [&] { cert::repair_precision(conn, last_session); });
  const double census = timed_rolled_back(conn, [&] { cert::rebuild_anchor_coverage(conn, last_session); });
  const double coref = timed_rolled_back(conn, [&] {
    conn.execute("DELETE FROM eg_event_members");
    conn.execute("DELETE FROM eg_coref_decisions");
    conn.execute("DELETE FROM eg_coref_candidates");
    ent::generate_coref_candidates(conn);
    ent::rule_decide_coref(conn);
    ent::materialize_canonical_events(conn);
  });
  state.counters["registry_ms"] = registry;
  state.counters["dedup_ms"] = dedup;
  state.counters["activate_ms"] = activate;
  state.counters["precision_ms"] = precision;
  state.counters["census_ms"] = census;
  state.counters["coref_ms"] = coref;
  state.counters["writes_ms"] =
      std::max(0.0, lock_ms - registry - dedup - activate - precision - census - coref);
}
BENCHMARK(BM_SpanIngest)->Arg(0)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpanIngest)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionWriteByStoredFacts(benchmark::State& state) {
  const int facts = static_cast<int>(state.range(0));
  testsupport::TempDir dir;
  core::Connection conn((dir.path() / "core.db").string());
  testsupport::LedgerSeed seed;
  seed.facts = facts;
  seed.sessions = std::max(100, facts / 20);
  testsupport::seed_ledger(conn, seed);
  namespace ent = engine::memory::entities;
  namespace fl = engine::memory::fact_ledger;
  // The graph as the sessions that wrote the seeded rows left it.
  ent::generate_coref_candidates(conn, 1 << 30);
  ent::rule_decide_coref(conn);
  ent::materialize_canonical_events(conn);
  fl::dedup_events(conn, 0, "p1");
  ent::activate_and_supersede(conn, "p1");
  // The registry's index of entity strings, built by the first of those
  // sessions (a seeded session's entities are all known: nothing folds).
  ent::entity_registry::grow_registry(conn, "seed-s0");

  int run = 0;
  std::vector<double> totals, cpu;
  std::string last_session;
  for (auto _ : state) {
    const Session s = make_session("run" + std::to_string(run++));
    int calls = 0;
    auto llm = [&](const std::string&) { return ++calls == 2 ? std::string(R"({"mentions": []})") : s.reply; };
    const auto t = Clock::now();
    const double c = thread_cpu_ms();
    const auto report = ex::ingest_session_span_copy(conn, s.raw, "2024-05-01T10:00:00Z", llm, std::nullopt, 0.5,
                                                     nullptr, true, true, "p1");
    cpu.push_back(thread_cpu_ms() - c);
    totals.push_back(ms_since(t));
    if (report.n_verified != 30) state.SkipWithError("not every mention verified");
    last_session = report.session_id;
  }
  std::sort(totals.begin(), totals.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["ms_per_session"] = totals[totals.size() / 2];
  state.counters["cpu_ms_per_session"] = cpu[cpu.size() / 2];
  state.counters["anchor_ms_at_60"] = 8.0;
  namespace cert = engine::memory::certification;
  state.counters["registry_ms"] =
      cpu_rolled_back(conn, [&] { ent::entity_registry::grow_registry(conn, last_session); });
  state.counters["precision_ms"] = cpu_rolled_back(conn, [&] { cert::repair_precision(conn, last_session); });
  state.counters["census_ms"] = cpu_rolled_back(conn, [&] { cert::rebuild_anchor_coverage(conn, last_session); });
  state.counters["dedup_ms"] = cpu_rolled_back(conn, [&] { fl::dedup_events(conn, 0, "p1"); });
  state.counters["activate_ms"] = cpu_rolled_back(conn, [&] { ent::activate_and_supersede(conn, "p1"); });
  state.counters["projections_ms"] =
      cpu_rolled_back(conn, [&] { fl::refresh_changed_state_materializations(conn); });
  state.counters["types_ms"] =
      cpu_rolled_back(conn, [&] { engine::memory::entities::refresh_changed_ledger_types(conn); });
  state.counters["clusters_ms"] =
      cpu_rolled_back(conn, [&] { engine::memory::entities::entity_resolution::assign_event_clusters(conn); });
  state.counters["deltas_ms"] = cpu_rolled_back(conn, [&] { fl::materialize_state_deltas(conn); });
  // The graph's three steps for one more session, each timed alone.
  {
    engine::memory::ledger::BatchScope batch(conn);
    const Session s = make_session("graph");
    int calls = 0;
    auto llm = [&](const std::string&) { return ++calls == 2 ? std::string(R"({"mentions": []})") : s.reply; };
    ex::ingest_session_span_copy(conn, s.raw, "2024-05-02T10:00:00Z", llm, std::nullopt, 0.5, nullptr, false, true,
                                 "p1");
    auto t = thread_cpu_ms();
    state.counters["candidate_pairs"] = static_cast<double>(ent::generate_coref_candidates(conn));
    state.counters["candidates_ms"] = thread_cpu_ms() - t;
    t = thread_cpu_ms();
    ent::rule_decide_coref(conn);
    state.counters["decide_ms"] = thread_cpu_ms() - t;
    t = thread_cpu_ms();
    ent::materialize_canonical_events(conn);
    state.counters["materialise_ms"] = thread_cpu_ms() - t;
    batch.rollback();
  }
}
BENCHMARK(BM_SessionWriteByStoredFacts)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionWriteRecurringEntities(benchmark::State& state) {
  namespace ent = engine::memory::entities;
  namespace cert = engine::memory::certification;
  const bool graph = state.range(0) == 1 || state.range(0) == 3 || state.range(0) == 4;
  const bool purchases = state.range(0) == 2;
  const bool varied = state.range(0) == 3;
  const bool mixed = state.range(0) == 4 || state.range(0) == 5;
  std::vector<double> low, at_500, at_1000, high, at_2000;
  // The post-write steps, rolled back, when the ledger first holds 100 rows
  // and at the end.
  struct Steps {
    double schema = 0, activate = 0, census = 0;
  } at_low, at_high;
  const auto steps = [&](core::Connection& conn, const std::string& session, Steps& into) {
    // The schema check reads only: timed outside a transaction, as a session
    // meets it.
    const double t = thread_cpu_ms();
    ent::apply_ledger_schema(conn);
    into.schema += thread_cpu_ms() - t;
    into.activate += cpu_rolled_back(conn, [&] { ent::activate_and_supersede(conn, "p1"); });
    into.census += cpu_rolled_back(conn, [&] { cert::rebuild_anchor_coverage(conn, session); });
  };
  std::map<std::string, int> sessions_in;
  const int limit = std::getenv("QS_BENCH_ROWS") ? std::atoi(std::getenv("QS_BENCH_ROWS")) : 2000;
  for (auto _ : state) {
    testsupport::TempDir dir;
    core::Connection conn((dir.path() / "core.db").string());
    for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON", "PRAGMA temp_store = MEMORY",
                               "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"})
      conn.execute(pragma).fetchall();
    ent::apply_ledger_schema(conn);
    std::string last_session;
    bool low_steps = false;
    const char* measured = nullptr;
    for (int k = 0;; ++k) {
      const auto rows = conn.scalar("SELECT count(*) FROM fl_fact_events")->as_int();
      if (rows >= 100 && !low_steps) {
        steps(conn, last_session, at_low);
        low_steps = true;
      }
      if (rows >= limit) break;
      // Every third session restates the values; the others move them.
      const std::string tag = "recurring" + std::to_string(k);
      const Session s = mixed ? make_mixed_session(tag, k)
                              : make_session(tag, k % 3 == 0 ? 0 : k, true, purchases,
                                             varied ? std::optional<int>(k) : std::nullopt);
      int calls = 0;
      auto llm = [&](const std::string&) { return ++calls == 2 ? std::string(R"({"mentions": []})") : s.reply; };
      const int d = mixed ? k / 3 : k;
      const std::string day = "2024-" + std::string(d / 28 < 9 ? "0" : "") + std::to_string(1 + d / 28) + "-" +
                              (d % 28 < 9 ? "0" : "") + std::to_string(1 + d % 28) + "T" +
                              std::to_string(10 + (mixed ? k % 3 : 0)) + ":00:00Z";
      const char* window = rows >= limit - 250                               ? "at_end"
                           : limit > 2000 && rows >= 1750 && rows <= 2000 ? "at_2000"
                           : rows >= 100 && rows <= 250                   ? "at_100"
                                                                          : nullptr;
      if (window != measured && measured) CALLGRIND_DUMP_STATS_AT(measured);
      measured = window;
      if (window) ++sessions_in[window];
      if (window) CALLGRIND_START_INSTRUMENTATION;
      const double c = thread_cpu_ms();
      const auto report =
          graph ? engine::memory::certified::ingest_answer_program_session(conn, s.raw, day, llm, "p1")
                : (ent::apply_ledger_schema(conn),
                   ex::ingest_session_span_copy(conn, s.raw, day, llm, std::nullopt, 0.5, nullptr, false, true, "p1"));
      const double ms = thread_cpu_ms() - c;
      if (window) CALLGRIND_STOP_INSTRUMENTATION;
      if (report.n_verified != 30) state.SkipWithError("not every mention verified");
      if (rows >= 100 && rows <= 250) low.push_back(ms);
      if (rows >= 500 && rows <= 650) at_500.push_back(ms);
      if (rows >= 1000 && rows <= 1150) at_1000.push_back(ms);
      if (rows >= limit - 250) high.push_back(ms);
      if (limit > 2000 && rows >= 1750 && rows <= 2000) at_2000.push_back(ms);
      last_session = report.session_id;
    }
    if (measured) CALLGRIND_DUMP_STATS_AT(measured);
    steps(conn, last_session, at_high);
  }
  for (auto* v : {&low, &at_500, &at_1000, &high, &at_2000}) std::sort(v->begin(), v->end());
  if (low.empty() || high.empty()) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ms_at_100"] = low[low.size() / 2];
  if (!at_500.empty()) state.counters["cpu_ms_at_500"] = at_500[at_500.size() / 2];
  if (!at_1000.empty()) state.counters["cpu_ms_at_1000"] = at_1000[at_1000.size() / 2];
  // "ratio" is the step from 100 to 2,000 rows; a longer run (QS_BENCH_ROWS)
  // reports its last sessions beside those at 2,000 rows as well.
  const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  const double at_2000_ms = median(at_2000.empty() ? high : at_2000);
  state.counters["cpu_ms_at_2000"] = at_2000_ms;
  state.counters["ratio"] = at_2000_ms / median(low);
  if (mixed)
    g_ratios.emplace_back("BM_SessionWriteRecurringEntities/" + std::to_string(state.range(0)), at_2000_ms / median(low));
  if (!at_2000.empty()) {
    state.counters["cpu_ms_at_end"] = median(high);
    state.counters["ratio_2000_to_end"] = median(high) / at_2000_ms;
  }
  for (const auto& [window, sessions] : sessions_in) state.counters["sessions_" + window] = sessions / n;
  state.counters["schema_ms_100"] = at_low.schema / n;
  state.counters["schema_ms_2000"] = at_high.schema / n;
  state.counters["activate_ms_100"] = at_low.activate / n;
  state.counters["activate_ms_2000"] = at_high.activate / n;
  state.counters["census_ms_100"] = at_low.census / n;
  state.counters["census_ms_2000"] = at_high.census / n;
}
// 0: the session write without the event graph's steps; 1: with them, as
// the kernel's answer-program session write runs them; 2: without them,
// each session telling payments (point events, which no later row retires,
// so every group's live rows grow with the sessions).
BENCHMARK(BM_SessionWriteRecurringEntities)->Arg(0)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SessionWriteRecurringEntities)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SessionWriteRecurringEntities)->Arg(2)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
// 3: with the graph's steps, over a varied history whose names share words.
BENCHMARK(BM_SessionWriteRecurringEntities)->Arg(3)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
// 4: with the graph's steps, over a mixed history (make_mixed_session); 5:
// the same without them. Their ratios are the goal the program checks.
BENCHMARK(BM_SessionWriteRecurringEntities)->Arg(4)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SessionWriteRecurringEntities)->Arg(5)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SpanIngestHealth(benchmark::State& state) {
  testsupport::ApiProcess api;
  testsupport::TempDir dir;
  constexpr int kProbes = 4;
  constexpr int kSessions = 5;
  std::vector<std::string> inputs(kProbes);
  std::vector<std::filesystem::path> models;
  for (int p = 0; p < kProbes; ++p) {
    models.push_back(dir.path() / ("model" + std::to_string(p) + ".jsonl"));
    std::ofstream model(models.back());
    for (int k = 0; k < kSessions; ++k) {
      const Session s = make_session("probe" + std::to_string(p) + "-" + std::to_string(k));
      model << common::dumps(Json{{"reply", s.reply}}) << "\n" << common::dumps(Json{{"reply", R"({"mentions": []})"}}) << "\n";
      inputs[p] += common::dumps(Json{{"fn", "ingest_session_span_copy"},
                                      {"raw_text", s.raw},
                                      {"t_occurred", "2024-05-0" + std::to_string(k + 1)},
                                      {"project_id", "p" + std::to_string(p)}}) +
                   "\n";
    }
  }
  std::vector<double> health_ms;
  int failures = 0;
  for (auto _ : state) {
    std::atomic<int> running{kProbes};
    std::vector<std::thread> probes;
    const auto start = Clock::now();
    for (int p = 0; p < kProbes; ++p) {
      probes.emplace_back([&, p] {
        const auto run = testsupport::run_program(testsupport::engine_probe_path(),
                                                  {"--db", api.db_path().string(), "--model", models[p].string()}, {},
                                                  inputs[p]);
        if (run.status != 0 || run.out.find("\"error\"") != std::string::npos) {
          ++failures;
          std::fprintf(stderr, "probe %d failed: %s %s\n", p, run.out.substr(0, 400).c_str(), run.err.substr(0, 400).c_str());
        }
        --running;
      });
    }
    while (running > 0) {
      const auto t = Clock::now();
      const auto reply = testsupport::raw_exchange(
          api.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", std::chrono::seconds(5));
      health_ms.push_back(ms_since(t));
      if (testsupport::raw_status(reply) != 200) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& t : probes) t.join();
    state.counters["ingest_s"] = ms_since(start) / 1000.0;
  }
  std::sort(health_ms.begin(), health_ms.end());
  if (!health_ms.empty()) {
    state.counters["health_p99_ms"] = health_ms[std::min(health_ms.size() - 1, health_ms.size() * 99 / 100)];
    state.counters["health_max_ms"] = health_ms.back();
  }
  state.counters["failures"] = failures;
}
BENCHMARK(BM_SpanIngestHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  bool past = false;
  for (const auto& [name, ratio] : g_ratios) {
    std::printf("%s: a session at 2,000 rows costs x%.2f one at 100 (%s the goal of x%.1f)\n", name.c_str(), ratio,
                ratio <= kMostRatio ? "within" : "past", kMostRatio);
    past = past || !(ratio <= kMostRatio);
  }
  return past ? 1 : 0;
}
