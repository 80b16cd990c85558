// Code scopes: chunking and scope-hashing a 10,000-line Python file, the
// tree-sitter parse and walk rate per thread, the logic hash of a 100-line
// function, and store::cosine_blob of a 768-value blob.
#include <benchmark/benchmark.h>

#include "engine/memory/code/code_recall/code_chunk_index.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/code/code_recall/logic_hash.hpp"
#include "engine/memory/code/code_recall/treesitter_chunk.hpp"

#include <cmath>
#include <string>
#include <vector>

using namespace engine::memory::code_recall;
namespace store = engine::memory::store;

namespace {

// One class of 18 lines: a docstring, a constructor and two methods.
std::string python_class(int k) {
  // The number goes into the class name, the docstring and the default limit, so class 0 and class
  // 1 differ in those places, while the text of fetch and refresh is the same in every class.
  const std::string n = std::to_string(k);
  return "class Service" + n + "(Base):\n"
         "    \"\"\"Service number " + n + ".\"\"\"\n"
         "\n"
         "    def __init__(self, store, limit=" + n + "):\n"
         "        self.store = store  # backing store\n"
         "        self.limit = limit\n"
         "\n"
         "    def fetch(self, key, *, default=None):\n"
         "        value = self.store.get(key, default)\n"
         "        if value is None and key.startswith('x'):\n"
         "            raise KeyError(f'missing {key!r}')\n"
         "        return [v for v in value if v][: self.limit]\n"
         "\n"
         "    async def refresh(self, keys):\n"
         "        for key in keys:\n"
         "            await self.store.reload(key)\n"
         "        return len(keys)\n"
         "\n";
}

// Appends whole classes until the text has at least the asked number of lines, so it can run over:
// 10,000 lines at 18 a class take 556 classes, which make 10,008 lines. The size test makes even a
// count of zero yield one class.
std::string python_file(int lines) {
  std::string out;
  // The newlines are counted again from the start before each class, so the cost grows with the
  // square of the length; callers build the text before their timed loop.
  for (int k = 0; out.size() < 1 || static_cast<int>(std::count(out.begin(), out.end(), '\n')) < lines; ++k) {
    out += python_class(k);
  }
  return out;
}

// The size is a lower bound: the last class is kept whole, so the result may pass it by less than
// one class.
std::string javascript_file(std::size_t bytes) {
  std::string out;
  for (int k = 0; out.size() < bytes; ++k) {
    const std::string n = std::to_string(k);
    out += "// handler " + n + "\nexport class Handler" + n + " extends Base {\n  constructor(store) { super(); this.store = store; }\n"
           "  async get(key, fallback = null) {\n    const v = await this.store.get(key);\n"
           "    return v ?? fallback;\n  }\n  static of = (s) => new Handler" + n + "(s);\n}\n";
  }
  return out;
}

void BM_ChunkAndScopeHashPython10kLines(benchmark::State& state) {
  const std::string source = python_file(10000);
  std::size_t scopes = 0;
  for (auto _ : state) {
    auto chunks = chunk_python(source);
    for (const auto& [name, body] : chunks) benchmark::DoNotOptimize(scope_hash(body));
    // Every pass chunks the same text, so the count left by the last pass stands for all of them.
    scopes = chunks.size();
  }
  state.counters["scopes"] = static_cast<double>(scopes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_ChunkAndScopeHashPython10kLines)->Unit(benchmark::kMillisecond);

// The floor under the figure above: the grammar's parse of the same file
// alone, without building the syntax tree or cutting scopes.
void BM_TreeSitterPythonParseOnly10kLines(benchmark::State& state) {
  const std::string source = python_file(10000);
  // The parser lookup sits inside the loop and is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(parse_bytes(_parser("python"), source));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_TreeSitterPythonParseOnly10kLines)->Unit(benchmark::kMillisecond);

// With four threads the library runs this whole function in each of them, so each builds its own
// source before the loop and reports the bytes of its own iterations.
void BM_TreeSitterParseAndWalk(benchmark::State& state) {
  const std::string source = javascript_file(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(chunk(source, "javascript"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_TreeSitterParseAndWalk)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4);

void BM_LogicHashPython100LineFunction(benchmark::State& state) {
  std::string body = "def handle(request, store, *, retries=3):\n    \"\"\"Handle one request.\"\"\"\n";
  // The body starts at 2 lines and each pass adds 3, so the loop stops after 33 passes at 101
  // lines; the closing return makes 102.
  for (int i = 0; body.size() < 1 || std::count(body.begin(), body.end(), '\n') < 99; ++i) {
    const std::string n = std::to_string(i);
    body += "    value" + n + " = store.get('key" + n + "', " + n + ")  # read " + n + "\n";
    body += "    if value" + n + " > retries:\n        request.log(f'{value" + n + "!r} over', level=2)\n";
  }
  body += "    return request\n";
  for (auto _ : state) benchmark::DoNotOptimize(canonical_logic_hash(body, "python"));
}
BENCHMARK(BM_LogicHashPython100LineFunction)->Unit(benchmark::kMicrosecond);

void BM_CosineBlob768(benchmark::State& state) {
  std::vector<double> stored, query;
  // Fixed formulas instead of random numbers give the same two vectors in every run.
  for (int i = 0; i < 768; ++i) {
    stored.push_back(std::sin(i * 0.37) * 0.1);
    query.push_back(std::cos(i * 0.11) * 0.05);
  }
  // Packing happens once before the loop, so only the comparison of the blob with the unpacked
  // query is timed.
  const std::string blob = store::pack_embedding(stored);
  for (auto _ : state) benchmark::DoNotOptimize(store::cosine_blob(blob, query));
}
BENCHMARK(BM_CosineBlob768)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
