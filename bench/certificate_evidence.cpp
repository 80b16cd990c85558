// Certificate evidence: `collect_certificate_evidence` (no decision call) for
// a SUM citing 10 and 100 rows of one project on a ledger of 10,000 facts
// over 1,000 sessions, with the question's entity widening the scope; and
// `collapse_mentions` over 2,000 indexed anchors (values drawn from 200, so
// every anchor has re-telling candidates). Each reports p50 and p95 of the
// single calls in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/ledger_seed.hpp"
#include "support/test_env.hpp"
#include "engine/memory/plans/answer_evidence/certificate_evidence.hpp"
#include "engine/memory/plans/answer_evidence/mention_collapse.hpp"

namespace {

namespace ae = engine::memory::answer_evidence;
namespace mc = engine::memory::answer_evidence::mention_collapse;

// One sample is kept for each call, because percentiles need the single times and cannot be had
// from the framework's mean.
struct Latencies {
  std::vector<double> ms;
  template <class Fn>
  void time(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  void report(benchmark::State& state) {
    std::sort(ms.begin(), ms.end());
    // Takes the sample at position q * n of the sorted times, capped at the last one. With 40
    // samples, p50 reads index 20 and p95 index 38; with 20 samples, p95 reads index 19, the
    // slowest call. At least one call must have been timed before this runs.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
  }
};

// Members are destroyed in reverse order, so the connection goes before the directory that holds
// its file; keep `dir` declared first.
struct Ledger {
  testsupport::TempDir dir;
  std::unique_ptr<core::Connection> conn;
  std::vector<std::int64_t> cited;
  std::string entity;
  double total = 0.0;

  explicit Ledger(std::size_t cite) {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
    testsupport::LedgerSeed seed;
    seed.facts = 10000;
    seed.sessions = 1000;
    seed.projects = 10;
    seed.entities = 400;
    testsupport::seed_ledger(*conn, seed);
    // Give the cited rows' turns an amount each, as a user would state it.
    const auto rows = conn->query(
        "SELECT event_id, turn_id, entity, value_num FROM fl_fact_events WHERE project_id='p0' AND value_num IS NOT "
        "NULL ORDER BY event_id LIMIT ?",
        {static_cast<std::int64_t>(cite)});
    // Needs at least one valued row in project p0. The first row's entity becomes the question's
    // scope, though the other cited rows may belong to other entities.
    entity = rows.front()[2].as_text();
    for (const auto& row : rows) {
      const double v = row[3].as_double();
      // The cast to long drops the fraction and keeps std::to_string from printing six decimals,
      // so 12.0 is written as "$12". The update replaces the whole turn, so if two cited rows
      // share a turn, the later row's sentence stays.
      conn->execute("UPDATE fl_turns SET content=? WHERE turn_id=?",
                    {"I paid $" + std::to_string(static_cast<long>(v)) + " for " + row[2].as_text() + ".", row[1]});
      cited.push_back(row[0].as_int());
      total += v;
    }
    conn->commit();
  }
};

void BM_CollectCertificateEvidence(benchmark::State& state) {
  Ledger ledger(static_cast<std::size_t>(state.range(0)));
  ae::CertificateEvidenceRequest request;
  request.route = "ledger";
  request.cited_ids = ledger.cited;
  request.operation = "SUM";
  request.scope_entity = ledger.entity;
  request.project_id = "p0";
  // The stated answer is the sum of the cited values, written in whole dollars like the turns
  // above.
  const std::string answer = "$" + std::to_string(static_cast<long>(ledger.total));
  Latencies latencies;
  std::size_t scope = 0;
  for (auto _ : state)
    latencies.time([&] { scope = ae::collect_certificate_evidence(*ledger.conn, answer, request).scope_session_ids.size(); });
  latencies.report(state);
  // Holds the size from the last iteration only; the request is the same in each one.
  state.counters["scope_sessions"] = static_cast<double>(scope);
}
BENCHMARK(BM_CollectCertificateEvidence)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_CollapseMentions(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<mc::IndexedAnchor> anchors;
  const char* words[] = {"tickets", "coffee", "rent", "fuel", "gym", "books", "lunch", "taxi"};
  for (int k = 0; k < state.range(0); ++k) {
    // Values run from 10 to 209. With 2,000 anchors, a value occurs about ten times on average.
    const int value = static_cast<int>(rng() % 200) + 10;
    const std::string raw = std::to_string(value);
    mc::IndexedAnchor a;
    a.value = value;
    a.unit_shape = "$";
    // Integer division puts three neighbouring anchors in one turn: k = 0, 1 and 2 give turn "0",
    // k = 3 gives "1".
    a.turn_id = std::to_string(k / 3);
    // The extra 1 makes room for the dollar sign: raw "57" gives the span 20 to 23, the length of
    // "$57".
    a.source_span = {20, 20 + static_cast<std::int64_t>(raw.size()) + 1};
    a.raw = "$" + raw;
    a.raw_context = std::string("Yesterday, as noted, ") + "I paid $" + raw + " for " + words[rng() % 8] + " and " +
                    words[rng() % 8] + "; then we went home.";
    a.disposition = "indexed";
    anchors.push_back(std::move(a));
  }
  Latencies latencies;
  for (auto _ : state) latencies.time([&] { benchmark::DoNotOptimize(mc::collapse_mentions(anchors)); });
  latencies.report(state);
}
BENCHMARK(BM_CollapseMentions)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
