// Authenticated edits: one whole edit of a 100 KB Python file with 10
// fact-use claims (hash check, parse, atomic replacement with fsync, the
// witness module, signing and the post-write check), the parse check on its
// own, and signing plus verifying one receipt.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/hashing.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"
#include "engine/memory/code/witness/edit.hpp"
#include "engine/memory/code/witness/receipts.hpp"

namespace fs = std::filesystem;
namespace w = engine::memory::witness;

namespace {

// Signing and verifying must use the same key, so both benchmarks that need one take it from here.
const std::string KEY = "0123456789abcdef0123456789abcdef";

// About 100 KB of top-level functions, each calling two others.
std::string hundred_kb_source(const std::string& marker) {
  // Only this first line depends on the marker. Two markers give files with different hashes but
  // the same functions, so one set of facts fits both.
  std::string out = "# " + marker + "\n";
  // The size is tested before each whole function, so the text ends a little past 102,400 bytes
  // and no function is cut short.
  for (int i = 0; out.size() < 100 * 1024; ++i) {
    const std::string n = std::to_string(i);
    // The parameters here and the calls in the body are repeated as expected values in the edit
    // benchmark; change them together.
    out += "def fn_" + n + "(a, b=1, *args, key=None, **kw):\n";
    out += "    total = helper_" + n + "(a) + other.combine(b, key)\n";
    out += "    for item in args:\n        total += len(item)\n";
    out += "    return total\n\n\n";
  }
  return out;
}

struct Repo {
  fs::path root = fs::temp_directory_path() /
                  ("qs-bench-witness-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  Repo() { fs::create_directories(root / "tessary_orvo"); }
  ~Repo() {
    // Cleanup errors are dropped, since a destructor must not throw.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Swaps one file between two texts, so every iteration makes a real change and never rewrites the
// same content.
void BM_EditOf100KbFileWithTenClaims(benchmark::State& state) {
  Repo repo;
  const std::string path = "tessary_orvo/big.py";
  const std::string sources[2] = {hundred_kb_source("first"), hundred_kb_source("second")};
  std::ofstream(repo.root / path, std::ios::binary) << sources[0];
  std::vector<w::WitnessFact> facts;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    // Facts 0, 3, 6 and 9 check a signature, 1, 4 and 7 the calls, and 2, 5 and 8 a definition
    // count.
    const std::string kind = i % 3 == 0 ? "signature" : i % 3 == 1 ? "calls" : "def_count";
    // The lists do not follow source order: "key" comes before "*args", and the calls are
    // alphabetical, with other.combine given as plain "combine". Fact 4, for example, expects
    // combine, helper_4 and len.
    nlohmann::ordered_json expected = kind == "signature" ? nlohmann::ordered_json::array({"a", "b", "key", "*args", "**kw"})
                                      : kind == "calls"   ? nlohmann::ordered_json::array({"combine", "helper_" + n, "len"})
                                                          : nlohmann::ordered_json(1);
    // A def_count fact names no function; the other kinds name fn_ with the fact's own number.
    facts.push_back({"fact-" + n, kind, path, expected, kind == "def_count" ? std::nullopt : std::optional("fn_" + n)});
  }
  w::WitnessEditOptions options;
  options.event_id = "ev-1";
  options.actor_principal_id = "agent:bench";
  options.authentication_key = KEY;
  options.enabled = true;
  std::size_t turn = 0;
  for (auto _ : state) {
    // Must be the hash of the text now on disk. Turn 0 expects the first text and writes the
    // second, turn 1 the reverse, so each edit has to land before the next hash can match. This
    // hashing is part of the measured time.
    options.expected_before_sha256 = common::sha256_hex(sources[turn % 2]);
    const auto result = w::apply_edit_with_witness_tests(repo.root, path, sources[(turn + 1) % 2], facts, options);
    benchmark::DoNotOptimize(result.applied);
    ++turn;
  }
  state.counters["file_bytes"] = static_cast<double>(sources[0].size());
}
BENCHMARK(BM_EditOf100KbFileWithTenClaims)->Unit(benchmark::kMillisecond);

// The edit's parse check alone, on the same file: most of the edit's time.
void BM_ParseCheckOf100KbFile(benchmark::State& state) {
  const std::string source = hundred_kb_source("first");
  for (auto _ : state) {
    // The parse result is a temporary that lives until the end of the statement, so each iteration
    // also pays for destroying it.
    benchmark::DoNotOptimize(engine::memory::code_recall::python::parse(source).nodes().size());
  }
}
BENCHMARK(BM_ParseCheckOf100KbFile)->Unit(benchmark::kMillisecond);

void BM_SignAndVerifyReceipt(benchmark::State& state) {
  w::AppliedFactUseReceiptV1 receipt;
  receipt.version = std::string(w::RECEIPT_VERSION);
  receipt.event_id = "ev-1";
  receipt.actor_principal_id = "agent:1";
  receipt.relative_path = "tessary_orvo/a.py";
  // Each digest field gets 64 hex digits, the length of a SHA-256 in hex, with a different letter
  // per field.
  receipt.before_sha256 = std::string(64, 'a');
  receipt.after_sha256 = std::string(64, 'b');
  receipt.fact_ids = {"f-1", "f_2"};
  receipt.facts_sha256 = std::string(64, 'c');
  receipt.witness_relative_path = "tests/_quillmere_witness/test_memory_facts_3e987ad3bccd0bdd.py";
  receipt.witness_sha256 = std::string(64, 'd');
  for (auto _ : state) {
    // Signing and verifying share one iteration, so the reported time is the sum of both.
    const auto signed_receipt = w::sign_applied_fact_use_receipt(receipt, KEY);
    const bool ok = w::verify_applied_fact_use_receipt(signed_receipt, KEY);
    // Marks the run as failed with this message instead of reporting a time; the rest of the loop
    // body still executes.
    if (!ok) state.SkipWithError("receipt did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignAndVerifyReceipt)->Unit(benchmark::kMicrosecond);

}  // namespace


BENCHMARK_MAIN();
