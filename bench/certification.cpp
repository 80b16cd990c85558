// The commit tail's certification steps at their working sizes: the anchor
// census of a session with 200 anchors and 200 valued fact rows, the
// read-side anchor index over 100 turns of about 2 KB (and the anchor
// enumerator alone over them), and the witness deficit of a 50-turn session.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/certification/anchor_index.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace cert = engine::memory::certification;
using Json = nlohmann::ordered_json;

// One sentence with two numbers; `i` keeps the values of sentences apart.
std::string sentence(int i) {
  return "On day " + std::to_string(i) + " I paid $" + std::to_string(100 + i) + " for " + std::to_string(i % 9 + 2) +
         " tickets to the show.";
}

struct Ledger {
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};

  // `turns` user turns of `per_turn` sentences (three anchors each) and one
  // active row per sentence carrying its dollar amount.
  Ledger(int turns, int per_turn) {
    engine::memory::entities::apply_ledger_schema(conn);
    conn.execute("INSERT INTO fl_sessions(session_id, t_occurred, t_ingested) VALUES ('s1', '2024-05-01', 't')");
    int n = 0;
    for (int t = 0; t < turns; ++t) {
      std::string content;
      std::vector<std::string> sentences;
      for (int k = 0; k < per_turn; ++k) {
        sentences.push_back(sentence(n++));
        content += (k ? " " : "") + sentences.back();
      }
      conn.execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES ('s1', ?, 'user', ?)", {t, content});
      const auto turn_id = conn.last_insert_rowid();
      for (std::size_t k = 0; k < sentences.size(); ++k) {
        const int i = n - per_turn + static_cast<int>(k);
        conn.execute(
            "INSERT INTO fl_fact_events(session_id, turn_id, event_type, event_status, row_state, entity, value_num, "
            "unit, quote, t_ingested) VALUES ('s1', ?, 'payment', 'realized', 'active', 'show', ?, '$', ?, 't')",
            {turn_id, static_cast<double>(100 + i), sentences[k]});
      }
    }
    conn.commit();
  }
};

// 200 anchors (67 sentences of three) and 200 valued rows: 67 that bind
// and 133 more of other sessions' values that every anchor still scans.
void BM_RebuildAnchorCoverage(benchmark::State& state) {
  Ledger ledger(10, 7);  // 70 sentences, 210 anchors, 70 rows
  for (int i = 0; i < 130; ++i)
    ledger.conn.execute(
        "INSERT INTO fl_fact_events(session_id, event_type, event_status, row_state, entity, value_num, unit, quote, "
        "t_ingested) VALUES ('s1', 'payment', 'realized', 'active', 'x', ?, '$', 'elsewhere', 't')",
        {static_cast<double>(5000 + i)});
  ledger.conn.commit();
  for (auto _ : state) benchmark::DoNotOptimize(cert::rebuild_anchor_coverage(ledger.conn, "s1"));
}
BENCHMARK(BM_RebuildAnchorCoverage)->Unit(benchmark::kMillisecond);

// 100 turns of about 2 KB: dollar amounts, counts, and now and then a
// clock time and a date.
std::vector<std::string> two_kb_turns() {
  std::vector<std::string> turns;
  int n = 0;
  for (int t = 0; t < 100; ++t) {
    std::string content;
    while (content.size() < 2000) {
      content += sentence(n) + (n % 5 == 0 ? " We met at 10:30 on March 5. " : " ");
      ++n;
    }
    turns.push_back(content);
  }
  return turns;
}

void BM_BuildAnchorIndex(benchmark::State& state) {
  Json turns = Json::array();
  const auto texts = two_kb_turns();
  for (std::size_t t = 0; t < texts.size(); ++t)
    turns.push_back(Json{{"turn_id", t}, {"role", t % 2 ? "assistant" : "user"}, {"content", texts[t]}});
  for (auto _ : state) benchmark::DoNotOptimize(cert::build_anchor_index(turns, "s1", "2024-05-01"));
}
BENCHMARK(BM_BuildAnchorIndex)->Unit(benchmark::kMillisecond);

// The anchor enumerator alone over the same turns: the index's floor.
void BM_EnumerateAnchorMentions(benchmark::State& state) {
  const auto turns = two_kb_turns();
  for (auto _ : state)
    for (const auto& t : turns) benchmark::DoNotOptimize(engine::memory::readings::enumerate_anchor_mentions(t));
}
BENCHMARK(BM_EnumerateAnchorMentions)->Unit(benchmark::kMillisecond);

void BM_CoverageDeficit(benchmark::State& state) {
  Ledger ledger(50, 2);  // 50 turns, 100 rows
  std::string text;
  for (const auto& r : ledger.conn.query("SELECT content FROM fl_turns ORDER BY turn_idx"))
    text += r[0].as_text() + " I stayed 3 days on March 5.\n";
  for (auto _ : state) benchmark::DoNotOptimize(cert::coverage_deficit(ledger.conn, "s1", text));
}
BENCHMARK(BM_CoverageDeficit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
