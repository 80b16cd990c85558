// The offered fact writers at size: each deterministic repair over a ledger
// of 100,000 active rows (1,000 sessions of 100 rows; argument 1: every row
// a candidate of every repair, so each one reads, matches and writes at full
// load; argument 20: one row in 20), and
// the six-pass ingest of a 50-turn session with a model that answers at
// once (the ingest's own cost: turns, rows, verification, certificates,
// registry, de-duplication, activation, census), with flash rows and the
// value pass on. The pattern extractor over the same user turns alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/certification/ledger_repairs.hpp"
#include "engine/memory/facts/extractors/flash_extract.hpp"
#include "engine/memory/facts/fact_ingest/session_ingest.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace cert = engine::memory::certification;
namespace fi = engine::memory::fact_ingest;
using Json = nlohmann::ordered_json;

constexpr int kSessions = 1000;
constexpr int kRowsPerSession = 100;

// A ledger file built once per load; each run works on a fresh copy of it.
// One row in `every` is a candidate of every repair (a value in words, two
// things bought, a unit price, years and months, a date in its quote, no
// value and no date); the others are plain dated, valued statements that
// every repair reads and passes by.
struct Template {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "template.db").string();
  explicit Template(int every) {
    core::Connection conn(path);
    engine::memory::entities::apply_ledger_schema(conn);
    for (int s = 0; s < kSessions; ++s) {
      const std::string sid = "s" + std::to_string(s);
      const std::string project = "p" + std::to_string(s % 7);
      conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,?)",
                   {sid, project, "2023-06-01", "2023-06-01"});
      for (int r = 0; r < kRowsPerSession; ++r) {
        const int i = s * kRowsPerSession + r;
        if (i % every != 0) {
          conn.execute(
              "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, entity, "
              "value_num, unit, value_text, t_valid, quote, t_ingested) VALUES (?,?,'statement','realized','active',"
              "?,1.0,'count','1','2023-01-01',?,'2023-06-01')",
              {sid, project, "weather " + std::to_string(r),
               "We talked of the weather on the porch for a while, topic " + std::to_string(r)});
          continue;
        }
        const std::string quote = "On March " + std::to_string(r % 28 + 1) + "th I sold " + std::to_string(r + 2) +
                                  " jars at $" + std::to_string(r % 9 + 1) + ".5 each after " +
                                  std::to_string(r % 5 + 1) + " years and " + std::to_string(r % 11) + " months";
        conn.execute(
            "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, row_state, entity, "
            "value_text, quote, t_ingested) VALUES (?,?,?,'realized','active',?,?,?,'2023-06-01')",
            {sid, project, i % 2 ? "purchase" : "possession",
             "item " + std::to_string(r) + " and gadget " + std::to_string(r), "about five days", quote});
      }
    }
    conn.commit();
  }
};

// Every row a candidate (the worst case), or one row in 20.
const Template& ledger_template(int every) {
  static const Template all(1);
  static const Template some(20);
  return every == 1 ? all : some;
}

template <class Repair>
void run_repair(benchmark::State& state, Repair repair) {
  const Template& t = ledger_template(static_cast<int>(state.range(0)));
  testsupport::TempDir work;
  const auto path = work.path() / "core.db";
  std::int64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(t.path, path, std::filesystem::copy_options::overwrite_existing);
    // The copy's own pages reach the disk here, not in the repair's commit.
    if (const int fd = ::open(path.c_str(), O_RDONLY); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    core::Connection conn(path.string());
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
  run_repair(state, [](core::Connection& conn) {
    std::int64_t total = 0;
    for (const auto& [key, n] : cert::deterministic_repairs(conn)) total += n;
    return total;
  });
}
// The floor of the repairs that read every active row: the unit-price
// repair's query alone, every row read into memory.
void BM_ActiveRowScan(benchmark::State& state) {
  run_repair(state, [](core::Connection& conn) {
    return static_cast<std::int64_t>(
        conn.query("SELECT f.event_id, f.session_id, f.entity, f.quote, f.t_valid, s.t_occurred, f.precision, "
                   "f.project_id FROM fl_fact_events f LEFT JOIN fl_sessions s ON s.session_id = f.session_id "
                   "WHERE f.row_state = 'active' ORDER BY f.event_id")
            .size());
  });
}
BENCHMARK(BM_ActiveRowScan)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairWordNumbers)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairCompoundSplits)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairUnitPriceClosure)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairYearsToMonths)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepairDateAnchors)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeterministicRepairs)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);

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
  core::Connection conn((dir.path() / "core.db").string());
  engine::memory::entities::apply_ledger_schema(conn);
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
  for (auto _ : state) benchmark::DoNotOptimize(engine::memory::extractors::extract_flash_rows(text));
}
BENCHMARK(BM_FlashExtract25Turns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
