// The proxy-core services as the Messages, Ollama and Gemini roads call
// them: receipts and upstream failure answers, provider resolution, the
// session record, turn, context payload and turn record types, and the two
// turn-record computations in the form these roads need. Each delegates to
// the module that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/memory_client/session_state.hpp"
#include "proxy/memory_client/tessary_client.hpp"
#include "proxy/memory_client/turn_telemetry.hpp"
#include "proxy/providers/base.hpp"
#include "proxy/upstream/answer_guard.hpp"
#include "proxy/upstream/headers.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads::adapters {

using Json = nlohmann::ordered_json;

using upstream::ASSURANCE_HEADER;
using upstream::MEASURED_RISK_ASSURANCE;

/// "X-Quillmere-Route" = provider, "X-Quillmere-Protocol" = protocol, and,
/// when `measured`, the assurance header with "measured-risk-unverified".
common::net::Headers receipt_headers(std::string_view provider_id, std::string_view protocol,
                                     bool measured = false);

/// "Upstream request failed (<kind>). Check the provider URL, network
/// connection, and stored credential." The failure's own text never appears.
std::string safe_upstream_error_message(const common::net::HttpClientError& error);

/// Logs that the upstream could not be reached (address without userinfo or
/// query) and records the diagnostic event "upstream.request" / "error".
void warn_upstream_unreachable(std::string_view upstream_url, const common::net::HttpClientError& error);

/// Logs the operator hint for an upstream 401 (address without query).
void warn_upstream_401(std::string_view upstream_url);

/// {"error": {"message": safe message, "type": "connection_error"}} with
/// status 502 and content-type application/json. `spaced` writes ", " and
/// ": " with ASCII escapes; otherwise compact with non-ASCII kept.
common::net::Response connection_error_response(const common::net::HttpClientError& error, bool spaced);

/// Upstream reply headers whose lower-cased names are in `allowed`, and the
/// retry and rate-limit headers (upstream::is_retry_reply_header), under
/// their lower-case names; a repeated name once, values joined by ", ".
template <class Names>
common::net::Headers allowed_headers(const common::net::Headers& upstream, const Names& allowed);

// --- Provider resolution ----------------------------------------------------

/// Trimmed, lower-cased requested id; "auto" on the "anthropic" protocol
/// becomes "kimi-code" for kimi/k3/moonshot models, else "anthropic".
std::string resolve_provider_id(const settings::proxy_config::Config& cfg, std::string_view requested, std::string_view model,
                                std::string_view protocol);
/// The configured address of the provider without trailing "/". Throws the
/// 400 "Unknown Quillmere provider '<id>'; configure it in harness.toml first".
std::string provider_upstream(const settings::proxy_config::Config& cfg, std::string_view provider_id);
/// `upstream` + "/" + endpoint, without doubling a trailing "/v1".
std::string join_provider_endpoint(std::string_view upstream, std::string_view endpoint);


// --- Road helpers --------------------------------------------------------------

/// Whether "ty:hash=" + hash occurs in the serialised request.
bool serialized_request_has_context_hash(const providers::ProviderShim& shim, const providers::ParsedRequest& parsed,
                                         std::string_view block_hash);

// --- Sessions, turns and the core ----------------------------------------------

/// The proxy's session record, kept in the application's session table
/// (session_table.hpp).
using Session = memory_client::SessionState;
using Turn = memory_client::SemanticTurn;
using InjectionPayload = memory_client::InjectionPayload;
/// The payload as the core client hands it out (shared with its cache).
using PayloadRef = std::shared_ptr<const InjectionPayload>;
using Baselines = memory_client::Baselines;
using TurnRecord = memory_client::TurnRecord;

/// The baselines of a request's own messages, counted at 3.5 characters a
/// token (an estimate). Throws the 400 HTTPException for a message that is
/// not an object.
Baselines compute_baselines(const Json& messages, const PayloadRef& payload);
/// Refuses, as compute_baselines would, a message list with an entry that
/// is not an object (the 400 HTTPException), without counting anything.
void check_baseline_messages(const Json& messages);

/// (delivered context tokens, counterfactual input tokens) of one call; the
/// counterfactual only for the session's first completed, measured call
/// whose payload carries raw codebase tokens, and only when allowed.
std::pair<std::int64_t, std::optional<std::int64_t>> telemetry_context_counts(
    Session& session, std::mutex& sessions_lock, const PayloadRef& payload, bool injected,
    std::optional<std::int64_t> actual_input_tokens, bool completed, bool allow_counterfactual);

// --- Template definitions ----------------------------------------------------------

template <class Names>
common::net::Headers allowed_headers(const common::net::Headers& upstream, const Names& allowed) {
  common::net::Headers out;
  for (const auto& [name, value] : upstream) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool listed = upstream::is_retry_reply_header(lower);
    for (const auto& a : allowed) listed = listed || a == lower;
    if (!listed) continue;
    if (auto existing = out.get(lower)) {
      out.set(lower, *existing + ", " + value);
    } else {
      out.add(lower, value);
    }
  }
  return out;
}

}  // namespace proxy::roads::adapters
