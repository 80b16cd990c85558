// Structured state on a WAL database with synchronous=NORMAL: routing a
// question over a catalogue of 1,000 keys of 10 events each (the decision
// answered in process, so no round trip is measured), ingest of 256
// surface-evidence items in one transaction (the time the write lock is
// held; arg 1: each item also promotes an event), listing 10k evidence
// rows, and the producer schema with its contract hash for 32 keys of 32
// templates each.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/state_index/append.hpp"
#include "engine/memory/base/state_index/schema.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"
#include "engine/memory/answer/state_rung3/producer_schema.hpp"
#include "engine/memory/answer/state_rung3/routing.hpp"

namespace {

namespace si = engine::memory::state_index;
namespace r3 = engine::memory::state_rung3;
namespace bridges = engine::memory::bridges;

// Times routing, evidence ingest, evidence listing and schema hashing, with the inputs made from
// running numbers so that each run sees the same data. Routing and listing only read, so each
// keeps one filled store in a static that outlives the repeated calls the library makes to settle
// its iteration count. Ingest opens a new store for each argument, because its rows pile up from
// round to round. The schema benchmark needs no database at all.
const std::string kHash(64, 'a');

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
  // Maps seconds to a time in March 2024, so a larger count is a later time until the day wraps
  // after 28 days; 9999 gives 2024-03-01T02:46:39.
  std::snprintf(valid, sizeof valid, "2024-03-%02dT%02d:%02d:%02d", 1 + second / 86400 % 28, second / 3600 % 24,
                second / 60 % 60, second % 60);
  e.valid_from = valid;
  e.source_ref = "r";
  e.source_hash = kHash;
  e.extractor_version = "x/1";
  e.idempotency_key = idem;
  return e;
}

si::StateSurfaceEvidence evidence(int n) {
  si::StateSurfaceEvidence e;
  e.tenant_id = "t";
  e.project_id = "p";
  e.subject_principal_id = "u";
  e.namespace_ = "prefs";
  e.entity = "User";
  // With 97 predicates, a batch of 256 consecutive numbers touches them all, 62 of them three
  // times and 35 twice. Item 300 is "note 9" from turn-1.
  e.predicate = "note " + std::to_string(n % 97);
  e.valid_from = "2024-03-01";
  e.source_ref = "turn-" + std::to_string(n / 256);
  e.source_hash = kHash;
  e.source_quote = "the value " + std::to_string(n);
  e.source_start = n * 20;
  e.source_end = n * 20 + 14;
  e.extractor_version = "x/1";
  e.producer_contract_hash = kHash;
  e.surface_value = "value " + std::to_string(n);
  // Has to come last, since the id is computed from the evidence as filled in above.
  e.evidence_id = si::surface_evidence_id(e);
  return e;
}

struct Store {
  testsupport::TempDir dir;
  // Destroyed before dir, being declared after it, so the database closes first.
  std::unique_ptr<core::Connection> conn;

  Store() {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
    conn->execute("PRAGMA journal_mode=WAL");
    conn->execute("PRAGMA synchronous=NORMAL");
    si::apply_state_index_schema(*conn);
  }
};

struct CatalogueStore {
  Store store;
  CatalogueStore() {
    std::vector<si::StateEvent> batch;
    int n = 0;
    // Versions form the outer loop, so a key's ten events lie 1,000 seconds apart and arrive in
    // time order, mixed with those of the other keys. Event 2500 is the third one of "field 1500",
    // the predicate the routing question names.
    for (int version = 0; version < 10; ++version) {
      for (int key = 0; key < 1000; ++key, ++n) {
        batch.push_back(event("c" + std::to_string(n), "field " + std::to_string(1000 + key), n, n));
        if (batch.size() == si::kMaxStateBatch) {
          si::ingest_state_events(*store.conn, batch, false);
          batch.clear();
        }
      }
    }
    // Sends what the last full batch left over; after an exact multiple there is nothing left and
    // no empty batch is sent.
    if (!batch.empty()) si::ingest_state_events(*store.conn, batch, false);
  }
};

