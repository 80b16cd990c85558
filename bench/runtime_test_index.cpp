// Runtime test index figures: scope digests of a 2,000-line file, building
// an index over 300 files and 3,000 tests, the widening selector for an
// edit of three 1,000-line files, and the explicit-test context with five
// scopes.
#include "common/hashing.hpp"
#include "support/test_env.hpp"
#include "engine/memory/code/runtime_test_index/builder.hpp"
#include "engine/memory/code/runtime_test_index/scope_diff.hpp"
#include "engine/memory/code/runtime_test_index/scopes.hpp"
#include "engine/memory/code/runtime_test_index/test_context.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;
namespace rti = engine::memory::runtime_test_index;

namespace {

// About `lines` lines: classes of methods with a nested helper, plus
// module-level functions, each with a docstring and a few statements.
std::string python_source(int lines, int seed = 0) {
  // The seed shows up only in the LIMIT line, so files made with different seeds share their
  // scopes and layout but differ in text and hash.
  std::string out = "import os\n\nLIMIT = " + std::to_string(seed) + "\n\n";
  int n = 0;
  // The newlines are recounted over the whole text each round, and whole rounds are added, so the
  // result overshoots. The head gives 4 lines and a round 34 (3 for the class, 4 methods of 7, 3
  // for the function): asking for 2000 takes 59 rounds and gives 2010 lines.
  while (static_cast<int>(std::count(out.begin(), out.end(), '\n')) < lines) {
    const std::string id = std::to_string(n++);
    out += "class Box" + id + ":\n    size = " + id + "\n\n";
    for (int m = 0; m < 4; ++m) {
      const std::string mid = std::to_string(m);
      // The names and the literal after "x * " matter outside this function:
      // BM_WideningSelectorThreeFiles searches for pieces of this text and names scopes such as
      // Box0.method1.helper.
      out += "    def method" + mid + "(self, value=" + mid + "):\n        \"\"\"Doc " + mid + ".\"\"\"\n"
             "        def helper(x):\n            return x * " + mid + "\n"
             "        total = helper(value) + len(os.sep)\n        return total if total > LIMIT else -total\n\n";
    }
    out += "def function" + id + "(a, b=2):\n    return [i * b for i in range(a)]\n\n";
  }
  return out;
}

void BM_ScopeDigests2000Lines(benchmark::State& state) {
  const std::string source = python_source(2000);
  for (auto _ : state) benchmark::DoNotOptimize(rti::_scope_digests(source, "tessary_orvo/big.py"));
}
BENCHMARK(BM_ScopeDigests2000Lines)->Unit(benchmark::kMillisecond);

// The front-end's parse alone, which dominates every figure here.
void BM_ParseOnly2000Lines(benchmark::State& state) {
  // The same text as in BM_ScopeDigests2000Lines, so the two times compare directly.
  const std::string source = python_source(2000);
  for (auto _ : state) benchmark::DoNotOptimize(rti::python::parse(source));
}
BENCHMARK(BM_ParseOnly2000Lines)->Unit(benchmark::kMillisecond);

// 300 files of ten five-line functions; test t runs one function in two
// files.
class SyntheticCoverage final : public rti::CoverageContexts {
 public:
  SyntheticCoverage(const fs::path& root, int files, int tests) {
    for (int f = 0; f < files; ++f) names_.push_back((root / ("tessary_orvo/m" + std::to_string(f) + ".py")).string());
    // Runs parallel to names_: position f in both is the same file.
    lines_.resize(files);
    for (int t = 0; t < tests; ++t) {
      const std::string context = "test|tests/test_m.py::test_" + std::to_string(t);
      // With 300 files the two are never the same, since they differ by 6t + 3, which is odd. Test
      // 12 runs in files 12 and 87. Over 3,000 tests each file gets two of its ten functions
      // covered, by ten tests each.
      for (int f : {t % files, (t * 7 + 3) % files}) {
        const int fn = t % 10;
        for (int line = fn * 6 + 1; line <= fn * 6 + 5; ++line) lines_[f][line].push_back(context);
      }
    }
  }
  std::vector<std::string> measured_files() const override { return names_; }
  std::map<long long, std::vector<std::string>> contexts_by_lineno(const std::string& filename) const override {
    // Names match as exact strings, and an unmeasured file gives an empty map. The search and the
    // copy of the map are part of the time of a build that calls this.
    auto it = std::find(names_.begin(), names_.end(), filename);
    return it == names_.end() ? std::map<long long, std::vector<std::string>>{} : lines_[it - names_.begin()];
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::map<long long, std::vector<std::string>>> lines_;
};

std::string ten_functions() {
  std::string out;
  for (int i = 0; i < 10; ++i) {
    // Five lines of code and a blank one; SyntheticCoverage computes its line numbers from this.
    out += "def f" + std::to_string(i) + "(x):\n    y = x + 1\n    z = y * 2\n    w = z - 3\n    return w\n\n";
  }
  return out;
}

void BM_Build300Files3000Tests(benchmark::State& state) {
  testsupport::TempDir dir;
  // One resolved root serves the files on disk, the measured names and coverage_root, so a symlink
  // in the temporary path cannot give a file two spellings.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "tessary_orvo");
  // The temporary stream closes at the end of the statement, so each file is fully written before
  // the timing starts.
  for (int f = 0; f < 300; ++f) std::ofstream(root / ("tessary_orvo/m" + std::to_string(f) + ".py")) << ten_functions();
  const SyntheticCoverage data(root, 300, 3000);
  for (auto _ : state) benchmark::DoNotOptimize(rti::build_runtime_test_index(data, {.coverage_root = root}));
}
BENCHMARK(BM_Build300Files3000Tests)->Unit(benchmark::kMillisecond);

void BM_WideningSelectorThreeFiles(benchmark::State& state) {
  rti::RuntimeTestIndex index;
  rti::SourceMap before, after;
  for (int f = 0; f < 3; ++f) {
    const std::string path = "tessary_orvo/edit" + std::to_string(f) + ".py";
    const std::string source = python_source(1000, f);
    before.emplace_back(path, source);
    std::string edited = source;
    // Only widens the spacing in Box0.method0, a scope the index lists no test for. Both searches
    // must hit, as replace throws on a position of npos.
    edited.replace(edited.find("return total if"), 6, "return  ");
    // The first "* 1" at a line end is in Box0.method1.helper, so this changes what a scope nested
    // in an indexed method computes.
    edited.replace(edited.find("* 1\n"), 4, "* 5\n");
    after.emplace_back(path, edited);
    index.source_sha256[path] = common::sha256_hex(source);
    index.scope_tests[path + "::Box0.method1"] = {"tests/test_e.py::test_" + std::to_string(f)};
    // test_h is listed under all three files, so the selector meets one test by several paths.
    index.scope_tests[path + "::Box0.method1.helper"] = {"tests/test_e.py::test_h"};
  }
  // Derived from the hashes, so it has to come after the loop that fills them.
  index.source_fingerprint = rti::_fingerprint(index.source_sha256);
  const auto check = rti::select_runtime_tests_for_diff_with_file_fallback(index, before, after);
  // Checked once before timing, so that an early refusal is not reported as a fast selection;
  // after SkipWithError the loop below does not run.
  if (check.status != "resolved") state.SkipWithError(("edit did not resolve: " + check.reason).c_str());
  for (auto _ : state) benchmark::DoNotOptimize(rti::select_runtime_tests_for_diff_with_file_fallback(index, before, after));
}
BENCHMARK(BM_WideningSelectorThreeFiles)->Unit(benchmark::kMillisecond);

void BM_ContextFiveScopes(benchmark::State& state) {
  testsupport::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "tessary_orvo");
  rti::RuntimeTestIndex index;
  const std::string test = "tests/test_c.py::test_context";
  for (int f = 0; f < 5; ++f) {
    const std::string rel = "tessary_orvo/c" + std::to_string(f) + ".py";
    const std::string source = python_source(300, f);
    std::ofstream(root / rel) << source;
    index.source_sha256[rel] = common::sha256_hex(source);
    // Box0 has four methods, so the fifth file takes method0 again; the scopes stay distinct by
    // their path.
    index.test_scopes[test].push_back(rel + "::Box0.method" + std::to_string(f % 4));
  }
  index.source_fingerprint = rti::_fingerprint(index.source_sha256);
  const rti::TestKeyOptions options{.source_root = root, .enabled = true, .after_lookup = {}};
  const auto check = rti::resolve_runtime_context_for_test_key(index, test, options);
  if (check.status != "resolved") state.SkipWithError(("context did not resolve: " + check.reason).c_str());
  for (auto _ : state) benchmark::DoNotOptimize(rti::resolve_runtime_context_for_test_key(index, test, options));
}
BENCHMARK(BM_ContextFiveScopes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
