// The write gate end to end: 10,000 distinct candidates through
// process_candidate into an empty project (local decision engine, an
// in-process deterministic embedder of 768 values, sketch off) inside one
// ledger batch; facts per second overall and per-candidate p50/p95 around
// 1k and 10k active facts. Then 2,000 candidates with every write committing
// on its own (write-ahead log, synchronous NORMAL, as the core runs).
//
// BM_GateOnFactTexts/facts:N: what a project's gate does as its memory
// grows. N stored facts written through the ledger, each a varied fact text
// (FactTexts) embedded by the token-hash embedder the ingest uses without a
// model; then kItems new fact texts through process_candidate with the same
// embedder, and the nearest-fact scan alone for those texts. cpu_us_per_item
// and cpu_us_per_scan are thread CPU; cpu_ratio (on the largest N run) is
// its per-item figure over that of N = 1,000. decisions is a digest of every
// item's outcome (decision, rows, similarity), and scan_digest one of every
// scan's matches, so that two builds can be shown to decide the same.
// Under callgrind (--instr-atstart=no) only the items and the scans are
// instrumented, dumped as items_N_xK and scans_N_xK (K of each);
// bench/gate_instructions.sh
// runs that and prints instructions per item and the ratio to N = 1,000.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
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


// Fact texts as a project's memory holds them: many wordings of a few dozen
// kinds of statement (services and ports, owners, dependencies, commands,
// preferences, schedules, paths, limits), with shared function words and
// naming (components named after a few dozen roots, people by first name or
// full name), optional qualifiers and now and then two clauses in one fact.
// Each seed gives its own stream of texts; a text may repeat (a memory
// repeats).
class FactTexts {
 public:
  explicit FactTexts(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string text = clause();
    if (pick(6) == 0) text += pick(2) ? ", and " + lower_first(clause()) : "; " + lower_first(clause());
    if (pick(4) == 0) text += " " + from(kQualifiers);
    return text;
  }

 private:
  static constexpr std::array<std::string_view, 48> kServices{
      "auth",      "billing",  "payments", "search",    "gateway", "scheduler", "indexer", "notifier",
      "ingest",    "reports",  "exporter", "importer",  "mailer",  "uploader",  "catalog", "inventory",
      "checkout",  "profile",  "session",  "analytics", "metrics", "logging",   "audit",   "config",
      "identity",  "ledger",   "invoice",  "pricing",   "quota",   "webhook",   "cache",   "queue",
      "thumbnail", "renderer", "compiler", "linter",    "sync",    "backup",    "archive", "cleanup",
      "router",    "balancer", "tracker",  "feed",      "chat",    "calendar",  "storage", "registry"};
  static constexpr std::array<std::string_view, 24> kPeople{
      "Alice", "Bob",   "Carol", "Dave",  "Erin",  "Frank", "Grace", "Heidi", "Ivan",  "Judy",  "Mallory", "Niaj",
      "Olivia", "Peggy", "Rupert", "Sybil", "Trent", "Uma",  "Victor", "Wendy", "Xavier", "Yara", "Zoe",   "Quentin"};
  static constexpr std::array<std::string_view, 14> kSuffixes{"-api", "-worker", "-db", "-cli", "-v2", "-proxy",
                                                               "-sdk", "-ui", "-agent", "-cron", "-core", "-lite",
                                                               "-bridge", "-store"};
  static constexpr std::array<std::string_view, 16> kSurnames{"Okafor", "Lindqvist", "Tanaka", "Moreau", "Silva",
                                                              "Novak", "Haddad", "Kowalski", "Ivanova", "Mensah",
                                                              "Rossi", "Schmidt", "Nakamura", "Oduya", "Varga",
                                                              "Castillo"};
  static constexpr std::array<std::string_view, 32> kTools{
      "pytest",  "cargo",   "npm",     "pnpm",    "yarn",   "make",    "cmake",  "ninja",
      "docker",  "podman",  "kubectl", "helm",    "terraform", "ansible", "black", "ruff",
      "mypy",    "eslint",  "prettier", "clang-format", "gdb", "valgrind", "perf", "git",
      "rsync",   "sqlite3", "psql",    "redis-cli", "curl", "jq",       "uv",    "poetry"};
  static constexpr std::array<std::string_view, 28> kLibs{
      "React",   "Vue",    "Django",  "Flask",  "FastAPI", "SQLAlchemy", "Pydantic", "NumPy",
      "pandas",  "Tokio",  "Serde",   "Axum",   "Boost",   "fmt",        "spdlog",   "gRPC",
      "protobuf", "OpenSSL", "libcurl", "zlib",  "Express", "Next.js",    "Prisma",   "Kafka",
      "RabbitMQ", "Celery", "Redis",   "Postgres"};
  static constexpr std::array<std::string_view, 20> kThings{
      "timeout",  "retry limit", "batch size", "page size", "pool size",  "cache TTL",   "rate limit",
      "max body", "queue depth", "log level",  "worker count", "chunk size", "buffer size", "deadline",
      "heartbeat", "lease time", "window",     "backoff",   "threshold",  "sample rate"};
  static constexpr std::array<std::string_view, 16> kPlaces{
      "staging", "production", "the dev cluster", "CI", "the nightly job", "local runs", "the canary",
      "the EU region", "the US region", "the test suite", "the release branch", "main", "the laptop",
      "the build farm", "preview deploys", "the sandbox"};
  static constexpr std::array<std::string_view, 24> kDirs{
      "src", "lib", "app", "tests", "scripts", "tools", "docs", "config", "migrations", "static", "internal", "pkg",
      "cmd", "api", "web", "core", "common", "utils", "models", "handlers", "jobs", "workers", "fixtures", "bench"};
  static constexpr std::array<std::string_view, 14> kExt{".py", ".ts", ".tsx", ".rs", ".go", ".cpp", ".hpp",
                                                          ".js", ".toml", ".yaml", ".json", ".sql", ".md", ".sh"};
  static constexpr std::array<std::string_view, 18> kQualifiers{
      "since the last release", "in production", "for now", "until the migration lands", "per the team",
      "as agreed in review", "after the outage", "on every push", "by default", "unless overridden",
      "in the new layout", "according to the runbook", "as of this sprint", "for the beta", "when offline",
      "for large tenants", "behind a flag", "on weekdays"};
  static constexpr std::array<std::string_view, 12> kDays{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                                          "Saturday", "Sunday", "weekday", "night", "hour",
                                                          "morning", "evening"};

  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  template <class List>
  std::string from(const List& list) {
    return std::string(list[pick(static_cast<std::uint32_t>(list.size()))]);
  }
  std::string num(std::uint32_t lo, std::uint32_t hi) { return std::to_string(lo + pick(hi - lo + 1)); }
  std::string path() {
    std::string p = from(kDirs);
    for (std::uint32_t depth = pick(3); depth > 0; --depth) p += "/" + from(kDirs);
    return p + "/" + from(kServices) + (pick(2) ? "_" + from(kServices) : "") + from(kExt);
  }
  static std::string lower_first(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
  }

