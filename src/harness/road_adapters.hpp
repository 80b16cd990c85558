// Pieces of the proxy's shared request road that the Messages, Ollama and
// Gemini handlers need before the modules that own them are on this branch:
// receipt headers and upstream failure texts, provider resolution, the
// session record and its registration claim, the turn resolution, the core's
// context payload and the turn record. Each is the thinnest form that keeps
// the road whole: without the core client the context step reports the core
// as unavailable and the request goes on without context (fail-open), and
// turn records are dropped. Kept in their own namespace so that they never
// collide with the owners' definitions; each is replaced by the owner's
// function as it becomes available.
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
#include "harness/config.hpp"
#include "harness/providers/base.hpp"
#include "harness/relay_answers.hpp"
#include "harness/session_state.hpp"

namespace harness {
class ProxyApp;
}

namespace harness::road_local {

using Json = nlohmann::ordered_json;

using harness::ASSURANCE_HEADER;
using harness::MEASURED_RISK_ASSURANCE;
inline constexpr std::string_view ROUTE_INJECT = "inject";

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

/// Upstream reply headers whose lower-cased names are in `allowed`, under
/// their lower-case names; a repeated name once, values joined by ", ".
template <class Names>
common::net::Headers allowed_headers(const common::net::Headers& upstream, const Names& allowed);

// --- Provider resolution ----------------------------------------------------

/// Trimmed, lower-cased requested id; "auto" on the "anthropic" protocol
/// becomes "kimi-code" for kimi/k3/moonshot models, else "anthropic".
std::string resolve_provider_id(const Config& cfg, std::string_view requested, std::string_view model,
                                std::string_view protocol);
/// The configured address of the provider without trailing "/". Throws the
/// 400 "Unknown Quillmere provider '<id>'; configure it in harness.toml first".
std::string provider_upstream(const Config& cfg, std::string_view provider_id);
/// `upstream` + "/" + endpoint, without doubling a trailing "/v1".
std::string join_provider_endpoint(std::string_view upstream, std::string_view endpoint);


// --- Road helpers --------------------------------------------------------------

/// The trimmed text of the last user message (string content, or its "text"
/// blocks joined by one space); none when empty or absent.
std::optional<std::string> last_user_text(const Json& messages);
/// Whether "ty:hash=" + hash occurs in the serialised request.
bool serialized_request_has_context_hash(const providers::ProviderShim& shim, const providers::ParsedRequest& parsed,
                                         std::string_view block_hash);

// --- Sessions and turns --------------------------------------------------------

/// The proxy's session record, kept in the application's session table
/// (session_table.hpp).
using Session = harness::SessionState;

struct Turn {
  std::string session_id;
  std::string user_turn_id;
  std::int64_t user_turn_number = 1;
  std::int64_t model_invocation_index = 1;
  bool is_user_turn_start = true;
  std::string request_kind = "user";
};

/// The explicit session id when given, else a new "ses_" id; user turn 1.
Turn resolve_turn(std::string_view project_id, std::string_view provider, const Json& messages,
                  const std::optional<std::string>& explicit_session_id);

// --- Core ------------------------------------------------------------------------

struct InjectionPayload {
  std::string block_text;
  std::string block_hash;
  std::int64_t token_count = 0;
  std::optional<std::int64_t> raw_codebase_tokens;
  std::optional<std::string> delta_text;
};

/// Raised by the context fetch while no core client is available.
class CoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

common::net::Task<InjectionPayload> fetch_context_for_injection(ProxyApp& app, const std::string& project_id,
                                                                const std::optional<std::string>& query);
/// Counts a request that went on without context (reason, detail, route).
void note_swallow(std::string_view reason, std::string_view detail, std::string_view route);

struct Baselines {
  bool tokens_estimated = true;
  std::int64_t no_context = 0;
};

/// Counts the client's messages' text with characters / 3.5.
Baselines compute_baselines(const Json& messages, const std::optional<InjectionPayload>& payload);

/// (delivered context tokens, counterfactual input tokens) of one call; the
/// counterfactual only for the session's first completed, measured call
/// whose payload carries raw codebase tokens, and only when allowed.
std::pair<std::int64_t, std::optional<std::int64_t>> telemetry_context_counts(
    Session& session, const std::optional<InjectionPayload>& payload, bool injected,
    std::optional<std::int64_t> actual_input_tokens, bool completed, bool allow_counterfactual);

/// The arguments of one telemetry row.
struct TurnRecord {
  std::string session_id;
  std::int64_t turn_id = 0;
  std::string user_turn_id;
  std::int64_t user_turn_number = 0;
  std::int64_t model_invocation_index = 0;
  bool is_user_turn_start = false;
  std::string project_id;
  std::string provider;
  std::string model;
  Baselines baselines;
  std::optional<std::int64_t> actual_input_tokens;
  std::optional<std::int64_t> actual_output_tokens;
  std::optional<std::string> block_hash;
  bool injected = false;
  std::int64_t latency_ms_total = 0;
  std::optional<std::int64_t> latency_ms_ttft;
  bool cache_eligible = false;
  bool cache_hit_estimated = false;
  std::int64_t cached_input_tokens = 0;
  std::optional<std::string> cache_measurement_source;
  std::optional<std::int64_t> counterfactual_input_tokens;
  std::int64_t injected_context_tokens = 0;
  bool primary_output_eligible = false;
  bool incomplete = false;
};

/// Writes the telemetry row (failures stay inside).
common::net::Task<void> record_turn(Config cfg, TurnRecord record);

// --- Template definitions ----------------------------------------------------------

template <class Names>
common::net::Headers allowed_headers(const common::net::Headers& upstream, const Names& allowed) {
  common::net::Headers out;
  for (const auto& [name, value] : upstream) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool listed = false;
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

}  // namespace harness::road_local
