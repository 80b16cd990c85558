// Evidence relay throughput, in rows delivered per second:
// - GovernanceRelay::run_once against an in-process loopback service over
//   plain HTTP (the development opt-in): the relay's own cost per row, a
//   claim, one fresh connection and request, and the delivery mark;
// - the governance-relay command against the HTTPS evidence fake
//   (tests/fakes/fake_evidence_service.py, a CA made for the run): one TLS
//   handshake per row and the fake's own cost included, as an operator runs
//   it.
// The database is a core file set up as the core sets it up (WAL,
// synchronous NORMAL), holding rows as capture leaves them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include "common/hashing.hpp"
#include "common/resources.hpp"
#include "core/storage/db.hpp"
#include "support/fake_evidence.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "engine/governance_outbox/outbox.hpp"
#include "engine/governance_outbox/relay.hpp"

namespace gov = engine::governance_outbox;
namespace fs = std::filesystem;

namespace {

core::Connection open_outbox(const fs::path& db) {
  auto conn = core::storage::open_core_file(db);
  conn.execute("PRAGMA journal_mode = WAL");
  conn.execute("PRAGMA synchronous = NORMAL");
  gov::ensure_governance_outbox_schema(conn);
  return conn;
}

/// `n` pending rows with payloads of the size an envelope observation has.
void add_rows(core::Connection& conn, std::int64_t n, const std::string& prefix) {
  const std::string t = gov::_timestamp();
  core::Transaction tx(conn);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string id = prefix + std::to_string(i);
    const std::string payload = R"({"ack_hash":")" + common::sha256_hex(id) + R"(","envelope_id":")" + id +
                                R"(","event_type":"product.memory_envelope_committed","item_count":1})";
    conn.execute("INSERT INTO governance_outbox (outbox_id, business_event_id, product, event_type, project_id, "
                 "stream_id, idempotency_key, payload_json, payload_sha256, state, available_at, created_at, "
                 "updated_at) VALUES (?, ?, 'coding', 'e', 'p', 'stream-1', ?, ?, ?, 'pending', ?, ?, ?)",
                 {id, "ev-" + id, "key-" + id, payload, common::sha256_hex(payload), t, t, t});
  }
  tx.commit();
}

void BM_RelayToLoopbackService(benchmark::State& state) {
  testsupport::TempDir dir;
  auto conn = open_outbox(dir.path() / "core.db");
  add_rows(conn, state.max_iterations, "row");
  testsupport::ServerThread service(
      [](common::net::Request& r, common::net::ResponseWriter& w) -> common::net::Task<void> {
        co_await r.read_body(1 << 20);
        common::net::Response out;
        out.status = 202;
        out.body = R"({"receipt_id":"r","accepted":true})";
        co_await w.send(std::move(out));
      });
  gov::VEPHttpTransport transport(service.url("/"), [] { return std::string("t"); }, {.allow_insecure_http = true});
  gov::GovernanceRelay relay(conn, transport, "bench");
  for (auto _ : state) {
    if (relay.run_once() != "delivered") {
      state.SkipWithError("a row was not delivered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayToLoopbackService)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void BM_RelayCommandToHttpsFake(benchmark::State& state) {
  // The executable beside the bench folder, unless one is named.
  setenv("QS_TEST_BINARY", (common::executable_dir().parent_path() / "quillmere-scrivan").c_str(), 0);
  constexpr std::int64_t kRows = 300;
  testsupport::FakeEvidence vep;
  testsupport::TempDir home;
  const fs::path db = home.path() / "core.db";
  auto conn = open_outbox(db);
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "TY_DB_PATH=" + db.string(),
                                        "QUILLMERE_PRODUCT=scrivan", "VEP_BEARER_TOKEN=t", vep.trust()};
  double rows = 0, seconds = 0, relay_cpu = 0;
  int round = 0;
  for (auto _ : state) {
    add_rows(conn, kRows, "round" + std::to_string(round++) + "-");
    const double cpu_before = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto r = testsupport::run_binary(
        {"governance-relay", "--endpoint", vep.url(), "--max-rows", std::to_string(kRows)}, env);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    if (r.out != "governance-relay: delivered=" + std::to_string(kRows) + "\n") {
      state.SkipWithError(("unexpected run: " + r.out + r.err).c_str());
      break;
    }
    rows += kRows;
    seconds += took;
    relay_cpu += children_cpu_seconds() - cpu_before;
  }
  state.counters["rows_per_s"] = seconds > 0 ? rows / seconds : 0;
  // CPU of the relay process alone (the fake is not a reaped child yet).
  state.counters["relay_cpu_ms_per_row"] = rows > 0 ? 1000.0 * relay_cpu / rows : 0;
  conn.close();
}
BENCHMARK(BM_RelayCommandToHttpsFake)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
