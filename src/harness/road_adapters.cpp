/*
 * Gives the request roads one set of names for header, warning, provider and message helpers,
 * mostly by forwarding to underscore-named functions and converting arguments where the types
 * differ. The steps around a model call have small local forms: a turn is built from the explicit
 * session id alone, the context fetch ends in CoreUnavailable, and a turn record is only logged.
 * What outlives a call here is a random generator per thread and one process-wide lock for the
 * counterfactual claim; the claim itself is made through the caller's Session.
 */
#include "harness/road_adapters.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // see server.cpp

#include <boost/asio/this_coro.hpp>

#include <map>
#include <random>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "harness/handler_helpers.hpp"
#include "harness/http_errors.hpp"
#include "harness/operator_warnings.hpp"
#include "harness/provider_resolution.hpp"
#include "harness/relay_answers.hpp"
#include "harness/server_log.hpp"
#include "harness/tokenizers/estimate_counter.hpp"
#include "tessary_orvo/diagnostic_events.hpp"

namespace harness::road_local {
namespace net = common::net;

common::net::Headers receipt_headers(std::string_view provider_id, std::string_view protocol, bool measured) {
  return _receipt_headers(provider_id, protocol, measured);
}

// Only the failure's kind is passed on, so the error's own text, which may hold an address, cannot
// reach the client through this message.
std::string safe_upstream_error_message(const net::HttpClientError& error) {
  return _safe_upstream_error_message(error.kind());
}

void warn_upstream_unreachable(std::string_view upstream_url, const net::HttpClientError& error) {
  _warn_upstream_unreachable(upstream_url, error);
}

void warn_upstream_401(std::string_view upstream_url) { _warn_upstream_401(upstream_url); }

// Json keeps insertion order, so "message" is written before "type" in both styles. `spaced`
// changes only the serialisation, never the members or the status.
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

std::string resolve_provider_id(const Config& cfg, std::string_view requested, std::string_view model,
                                std::string_view protocol) {
  return _resolve_provider_id(cfg, requested, model, protocol);
}

std::string provider_upstream(const Config& cfg, std::string_view provider_id) {
  return _provider_upstream(cfg, provider_id);
}

std::string join_provider_endpoint(std::string_view upstream, std::string_view endpoint) {
  return _join_provider_endpoint(upstream, endpoint);
}

// --- Road helpers --------------------------------------------------------------

std::optional<std::string> last_user_text(const Json& messages) { return _last_user_text(messages); }

bool serialized_request_has_context_hash(const providers::ProviderShim& shim, const providers::ParsedRequest& parsed,
                                         std::string_view block_hash) {
  return _serialized_request_has_context_hash(shim, parsed, block_hash);
}

// --- Sessions and turns --------------------------------------------------------

Turn resolve_turn(std::string_view, std::string_view, const Json&, const std::optional<std::string>& explicit_session_id) {
  // The project, provider and messages are ignored, so every result keeps the defaults of Turn:
  // user turn 1, invocation 1 and an empty user_turn_id, even when the same session id comes
  // again. An empty explicit id is treated like a missing one.
  Turn turn;
  if (explicit_session_id && !explicit_session_id->empty()) {
    turn.session_id = *explicit_session_id;
  } else {
    // One generator per thread needs no lock; it is seeded once, on that thread's first call
    // without an explicit id.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Sixteen hex digits and the terminating NUL fill the buffer exactly. Zero padding keeps the
    // ids the same length: the value 255 gives "ses_00000000000000ff".
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    turn.session_id = std::string("ses_") + buf;
  }
  return turn;
}

// --- Core ------------------------------------------------------------------------

net::Task<InjectionPayload> fetch_context_for_injection(ProxyApp&, const std::string&, const std::optional<std::string>&) {
  // The co_return below is never reached but must stay: it makes this function a coroutine.
  // Without it the throw would happen at the call itself, before the caller has a task to await.
  throw CoreUnavailable("core context client not available in this build");
  co_return InjectionPayload{};
}



void note_swallow(std::string_view reason, std::string_view, std::string_view route) {
  server_logger()->debug("fail-open {} on route {}", reason, route);
}

// Only string contents are counted; a message whose content is a list of blocks adds nothing, and
// messages that are not an array give 0. The payload plays no part, and tokens_estimated keeps its
// default of true.
Baselines compute_baselines(const Json& messages, const std::optional<InjectionPayload>&) {
  tokenizers::EstimateCounter counter;
  Baselines out;
  if (messages.is_array())
    for (const auto& m : messages)
      if (m.is_object())
        if (auto c = m.find("content"); c != m.end() && c->is_string()) counter.add(c->get_ref<const std::string&>());
  out.no_context = counter.total();
  return out;
}

std::pair<std::int64_t, std::optional<std::int64_t>> telemetry_context_counts(
    Session& session, const std::optional<InjectionPayload>& payload, bool injected,
    std::optional<std::int64_t> actual_input_tokens, bool completed, bool allow_counterfactual) {
  // Only this function claims the counterfactual on these roads, so one lock
  // of its own keeps the claim single; all of it runs on the proxy's loop.
  static std::mutex claim_lock;
  // An absent payload stays nullopt rather than becoming zero figures, so the callee can tell "no
  // context" from a payload of 0 tokens.
  std::optional<InjectionTokenFigures> figures;
  if (payload) figures = InjectionTokenFigures{payload->token_count, payload->raw_codebase_tokens};
  return _telemetry_context_counts(session, claim_lock, figures, injected, actual_input_tokens, completed,
                                   allow_counterfactual);
}

net::Task<void> record_turn(Config, TurnRecord record) {
  server_logger()->debug("turn record of session {} not written (telemetry writer not available)", record.session_id);
  co_return;
}

}  // namespace harness::road_local
