/*
 * Gives the road handlers one place to call for provider resolution, upstream failures, context
 * checks and token figures. Most functions forward their arguments unchanged to the providers or
 * upstream code, and exceptions thrown there pass through. The others adapt: they build the 502
 * reply for a failed connection, turn malformed message lists into a 400 refusal, and reduce a
 * payload to the two figures that telemetry needs. Nothing here keeps state between calls.
 */
#include "proxy/roads/base/adapters.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/roads/base/handler_helpers.hpp"
#include "proxy/shared/http_errors.hpp"
#include "proxy/shared/log.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"
#include "proxy/upstream/operator_warnings.hpp"
#include "proxy/providers/provider_resolution.hpp"
#include "settings/diagnostic_events.hpp"

namespace proxy::roads::adapters {
namespace net = common::net;

common::net::Headers receipt_headers(std::string_view provider_id, std::string_view protocol, bool measured) {
  return upstream::_receipt_headers(provider_id, protocol, measured);
}

std::string safe_upstream_error_message(const net::HttpClientError& error) {
  // Hands over the kind of the error alone, so the error's own text cannot reach the reply built
  // from this message.
  return upstream::_safe_upstream_error_message(error.kind());
}

void warn_upstream_unreachable(std::string_view upstream_url, const net::HttpClientError& error) {
  upstream::_warn_upstream_unreachable(upstream_url, error);
}

void warn_upstream_401(std::string_view upstream_url) { upstream::_warn_upstream_401(upstream_url); }

// The body has the form {"error": {"message", "type"}}, with the message taken from
// `safe_upstream_error_message`. `spaced` changes only the JSON style the body is written in, not
// its content.
net::Response connection_error_response(const net::HttpClientError& error, bool spaced) {
  Json inner;
  inner["message"] = safe_upstream_error_message(error);
  inner["type"] = "connection_error";
  Json body;
  body["error"] = inner;
  net::Response r;
  r.status = 502;
  r.headers.set("content-type", "application/json");
  r.body = common::dumps(body, spaced ? common::json_style::standard : common::json_style::compact);
  return r;
}

// --- Provider resolution ----------------------------------------------------

std::string resolve_provider_id(const settings::proxy_config::Config& cfg, std::string_view requested, std::string_view model,
                                std::string_view protocol) {
  return providers::_resolve_provider_id(cfg, requested, model, protocol);
}

std::string provider_upstream(const settings::proxy_config::Config& cfg, std::string_view provider_id) {
  // An unknown provider, or one with an empty address, leaves here as the 400 refusal, so callers
  // need this before they contact an upstream.
  return providers::_provider_upstream(cfg, provider_id);
}

std::string join_provider_endpoint(std::string_view upstream, std::string_view endpoint) {
  return providers::_join_provider_endpoint(upstream, endpoint);
}

// --- Road helpers --------------------------------------------------------------

bool serialized_request_has_context_hash(const providers::ProviderShim& shim, const providers::ParsedRequest& parsed,
                                         std::string_view block_hash) {
  return upstream::_serialized_request_has_context_hash(shim, parsed, block_hash);
}

// --- Turn records ------------------------------------------------------------------

Baselines compute_baselines(const Json& messages, const PayloadRef& payload) {
  const tokenizers::EstimateCounter counter;
  // The lambda holds `counter` by reference, so `estimate` must not outlive this call; both stay
  // on the stack until the baselines are computed.
  memory_client::BaselineCounter estimate{[&counter](std::string_view text) { return counter.count(text); }, true};
  try {
    // `payload.get()` passes a plain pointer, null when the request has no payload. Of the
    // exceptions, only std::invalid_argument becomes a 400; others go on to the caller as they
    // are.
    return memory_client::compute_baselines(messages, payload.get(), estimate);
  } catch (const std::invalid_argument& e) {
    // A message list with entries that are not objects is the client's
    // mistake: it is refused before anything goes upstream.
    throw shared::_openai_http_error(400, e.what());
  }
}

// Refuses a list with a non-object entry without counting any tokens: [{}, 3] throws at its second
// entry. An empty list passes, and so does a value that is no array.
void check_baseline_messages(const Json& messages) {
  if (!messages.is_array()) return;
  for (const auto& message : messages)
    if (!message.is_object()) throw shared::_openai_http_error(400, "message is not an object");
}

std::pair<std::int64_t, std::optional<std::int64_t>> telemetry_context_counts(
    Session& session, std::mutex& sessions_lock, const PayloadRef& payload, bool injected,
    std::optional<std::int64_t> actual_input_tokens, bool completed, bool allow_counterfactual) {
  // Stays empty without a payload, which keeps "no block" distinct from a block whose figures are
  // zero.
  std::optional<InjectionTokenFigures> figures;
  if (payload) figures = InjectionTokenFigures{payload->token_count, payload->raw_codebase_tokens};
  // `sessions_lock` is handed on without being taken here.
  return _telemetry_context_counts(session, sessions_lock, figures, injected, actual_input_tokens, completed,
                                   allow_counterfactual);
}

}  // namespace proxy::roads::adapters
