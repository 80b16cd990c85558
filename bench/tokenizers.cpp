// Encode throughput of the BPE tokenizer on source code, and the cost of the
// SSE pass-through per relayed chunk. The source text is the tree-sitter
// runtime's C files (fetched by the install script); bench/tokenizers_node.js
// measures the npm js-tiktoken package on the same text for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/resources.hpp"
#include "proxy/roads/relay/streaming.hpp"
#include "proxy/tokenizers/bpe.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"

namespace {

const std::string& source_text() {
  static const std::string text = [] {
    auto lib = common::find_resource("tree-sitter/vendor/tree-sitter/lib/src/lib.c");
    if (!lib) throw std::runtime_error("tree-sitter sources not installed");
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(lib->parent_path()))
      if (e.path().extension() == ".c") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }();
  return text;
}

void encode_source(benchmark::State& state, const char* encoding) {
  const auto& enc = proxy::tokenizers::get_encoding(encoding);
  const std::string& text = source_text();
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = enc.count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_EncodeSource_cl100k(benchmark::State& state) { encode_source(state, "cl100k_base"); }
void BM_EncodeSource_o200k(benchmark::State& state) { encode_source(state, "o200k_base"); }
BENCHMARK(BM_EncodeSource_cl100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSource_o200k)->Unit(benchmark::kMillisecond);

// An OpenAI chat stream of `n` content chunks, one event per upstream chunk.
std::vector<std::string> chat_stream(int n) {
  std::vector<std::string> chunks;
  static const char* words[] = {"Hello", " world", ", here", " is", " some", " code:", " `x", " +=", " 1`", ".\n"};
  for (int i = 0; i < n; ++i)
    chunks.push_back(std::string(R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,)"
                                 R"("model":"gpt-4o","choices":[{"index":0,"delta":{"content":")") +
                     words[i % 10] + "\"},\"finish_reason\":null}]}\n\n");
  chunks.push_back("data: [DONE]\n\n");
  return chunks;
}

// Relays every chunk through a fresh pass-through per iteration.
void relay_chunks(benchmark::State& state, const std::vector<std::string>& chunks) {
  std::int64_t relayed = 0;
  for (auto _ : state) {
    proxy::tokenizers::TiktokenCounter counter("cl100k_base");
    proxy::roads::SsePassthrough pass(counter);
    std::size_t k = 0;
    while (pass.want_more() && k < chunks.size()) {
      benchmark::DoNotOptimize(pass.relay(chunks[k++]).size());
      ++relayed;
    }
  }
  state.SetItemsProcessed(relayed);
}

void BM_SseRelayPerChunk(benchmark::State& state) { relay_chunks(state, chat_stream(256)); }
BENCHMARK(BM_SseRelayPerChunk);

// The same stream cut into 7-byte pieces: events straddle chunks.
void BM_SseRelayTinyChunks(benchmark::State& state) {
  std::string body;
  for (const auto& c : chat_stream(256)) body += c;
  std::vector<std::string> chunks;
  for (std::size_t pos = 0; pos < body.size(); pos += 7) chunks.push_back(body.substr(pos, 7));
  relay_chunks(state, chunks);
}
BENCHMARK(BM_SseRelayTinyChunks);

// Loading and verifying a rank table (once per process in the proxy).
void load_table(benchmark::State& state, const char* name, const char* sha256) {
  const auto path = common::find_resource(std::string("tiktoken/encoders/") + name + ".json");
  for (auto _ : state) benchmark::DoNotOptimize(proxy::tokenizers::Encoding::load(name, *path, sha256));
}
void BM_LoadTable_cl100k(benchmark::State& state) {
  load_table(state, "cl100k_base", "49a4e05dea02c8fafbd50cc4725c4aab8f39386c0afedef118e0dfebc2fe523a");
}
void BM_LoadTable_o200k(benchmark::State& state) {
  load_table(state, "o200k_base", "df53e1a5f146e33a1b144d12ad9d685ee1b54dbc8b0950791ed45c933b119dc1");
}
BENCHMARK(BM_LoadTable_cl100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadTable_o200k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
