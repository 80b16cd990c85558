// The state index on a WAL database with synchronous=NORMAL: one append on
// a fresh key and on a key with 10k versions, a batch of 256 (the time the
// write lock is held), current_state, state_as_of and state_history over a
// key of 10k events, verify_event_chains (events per second) and the
// rebuild of a projection of 100k keys.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/state_index/append.hpp"
#include "engine/memory/base/state_index/maintenance.hpp"
#include "engine/memory/base/state_index/reads.hpp"
#include "engine/memory/base/state_index/schema.hpp"

namespace {

namespace si = engine::memory::state_index;

// Times writes, reads and upkeep of the state index on temporary databases filled with events that
// differ only in key, value and valid time. The write benchmarks open a store of their own, since
// each append changes what the next one meets. The reads share one store with a single long
// history, and the chain check and the rebuild share another with many short ones. Both shared
// stores are built on first use, before the timed loop, and stay for the rest of the process, so a
// benchmark that appends must not use them.
si::StateEvent event(const std::string& idem, const std::string& predicate, int value, int second) {
  si::StateEvent e;
  e.tenant_id = "t";
  e.project_id = "p";
  e.subject_principal_id = "u";
  e.namespace_ = "prefs";
  e.entity = "User";
  e.predicate = predicate;
  e.value = value;
  char valid[32];
  // Turns a count of seconds into a time in March 2024: 20000 gives 2024-03-01T05:33:20, and 99999
  // gives 2024-03-02T03:46:39. The day wraps after 28 days, so later counts give later times only
  // below 2,419,200.
  std::snprintf(valid, sizeof valid, "2024-03-%02dT%02d:%02d:%02d", 1 + second / 86400 % 28, second / 3600 % 24,
                second / 60 % 60, second % 60);
  e.valid_from = valid;
  e.source_ref = "r";
  e.source_hash = std::string(64, '0');
  e.extractor_version = "x/1";
  e.idempotency_key = idem;
  return e;
}

// The ids, namespace and predicate have to agree with what event and add_long_key write, or the
// reads would be timed on a key without a history.
si::StateQuery long_key_query() {
  si::StateQuery q;
  q.tenant_id = "t";
  q.project_id = "p";
  q.subject_principal_id = "u";
  q.namespace_ = "prefs";
  q.entity = "user";
  q.predicate = "long";
  return q;
}

struct Store {
  testsupport::TempDir dir;
  // Declared after dir, so it is destroyed first and the database is closed before the directory
  // object goes.
  std::unique_ptr<core::Connection> conn;
  int next = 0;

  Store() {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
    conn->execute("PRAGMA journal_mode=WAL");
    conn->execute("PRAGMA synchronous=NORMAL");
    si::apply_state_index_schema(*conn);
  }
  // `keys` keys of one event each, appended in batches of 256.
  void add_keys(int keys) {
    for (int start = 0; start < keys; start += 256) {
      std::vector<si::StateEvent> batch;
      for (int i = start; i < std::min(keys, start + 256); ++i)
        batch.push_back(event("seed" + std::to_string(i), "k" + std::to_string(i), i, i));
      si::ingest_state_events(*conn, batch, false);
    }
  }
  // The key "long" with `versions` events: one real append, then copies of
  // it under later versions and valid times (their hashes are not chained;
  // nothing here verifies them), then one refresh of the projection.
  void add_long_key(int versions) {
    si::ingest_state_event(*conn, event("long0", "long", 0, 0), false);
    // The recursion yields 2 up to versions, and each number copies the one row keyed long0, so
    // 10000 adds 9,999 rows. versions must be at least 2, as the first number comes out whatever
    // the bound. Key and hash are built from the number to stay distinct, and version 10000
    // becomes valid at 02:46:40 on 1 March.
    conn->execute(R"SQL(
      WITH RECURSIVE n(v) AS (SELECT 2 UNION ALL SELECT v + 1 FROM n WHERE v < ?)
      INSERT INTO memory_state_events(tenant_id,project_id,subject_principal_id,channel_id,actor_principal_id,
        namespace,entity,entity_key,predicate,predicate_key,operation,value_json,valid_from,observed_at,
        event_version,schema_version,extractor_version,confidence,source_ref,source_hash,idempotency_key,
        request_hash,previous_event_hash,event_hash)
      SELECT e.tenant_id,e.project_id,e.subject_principal_id,e.channel_id,e.actor_principal_id,e.namespace,
        e.entity,e.entity_key,e.predicate,e.predicate_key,'set',CAST(n.v AS TEXT),
        strftime('%Y-%m-%dT%H:%M:%S.000000Z', '2024-03-01', '+' || n.v || ' seconds'),
        e.observed_at,n.v,e.schema_version,e.extractor_version,e.confidence,e.source_ref,e.source_hash,
        'long' || n.v,e.request_hash,e.event_hash,printf('%064d', n.v)
      FROM n, memory_state_events e WHERE e.idempotency_key='long0')SQL",
                  {versions});
    conn->commit();
    // The copies went in by plain SQL rather than through an ingest call, so the projection has to
    // be brought up to the last version here.
    si::rebuild_current_state(*conn);
  }
};

