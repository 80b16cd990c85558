// Reading a relayed answer's bytes beside the relay: the lossy UTF-8
// decoding of one chunk, and the Ollama NDJSON line reader that counts the
// answer's text and takes its final token count. Pure functions on bytes a
// provider sent; nothing here touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "harness/tokenizers/estimate_counter.hpp"

namespace harness::roads {

/// `bytes` decoded as UTF-8 with every byte that does not belong to a valid
/// sequence dropped (a sequence cut at a chunk boundary is dropped whole).
std::string decode_utf8_ignore(std::string_view bytes);

/// Examines one chunk of an Ollama NDJSON answer on its own (no line is
/// carried over between chunks): the chunk is decoded as UTF-8 with bad bytes
/// dropped and split at line boundaries; each non-blank line's text ("content"
/// of "message" for the chat shape, "response" otherwise) goes into `counter`,
/// and a line with a truthy "done" sets `output_tokens` from a non-null
/// "eval_count" and `input_tokens` from a non-null "prompt_eval_count" (the
/// provider's own counts, which its final line carries). The first line that
/// is not a JSON object of that shape ends the examination of the chunk
/// (earlier lines keep their effect). Never throws.
void examine_ollama_chunk(std::string_view chunk, bool chat_shape, tokenizers::EstimateCounter& counter,
                          std::int64_t& output_tokens, std::int64_t& input_tokens);

}  // namespace harness::roads
