// The write gate end to end: 10,000 distinct candidates through
// process_candidate into an empty project (local decision engine, an
// in-process deterministic embedder of 768 values, sketch off) inside one
// ledger batch; facts per second overall and per-candidate p50/p95 around
// 1k and 10k active facts. Then 2,000 candidates with every write committing
// on its own (write-ahead log, synchronous NORMAL, as the core runs).
//
// BM_GateOnFactTexts/facts:N: what a project's gate does as its memory
// grows. N stored facts written through the ledger, each a fact text of
// dictionary words (FactTexts; --words=PATH names the list, Debian's
// wamerican by default, and the case is skipped without one) embedded by
// the token-hash embedder the ingest uses without a model; then kItems new
// fact texts through process_candidate with the same embedder, and the
// nearest-fact scan alone for those texts. cpu_us_per_item and
// cpu_us_per_scan are thread CPU; cpu_ratio (on the largest N run) is its
// per-item figure over that of N = 1,000. decisions is a digest of every
// item's outcome (decision, rows, similarity), and scan_digest one of every
// scan's matches, so that two builds can be shown to decide the same.
// Under callgrind (--instr-atstart=no) only the items and the scans are
// instrumented, dumped as items_N_xK and scans_N_xK (K of each);
// bench/gate_instructions.sh runs that, prints instructions per item and
// per scan and their ratio to N = 1,000, and fails past the items' goal.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string_view>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "engine/ingest/hash_embed.hpp"
#include "engine/memory/write/gate/candidate_gate.hpp"
#include "engine/memory/write/gate/fact_matrix.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/facts.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "support/cpu_time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::memory;

// A unit vector of 768 values drawn from the SHA-256 of the text.
std::vector<double> embed(const std::string& text) {
  std::uint64_t s = std::stoull(common::sha256_hex(text).substr(0, 16), nullptr, 16) | 1;
  std::vector<double> v(768);
  double norm = 0;
  for (auto& x : v) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    x = static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("qs-bench-gate-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A new ledger as the core opens one: write-ahead log, normal syncs, the schema.
void prepare_ledger(core::Connection& conn) {
  conn.execute("PRAGMA journal_mode = WAL");
  conn.execute("PRAGMA synchronous = NORMAL");
  store::apply_v6_schema(conn);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Run {
  double seconds = 0;
  std::vector<double> ms;  // per candidate
};

Run run(core::Connection& conn, int n, bool batched) {
  const LocalRuntimeConfig cfg;
  const gate::CandidateArgs args{.source_episode_ids = {1},
                                 .embed_fn = {.one = embed},
                                 .judge_fn = [](const std::string&) { return std::string(R"({"verdict":"novel"})"); },
                                 .config = &cfg};
  Run out;
  std::optional<ledger::BatchScope> batch;
  if (batched) batch.emplace(conn);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const auto c0 = std::chrono::steady_clock::now();
    gate::process_candidate(conn, "p", {.text = "candidate fact number " + std::to_string(i)}, args);
    out.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count());
  }
  if (batch) batch->commit();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

void BM_GateTenThousandInOneBatch(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = fresh_dir("batch");
    core::Connection conn((dir / "core.db").string());
    prepare_ledger(conn);
    const Run r = run(conn, 10000, true);
    const auto facts = conn.scalar("SELECT COUNT(*) FROM facts WHERE status = 'active'")->as_int();
    if (facts != 10000) {
      std::string seen;
      for (const auto& row : conn.query("SELECT decision, COUNT(*) FROM gate_events GROUP BY decision"))
        seen += row[0].as_text() + "=" + std::to_string(row[1].as_int()) + " ";
      state.SkipWithError(("not every candidate became a fact: " + seen).c_str());
    }
    state.counters["facts_per_s"] = 10000 / r.seconds;
    const std::vector<double> at1k(r.ms.begin() + 900, r.ms.begin() + 1100);
    const std::vector<double> at10k(r.ms.end() - 200, r.ms.end());
    state.counters["p50_ms_1k"] = percentile(at1k, 0.50);
    state.counters["p95_ms_1k"] = percentile(at1k, 0.95);
    state.counters["p50_ms_10k"] = percentile(at10k, 0.50);
    state.counters["p95_ms_10k"] = percentile(at10k, 0.95);
  }
}
BENCHMARK(BM_GateTenThousandInOneBatch)->Iterations(1)->Unit(benchmark::kSecond);

void BM_GateEachWriteCommits(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = fresh_dir("single");
    core::Connection conn((dir / "core.db").string());
    prepare_ledger(conn);
    const Run r = run(conn, 2000, false);
    state.counters["facts_per_s"] = 2000 / r.seconds;
    state.counters["matrix_loads"] = static_cast<double>(gate::_fact_matrix_loads());
    state.counters["p50_ms"] = percentile(r.ms, 0.50);
    state.counters["p95_ms"] = percentile(r.ms, 0.95);
  }
}
BENCHMARK(BM_GateEachWriteCommits)->Iterations(1)->Unit(benchmark::kSecond);


