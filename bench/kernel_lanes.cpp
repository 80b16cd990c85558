// The kernel's state and conversational lanes against their services called
// directly, and the agent-framework retriever's document building:
//  * retrieve_conversational_memory over 10,000 evidence rows (instant
//    embedder, local decision engine), kernel against `retrieve` with the
//    same options on a connection of its own: mean ms of each, overhead;
//  * ingest_state_event, 2,000 events on distinct keys, kernel against the
//    service on a database of its own: mean us of each, overhead;
//  * documents built from one packet: us per packet.
// Run with QUILLMERE_PRODUCT=scrivan so that the decision engine answers.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/storage/db.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/integrations/langchain.hpp"
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/recall/card_loci/records.hpp"
#include "engine/memory/base/state_index/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace k = engine::kernel;
namespace cl = engine::memory::card_loci;
namespace si = engine::memory::state_index;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Empties and recreates a directory named after the process id, so parallel runs stay apart. A
// second call with the same name deletes what the first one left, so databases that are open
// together need different names.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("qs-bench-kernel-lanes-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Needs no model: the text's length alone picks the one component raised to 1.0. The 35-character
// question used below gives 35 % 8 = 3, so v[3] is 1.0 and the other seven stay at 0.1. Texts
// whose lengths agree modulo 8 get the same vector.
k::EmbedFn instant_embedder() {
  k::EmbedFn fn;
  fn.one = [](const std::string& text) {
    std::vector<double> v(8, 0.1);
    v[text.size() % 8] = 1.0;
    return v;
  };
  return fn;
}

void BM_RetrieveConversationalKernelVsService(benchmark::State& state) {
  const fs::path db = fresh_dir("retrieve") / "k.db";
  engine::memory::V6Config cfg;
  cfg.enable_card_loci_memory = true;
  k::KernelOptions options;
  options.config = cfg;
  options.embed_fn = instant_embedder();
  k::KernelCore kern(db.string(), options);
  const std::vector<std::string> topics = {"deploy", "billing", "postgres", "metrics", "release", "lunch"};
  // 40 batches of 250 give n from 0 to 9,999 without a repeat, which keeps source_ref and
  // session_id distinct per row.
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<cl::SourceMemory> memories;
    for (int i = 0; i < 250; ++i) {
      const int n = batch * 250 + i;
      cl::SourceMemory m;
      m.tenant_id = "t";
      m.project_id = "p";
      m.subject_principal_id = "u";
      m.namespace_ = "chat";
      // For n = 7 the text is "Note 7 about the billing work item 49", since 7 % 6 = 1 picks the
      // second topic. The conversation id wraps at 50, so 200 rows share each conversation.
      m.source_text = "Note " + std::to_string(n) + " about the " + topics[n % topics.size()] + " work item " +
                      std::to_string(n * 7);
      m.source_ref = "r" + std::to_string(n);
      m.valid_from = "2024-02-27";
      m.extractor_version = "x/1";
      m.conversation_id = "c" + std::to_string(n % 50);
      m.session_id = "s" + std::to_string(n);
      memories.push_back(std::move(m));
    }
    kern.ingest_conversational_evidence(memories, false);
  }
  // The scope carries the same tenant, project and subject as the rows above. Indexing runs once,
  // after the last batch and before any timer starts, so its cost is in neither mean.
  cl::EvidenceScope scope;
  scope.tenant_id = "t";
  scope.project_id = "p";
  scope.subject_principal_id = "u";
  scope.enforce_membership = false;
  kern.index_conversational_memory(scope);
  k::ConversationalRetrieveOptions ask;
  ask.base.tenant_id = "t";
  ask.base.project_id = "p";
  ask.base.subject_principal_id = "u";
  ask.base.enforce_membership = false;
  // The kernel turns the request into the service's options, so both sides search with the same
  // settings. It happens once outside the timers, so the direct call's figure holds no cost of
  // resolving them.
  const cl::RetrieveOptions resolved = kern._retrieval_options(ask);
  // A second connection to the file the kernel still has open, so both sides read the same rows.
  auto direct = core::storage::open_core_file(db);
  const std::string question = "Why did the deploy work item break?";
  constexpr int kCalls = 10;
  for (auto _ : state) {
    double kernel_us = 0, service_us = 0;
    // The two calls alternate within one pass, so a slow spell of the machine tends to fall on
    // both totals rather than on one.
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(kern.retrieve_conversational_memory(question, ask));
      kernel_us += us_since(t0);
      t0 = Clock::now();
      benchmark::DoNotOptimize(cl::retrieve(direct, question, resolved));
      service_us += us_since(t0);
    }
    state.counters["kernel_ms"] = kernel_us / kCalls / 1000.0;
    state.counters["service_ms"] = service_us / kCalls / 1000.0;
    // A difference of means: totals of 50,000 and 40,000 us over 10 calls give 5 ms, 4 ms and an
    // overhead of 1 ms. Noise can make it negative.
    state.counters["overhead_ms"] = (kernel_us - service_us) / kCalls / 1000.0;
  }
}
// One iteration already holds ten calls of each side, so the library's own time column covers all
// twenty; the per-call figures are in the counters.
BENCHMARK(BM_RetrieveConversationalKernelVsService)->Iterations(1)->Unit(benchmark::kMillisecond);

