// The ledger readers: each text reader per call (numeric answers, duration
// phrases, a row's value and unit), the active-row selector and the three
// quote-recovery scans on a ledger of 10,000 facts (p95 of single calls as
// the counter p95_ms), and referent grouping of 500 rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/plans/answer_evidence/numeric_answer.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/plans/ledger_read/quote_recovery.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/ledger_read/row_values.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace lr = engine::memory::ledger_read;
namespace ae = engine::memory::answer_evidence;

// Mixes currency, percentages, number words, units, two numbers in one text, digits inside a name
// and a text with no number. The benchmark cycles through them, so its time is an average over the
// mix.
const std::vector<std::string> ANSWERS = {"$1,234.50",   "You spent 25% more", "3 hours",      "twenty five",
                                          "about five",  "12 apples, maybe 13", "40 usd total", "COVID-19 cases",
                                          "It was 7 kg", "I don't know"};
// Also the source of value_text and of the quotes in the ledger below, so a change here alters
// those rows as well as the parser's input.
const std::vector<std::string> PHRASES = {"two weeks",  "a week and a half", "5 hours",     "spent 3 days and 4 hours",
                                          "45 minutes", "twelve minutes",    "$20 a week",  "twenty people stayed for months",
                                          "weekly",     "1,500 hours"};
// The ledger picks words by a random draw modulo the list's size, so adding or reordering entries
// changes its rows even though the seed is fixed.
const std::vector<std::string> WORDS = {"gym", "yoga", "dentist", "coffee", "bike", "groceries", "drive", "bed",
                                        "meeting", "concert", "tendon", "marathon", "rent", "books", "train"};

std::vector<lr::LedgerRow> sample_rows() {
  std::vector<lr::LedgerRow> rows;
  for (std::size_t i = 0; i < PHRASES.size(); ++i) {
    // The two remainders produce all four combinations: row 0 has neither number nor unit, row 1
    // has both, row 2 only the unit and row 3 only the number. The fields are filled by position,
    // so their order must follow LedgerRow.
    rows.push_back({static_cast<std::int64_t>(i), i % 2 ? std::optional<double>(20.0) : std::nullopt,
                    i % 3 ? std::optional<std::string>("$") : std::nullopt, PHRASES[i], std::nullopt, "x",
                    std::nullopt});
  }
  return rows;
}

void BM_ParseNumericAnswer(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ae::parse_numeric_answer(ANSWERS[i++ % ANSWERS.size()]));
}
BENCHMARK(BM_ParseNumericAnswer);

void BM_ParseDurationPhrase(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lr::parse_duration_phrase(PHRASES[i++ % PHRASES.size()]));
}
BENCHMARK(BM_ParseDurationPhrase);

void BM_RowNum(benchmark::State& state) {
  // The rows are built before the loop, so only the reader call and the index step are timed.
  const auto rows = sample_rows();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lr::_row_num(rows[i++ % rows.size()]));
}
BENCHMARK(BM_RowNum);

void BM_RowUnit(benchmark::State& state) {
  const auto rows = sample_rows();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lr::_row_unit(rows[i++ % rows.size()]));
}
BENCHMARK(BM_RowUnit);

// 10,000 active facts over 200 sessions of two projects: named entities
// and pronoun subjects, numbers with and without units, dated and undated.
struct Ledger {
  // Must stay declared before conn: conn's initialiser reads this path, and members are destroyed
  // in reverse order, so the connection closes before the directory object goes.
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};
  Ledger() {
    engine::memory::entities::apply_ledger_schema(conn);
    // A fixed seed gives the same ledger on each run. The draws are consumed in sequence, so an
    // extra or moved rng() call changes the rows after it.
    std::mt19937 rng(7);
    // The 10,200 inserts up to tx.commit() share one transaction, which spares a commit per row.
    core::Transaction tx(conn);
    // Every fourth session belongs to "p2", giving 50 there and 150 in "default". Session 7 is in
    // "default" and dated 2024-11-17, from 7 % 3 = 1 and 7 % 10 = 7.
    for (int s = 0; s < 200; ++s)
      conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES (?,?,?,'t')",
                   {"s" + std::to_string(s), s % 4 ? "default" : "p2",
                    "2024-" + std::to_string(10 + s % 3) + "-1" + std::to_string(s % 10) + "T09:00:00Z"});
    for (int i = 0; i < 10000; ++i) {
      const std::string& w = WORDS[rng() % WORDS.size()];
      // About one row in three has the entity "i"; its topic word then appears in the quote alone,
      // not in the entity.
      const bool pronoun = rng() % 3 == 0;
      const std::string entity = pronoun ? "i" : w + " " + WORDS[rng() % WORDS.size()];
      const std::string vt = PHRASES[rng() % PHRASES.size()];
      // The project follows the rule used for the sessions, so a fact agrees with its session:
      // fact 204 goes to s4 and "p2". That leaves 7,500 facts in "default". About a third have no
      // t_valid; the others fall on the 15th of a month from January to September 2024.
      conn.execute(
          "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, "
          "value_num, unit, value_text, t_valid, quote, t_ingested) "
          "VALUES (?,?,'activity',?,?,'active',?,?,?,?,?,?,'t')",
          {"s" + std::to_string(i % 200), (i % 200) % 4 ? "default" : "p2", rng() % 10 ? "realized" : "planned",
           rng() % 8 ? "episodic" : "habitual", entity,
           rng() % 2 ? std::optional<double>(rng() % 100) : std::nullopt,
           rng() % 2 ? std::optional<std::string>("$") : std::nullopt, vt,
           rng() % 3 ? std::optional<std::string>("2024-0" + std::to_string(1 + rng() % 9) + "-15") : std::nullopt,
           "I went to the " + w + " and it took " + vt + " at 10:30 pm"});
    }
    tx.commit();
  }
};