// Words ranked for Zipf's law: a dictionary's plain words (letters only, no
// possessive forms) in a fixed shuffle, rank r (from 0) weighing 1 / (r + 1).
struct Vocabulary {
  std::vector<std::string> words;
  std::vector<double> cumulative;  // of the weights, by rank
};

// From the word list at `path`; no words when it cannot be read.
Vocabulary ranked_words(const std::string& path) {
  Vocabulary v;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isalpha(c); }))
      v.words.push_back(line);
  // A Fisher-Yates shuffle of our own: std::shuffle's draws differ between
  // libraries, and the texts should not.
  std::mt19937 rng(153);
  for (std::size_t i = v.words.size(); i > 1; --i) std::swap(v.words[i - 1], v.words[rng() % i]);
  double sum = 0.0;
  for (std::size_t r = 0; r < v.words.size(); ++r) v.cumulative.push_back(sum += 1.0 / static_cast<double>(r + 1));
  return v;
}

// Fact texts as people write them: ten to eighteen words (about fourteen),
// each drawn by Zipf's law, so that a few words recur in many texts and most
// are rare, as in prose. Each seed gives its own stream of texts; a text may
// repeat (a memory repeats).
class FactTexts {
 public:
  FactTexts(const Vocabulary& vocabulary, std::uint32_t seed) : vocabulary_(vocabulary), rng_(seed) {}

  std::string next() {
    const std::size_t length = 10 + rng_() % 9;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      if (i > 0) text += ' ';
      text += vocabulary_.words[rank()];
    }
    return text;
  }

 private:
  // The draw is scaled by hand from 32 bits so that every library gives the
  // same ranks.
  std::size_t rank() {
    const auto& c = vocabulary_.cumulative;
    const double u = static_cast<double>(rng_()) / 4294967296.0 * c.back();
    return std::min(static_cast<std::size_t>(std::upper_bound(c.begin(), c.end(), u) - c.begin()), c.size() - 1);
  }

  const Vocabulary& vocabulary_;
  std::mt19937 rng_;
};

std::string g_words = "/usr/share/dict/words";  // --words=PATH

double thread_cpu_us() { return testsupport::thread_cpu_seconds() * 1e6; }

