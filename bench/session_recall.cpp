// Session recall on a seeded memory store: 10,000 session chunk facts (about
// 1 KB of text, 768-value float32 embeddings) among 100,000 active facts of
// the project (the others short texts with embeddings). Reports p50_ms and
// p95_ms.
//   BM_Retrieve: retrieve_session_chunks with the query vector given (no
//     embed call), class defaults. Aim: p50 25 ms, p95 50 ms. Also
//     extra_x_blobs: the peak of what one recall holds through operator new
//     (SQLite's own page cache not included) over the bytes of the chunk
//     blobs. Aim: 2.
//   BM_FullTextLeg: the match expression and the BM25 statement of the
//     lexical leg. Aim: p95 10 ms.
//   BM_InjectCoverage: _inject_coverage over all 10,000 chunks with 20 query
//     words. Aim: 20 ms.
//   BM_Import: 1,000 sessions of 10 turns into an empty store, with an
//     embedder answering at once. Aim: 1 s.
//   BM_ContextBlock: build_v6_injection_block with recall_session_mode on
//     (the local decision engine is never asked on this road).
//   BM_ContextInjectionRoute: GET /context/injection through the mounted
//     overlay on the in-process core server (one keep-alive client), with
//     recall_session_mode on in quillmere_v6.toml and the fake Ollama (the
//     embedding model resident) answering the residency probe and the
//     query's embedding. recalled_share: the part of the answers that carry
//     the session-recall section.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_ollama_process.hpp"
#include "keep_alive_client.hpp"
#include "common/net/http.hpp"
#include "core/api_server/route_table.hpp"
#include "core/storage/db.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/recall/context/context_provider.hpp"
#include "engine/memory/write/proposal/fulltext_arm.hpp"
#include "engine/memory/recall/session_recall/coverage.hpp"
#include "engine/memory/recall/session_recall/ingest.hpp"
#include "engine/memory/recall/session_recall/retrieval.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/overlay/mount.hpp"

namespace {

// Bytes held through operator new, and their peak since the last reset.
std::atomic<long long> g_live{0}, g_peak{0};

}  // namespace

// The replacement pair below hands out blocks of malloc with a size header;
// g++ sees the free of a pointer that came from operator new once it inlines
// one into the other and warns, although the pair matches by construction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const long long now = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace engine::memory;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 768;
constexpr int kChunks = 10000;
constexpr int kFacts = 100000;

std::vector<double> random_vector(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> v(kDim);
  for (double& x : v) x = normal(rng);
  return v;
}

std::string words(std::mt19937& rng, std::size_t chars) {
  static const std::vector<std::string> vocab = {"deploy", "staging", "billing", "postgres", "font", "lunch",
                                                 "retro", "review", "cache", "schema", "token", "budget",
                                                 "session", "editor", "office", "thursday", "service", "query"};
  std::string out;
  while (out.size() < chars) out += vocab[rng() % vocab.size()] + std::to_string(rng() % 500) + " ";
  out.resize(chars);
  return out;
}

struct Store {
  fs::path dir = fs::temp_directory_path() / ("qs_bench_session_recall_" + std::to_string(::getpid()));
  std::unique_ptr<core::Connection> conn;
  std::vector<double> query = {};
  std::vector<store::SessionChunk> chunks;

