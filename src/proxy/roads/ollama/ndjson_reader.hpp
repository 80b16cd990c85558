// Reading a relayed answer's bytes beside the relay: the lossy UTF-8
// decoding, and the Ollama NDJSON line reader that counts the answer's text
// and takes its final token counts. Pure functions on bytes a
// provider sent; nothing here touches the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/tokenizers/estimate_counter.hpp"

namespace proxy::roads {

/// `bytes` decoded as UTF-8 with every byte that does not belong to a valid
/// sequence dropped (a sequence cut at a chunk boundary is dropped whole).
std::string decode_utf8_ignore(std::string_view bytes);

/// Reads an Ollama NDJSON answer beside the relay, chunk by chunk as the
/// chunks arrive. Only whole lines are examined: the bytes after a chunk's
/// last LF are kept (raw, so a character cut at the boundary stays whole)
/// and completed by the next chunk, so that a line split across network
/// chunks (the final one carries the provider's counts) is still read. A
/// partial line longer than `kMaxCarriedLine` is dropped with the rest of
/// that line: memory stays bounded by one chunk plus that cap.
///
/// The lines a chunk completes are decoded as UTF-8 with bad bytes dropped
/// and split at line boundaries; each non-blank line's text ("content" of
/// "message" for the chat shape, "response" otherwise) goes into the
/// counter, and a line with a truthy "done" sets `output_tokens()` from a
/// non-null "eval_count" and `input_tokens()` from a non-null
/// "prompt_eval_count" (the provider's own counts, which its final line
/// carries; a later such line overwrites). The first line that is not a
/// JSON object of that shape ends the examination of the lines that chunk
/// completed (earlier lines keep their effect). Never throws.
///
/// Not thread-safe; one reader per stream. `counter` must outlive it.
class OllamaLineReader {
 public:
  static constexpr std::size_t kMaxCarriedLine = 256u << 10;

  OllamaLineReader(bool chat_shape, tokenizers::EstimateCounter& counter) : chat_shape_(chat_shape), counter_(counter) {}

  /// Examines the lines `chunk` completes and keeps its unfinished last line.
  void feed(std::string_view chunk);
  /// The stream ended: examines the unfinished last line, if any.
  void finish();

  /// 0 until a line with a truthy "done" carried the count.
  std::int64_t output_tokens() const { return output_tokens_; }
  std::int64_t input_tokens() const { return input_tokens_; }

 private:
  void examine(std::string_view lines);

  bool chat_shape_;
  tokenizers::EstimateCounter& counter_;
  std::string carried_;
  bool dropping_line_ = false;  // the rest of an over-long line is skipped up to its LF
  std::int64_t output_tokens_ = 0;
  std::int64_t input_tokens_ = 0;
};

}  // namespace proxy::roads
