// Reading a client's chat request body: a 100 KB body of chat messages with
// long text content, read by parse_json (the single-pass reader for plain
// documents) and by the general reader it falls back to (pre-scan, then
// nlohmann's own reader), with and without array packing.
//
// Reported per benchmark: the time per body and bytes_per_second.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_text.hpp"

namespace {

// About `bytes` of chat: alternating user and assistant turns whose text has
// line breaks, quotes, code and some non-ASCII, as agents send it.
std::string chat_body(std::size_t bytes) {
  const std::string line =
      "The loader reads each row and hands it on.\\n    if (row.size() > limit) { return \\\"too long\\\"; }\\n"
      "Caf\xC3\xA9 \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9 \\u2713 ";
  std::string body = R"({"model":"gpt-4o","stream":false,"temperature":0.2,"max_tokens":4096,"messages":[)"
                     R"({"role":"system","content":"You are terse."})";
  int turn = 0;
  while (body.size() < bytes) {
    std::string text;
    while (text.size() < 6000) text += line;
    body += std::string(R"(,{"role":")") + (turn++ % 2 ? "assistant" : "user") + R"(","content":")" + text + "\"}";
  }
  body += R"(],"tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object",)"
          R"("properties":{"path":{"type":"string"}},"required":["path"]}}}]})";
  return body;
}

const std::string& body_100k() {
  static const std::string body = chat_body(100 * 1024);
  return body;
}

void BM_ParseJson(benchmark::State& state) {
  const std::string& body = body_100k();
  const common::JsonParseOptions options{.pack_arrays_from = static_cast<std::size_t>(state.range(0))};
  for (auto _ : state) benchmark::DoNotOptimize(common::parse_json(body, options));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseJson)->Arg(0)->Arg(1024);

void BM_GeneralReader(benchmark::State& state) {
  const std::string& body = body_100k();
  const common::JsonParseOptions options{.pack_arrays_from = static_cast<std::size_t>(state.range(0))};
  for (auto _ : state) benchmark::DoNotOptimize(common::json_readers::read_general(body, options));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GeneralReader)->Arg(0)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
