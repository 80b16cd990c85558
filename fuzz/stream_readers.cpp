// A provider's streamed answer, cut into chunks at places the input picks,
// through the readers that run beside the relay: the SSE pass-through with
// BPE token counting, and the Ollama NDJSON line reader with its lossy
// UTF-8 decoding. Every chunk must be handed back unchanged, and the
// summary must be final exactly once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/pytext.hpp"
#include "fuzz_check.hpp"
#include "proxy/roads/ollama/ndjson_reader.hpp"
#include "proxy/roads/relay/streaming.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"

namespace {

// The first byte picks the chunk sizes (1 to 64 bytes, varying); the rest is
// the answer.
std::vector<std::string> chunks_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out;
  if (size == 0) return out;
  std::size_t step = 1 + data[0] % 64;
  for (std::size_t pos = 1; pos < size; step = 1 + (step * 7 + 3) % 64) {
    const std::size_t n = std::min(step, size - pos);
    out.emplace_back(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto chunks = chunks_of(data, size);

  static proxy::tokenizers::TiktokenCounter counter("cl100k_base");
  counter.reset();
  int finals = 0;
  proxy::roads::SsePassthrough pass(counter, [&](const proxy::roads::StreamSummary& s) {
    ++finals;
    FUZZ_CHECK(s.completed != s.incomplete, "exactly one of completed and incomplete");
    FUZZ_CHECK(s.output_tokens >= 0 && s.cached_input_tokens >= 0, "counts are not negative");
  });
  for (const auto& chunk : chunks) {
    if (!pass.want_more()) break;
    FUZZ_CHECK(pass.relay(chunk) == chunk, "chunks are relayed unchanged");
  }
  if (pass.want_more()) pass.upstream_ended();
  FUZZ_CHECK(finals == 1 && pass.finished(), "the summary is final exactly once");

  for (bool chat : {true, false}) {
    proxy::tokenizers::EstimateCounter estimate;
    proxy::roads::OllamaLineReader reader(chat, estimate);
    for (const auto& chunk : chunks) {
      FUZZ_CHECK(common::valid_utf8(proxy::roads::decode_utf8_ignore(chunk)), "lossy decoding gives UTF-8");
      reader.feed(chunk);
    }
    reader.finish();
    FUZZ_CHECK(estimate.total() >= 0, "estimate is not negative");
  }
  return 0;
}
