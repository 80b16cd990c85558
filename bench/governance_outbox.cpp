// Evidence outbox costs: one claim plus its delivery mark per row, and one
// answer observation (which checks the undelivered backlog against its
// ceiling) with 100,000 rows not yet delivered. The database is a core file
// set up as the core sets it up (WAL, synchronous NORMAL).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include "core/storage/db.hpp"
#include "engine/governance_outbox/outbox.hpp"

namespace gov = engine::governance_outbox;
namespace fs = std::filesystem;

namespace {

struct TempDb {
  // The pid and a random number together give each instance its own directory, even when one
  // process builds several.
  fs::path dir = fs::temp_directory_path() / ("qs-bench-outbox-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  // Must stay declared after dir: members are initialised in declaration order, and opening conn
  // uses that path.
  core::Connection conn;
  // The comma operator creates the directory first, then yields the opened connection.
  explicit TempDb(std::int64_t rows)
      : conn((fs::create_directories(dir), core::storage::open_core_file(dir / "core.db"))) {
    conn.execute("PRAGMA journal_mode = WAL");
    conn.execute("PRAGMA synchronous = NORMAL");
    gov::ensure_governance_outbox_schema(conn);
    const std::string t = gov::_timestamp();
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::string id = "row" + std::to_string(i);
      // One id fills outbox_id, business_event_id and idempotency_key, so all three differ from
      // row to row: row0, row1 and so on.
      conn.execute("INSERT INTO governance_outbox (outbox_id, business_event_id, product, event_type, project_id, "
                   "stream_id, idempotency_key, payload_json, payload_sha256, state, available_at, created_at, "
                   "updated_at) VALUES (?, ?, 'coding', 'e', 'p', 's', ?, '{}', 'h', 'pending', ?, ?, ?)",
                   {id, id, id, t, t, t});
    }
    conn.commit();
  }
  ~TempDb() {
    // Closed by hand because conn's own destructor runs only after this body, when the directory
    // is already removed.
    conn.close();
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ClaimAndMarkDelivered(benchmark::State& state) {
  TempDb db(20000);
  const nlohmann::ordered_json receipt = {{"receipt_id", "r"}};
  for (auto _ : state) {
    const auto m = gov::claim_one(db.conn, "bench");
    if (!m) {
      state.SkipWithError("outbox ran dry");
      break;
    }
    gov::mark_delivered(db.conn, *m, "bench", receipt);
  }
}
// Each iteration claims one row, so 5,000 of the 20,000 seeded are used.
BENCHMARK(BM_ClaimAndMarkDelivered)->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_AnswerObservationAt100kBacklog(benchmark::State& state) {
  TempDb db(100000);
  std::int64_t n = 0;
  for (auto _ : state) {
    // The ceiling of 10,000,000 stays far above the backlog, at most about 100,200 rows after 200
    // iterations.
    gov::commit_answer_observation(db.conn, "coding", "p", {{"status", "certified"}},
                                   {.request_id = "req-" + std::to_string(n++), .max_undelivered = 10000000});
  }
}
BENCHMARK(BM_AnswerObservationAt100kBacklog)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
