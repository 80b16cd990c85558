// Certified answering: the derivability veto over 100 cited rows and over
// 4,096 rows of one unit (the certificate's limit; differences tried pair by
// pair), and the closed-form resolver over a normal and an adversarial
// transcript of 2,000,000 characters. Peak RSS is reported as "rss_mb".
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/answer/certified/closed_form_resolver.hpp"
#include "engine/memory/plans/answer_evidence/derivability.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace ce = engine::memory::certified;

namespace answer_evidence = engine::memory::answer_evidence;

// Reads the kernel's high-water mark for the whole process, which does not fall when memory is
// freed. Gives 0 where the status file or its line is absent.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // Cutting six characters removes the label; stod then skips the blanks and stops before the
  // unit. A line with 20480 kB gives 20 MB.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

struct Ledger {
  testsupport::TempDir dir;
  std::unique_ptr<core::Connection> conn;
  std::vector<std::int64_t> ids;
  explicit Ledger(int rows) {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
    engine::memory::entities::apply_ledger_schema(*conn);
    conn->execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES ('s', 'p', '2024-01-01', 't')");
    // The date stays valid for any i: months run from 01 to 09 and days from 10 to 19. Row 11, for
    // example, is item11 with value 5.07 on 2024-03-11. Amounts grow by 0.37, so no two rows share
    // one.
    for (int i = 0; i < rows; ++i) {
      conn->execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, entity, value_num, "
          "unit, t_valid, quote, t_ingested) VALUES ('s', 'p', 'purchase', 'realized', 'active', ?, ?, '$', ?, 'q', 't')",
          {"item" + std::to_string(i % 50), 1.0 + i * 0.37, "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10)});
      // Must directly follow the insert, as the next one replaces the rowid.
      ids.push_back(conn->last_insert_rowid());
    }
    conn->commit();
  }
};

void BM_VetoCited(benchmark::State& state) {
  Ledger ledger(static_cast<int>(state.range(0)));
  // Taken after the ledger is filled, so the growth leaves out the seeding. It also stays at 0 if
  // something earlier in the process already reached a higher peak.
  const double rss_before = peak_rss_mb();
  for (auto _ : state) {
    // No candidate matches, so every allowed candidate is tried.
    benchmark::DoNotOptimize(answer_evidence::derivability_veto(*ledger.conn, "$987654321", ledger.ids, "DIFF"));
    // The same veto without an operation named; one iteration's time covers both calls.
    benchmark::DoNotOptimize(answer_evidence::derivability_veto(*ledger.conn, "$987654321", ledger.ids));
  }
  state.counters["rss_mb"] = peak_rss_mb();
  state.counters["rss_growth_mb"] = peak_rss_mb() - rss_before;
}
BENCHMARK(BM_VetoCited)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_ClosedForm(benchmark::State& state) {
  std::string transcript;
  if (state.range(0) == 0) {
    while (transcript.size() < 2'000'000)
      transcript += "[session May 2, 2024]\nUSER: I deployed the api service today.\nASSISTANT: Noted.\n\n";
  } else {
    while (transcript.size() < 2'000'000 - 9) transcript += "[session ";
    // The only closing bracket comes after 222,222 openers of nine characters, all on one line.
    // That makes 1,999,998 characters, and these three bring the transcript to 2,000,001.
    transcript += "]x\n";
  }
  const double rss_before = peak_rss_mb();
  for (auto _ : state)
    benchmark::DoNotOptimize(ce::resolve_closed_form("How many times did I deploy the api service?", transcript));
  state.counters["body_mb"] = static_cast<double>(transcript.size()) / (1024.0 * 1024.0);
  state.counters["rss_growth_mb"] = peak_rss_mb() - rss_before;
}
BENCHMARK(BM_ClosedForm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