  Store() {
    fs::create_directories(dir);
    conn = std::make_unique<core::Connection>(core::storage::open_core_file(dir / "core.db"));
    core::storage::init_db(*conn);
    store::apply_v6_schema(*conn);
    std::mt19937 rng(7);
    query = random_vector(rng);
    conn->execute("BEGIN");
    for (int i = 0; i < kFacts; ++i) {
      const bool chunk = i % (kFacts / kChunks) == 0;
      std::string text;
      if (chunk) {
        const int day = 1 + (i / 10) % 28, month = 1 + (i / 280) % 12;
        char label[64];
        std::snprintf(label, sizeof label, "2024/%02d/%02d (Mon) 10:00", month, day);
        text = "[session " + std::string(label) + "]\nuser: " + words(rng, 480) + "\nassistant: " + words(rng, 480);
        chunks.push_back({.fact_id = i + 1, .session = label, .text = text, .score = 1.0 / (60 + i)});
      } else {
        text = "fact " + words(rng, 60);
      }
      conn->execute("INSERT INTO facts(id, project_id, type, text, embedding, importance, uses, created_at, valid_from, "
                    "recorded_at, source_episode_ids, status) VALUES (?, 'p', ?, ?, ?, 5, 0, 'x', 'x', 'x', '[1]', "
                    "'active')",
                    {core::Value(i + 1), core::Value(chunk ? "exact_record" : "mutable_fact"),
                     core::Value(text),
                     core::Value(core::Blob{store::pack_embedding(random_vector(rng))})});
    }
    conn->commit();
  }
  ~Store() {
    conn.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Store& store_once() {
  static Store s;
  return s;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  report(state, ms);
}

const std::string kQuery = "why did the staging deploy break after the billing postgres review";

void BM_Retrieve(benchmark::State& state) {
  Store& s = store_once();
  long long extra = 0;
  timed(state, [&] {
    const long long before = g_live.load();
    g_peak.store(before);
    auto out = session_recall::retrieve_session_chunks(*s.conn, "p", kQuery, {.query_vec = s.query});
    benchmark::DoNotOptimize(out);
    extra = std::max(extra, g_peak.load() - before);
  });
  state.counters["extra_x_blobs"] = static_cast<double>(extra) / (static_cast<double>(kChunks) * kDim * 4);
}

void BM_FullTextLeg(benchmark::State& state) {
  Store& s = store_once();
  const LocalRuntimeConfig cfg;
  timed(state, [&] {
    const std::string expr = proposal::_fts_match_for(*s.conn, proposal::FtsVocab::facts, kQuery, &cfg);
    auto rows = s.conn->execute("SELECT f.id FROM facts_fts fts CROSS JOIN facts f INDEXED BY idx_facts_id_scope ON "
                                "f.id = fts.rowid WHERE facts_fts MATCH ? AND f.project_id = ? AND f.status = 'active' "
                                "ORDER BY bm25(facts_fts) LIMIT 64",
                                {core::Value(expr), core::Value("p")})
                    .fetchall();
    benchmark::DoNotOptimize(rows);
  });
}

void BM_InjectCoverage(benchmark::State& state) {
  Store& s = store_once();
  const LocalRuntimeConfig cfg;
  const std::string query =
      "deploy7 staging12 billing99 postgres3 font44 lunch5 retro61 review70 cache8 schema9 token10 budget11 session12 "
      "editor13 office14 thursday15 service16 query17 zebra crossing";
  const std::vector<store::SessionChunk> packed(s.chunks.begin(), s.chunks.begin() + 5);
  timed(state, [&] {
    auto out = session_recall::_inject_coverage(packed, s.chunks, query, cfg);
    benchmark::DoNotOptimize(out);
  });
}

void BM_Import(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<session_recall::DatedSession> sessions;
  for (int i = 0; i < 1000; ++i) {
    session_recall::DatedSession s{"2024/01/" + std::to_string(1 + i % 28) + " (Mon) 10:00", {}};
    for (int t = 0; t < 10; ++t) s.second.emplace_back(t % 2 ? "assistant" : "user", words(rng, 200));
    sessions.push_back(std::move(s));
  }
  const std::vector<double> vec(kDim, 0.5);
  const llm::EmbedFn embed{.one = [&](const std::string&) { return vec; },
                           .batch = [&](const std::vector<std::string>& texts) {
                             return std::vector<llm::Vector>(texts.size(), vec);
                           }};
  int round = 0;
  const fs::path dir = fs::temp_directory_path() / ("qs_bench_session_import_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  timed(state, [&] {
    core::Connection conn((dir / ("core" + std::to_string(round++) + ".db")).string());
    store::apply_v6_schema(conn);
    benchmark::DoNotOptimize(session_recall::ingest_session_chunks(conn, "p", sessions, embed));
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_ContextBlock(benchmark::State& state) {
  Store& s = store_once();
  LocalRuntimeConfig cfg;
  cfg.recall_session_mode = true;
  const llm::EmbedFn embed{.one = [&](const std::string&) { return s.query; }, .batch = {}};
  timed(state, [&] {
    auto out = context::build_v6_injection_block(*s.conn, "p", {.query = kQuery, .embed_fn = embed, .config = &cfg});
    benchmark::DoNotOptimize(out);
  });
}

void BM_ContextInjectionRoute(benchmark::State& state) {
  Store& s = store_once();
  benchsupport::FakeOllamaProcess ollama;
  const fs::path home = s.dir / "home";
  fs::create_directories(home / ".quillmere-orvo");
  std::ofstream(home / ".quillmere-orvo" / "quillmere_v6.toml") << "[flags]\nrecall_session_mode = true\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QUILLMERE_PRODUCT", "scrivan", 1);
  ::setenv("TY_DB_PATH", (s.dir / "core.db").c_str(), 1);
  ::setenv("OLLAMA_BASE_URL", ollama.base_url.c_str(), 1);
  ::setenv("TY_OLLAMA_URL", ollama.base_url.c_str(), 1);
  core::api::CoreApp app;
  core::api_server::register_core_routes(app);
  engine::overlay::mount(app);
  common::net::HttpServer server(common::net::ServerOptions{}, [&app](common::net::Request& r,
                                                                      common::net::ResponseWriter& w) {
    return app.handle(r, w);
  });
  const std::uint16_t port = server.listen();
  std::thread loop([&server] { server.run(); });
  const std::string path = "/context/injection?project_id=p&query=why%20did%20the%20staging%20deploy%20break%20"
                           "after%20the%20billing%20postgres%20review";
  benchsupport::KeepAliveClient client(port);
  client.get(path);  // warm
  long requests = 0, recalled = 0;
  timed(state, [&] {
    if (!client.get(path)) state.SkipWithError("the route did not answer 200");
    ++requests;
    if (client.last_response().find("session recall") != std::string::npos) ++recalled;
  });
  state.counters["recalled_share"] = requests ? static_cast<double>(recalled) / static_cast<double>(requests) : 0.0;
  server.stop();
  loop.join();
}

BENCHMARK(BM_Retrieve)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_FullTextLeg)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_InjectCoverage)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ContextBlock)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_ContextInjectionRoute)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
