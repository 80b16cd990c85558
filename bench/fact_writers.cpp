// The offered fact writers at size: each deterministic repair over a ledger
// of 100,000 active rows (1,000 sessions of 100 rows, every row a candidate
// of the repair, so each one reads, matches and writes at full load), and
// the six-pass ingest of a 50-turn session with a model that answers at
// once (the ingest's own cost: turns, rows, verification, certificates,
// registry, de-duplication, activation, census), with flash rows and the
// value pass on. The pattern extractor over the same user turns alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "quillmere/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "tessary_orvo/memory/certification/ledger_repairs.hpp"
#include "tessary_orvo/memory/extractors/flash_extract.hpp"
#include "tessary_orvo/memory/fact_ingest/session_ingest.hpp"
#include "tessary_orvo/memory/fact_ledger/schema.hpp"

namespace {

namespace cert = tessary_orvo::memory::certification;
namespace fi = tessary_orvo::memory::fact_ingest;
using Json = nlohmann::ordered_json;

constexpr int kSessions = 1000;
constexpr int kRowsPerSession = 100;

// A ledger file built once; each run works on a fresh copy of it.
struct Template {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "template.db").string();
  Template() {
    quillmere::Connection conn(path);
    tessary_orvo::memory::fact_ledger::apply_fact_ledger_schema(conn);
    for (int s = 0; s < kSessions; ++s) {
      const std::string sid = "s" + std::to_string(s);
      conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                   {sid, "p" + std::to_string(s % 7), "2023-06-01", "2023-06-01"});
      for (int r = 0; r < kRowsPerSession; ++r) {
        const int i = s * kRowsPerSession + r;
        const std::string quote = "On March " + std::to_string(r % 28 + 1) + "th I sold " + std::to_string(r + 2) +
                                  " jars at $" + std::to_string(r % 9 + 1) + ".5 each after " +
                                  std::to_string(r % 5 + 1) + " years and " + std::to_string(r % 11) + " months";
        conn.execute(
            "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, entity, "
            "value_text, quote, t_ingested) VALUES (?,?,?,'realized','active',?,?,?,'2023-06-01')",
            {sid, "p" + std::to_string(s % 7), i % 2 ? "purchase" : "possession",
             "item " + std::to_string(r) + " and gadget " + std::to_string(r), "about five days", quote});
      }
    }
    conn.commit();
  }
};

const Template& ledger_template() {
  static const Template t;
  return t;
}

template <class Repair>
void run_repair(benchmark::State& state, Repair repair) {
  const Template& t = ledger_template();
  testsupport::TempDir work;
  const auto path = work.path() / "core.db";
  std::int64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(t.path, path, std::filesystem::copy_options::overwrite_existing);
    quillmere::Connection conn(path.string());
    state.ResumeTiming();
    count = repair(conn);
    state.PauseTiming();
    conn.close();
    state.ResumeTiming();
  }
  state.counters["rows_changed"] = static_cast<double>(count);
}

void BM_RepairWordNumbers(benchmark::State& state) { run_repair(state, cert::repair_word_numbers); }
void BM_RepairCompoundSplits(benchmark::State& state) { run_repair(state, cert::repair_compound_splits); }
void BM_RepairUnitPriceClosure(benchmark::State& state) { run_repair(state, cert::repair_unit_price_closure); }
void BM_RepairYearsToMonths(benchmark::State& state) { run_repair(state, cert::repair_years_to_months); }
void BM_RepairDateAnchors(benchmark::State& state) { run_repair(state, cert::repair_date_anchors); }
void BM_DeterministicRepairs(benchmark::State& state) {
  run_repair(state, [](quillmere::Connection& conn) {
    std::int64_t total = 0;
    for (const auto& [key, n] : cert::deterministic_repairs(conn)) total += n;
    return total;
  });
}
BENCHMARK(BM_RepairWordNumbers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairCompoundSplits)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairUnitPriceClosure)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairYearsToMonths)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairDateAnchors)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeterministicRepairs)->Unit(benchmark::kMillisecond)->Iterations(3);

// 25 user turns, each stating a purchase, a duration and a routine, and 25
// assistant replies.
std::string transcript(int run) {
  std::string text;
  for (int t = 0; t < 25; ++t) {
    text += "user: On day " + std::to_string(t) + " of run " + std::to_string(run) + " I bought a desk lamp for $" +
            std::to_string(40 + t) + ". It took me 3 hours to assemble the shelf. I swim " + std::to_string(t % 4 + 1) +
            " times a week.\n";
    text += "assistant: That sounds like a good plan for day " + std::to_string(t) + ", maybe 2 more lamps.\n";
  }
  return text;
}

std::string first_pass_reply(int run) {
  Json rows = Json::array();
  for (int t = 0; t < 25; ++t) {
    rows.push_back(Json{{"event_type", "purchase"},
                        {"status", "realized"},
                        {"aspect", "episodic"},
                        {"entity", "desk lamp"},
                        {"predicate", "bought"},
                        {"value", "$" + std::to_string(40 + t)},
                        {"date", nullptr},
                        {"date_phrase", "yesterday"},
                        {"quote", "On day " + std::to_string(t) + " of run " + std::to_string(run) +
                                      " I bought a desk lamp for $" + std::to_string(40 + t)}});
  }
  return Json{{"topics", {"shopping", "swimming"}}, {"rows", rows}}.dump();
}

void BM_SessionIngest50Turns(benchmark::State& state) {
  testsupport::TempDir dir;
  quillmere::Connection conn((dir.path() / "core.db").string());
  tessary_orvo::memory::fact_ledger::apply_fact_ledger_schema(conn);
  int run = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    const std::string text = transcript(run);
    const std::string reply = first_pass_reply(run);
    int step = 0;
    auto llm = [&](const std::string&) { return ++step == 1 ? reply : std::string(R"({"rows": []})"); };
    fi::IngestOptions options;
    options.flash_extract = true;
    options.value_pass = true;
    state.ResumeTiming();
    rows = fi::ingest_session(conn, text, "2024-03-26", llm, options).n_committed;
  }
  state.counters["rows_written"] = static_cast<double>(rows);
}
BENCHMARK(BM_SessionIngest50Turns)->Unit(benchmark::kMillisecond);

void BM_FlashExtract25Turns(benchmark::State& state) {
  const std::string text = transcript(0);
  for (auto _ : state) benchmark::DoNotOptimize(tessary_orvo::memory::extractors::extract_flash_rows(text));
}
BENCHMARK(BM_FlashExtract25Turns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