void BM_IngestFreshKey(benchmark::State& state) {
  Store store;
  int i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(
        si::ingest_state_event(*store.conn, event("f" + std::to_string(i), "fresh" + std::to_string(i), i, i), false));
  }
}
BENCHMARK(BM_IngestFreshKey)->Unit(benchmark::kMicrosecond);

void BM_IngestOnKeyWith10kVersions(benchmark::State& state) {
  Store store;
  store.add_long_key(10000);
  int i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(
        si::ingest_state_event(*store.conn, event("x" + std::to_string(i), "long", i, 20000 + i), false));
  }
}
BENCHMARK(BM_IngestOnKeyWith10kVersions)->Unit(benchmark::kMillisecond)->Iterations(50);

// Arg 0: 256 new keys per batch; arg 1: the same 32 keys in every batch,
// whose histories grow by 8 events a batch (up to 320 by the last).
void BM_Batch256(benchmark::State& state) {
  Store store;
  const bool shared_keys = state.range(0) == 1;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<si::StateEvent> batch;
    for (int i = 0; i < 256; ++i) {
      // Round and position together make an id no other batch repeats. The valid time, round * 256
      // + i, keeps rising too, so a shared key gets its events in time order: batch0 takes seconds
      // 0, 32 and so on to 224, then 256.
      const std::string id = std::to_string(round) + "." + std::to_string(i);
      batch.push_back(event("b" + id, shared_keys ? "batch" + std::to_string(i % 32) : "batch" + id, round,
                            round * 256 + i));
    }
    ++round;
    state.ResumeTiming();
    benchmark::DoNotOptimize(si::ingest_state_events(*store.conn, batch, false));
  }
}
BENCHMARK(BM_Batch256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40);

struct LongKeyStore {
  Store store;
  LongKeyStore() { store.add_long_key(10000); }
};
LongKeyStore& long_key_store() {
  static LongKeyStore s;
  return s;
}

void BM_CurrentState(benchmark::State& state) {
  auto& conn = *long_key_store().store.conn;
  const auto q = long_key_query();
  for (auto _ : state) benchmark::DoNotOptimize(si::current_state(conn, q));
}
BENCHMARK(BM_CurrentState)->Unit(benchmark::kMicrosecond);

void BM_StateAsOfOver10k(benchmark::State& state) {
  auto& conn = *long_key_store().store.conn;
  const auto q = long_key_query();
  // The date lies after the last valid time of the key, so none of the 10,000 events is ruled out
  // by it.
  for (auto _ : state) benchmark::DoNotOptimize(si::state_as_of(conn, q, "2024-04-01"));
}
BENCHMARK(BM_StateAsOfOver10k)->Unit(benchmark::kMillisecond);

void BM_StateHistoryOver10k(benchmark::State& state) {
  auto& conn = *long_key_store().store.conn;
  const auto q = long_key_query();
  for (auto _ : state) benchmark::DoNotOptimize(si::state_history(conn, q));
}
BENCHMARK(BM_StateHistoryOver10k)->Unit(benchmark::kMillisecond);

struct WideStore {
  Store store;
  // These events all go through ingest, unlike the copies in the long key, whose hashes do not
  // chain; the chain check needs this store for that reason.
  WideStore() { store.add_keys(100000); }
};
WideStore& wide_store() {
  static WideStore s;
  return s;
}

void BM_VerifyEventChains(benchmark::State& state) {
  auto& conn = *wide_store().store.conn;
  std::int64_t events = 0;
  for (auto _ : state) {
    const auto report = si::verify_event_chains(conn, "t", "p");
    if (!report.ok) state.SkipWithError("chain broken");
    events += report.count;
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_VerifyEventChains)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Rebuild100kKeys(benchmark::State& state) {
  auto& conn = *wide_store().store.conn;
  for (auto _ : state) benchmark::DoNotOptimize(si::rebuild_current_state(conn));
}
BENCHMARK(BM_Rebuild100kKeys)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
