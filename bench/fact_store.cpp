// The fact-ledger store at 100k fact rows: schema application on an
// up-to-date ledger (no write lock), duplicate marking, activation with its
// refreshes, the state-delta stream alone, and one as-of lookup.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/entities/activation.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/fact_ledger/state_delta.hpp"
#include "engine/memory/facts/fact_ledger/state_projection.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace fl = engine::memory::fact_ledger;

namespace entities = engine::memory::entities;

constexpr int kRows = 100000;
constexpr int kSessions = 1000;

// 100k verified rows over 1000 sessions and 2000 entities: half stateful
// possessions whose values change now and then, half purchases with a
// count and a cue; every row quoted from its session's user turn.
void seed(core::Connection& conn) {
  engine::memory::entities::apply_ledger_schema(conn);
  core::Transaction tx(conn);
  for (int s = 0; s < kSessions; ++s) {
    const std::string sid = "s" + std::to_string(s);
    conn.execute("INSERT INTO fl_sessions(session_id, t_occurred, t_ingested) VALUES (?, '2024-01-01', 't')", {sid});
    conn.execute("INSERT INTO fl_turns(turn_id, session_id, turn_idx, role, content) VALUES (?, ?, 0, 'user', 'x')",
                 {s + 1, sid});
  }
  for (int i = 0; i < kRows; ++i) {
    const int s = i % kSessions;
    // Since 2000 is even, i and its entity number share parity: even-numbered entities hold just
    // possessions and odd-numbered ones just purchases. BM_StateAsOf relies on this.
    const bool stateful = i % 2 == 0;
    // The month is padded to two digits and the day runs from 10 to 19: i = 20 gives 2024-09-10, i
    // = 23 gives 2024-12-13.
    const std::string day = "2024-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-1" +
                            std::to_string(i % 10);
    // An entity comes back every 2,000 rows, 50 times in all, in the same session and with the
    // same quote, while its value steps through 0 to 6. Entity 4 has value 0 at row 4, 1 at row
    // 2004 and 0 again at row 14004, and its dates cycle through 14 May, 14 January and 14
    // September.
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, turn_id, event_type, event_status, row_state, entity, predicate, "
        "value_num, unit, t_valid, quote, t_ingested) VALUES (?,?,?,'realized','verified',?,?,?,'count',?,?,?)",
        {"s" + std::to_string(s), s + 1, stateful ? "possession" : "purchase", "entity " + std::to_string(i % 2000),
         stateful ? "owns" : "bought", static_cast<double>((i / 2000) % 7), day,
         stateful ? "I have some" : "I bought " + std::to_string(i % 5) + " more", "t" + std::to_string(i)});
  }
  tx.commit();
}

// Members initialise in declaration order: path needs dir, and conn needs path. Reordering them
// would open the connection from an unset path.
struct Ledger {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "core.db").string();
  core::Connection conn{path};
  Ledger() {
    // WAL mode is stored in the database file, so connections opened later on this path use it
    // too, and their reads do not wait for a writer.
    conn.execute("PRAGMA journal_mode = WAL");
    seed(conn);
  }
};

// Built on first use and then shared by several benchmarks, some of which change it. Those that
// need an activated ledger therefore activate it themselves before their loop, and do not depend
// on which benchmark ran earlier.
Ledger& shared_ledger() {
  static Ledger ledger;
  return ledger;
}

void BM_ApplySchemaUpToDate(benchmark::State& state) {
  auto& ledger = shared_ledger();
  // Another writer holds the lock throughout: an up-to-date apply must not
  // need it.
  core::Connection holder(ledger.path);
  // An immediate transaction takes the write lock at once; a deferred one would hold none until
  // its first write, and the benchmark would show nothing.
  core::Transaction lock(holder, core::TransactionMode::immediate);
  core::Connection conn(ledger.path, 0.0);
  for (auto _ : state) engine::memory::entities::apply_ledger_schema(conn);
}
BENCHMARK(BM_ApplySchemaUpToDate)->Unit(benchmark::kMillisecond);

// Times `op` once per iteration on a freshly seeded ledger.
template <class Op>
void on_fresh_ledger(benchmark::State& state, Op op) {
  for (auto _ : state) {
    // Seeding stays outside the clock. Each iteration needs a new ledger because op changes the
    // rows, and a second run would meet its own results.
    state.PauseTiming();
    Ledger ledger;
    state.ResumeTiming();
    benchmark::DoNotOptimize(op(ledger.conn));
  }
}

void BM_DedupEvents(benchmark::State& state) {
  on_fresh_ledger(state, [](core::Connection& conn) { return fl::dedup_events(conn); });
}
BENCHMARK(BM_DedupEvents)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ActivateAndSupersede(benchmark::State& state) {
  on_fresh_ledger(state, [](core::Connection& conn) { return entities::activate_and_supersede(conn); });
}
BENCHMARK(BM_ActivateAndSupersede)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ActivateUnchanged(benchmark::State& state) {
  auto& ledger = shared_ledger();
  // This first call absorbs pending changes, so the loop times activation with nothing new to do.
  entities::activate_and_supersede(ledger.conn);
  for (auto _ : state) benchmark::DoNotOptimize(entities::activate_and_supersede(ledger.conn));
}
BENCHMARK(BM_ActivateUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StateDeltasUnchanged(benchmark::State& state) {
  auto& ledger = shared_ledger();
  entities::activate_and_supersede(ledger.conn);
  for (auto _ : state) benchmark::DoNotOptimize(fl::materialize_state_deltas(ledger.conn));
}
BENCHMARK(BM_StateDeltasUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StateAsOf(benchmark::State& state) {
  auto& ledger = shared_ledger();
  entities::activate_and_supersede(ledger.conn);
  int i = 0;
  for (auto _ : state) {
    // Doubling i keeps to even entities, the ones with "owns" rows. The date falls inside the
    // seeded year: for entity 4, the January and May rows precede it and the September rows
    // follow.
    benchmark::DoNotOptimize(
        fl::state_as_of(ledger.conn, "Entity " + std::to_string((i++ * 2) % 2000), "2024-06-15", "owns", "default"));
  }
}
BENCHMARK(BM_StateAsOf)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
