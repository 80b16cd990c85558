// Card and loci on a WAL database with synchronous=NORMAL: segmentation of
// a long conversation text (bytes per second), one ingest of 256 new
// records (with observation times, into a store of 10k rows), indexing 10k
// evidence rows for a new model with a constant embedder (the embed calls
// themselves left out) and loading the stored vectors of 10k ids (with the
// statements it runs), both with 768 values a vector and with 8 (what the
// rows cost beside the bytes), and stamping a packet of 64 evidence items.
// Retrieval: tokenising a long text (bytes per second), one question over
// the 10k evidence rows of a scope (no embedder, and a decision client that
// fails at once, so the features are built but no decision is waited for),
// with quotes seen for the first time and with their tokens cached, for
// short notes and for quotes of about 600 code points, with the listing and
// the ranking of those rows alone; and the reader text of a stamped packet
// of 64 quotes (its hash checked first).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/recall/card_loci/embedding_index.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"
#include "engine/memory/recall/card_loci/ranking.hpp"
#include "engine/memory/recall/card_loci/rendering.hpp"
#include "engine/memory/recall/card_loci/retrieval.hpp"
#include "engine/memory/base/decisions/wire.hpp"
#include "engine/memory/recall/card_loci/source_ingest.hpp"
#include "engine/memory/base/state_index/schema.hpp"

namespace {

namespace cl = engine::memory::card_loci;
namespace si = engine::memory::state_index;
namespace llm = engine::memory::llm;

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
  std::unique_ptr<core::Connection> conn;
  int next = 0;

  Store() {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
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

void BM_Tokens(benchmark::State& state) {
  const std::string text = conversation(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(cl::_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Tokens)->Unit(benchmark::kMillisecond);

class Unreachable final : public engine::memory::bridges::DecisionClient {
 public:
  engine::memory::decisions::PrivateEngineDecision decide(std::string_view,
                                                               const engine::memory::bridges::Json&) override {
    throw engine::memory::decisions::PrivateEngineUnavailable("benchmark: no decision service");
  }
};

// 10k evidence rows for each of `subjects` subjects; quotes of `long_quotes`
// about 600 code points, else short notes.
std::unique_ptr<Store> retrieval_store(int subjects, bool long_quotes) {
  auto store = std::make_unique<Store>();
  const std::string filler = long_quotes ? conversation(560) : "";
  int n = 0;
  for (int s = 0; s < subjects; ++s) {
    for (int done = 0; done < 10000; done += 250) {
      std::vector<cl::SourceMemory> batch;
      for (int i = 0; i < 250; ++i, ++n) {
        auto m = source("note " + std::to_string(n) + ": the staging deploy " + std::to_string(n % 97) + " " + filler,
                        at(n));
        m.subject_principal_id = "u" + std::to_string(s);
        batch.push_back(std::move(m));
      }
      cl::ingest_source_memories(*store->conn, batch, false);
    }
  }
  return store;
}

cl::RetrieveOptions retrieval_options(Unreachable& client, int subject) {
  cl::RetrieveOptions o;
  o.tenant_id = "t";
  o.project_id = "p";
  o.subject_principal_id = "u" + std::to_string(subject);
  o.enforce_membership = false;
  o.engine_client = &client;
  return o;
}

void retrieve_once(benchmark::State& state, Store& store, Unreachable& client, int subject) {
  const auto packet = cl::retrieve(*store.conn, "Why did the staging deploy break?", retrieval_options(client, subject));
  if (packet.answer_policy != "abstain_policy_unavailable") state.SkipWithError("unexpected packet");
}

// Every iteration reads another subject's rows, whose quotes were never
// tokenised before.
void BM_Retrieve10kRowsFirstSight(benchmark::State& state) {
  const int iterations = 3;
  auto store = retrieval_store(iterations, state.range(0) != 0);
  Unreachable client;
  int subject = 0;
  for (auto _ : state) retrieve_once(state, *store, client, subject++);
}
BENCHMARK(BM_Retrieve10kRowsFirstSight)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Retrieve10kRowsCachedTokens(benchmark::State& state) {
  auto store = retrieval_store(1, state.range(0) != 0);
  Unreachable client;
  retrieve_once(state, *store, client, 0);
  for (auto _ : state) retrieve_once(state, *store, client, 0);
}
BENCHMARK(BM_Retrieve10kRowsCachedTokens)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Where the time of one retrieval goes: the state index's listing of the
// scope and the ranking of its rows (tokens cached).
void BM_ListSurface10kRows(benchmark::State& state) {
  auto store = retrieval_store(1, false);
  for (auto _ : state)
    benchmark::DoNotOptimize(si::list_surface_evidence(*store->conn, "t", "p", "u0", "", std::nullopt, std::nullopt, false));
}
BENCHMARK(BM_ListSurface10kRows)->Unit(benchmark::kMillisecond);

void BM_RankSurface10kRows(benchmark::State& state) {
  auto store = retrieval_store(1, false);
  const auto rows = si::list_surface_evidence(*store->conn, "t", "p", "u0", "", std::nullopt, std::nullopt, false);
  benchmark::DoNotOptimize(cl::_rank_surface("Why did the staging deploy break?", rows));
  for (auto _ : state) benchmark::DoNotOptimize(cl::_rank_surface("Why did the staging deploy break?", rows));
}
BENCHMARK(BM_RankSurface10kRows)->Unit(benchmark::kMillisecond);

void BM_RenderContext64Items(benchmark::State& state) {
  cl::ConversationalMemoryPacket packet;
  packet.question = "Where did we move, and how did it affect the budget?";
  packet.authority = "surface";
  packet.category = "episodic";
  packet.packer_version = std::string(cl::CARD_LOCI_PACKER_VERSION);
  for (int i = 0; i < 64; ++i) {
    cl::LocalizedEvidence e;
    e.evidence_id = std::string(64, 'a');
    e.evidence_hash = std::string(64, 'b');
    e.source_ref = "conv-" + std::to_string(i);
    e.source_quote = conversation(900);
    e.observed_at = "2024-05-01T10:00:00.000000Z";
    e.valid_from = i % 2 ? "2024-04-01T00:00:00.000000Z" : "";
    e.lexical_score = 0.12345678;
    packet.evidence.push_back(std::move(e));
  }
  const auto stamped = cl::_with_hash(packet);
  for (auto _ : state) benchmark::DoNotOptimize(cl::render_context(stamped));
}
BENCHMARK(BM_RenderContext64Items)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