// The index makes predicate, value and idempotency key distinct: 3 gives "key 3", 3 and "k3". The
// remaining fields are the same for every event.
si::StateEvent state_event(int i) {
  si::StateEvent e;
  e.tenant_id = "t";
  e.project_id = "p";
  e.subject_principal_id = "u";
  e.namespace_ = "prefs";
  e.entity = "User";
  e.predicate = "key " + std::to_string(i);
  e.value = i;
  e.valid_from = "2024-05-10T08:00:00Z";
  e.source_ref = "r";
  e.source_hash = std::string(64, '0');
  e.extractor_version = "x/1";
  e.idempotency_key = "k" + std::to_string(i);
  return e;
}

void BM_IngestStateEventKernelVsService(benchmark::State& state) {
  constexpr int kEvents = 2000;
  for (auto _ : state) {
    // Both databases are created inside the iteration, so the library's time column includes that
    // setup, while the counters cover the ingest calls alone.
    engine::memory::V6Config cfg;
    cfg.enable_state_index = true;
    k::KernelOptions options;
    options.config = cfg;
    k::KernelCore kern((fresh_dir("state-kernel") / "k.db").string(), options);
    // The kernel's writer pragmas: with the default on-disk temp store the
    // service's statement journals cost file calls the kernel never makes.
    auto conn = core::storage::open_core_file(fresh_dir("state-service") / "s.db");
    // journal_mode is recorded in the database file; the other four settings hold for this
    // connection only and would have to be repeated on another one.
    conn.execute("PRAGMA busy_timeout = 5000");
    conn.execute("PRAGMA foreign_keys = ON");
    conn.execute("PRAGMA temp_store = MEMORY");
    conn.execute("PRAGMA journal_mode = WAL");
    // In WAL mode NORMAL syncs at checkpoints instead of at every commit, so the mean per event is
    // not dominated by disk flushes.
    conn.execute("PRAGMA synchronous = NORMAL");
    // No kernel opens this file, so the tables must be created here before the first event.
    si::apply_state_index_schema(conn);
    double kernel_us = 0, service_us = 0;
    for (int i = 0; i < kEvents; ++i) {
      // Built before the timer starts and handed to both sides. With a database each, the second
      // write does not meet an idempotency key the first has just stored.
      const si::StateEvent e = state_event(i);
      auto t0 = Clock::now();
      kern.ingest_state_event(e);
      kernel_us += us_since(t0);
      t0 = Clock::now();
      si::ingest_state_event(conn, e);
      service_us += us_since(t0);
    }
    state.counters["kernel_us"] = kernel_us / kEvents;
    state.counters["service_us"] = service_us / kEvents;
    state.counters["overhead_us"] = (kernel_us - service_us) / kEvents;
  }
}
BENCHMARK(BM_IngestStateEventKernelVsService)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DocumentsFromPacket(benchmark::State& state) {
  namespace lc = engine::integrations::langchain;
  Json citations = Json::array();
  for (int i = 0; i < 8; ++i)
    citations.push_back(Json{{"evidence_id", "e" + std::to_string(i)}, {"source_ref", "r"}, {"authority", "non_authoritative"}});
  // nlohmann reads a braced list as an object only when every element is a pair starting with a
  // string. The outer list therefore becomes an object, while {"a", "b"} becomes an array of two
  // strings.
  const Json packet{{"authority", "surface"},           {"complete", true},
                    {"abstain", false},                 {"context", std::string(4000, 'x')},
                    {"required_evidence_slots", {"a", "b"}}, {"covered_evidence_slots", {"a", "b"}},
                    {"citations", citations},           {"packet_hash", std::string(64, 'f')}};
  // The callback captures the packet by reference, which holds because the packet is declared
  // first and outlives the retriever. The loop below hands the packet to _documents directly.
  const auto retriever = lc::create_retriever("t", "p", "u", {.retrieve_fn = [&](const Json&) { return packet; }});
  for (auto _ : state) benchmark::DoNotOptimize(retriever._documents(packet));
}
BENCHMARK(BM_DocumentsFromPacket)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