  // A component's name: most projects name many parts after a few roots.
  std::string component() {
    const std::uint32_t kind = pick(static_cast<std::uint32_t>(kSuffixes.size()) + 4);
    return from(kServices) + (kind < kSuffixes.size() ? std::string(kSuffixes[kind]) : "");
  }
  std::string person() { return from(kPeople) + (pick(3) == 0 ? "" : " " + from(kSurnames)); }

  std::string clause() {
    const std::string svc = component(), other = component(), who = person(), tool = from(kTools),
                      lib = from(kLibs), thing = from(kThings), where = from(kPlaces);
    switch (pick(24)) {
      case 0: return "The " + svc + " service listens on port " + num(1024, 9999);
      case 1: return svc + " runs on port " + num(1024, 9999) + " in " + where;
      case 2: return "The " + svc + " API is served at /" + other + "/v" + num(1, 4);
      case 3: return who + " owns the " + svc + " service";
      case 4: return who + " is the reviewer for changes to " + path();
      case 5: return "The " + svc + " service depends on " + lib + " " + num(1, 5) + "." + num(0, 30);
      case 6: return "We use " + tool + " to " + (pick(2) ? "build" : "test") + " the " + svc + " module";
      case 7: return "Run `" + tool + " " + from(kDirs) + "` before pushing to " + where;
      case 8: return who + " prefers " + tool + " over " + from(kTools) + " for the " + svc + " code";
      case 9: return "The " + thing + " of the " + svc + " client is " + num(1, 600) + (pick(2) ? " seconds" : " ms");
      case 10: return "Set the " + thing + " to " + num(2, 512) + " for " + svc + " in " + where;
      case 11: return "The " + svc + " job runs every " + from(kDays) + " at " + num(0, 23) + ":" + num(10, 59) + " UTC";
      case 12: return "Configuration for " + svc + " lives in " + path();
      case 13: return "The entry point of the " + svc + " worker is " + path();
      case 14: return svc + " talks to " + other + " over " + (pick(2) ? "gRPC" : "HTTP") + " with a " + thing + " of " +
                      num(1, 90) + " s";
      case 15: return "Never call " + other + " directly from " + svc + "; go through the " + from(kServices) + " queue";
      case 16: return "The " + svc + " tables are migrated with " + tool + " from " + path();
      case 17: return who + " asked to keep the " + svc + " " + thing + " at " + num(1, 100);
      case 18: return "Tests for " + svc + " need " + lib + " and a running " + from(kLibs);
      case 19: return "The " + svc + " dashboard shows " + other + " errors per " + from(kDays);
      case 20: return "Deploys of " + svc + " to " + where + " need approval from " + who;
      case 21: return "The " + svc + " module was renamed to " + other + "_" + from(kServices);
      case 22: return svc + " " + (pick(2) ? "caches" : "stores") + " " + other + " results in " + from(kLibs) +
                      " for " + num(1, 48) + " hours";
      default: return "Use " + lib + " version " + num(1, 9) + "." + num(0, 20) + " in " + path();
    }
  }

  std::mt19937 rng_;
};

double thread_cpu_us() { return testsupport::thread_cpu_seconds() * 1e6; }

void BM_GateOnFactTexts(benchmark::State& state) {
  static std::map<std::int64_t, double> per_item_by_facts;
  constexpr int kItems = 200;
  const auto facts = static_cast<std::size_t>(state.range(0));
  const auto embed = engine::ingest::hash_embed_fn();
  for (auto _ : state) {
    const fs::path dir = fresh_dir("texts");
    core::Connection conn((dir / "core.db").string());
    prepare_ledger(conn);
    {
      FactTexts stored(1);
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
    FactTexts fresh(2);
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
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  fs::remove_all(home.parent_path());
  return 0;
}