// Built on the first call and then shared, because the library may enter a benchmark function
// several times while it settles the iteration count. Callers fetch it before their timed loop, so
// the fill is not measured.
Ledger& ledger() {
  static Ledger l;
  return l;
}

// Times each call and reports the 95th percentile in milliseconds.
template <class Fn>
void timed(benchmark::State& state, Fn fn) {
  // Starts empty on every entry, so samples from the library's trial runs do not mix into the
  // reported run.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fn());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // The index is rounded down: 200 samples give 190, the 191st smallest, and a single sample gives
  // 0. With no samples the counter is 0.
  state.counters["p95_ms"] = ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

const lr::ProjectFilter kDefault = lr::ProjectFilter::only("default");

void BM_ActiveRows10k(benchmark::State& state) {
  auto& db = ledger().conn;
  timed(state, [&] {
    // The window spans all of 2024, so it covers every t_valid the ledger generates; the project
    // filter and the habitual exclusion narrow the rows further.
    return lr::_active_rows(db, "gym yoga", std::monostate{}, "2024-01-01", "2024-12-31",
                            lr::ActiveRowsOptions{.project = kDefault, .exclude_habitual = true});
  });
}
BENCHMARK(BM_ActiveRows10k);

// The bare read under the SUM recovery, for scale: every row fetched and
// nothing done with it.
void BM_BareRecoveryRead10k(benchmark::State& state) {
  auto& db = ledger().conn;
  timed(state, [&] {
    // By the odds used in the fill, the filters leave about 7,500 x 7/8 x 9/10, or some 5,900 rows
    // at the most. Returning the count gives timed() a result to keep alive.
    std::size_t n = 0;
    auto cursor = db.execute(
        "SELECT event_id, value_num, unit, value_text, t_valid, entity, quote, predicate FROM fl_active_facts "
        "WHERE aspect != 'habitual' AND event_status = 'realized' AND COALESCE(project_id, 'default') = ? "
        "ORDER BY event_id",
        {"default"});
    while (cursor.fetchone()) ++n;
    return n;
  });
}
BENCHMARK(BM_BareRecoveryRead10k);

void BM_SumRecover10k(benchmark::State& state) {
  auto& db = ledger().conn;
  // The ledger holds the words "drive" and "gym" but never "driving", so the query's verb is not
  // in the form the quotes use.
  timed(state, [&] { return lr::_sum_recover_rows(db, "driving to the gym", std::nullopt, kDefault); });
}
BENCHMARK(BM_SumRecover10k);

void BM_CountRecover10k(benchmark::State& state) {
  auto& db = ledger().conn;
  // "yoga" occurs in the generated quotes, while "classes" occurs in none of them.
  timed(state, [&] { return lr::_count_recover_from_quotes(db, "yoga classes", "2024-01-01", "2024-12-31", kDefault); });
}
BENCHMARK(BM_CountRecover10k);

void BM_WhenRecover10k(benchmark::State& state) {
  auto& db = ledger().conn;
  timed(state, [&] { return lr::_when_recover_rows(db, "go to bed", {}, kDefault); });
}
BENCHMARK(BM_WhenRecover10k);

void BM_SameReferentGroups500(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<lr::LedgerRow> rows;
  for (int i = 0; i < 500; ++i) {
    // The suffix repeats every 97 rows, so each number is shared by five or six of the 500
    // entities: rows 3 and 100 both end in 3.
    std::string entity = WORDS[rng() % WORDS.size()] + "ing " + WORDS[rng() % WORDS.size()] + std::to_string(i % 97);
    std::string quote;
    for (int k = 0; k < 12; ++k) quote += WORDS[rng() % WORDS.size()] + "s" + std::to_string(rng() % 300) + " ";
    // Number, unit, value text and date stay empty, so entity and quote are the only descriptive
    // fields the grouping receives.
    rows.push_back({i, std::nullopt, std::nullopt, std::nullopt, std::nullopt, entity, quote});
  }
  timed(state, [&] { return lr::_same_referent_groups(rows, "doctor visits"); });
}
BENCHMARK(BM_SameReferentGroups500);

}  // namespace

// Expands to main, which must be at global scope, after the unnamed namespace has closed.
BENCHMARK_MAIN();
