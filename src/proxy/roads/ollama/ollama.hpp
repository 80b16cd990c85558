// The Ollama road of the proxy: chat ("/api/chat") and generate
// ("/api/generate") requests get the project's context block or a delta,
// go to the configured Ollama server, come back streamed (NDJSON) or whole,
// and end in one turn record; the model list and model details pass to the
// Ollama server unchanged. The route handlers themselves are declared in
// server/handlers.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "proxy/tokenizers/estimate_counter.hpp"

namespace proxy::roads {

/// The prompt-token estimate of a forwarded Ollama body: with "messages",
/// the sum of the estimates of the text contents; otherwise the estimate of
/// the non-empty "system" and "prompt" joined by a line feed; 0 when there
/// is nothing to count. The counter's running total is not touched.
std::int64_t estimate_ollama_input_tokens(const nlohmann::ordered_json& forwarded_body,
                                          const tokenizers::EstimateCounter& counter);

/// ("prompt_eval_count", "eval_count") of a whole Ollama answer (one JSON
/// document or NDJSON): the last line that is a JSON object carrying either
/// total gives both (a total that is not a number gives none).
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> parse_ollama_ndjson_totals(std::string_view body);

}  // namespace proxy::roads
