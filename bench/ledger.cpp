// Memory ledger costs on the write gate's path: the normal form of a
// candidate's text (computed once per candidate, in process) and fact writes
// one commit each versus inside one batch.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/storage/db.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/facts.hpp"
#include "engine/memory/base/ledger/text.hpp"
#include "engine/memory/base/store/schema.hpp"

using namespace engine::memory::ledger;

namespace {

// 200-character texts of the kinds the gate sees: plain English with code
// words, accented prose, and mixed scripts with symbols.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = [] {
    const std::string seeds[] = {
        "The deployment pipeline, version 2.4, runs on port 8443; retries=3 & timeout_ms = 1500. Next step: "
        "migrate db/users.sql to SHARD_02 today, then re-check every cache key (see utils/helpers.py).",
        "Caf\u00e9 owners said: \u201cit's fine!\u201d \u2014 Gr\u00f6\u00dfe 5 \u20ac, na\u00efve "
        "fa\u00e7ade, \u00c9COLE \u00e0 Z\u00fcrich; l'\u00e9t\u00e9 d\u00e9j\u00e0 pass\u00e9.",
        "\u0130stanbul \u4e2d\u6587\u6d4b\u8bd5 \u0394\u039f\u039a\u0399\u039c\u0397 x\u00b2\u00bd \U0001F600 "
        "\u0440\u0443\u0441\u0441\u043a\u0438\u0439 \u0442\u0435\u043a\u0441\u0442 e\u0301x.",
    };
    std::vector<std::string> out;
    for (const auto& s : seeds) {
      std::string text;
      while (text.size() < 1000) text += s + " ";
      // Cut at 200 code points, never inside a UTF-8 sequence.
      std::size_t cps = 0, i = 0;
      while (i < text.size() && cps < 200) {
        ++cps;
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      }
      out.push_back(text.substr(0, i));
    }
    return out;
  }();
  return t;
}

void BM_normalize_text(benchmark::State& state) {
  const std::string& text = texts()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(normalize_text(text));
  state.SetLabel(state.range(0) == 0 ? "ascii" : state.range(0) == 1 ? "latin" : "mixed scripts");
}
BENCHMARK(BM_normalize_text)->DenseRange(0, 2);

void BM_text_hash(benchmark::State& state) {
  const std::string& text = texts()[0];
  for (auto _ : state) benchmark::DoNotOptimize(text_hash(text));
}
BENCHMARK(BM_text_hash);

namespace fs = std::filesystem;

struct TempDb {
  fs::path dir = fs::temp_directory_path() / ("qs-bench-ledger-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  TempDb() { fs::create_directories(dir); }
  ~TempDb() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Fact writes on a core database file set up as the core sets it up (WAL,
// default durability). Argument 0: one commit per fact, as the gate writes
// them; 1: facts inside batches of 500, as a bulk import would.
void BM_create_fact(benchmark::State& state) {
  TempDb tmp;
  core::Connection conn = core::storage::open_core_file(tmp.dir / "core.db");
  conn.execute("PRAGMA journal_mode = WAL");
  engine::memory::store::apply_v6_schema(conn);
  const bool batched = state.range(0) == 1;
  const std::string embedding(768 * 4, '\x01');
  std::optional<BatchScope> batch;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (batched && !batch) batch.emplace(conn);
    create_fact(conn, "bench",
                NewFact{.type = "mutable_fact",
                        .text = "The deployment pipeline runs on port " + std::to_string(n) + " (see deploy.sh)",
                        .embedding = embedding,
                        .importance = 5,
                        .source_episode_ids = std::vector<std::int64_t>{n, n + 1}});
    if (batched && ++n % 500 == 0) {
      batch->commit();
      batch.reset();
    } else if (!batched) {
      ++n;
    }
  }
  if (batch) batch->commit();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(batched ? "batches of 500" : "one commit each");
}
BENCHMARK(BM_create_fact)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
