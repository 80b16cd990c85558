// The micro extractor and the surgical replacement without a model:
// staging's private in-memory ledger per call (schema, session, turn and the
// staged-row query; aim 5 ms or less), the parent-reference guard over
// 100,000 logged answers (aim 20 ms or less), micro extraction per anchor
// with a model that answers at once (prompt, reply reading, row, quote
// check, certificate and the finishing pass), and a whole replacement of a
// two-number sentence.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/extractors/micro_extract.hpp"
#include "engine/memory/facts/extractors/surgical_replacement.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace ex = engine::memory::extractors;
namespace fl = engine::memory::fact_ledger;

// A question's anchors get no request: the call is the private ledger alone.
void BM_StagingLedgerPerCall(benchmark::State& state) {
  const ex::MicroLLM no_model = [](const std::string&) { return std::string(); };
  for (auto _ : state) {
    auto staged = ex::_stage_all_realized_anchors("Did you pay 12 dollars for 3 pens?", no_model, 12, 0);
    benchmark::DoNotOptimize(staged);
  }
}
BENCHMARK(BM_StagingLedgerPerCall)->Unit(benchmark::kMillisecond);

// 100,000 answers, each citing three rows that are not parents: the guard
// reads every support list.
void BM_ReferenceGuardOver100kAnswers(benchmark::State& state) {
  core::Connection conn(":memory:");
  engine::memory::entities::apply_ledger_schema(conn);
  {
    core::Transaction tx(conn);
    for (int i = 0; i < 100000; ++i) {
      const std::string support =
          "[" + std::to_string(1000 + i) + ", " + std::to_string(2000 + i) + ", " + std::to_string(3000 + i) + "]";
      conn.execute("INSERT INTO fl_answers(project_id, question, support_fact_ids, t_created) VALUES ('p','q',?,'t')",
                   {support});
    }
    tx.commit();
  }
  for (auto _ : state) {
    auto verdict = ex::_downstream_parent_reference(conn, {7, 8});
    if (verdict) state.SkipWithError("a reference was found");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_ReferenceGuardOver100kAnswers)->Unit(benchmark::kMillisecond);

const std::string kReply = R"({"bearer_span": "archive", "relation_span": "contains", "measure_span": "invoices", )"
                           R"("measure_role": "counted_object", "value": 12, "unit": "count", "quote": "The archive contains 12 invoices."})";

// One session turn of `anchors` sentences, each one accepted anchor.
void BM_MicroExtractPerAnchor(benchmark::State& state) {
  const auto anchors = state.range(0);
  std::string text;
  for (std::int64_t i = 0; i < anchors; ++i) text += "The archive contains 12 invoices. ";
  // Every sentence is the same, so each reply's quote is found in the turn.
  const ex::MicroLLM model = [](const std::string&) { return kReply; };
  for (auto _ : state) {
    state.PauseTiming();
    core::Connection conn(":memory:");
    engine::memory::entities::apply_ledger_schema(conn);
    conn.execute("INSERT INTO fl_sessions(session_id, t_occurred, t_ingested) VALUES ('s','2024-01-01','t')");
    conn.execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES ('s',0,'user',?)", {text});
    conn.commit();
    state.ResumeTiming();
    const auto added = ex::micro_extract_orphans(conn, "s", text, model, {.max_calls = anchors});
    benchmark::DoNotOptimize(added);
  }
  state.SetItemsProcessed(state.iterations() * anchors);
}
BENCHMARK(BM_MicroExtractPerAnchor)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

// A compound parent of "Spent $12 on lunch and $8 on coffee." replaced by
// two rows, from the first check to the journal row.
void BM_SurgicalReplacement(benchmark::State& state) {
  const std::string sentence = "Spent $12 on lunch and $8 on coffee.";
  const ex::MicroLLM model = [&](const std::string& prompt) {
    const bool twelve = prompt.find("<<TARGET>>$12") != std::string::npos;
    return std::string(R"({"bearer_span": ")") + (twelve ? "lunch" : "coffee") +
           R"(", "relation_span": "Spent", "measure_span": ")" + (twelve ? "lunch" : "coffee") +
           R"(", "measure_role": "attribute", "value": )" + (twelve ? "12" : "8") + R"(, "unit": "$", "quote": ")" +
           sentence + "\"}";
  };
  for (auto _ : state) {
    state.PauseTiming();
    core::Connection conn(":memory:");
    engine::memory::entities::apply_ledger_schema(conn);
    conn.execute("INSERT INTO fl_sessions(session_id, t_occurred, t_ingested) VALUES ('s','2024-01-01','t')");
    conn.execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES ('s',0,'user',?)", {sentence});
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, turn_id, event_type, event_status, row_state, entity, value_num, "
        "quote, span_start, span_end, t_ingested) VALUES ('s',1,'payment','realized','verified','lunch',12,?,0,36,'t')",
        {sentence});
    conn.commit();
    state.ResumeTiming();
    const auto r = ex::surgically_replace_parent_rows(conn, "s", sentence, model);
    if (!r.applied) state.SkipWithError(r.reason.c_str());
  }
}
BENCHMARK(BM_SurgicalReplacement)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
