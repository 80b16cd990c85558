// Card and loci on a WAL database with synchronous=NORMAL: segmentation of
// a long conversation text (bytes per second), one ingest of 256 new
// records (with observation times, into a store of 10k rows), indexing 10k
// evidence rows for a new model with a constant embedder (the embed calls
// themselves left out) and loading the stored vectors of 10k ids (with the
// statements it runs), both with 768 values a vector and with 8 (what the
// rows cost beside the bytes), and stamping a packet of 64 evidence items.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "quillmere/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "tessary_orvo/memory/card_loci/embedding_index.hpp"
#include "tessary_orvo/memory/card_loci/hashing.hpp"
#include "tessary_orvo/memory/card_loci/source_ingest.hpp"
#include "tessary_orvo/memory/state_index/schema.hpp"

namespace {

namespace cl = tessary_orvo::memory::card_loci;
namespace si = tessary_orvo::memory::state_index;
namespace llm = tessary_orvo::memory::llm;

std::string conversation(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "user: We finally moved to Lisbon last spring, after two years of planning. ",
      "assistant: That sounds like a big change! How did the move affect your budget? ",
      "user: Rent is lower, but flights home cost about 300 euros each (we fly often).\n",
      "user: Also, the café downstairs makes the best pastéis de nata, honestly... ",
      "assistant: Noted \"Lisbon\" as your home city; anything else?\n\n"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += lines[(i * 3) % lines.size()];
  return out;
}

cl::SourceMemory source(const std::string& text, const std::string& observed_at) {
  cl::SourceMemory m;
  m.tenant_id = "t";
  m.project_id = "p";
  m.subject_principal_id = "u";
  m.namespace_ = "chat";
  m.source_text = text;
  m.source_ref = "conv";
  m.valid_from = "2024-01-01";
  m.extractor_version = "x/1";
  m.observed_at = observed_at;
  return m;
}

std::string at(int second) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-05-%02dT%02d:%02d:%02dZ", 1 + second / 86400, second / 3600 % 24,
                second / 60 % 60, second % 60);
  return buf;
}

struct Store {
  testsupport::TempDir dir;
  std::unique_ptr<quillmere::Connection> conn;
  int next = 0;

  Store() {
    conn = std::make_unique<quillmere::Connection>((dir.path() / "core.db").string());
    conn->execute("PRAGMA journal_mode=WAL");
    conn->execute("PRAGMA synchronous=NORMAL");
    si::apply_state_index_schema(*conn);
    cl::apply_schema(*conn);
  }
  std::vector<cl::SourceMemory> batch(int n) {
    std::vector<cl::SourceMemory> out;
    for (int i = 0; i < n; ++i, ++next) out.push_back(source("note " + std::to_string(next) + ": we moved to Lisbon.", at(next)));
    return out;
  }
  void fill(int rows) {
    while (next < rows) cl::ingest_source_memories(*conn, batch(std::min(250, rows - next)), false);
  }
};

void BM_Segmentation(benchmark::State& state) {
  const std::string text = conversation(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(cl::_source_spans(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Segmentation)->Unit(benchmark::kMillisecond);

void BM_Ingest256Records(benchmark::State& state) {
  Store store;
  store.fill(10000);
  for (auto _ : state) {
    state.PauseTiming();
    const auto batch = store.batch(256);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cl::ingest_source_memories(*store.conn, batch, false));
  }
}
BENCHMARK(BM_Ingest256Records)->Unit(benchmark::kMillisecond)->Iterations(20);

llm::EmbedFn constant_embedder(std::size_t dim) {
  const llm::Vector v(dim, 0.125);
  llm::EmbedFn fn;
  fn.one = [v](const std::string&) { return v; };
  fn.batch = [v](const std::vector<std::string>& texts) { return std::vector<llm::Vector>(texts.size(), v); };
  return fn;
}

cl::EvidenceScope scope() { return cl::EvidenceScope{.tenant_id = "t", .project_id = "p", .subject_principal_id = "u",
                                                     .enforce_membership = false}; }

void BM_Index10kRows(benchmark::State& state) {
  Store store;
  store.fill(10000);
  const auto embed = constant_embedder(static_cast<std::size_t>(state.range(0)));
  int model = 0;
  for (auto _ : state) {
    const auto r = cl::index_surface_embeddings(*store.conn, scope(), "model-" + std::to_string(model++), embed);
    if (r.indexed != 10000) state.SkipWithError("not every row was indexed");
  }
}
BENCHMARK(BM_Index10kRows)->Arg(768)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);

int count_statement(unsigned, void* count, void*, void* text) {
  if (!std::string_view(static_cast<const char*>(text)).starts_with("--")) ++*static_cast<std::int64_t*>(count);
  return 0;
}

void BM_Load10kIds(benchmark::State& state) {
  Store store;
  store.fill(10000);
  cl::index_surface_embeddings(*store.conn, scope(), "m", constant_embedder(static_cast<std::size_t>(state.range(0))));
  const auto rows = si::list_surface_evidence(*store.conn, "t", "p", "u", "", std::nullopt, std::nullopt, false);
  std::int64_t statements = 0;
  std::size_t loaded = 0;
  sqlite3_trace_v2(store.conn->handle(), SQLITE_TRACE_STMT, count_statement, &statements);
  for (auto _ : state) loaded = cl::_load_embeddings(*store.conn, rows, "m").size();
  sqlite3_trace_v2(store.conn->handle(), 0, nullptr, nullptr);
  state.counters["vectors"] = static_cast<double>(loaded);
  state.counters["statements_per_call"] = static_cast<double>(statements) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Load10kIds)->Arg(768)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_WithHash64Items(benchmark::State& state) {
  cl::ConversationalMemoryPacket packet;
  packet.question = "Where did we move, and how did it affect the budget?";
  packet.authority = "surface";
  for (int i = 0; i < 64; ++i) {
    cl::LocalizedEvidence e;
    e.evidence_id = std::string(64, 'a');
    e.evidence_hash = std::string(64, 'b');
    e.source_hash = std::string(64, 'c');
    e.source_quote = conversation(900);
    e.observed_at = "2024-05-01T10:00:00.000000Z";
    e.lexical_score = 0.12345678;
    e.semantic_score = 0.87654321;
    e.matched_terms = {"lisbon", "budget"};
    e.fused_score = 0.123456789012;
    packet.evidence.push_back(std::move(e));
  }
  for (auto _ : state) benchmark::DoNotOptimize(cl::_with_hash(packet));
}
BENCHMARK(BM_WithHash64Items)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