void BM_RouteOver1000Keys(benchmark::State& state) {
  static CatalogueStore catalogue;
  r3::StateRouteScope scope;
  scope.tenant_id = "t";
  scope.project_id = "p";
  scope.subject_principal_id = "u";
  const bridges::StateRoutePolicy policy{true, 500, "current", "current", "selected_current", "v", ""};
  // Ignores the matches and cues and hands back the fixed policy, so the time measured is that of
  // the work around the decision. It captures policy by reference, so policy must outlive it.
  const r3::StateRoutePlanner planner = [&](std::span<const bridges::StateKeyMatch>, const bridges::StateRouteCues&,
                                            bool) { return policy; };
  for (auto _ : state) {
    const auto route = r3::route_indexed_state_query(*catalogue.store.conn, "What is the current user field 1500?",
                                                     scope, planner);
    if (!route.routed) state.SkipWithError("not routed");
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_RouteOver1000Keys)->Unit(benchmark::kMillisecond);

void BM_IngestEvidence256(benchmark::State& state) {
  Store store;
  const bool promote = state.range(0) == 1;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<si::StateSurfaceEvidence> items;
    std::vector<si::StateSurfacePromotion> promotions;
    for (int i = 0; i < 256; ++i) {
      // Numbers run on across rounds, so no evidence repeats an earlier one. As a round is 256
      // items, the same size as a turn in evidence, all items of a round share one source_ref.
      items.push_back(evidence(round * 256 + i));
      if (promote) {
        si::StateEvent e = event("p" + std::to_string(round * 256 + i), items.back().predicate, i, round * 256 + i);
        // event sets source_ref to "r"; this replaces it, so that the promoted event names the
        // same turn as its evidence. The predicate is taken from that evidence as well.
        e.source_ref = items.back().source_ref;
        promotions.push_back({items.back().evidence_id, e, "cue-template-v1", "rules-1", kHash});
      }
    }
    ++round;
    state.ResumeTiming();
    benchmark::DoNotOptimize(si::ingest_surface_evidence_and_promotions(*store.conn, items, promotions, false));
  }
}
BENCHMARK(BM_IngestEvidence256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40);

struct EvidenceStore {
  Store store;
  EvidenceStore() {
    // The step must divide 10000, because the inner loop always adds a full 250 items; this makes
    // 40 batches.
    for (int start = 0; start < 10000; start += 250) {
      std::vector<si::StateSurfaceEvidence> items;
      for (int i = start; i < start + 250; ++i) items.push_back(evidence(i));
      si::ingest_surface_evidence_and_promotions(*store.conn, items, {}, false);
    }
  }
};

void BM_ListSurfaceEvidence10k(benchmark::State& state) {
  static EvidenceStore evidence_store;
  Store& store = evidence_store.store;
  for (auto _ : state) {
    const auto rows = si::list_surface_evidence(*store.conn, "t", "p", "u");
    // Getting all 10,000 back shows that no two items were merged and that the listing did not
    // stop early.
    if (rows.size() != 10000) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListSurfaceEvidence10k)->Unit(benchmark::kMillisecond);

void BM_ProducerSchema32x32(benchmark::State& state) {
  r3::DialogueStateScope scope;
  for (int k = 0; k < 32; ++k) {
    r3::StateKeySpec spec;
    spec.entity = "User";
    spec.predicate = "field " + std::to_string(k);
    spec.aliases = {"alias " + std::to_string(k)};
    spec.promotion_parser = "cue-template-v1";
    spec.promotion_version = "rules-1";
    for (int t = 0; t < 32; ++t) {
      // Key and variant numbers make all 1,024 templates different, for example "my field 3
      // variant 7 is {value}".
      spec.promotion_templates.push_back("my field " + std::to_string(k) + " variant " + std::to_string(t) +
                                         " is {value}");
    }
    scope.allowed_keys.push_back(spec);
  }
  for (auto _ : state) {
    const auto schema = r3::_producer_schema(scope);
    // The hash is computed from the schema, so keeping its result keeps both steps in the measured
    // time.
    benchmark::DoNotOptimize(r3::_producer_contract_hash(schema));
  }
}
BENCHMARK(BM_ProducerSchema32x32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
