// Small helpers the protocol handlers share: the context and counterfactual
// token figures of a finished call, the provider-reported cached input
// tokens, and the recognition of the one client request whose tool calls
// must be streamed in a single chunk.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "proxy/memory_client/session_state.hpp"

namespace proxy::roads {

/// The token figures of the context payload the core served for a request.
struct InjectionTokenFigures {
  std::int64_t token_count = 0;
  std::optional<std::int64_t> raw_codebase_tokens;
};

/// (injected tokens, counterfactual tokens) for one finished model call.
/// Injected: the payload's token count when the block was placed, else 0
/// (never negative). Counterfactual: actual - injected + raw repository
/// tokens (at least 0), given at most once per session record: only for a
/// completed call with a measured input count and a known repository size,
/// and only by the call that claims the record's counterfactual under
/// `sessions_lock`.
std::pair<std::int64_t, std::optional<std::int64_t>> _telemetry_context_counts(
    memory_client::SessionState& session_state, std::mutex& sessions_lock, const std::optional<InjectionTokenFigures>& payload,
    bool injected, std::optional<std::int64_t> actual_input_tokens, bool completed, bool allow_counterfactual = true);

/// (cached input tokens >= 0, source label) from a provider usage object:
/// "anthropic" reads cache_read_input_tokens, "gemini" cachedContentTokenCount,
/// any other label prompt_tokens_details / input_tokens_details .cached_tokens
/// (label "<protocol>.cached_tokens"). The label is set when the raw value is.
/// Never throws: unusable values give (0, nullopt).
std::pair<std::int64_t, std::optional<std::string>> _cached_usage(const nlohmann::ordered_json& usage,
                                                                  std::string_view protocol);

/// The whole prompt's tokens from an Anthropic usage object: "input_tokens"
/// plus "cache_creation_input_tokens" and "cache_read_input_tokens", which
/// Anthropic's input count leaves out (the other providers count cached
/// tokens inside their input figure, and the record's input is the whole
/// prompt on every road). nullopt without a usable "input_tokens".
std::optional<std::int64_t> _anthropic_prompt_tokens(const nlohmann::ordered_json& usage);

/// True for a streamed request that offers a tool whose function is named
/// exactly "edit_existing_file" (the Continue editor's file-editing tool).
bool _requires_atomic_continue_tool_stream(const nlohmann::ordered_json& body);

}  // namespace proxy::roads