void BM_GateOnFactTexts(benchmark::State& state) {
  static std::map<std::int64_t, double> per_item_by_facts;
  constexpr int kItems = 200;
  const auto facts = static_cast<std::size_t>(state.range(0));
  const auto embed = engine::ingest::hash_embed_fn();
  static const Vocabulary vocabulary = ranked_words(g_words);
  if (vocabulary.words.empty()) {
    state.SkipWithError(("no word list at " + g_words +
                         ": install wamerican (tools/install-deps.sh) or give --words=PATH").c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path dir = fresh_dir("texts");
    core::Connection conn((dir / "core.db").string());
    prepare_ledger(conn);
    {
      FactTexts stored(vocabulary, 1);
      ledger::BatchScope batch(conn);
      for (std::size_t i = 0; i < facts; ++i) {
        const std::string text = stored.next();
        ledger::create_fact(conn, "p",
                            {.type = "mutable_fact",
                             .text = text,
                             .embedding = store::pack_embedding(embed(text)),
                             .importance = 5,
                             .source_episode_ids = std::vector<std::int64_t>{1}});
      }
      batch.commit();
    }
    const LocalRuntimeConfig cfg;
    const gate::CandidateArgs args{.source_episode_ids = {1},
                                   .embed_fn = embed,
                                   .judge_fn = [](const std::string&) { return std::string(R"({"verdict":"novel"})"); },
                                   .config = &cfg};
    FactTexts fresh(vocabulary, 2);
    std::vector<std::string> items;
    for (int i = 0; i < kItems + 1; ++i) items.push_back(fresh.next());
    std::string decisions;
    ledger::BatchScope batch(conn);
    // The first item reads the stored rows; the others find them current.
    gate::process_candidate(conn, "p", {.text = items[0]}, args);
    const std::size_t loads = gate::_fact_matrix_loads();
    const std::string items_window = "items_" + std::to_string(facts) + "_x" + std::to_string(kItems);
    CALLGRIND_START_INSTRUMENTATION;
    const double c0 = thread_cpu_us();
    for (int i = 1; i <= kItems; ++i) {
      const auto out = gate::process_candidate(conn, "p", {.text = items[static_cast<std::size_t>(i)]}, args);
      decisions += out.decision + " " + std::to_string(out.fact_id.value_or(0)) + " " +
                   std::to_string(out.matched_fact_id.value_or(0)) + " " + common::float_repr(out.max_sim) + "\n";
    }
    const double item_us = (thread_cpu_us() - c0) / kItems;
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(items_window.c_str());
    batch.commit();
    std::vector<std::vector<double>> queries;
    for (int i = 0; i < kItems; ++i) queries.push_back(embed(fresh.next()));
    gate::_top_matches(conn, "p", queries[0], 8);
    std::string scans;
    const std::string scans_window = "scans_" + std::to_string(facts) + "_x" + std::to_string(kItems);
    CALLGRIND_START_INSTRUMENTATION;
    const double s0 = thread_cpu_us();
    for (const auto& q : queries)
      for (const auto& m : gate::_top_matches(conn, "p", q, 8))
        scans += std::to_string(m.id) + " " + common::float_repr(m.similarity) + "\n";
    const double scan_us = (thread_cpu_us() - s0) / kItems;
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(scans_window.c_str());
    // Reads of every stored row inside the measured windows (0 when the
    // cached scans stay current through the gate's own writes).
    state.counters["row_reads"] = static_cast<double>(gate::_fact_matrix_loads() - loads);
    state.counters["cpu_us_per_item"] = item_us;
    state.counters["cpu_us_per_scan"] = scan_us;
    per_item_by_facts[state.range(0)] = item_us;
    if (per_item_by_facts.count(1000) && state.range(0) > 1000)
      state.counters["cpu_ratio"] = item_us / per_item_by_facts[1000];
    state.SetLabel("decisions " + common::sha256_hex(decisions).substr(0, 12) + " scan_digest " +
                   common::sha256_hex(scans).substr(0, 12));
    gate::clear_fact_matrices();
    conn.close();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_GateOnFactTexts)
    ->ArgName("facts")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The local engine's install key goes to a private home, not the user's;
  // the product profile is the shipped one (scrivan).
  const fs::path home = fresh_dir("home");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QUILLMERE_PRODUCT", "scrivan", 1);
  // --words=PATH: the word list of the fact texts (Debian's wamerican by
  // default).
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--words="))
      g_words = arg.substr(8);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  fs::remove_all(home.parent_path());
  return 0;
}
