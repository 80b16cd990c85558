// Token figures for model calls whose answers report none: streamed requests
// without a final usage chunk, and Ollama answers whose totals are missing.
// Reported figures always win; 0 (or nullopt) means "no figure".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "proxy/tokenizers/estimate_counter.hpp"
#include "proxy/tokenizers/token_counter.hpp"

namespace proxy::upstream {

/// The input estimate of a streamed request: `counter`'s count of the
/// forwarded body written as compact JSON with sorted keys and non-ASCII kept
/// (so the injected block and tool schemas count). 0 when the body cannot be
/// written as JSON; when the counter fails, code points / 4. Leaves the
/// counter reset. Never throws.
std::int64_t _estimate_stream_input_tokens(const nlohmann::ordered_json& forwarded_body,
                                           tokenizers::TokenCounter& counter);

/// The input estimate of an Ollama body: for a chat body (it has "messages")
/// the sum of the per-message estimates of each non-empty text "content";
/// for a generate body the estimate of its "system" and "prompt" texts
/// joined by a newline. Roles, images and tool calls count nothing.
std::int64_t _estimate_ollama_input_tokens(const nlohmann::ordered_json& forwarded_body,
                                           const tokenizers::EstimateCounter& counter);

/// (prompt_eval_count, eval_count) of the last line of an Ollama answer
/// (NDJSON or one document; lines end at LF, CR LF or CR) that is a JSON
/// object carrying either; blank, partial and non-JSON lines are skipped. A
/// value that is not a finite number gives nullopt for it. Never throws.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> _parse_ollama_ndjson_totals(
    std::string_view body);

}  // namespace proxy::upstream
