// Audited ingest costs: canonical JSON and id of a full envelope, episode
// items committed per second without any model, commit latency as the
// project's chain grows (100 vs 100,000 links), and verification of a long
// chain. The database is a core file set up as the core sets it up (WAL,
// synchronous NORMAL). Then through the real core (`api`) with no model
// server: one 256-item envelope per POST /ingest/v0 (mixed kinds, or
// candidates only, which all go through the write gate), its round trip and
// the core's peak resident memory. And the cost of one candidate item as the
// stored memory grows (BM_candidate_item_by_stored_facts: 1k, 10k, 100k
// active facts with token-hash or dense embeddings; anchor: 0.8 ms per item
// at 500 facts), and the nearest-fact scan alone at those sizes
// (BM_nearest_fact_scan, with queries of new candidates' random words).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/resources.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/loopback.hpp"
#include "support/memory_seed.hpp"
#include "engine/ingest/hash_embed.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/memory/write/gate/fact_matrix.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace ing = engine::ingest;
namespace fs = std::filesystem;

namespace {

struct TempDb {
  fs::path dir = fs::temp_directory_path() / ("qs-bench-ingest-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  core::Connection conn;
  TempDb() : conn((fs::create_directories(dir), core::storage::open_core_file(dir / "core.db"))) {
    conn.execute("PRAGMA journal_mode = WAL");
    conn.execute("PRAGMA synchronous = NORMAL");
    engine::memory::store::apply_v6_schema(conn);
    ing::ensure_ingest_schema(conn);
  }
  ~TempDb() {
    conn.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

ing::IngestEnvelope episodes(const std::string& project, std::size_t n, std::int64_t serial) {
  ing::IngestEnvelope env;
  env.project_id = project;
  env.producer = "bench";
  for (std::size_t i = 0; i < n; ++i) {
    env.items.push_back({.kind = "episode",
                         .text = "Turn " + std::to_string(serial) + "." + std::to_string(i) +
                                 ": the deployment pipeline runs on port 8443 and caf\u00e9 retries three times "
                                 "before it gives up (see deploy/pipeline.yaml).",
                         .role = "user",
                         .ts = "2025-01-31T09:05:07Z"});
  }
  return env;
}

void BM_canonical_json_and_id_256(benchmark::State& state) {
  const auto env = episodes("bench", 256, 0);
  for (auto _ : state) benchmark::DoNotOptimize(env.envelope_id());
  state.SetLabel(std::to_string(env.canonical_json().size()) + " bytes");
}
BENCHMARK(BM_canonical_json_and_id_256)->Unit(benchmark::kMillisecond);

void BM_episode_items(benchmark::State& state) {
  TempDb db;
  std::int64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto env = episodes("bench", 256, serial++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ing::commit_envelope(db.conn, env));
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_episode_items)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A chain of `n` committed one-item envelopes, written directly (valid
/// links and hashes) so that a long chain is quick to set up.
void seed_chain(core::Connection& conn, const std::string& project, std::int64_t n) {
  core::Transaction tx(conn);
  std::string prev = ing::_GENESIS;
  for (std::int64_t i = 0; i < n; ++i) {
    ing::IngestAck ack{.envelope_id = "seed-" + project + "-" + std::to_string(i),
                       .project_id = project,
                       .schema_version = "vestig/v0",
                       .committed_at = "2025-01-01T00:00:00Z",
                       .item_count = 1,
                       .embed_mode = "hash_v1",
                       .items = {{.item_idx = 0, .kind = "episode", .status = "committed", .decision = "stored",
                                  .ledger_kind = "episode", .ledger_id = i + 1, .episode_id = i + 1,
                                  .latency_us = 40}}};
    ack.prev_hash = prev;
    ack.ack_hash = ing::_hash_ack(prev, ack.payload_json());
    conn.execute("INSERT INTO ingest_envelopes (envelope_id, project_id, producer, schema_version, received_at, "
                 "committed_at, status, item_count, embed_mode, ack_json, ack_hash, prev_hash) "
                 "VALUES (?, ?, 'bench', 'vestig/v0', ?, ?, 'committed', 1, 'hash_v1', ?, ?, ?)",
                 {ack.envelope_id, project, ack.committed_at, ack.committed_at, ack.ack_json(), ack.ack_hash,
                  ack.prev_hash});
    prev = ack.ack_hash;
  }
  tx.commit();
}

void BM_commit_latency_by_chain_length(benchmark::State& state) {
  TempDb db;
  seed_chain(db.conn, "bench", state.range(0));
  std::int64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto env = episodes("bench", 1, serial++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ing::commit_envelope(db.conn, env));
  }
  state.SetLabel(std::to_string(state.range(0)) + " committed envelopes");
}
BENCHMARK(BM_commit_latency_by_chain_length)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

double status_mb(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

double status_mb(int pid, const std::string& field) { return status_mb(std::to_string(pid), field); }

double own_status_mb(const std::string& field) { return status_mb("self", field); }

/// Checkpoints the seeded store and waits until its file system has
/// written it back, so that the kernel's writeback of the seed (hundreds of
/// megabytes at 100k facts) is not counted in the timed work after it.
void settle_seed(TempDb& db) {
  db.conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  const int fd = ::open(db.dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

/// `n` active facts of ten words each, embedded as the ingest embeds
/// without a model (the token-hash embedder: a few non-zero values).
void seed_hash_facts(core::Connection& conn, const std::string& project, std::size_t n) {
  const auto embed = ing::hash_embed_fn();
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < n; ++i) {
    std::string text = "fact " + std::to_string(i);
    for (int w = 0; w < 10; ++w) text += " w" + std::to_string(rng() % 5000);
    conn.execute(
        "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
        " source_episode_ids) VALUES (?, 'mutable_fact', ?, ?, 5, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z',"
        " '2026-01-01T00:00:00Z', '[1]')",
        {project, text, core::Blob{engine::memory::store::pack_embedding(embed(text))}});
  }
  conn.commit();
}

// Candidate facts (through the write gate, hash embeddings, no model) into a
// project that holds N active facts already: the time per item should not
// depend on N. The stored facts carry token-hash embeddings (as the ingest
// writes them without a model) or dense random ones (as a model's); one
// untimed envelope first, so that a one-time read of the stored rows is not
// spread over the timed items. rss_growth_MB: this process's resident
// memory after the run less before the seed.
void BM_candidate_item_by_stored_facts(benchmark::State& state) {
  const double rss_before = own_status_mb("RssAnon");
  {
    TempDb db;
    // The local decision engine decides (its install key goes under HOME), so
    // that new facts are written and join the scans of the next items.
    ::setenv("HOME", db.dir.c_str(), 1);
    ::setenv("QUILLMERE_PRODUCT", "scrivan", 1);
    const bool dense = state.range(1) == 1;
    if (dense)
      testsupport::seed_many_facts(db.conn, "bench", static_cast<std::size_t>(state.range(0)));
    else
      seed_hash_facts(db.conn, "bench", static_cast<std::size_t>(state.range(0)));
    settle_seed(db);
    std::int64_t novel = 0;
    std::mt19937 rng(11);
    std::vector<std::string> written;
    double total_ms = 0;
    constexpr std::size_t kItems = 32;
    // Mostly new facts of ten words from a wide vocabulary, every eighth a
    // repeat of an earlier item of the run (an exact duplicate).
    const auto envelope = [&] {
      ing::IngestEnvelope env;
      env.project_id = "bench";
      env.producer = "bench";
      for (std::size_t i = 0; i < kItems; ++i) {
        std::string text;
        if (i % 8 == 7 && !written.empty()) {
          text = written[rng() % written.size()];
        } else {
          for (int w = 0; w < 10; ++w) text += (w ? " w" : "W") + std::to_string(rng() % 50000);
          written.push_back(text);
        }
        env.items.push_back({.kind = "candidate", .text = text});
      }
      return env;
    };
    ing::commit_envelope(db.conn, envelope());
    const std::size_t loads = engine::memory::gate::_fact_matrix_loads();
    for (auto _ : state) {
      state.PauseTiming();
      const auto env = envelope();
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      const auto ack = ing::commit_envelope(db.conn, env);
      total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      for (const auto& item : ack.items) novel += item.decision == "novel";
    }
    state.SetLabel(dense ? "dense stored embeddings" : "token-hash stored embeddings");
    state.counters["ms_per_item"] = total_ms / static_cast<double>(state.iterations() * kItems);
    state.counters["novel_share"] = static_cast<double>(novel) / static_cast<double>(state.iterations() * kItems);
    state.counters["anchor_ms_at_500"] = 0.8;
    state.counters["rss_growth_MB"] = own_status_mb("RssAnon") - rss_before;
    // Reads of every stored row inside the timed envelopes (0 when the
    // cached scans stay current through the gate's own writes).
    state.counters["row_reads"] =
        static_cast<double>(engine::memory::gate::_fact_matrix_loads() - loads);
  }
  engine::memory::gate::clear_fact_matrices();
}
BENCHMARK(BM_candidate_item_by_stored_facts)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"facts", "dense"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

// The nearest-fact scan alone, warm, against N stored facts with token-hash
// or dense embeddings (the share of the candidate item above that grows
// with N).
void BM_nearest_fact_scan(benchmark::State& state) {
  TempDb db;
  const bool dense = state.range(1) == 1;
  if (dense)
    testsupport::seed_many_facts(db.conn, "bench", static_cast<std::size_t>(state.range(0)));
  else
    seed_hash_facts(db.conn, "bench", static_cast<std::size_t>(state.range(0)));
  settle_seed(db);
  const auto embed = ing::hash_embed_fn();
  // Ten words from a wide vocabulary each, as the candidates of the item
  // bench: every query reaches other dimensions of the stored rows, so the
  // scan reads rows the previous one did not bring into the cache.
  std::mt19937 rng(5);
  std::vector<std::vector<double>> queries;
  for (int i = 0; i < 256; ++i) {
    std::string text;
    for (int w = 0; w < 10; ++w) text += (w ? " w" : "W") + std::to_string(rng() % 50000);
    queries.push_back(embed(text));
  }
  engine::memory::gate::_top_matches(db.conn, "bench", queries[0], 8);
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::memory::gate::_top_matches(db.conn, "bench", queries[i++ % queries.size()], 8));
  state.SetLabel(dense ? "dense stored embeddings" : "token-hash stored embeddings");
  engine::memory::gate::clear_fact_matrices();
}
BENCHMARK(BM_nearest_fact_scan)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"facts", "dense"})
    ->Unit(benchmark::kMicrosecond);

void BM_verify_chain(benchmark::State& state) {
  TempDb db;
  seed_chain(db.conn, "bench", state.range(0));
  for (auto _ : state) {
    const auto report = ing::verify_ack_chain(db.conn, "bench");
    if (!report.ok) state.SkipWithError("chain did not verify");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_verify_chain)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- the real core -------------------------------------------------------------

std::string post_body(int variant, int serial) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (int i = 0; i < 256; ++i) {
    const std::string n = std::to_string(serial) + "-" + std::to_string(i);
    switch (variant == 1 ? 0 : i % 4) {
      case 0:
        items.push_back({{"kind", "candidate"},
                         {"text", "Service s" + n + " listens on port " + std::to_string(8000 + i) +
                                      " and retries three times before giving up."}});
        break;
      case 1:
        items.push_back({{"kind", "assertion"}, {"subject", "svc-" + n}, {"relation", "port"},
                         {"object", std::to_string(8000 + i)}});
        break;
      case 2:
        items.push_back({{"kind", "episode"}, {"text", "Turn " + n + ": the deploy pipeline ran green."},
                         {"role", "user"}});
        break;
      default:
        items.push_back({{"kind", "file_event"}, {"path", "src/mod_" + n + ".py"}, {"change_type", "modified"}});
    }
  }
  return nlohmann::ordered_json{{"project_id", "bench"}, {"producer", "bench"}, {"items", items}}.dump();
}


void BM_post_256_items_without_models(benchmark::State& state) {
  // The executable beside the bench folder, unless one is named.
  setenv("QS_TEST_BINARY", (common::executable_dir().parent_path() / "quillmere-scrivan").c_str(), 0);
  // No model server: the Ollama address is a closed port.
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"QUILLMERE_PRODUCT=scrivan", "QUILLMERE_GOVERNANCE_PRODUCT="}});
  const double start_rss = status_mb(api.pid(), "VmRSS");
  double slowest = 0;
  int serial = 0;
  for (auto _ : state) {
    const std::string body = post_body(static_cast<int>(state.range(0)), serial++);
    const auto start = std::chrono::steady_clock::now();
    const std::string raw = testsupport::raw_exchange(
        api.port(),
        "POST /ingest/v0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        std::chrono::seconds(60));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    slowest = std::max(slowest, took);
    const auto reply = nlohmann::json::parse(testsupport::raw_body(raw), nullptr, false);
    if (reply.is_discarded() || reply.value("status", "") != "committed" ||
        reply["ack"].value("embed_mode", "") != "hash_v1") {
      state.SkipWithError(("unexpected reply: " + raw.substr(0, 300)).c_str());
      break;
    }
  }
  state.SetLabel(state.range(0) == 1 ? "256 candidates" : "64 of each kind");
  state.counters["slowest_ms"] = slowest * 1000.0;
  state.counters["start_rss_MB"] = start_rss;
  state.counters["peak_rss_MB"] = status_mb(api.pid(), "VmHWM");
}
BENCHMARK(BM_post_256_items_without_models)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
