#include "harness/road_adapters.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // see server.cpp

#include <boost/asio/this_coro.hpp>

#include <map>
#include <random>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "harness/http_errors.hpp"
#include "harness/relay_answers.hpp"
#include "harness/server_log.hpp"
#include "harness/tokenizers/estimate_counter.hpp"
#include "tessary_orvo/diagnostic_events.hpp"

namespace harness::road_local {
namespace net = common::net;

common::net::Headers receipt_headers(std::string_view provider_id, std::string_view protocol, bool measured) {
  net::Headers out;
  if (measured) out.set(ASSURANCE_HEADER, std::string(MEASURED_RISK_ASSURANCE));
  out.set("X-Quillmere-Route", std::string(provider_id));
  out.set("X-Quillmere-Protocol", std::string(protocol));
  return out;
}

std::string safe_upstream_error_message(const net::HttpClientError& error) {
  return harness::safe_upstream_error_message(error);
}

void warn_upstream_unreachable(std::string_view upstream_url, const net::HttpClientError& error) {
  const std::string safe = safe_upstream_error_message(error);
  server_logger()->error(
      "\n  [Quillmere Scrivan] Could not reach upstream at {}.\n  Check your network connection and the configured "
      "upstream URL.\n  Error: {}",
      net::redact_url(upstream_url), safe);
  tessary_orvo::emit_event("upstream.request", "error", {{"component", "harness"}, {"detail", safe}});
}

void warn_upstream_401(std::string_view upstream_url) { harness::warn_upstream_401(upstream_url); }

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

namespace {

std::string trimmed_lower(std::string_view text) { return common::lower(common::strip(text)); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string resolve_provider_id(const Config&, std::string_view requested, std::string_view model,
                                std::string_view protocol) {
  std::string id = trimmed_lower(requested);
  if (id != "auto") return id;
  if (protocol == "anthropic") {
    const std::string m = trimmed_lower(model);
    if (starts_with(m, "kimi") || starts_with(m, "k3") || starts_with(m, "moonshot")) return "kimi-code";
    return "anthropic";
  }
  return "openai";
}

std::string provider_upstream(const Config& cfg, std::string_view provider_id) {
  const ProviderConfig* provider = cfg.providers.find(trimmed_lower(provider_id));
  if (!provider || provider->upstream_url.empty())
    throw _openai_http_error(400, "Unknown Quillmere provider " + common::py_repr(provider_id) +
                                      "; configure it in harness.toml first");
  std::string url = provider->upstream_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string join_provider_endpoint(std::string_view upstream, std::string_view endpoint) {
  std::string base(upstream);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view ep = endpoint;
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0 && starts_with(ep, "/v1/")) ep.remove_prefix(3);
  while (!ep.empty() && ep.front() == '/') ep.remove_prefix(1);
  return base + "/" + std::string(ep);
}

net::Headers provider_forward_headers(const net::Headers& incoming) {
  static constexpr std::array<std::string_view, 6> allowed = {
      "authorization", "x-api-key", "anthropic-version", "anthropic-beta", "openai-organization", "openai-project"};
  net::Headers out;
  for (const auto& [name, value] : incoming) {
    std::string lower = common::lower(name);
    for (const auto& a : allowed)
      if (a == lower) out.set(lower, value);
  }
  return out;
}

// --- Road helpers --------------------------------------------------------------

std::optional<std::string> last_user_text(const Json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || *role != "user") continue;
    auto content = it->find("content");
    if (content == it->end()) continue;
    std::string text;
    if (content->is_string()) {
      text = std::string(common::strip(content->get_ref<const std::string&>()));
    } else if (content->is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& block : *content) {
        if (!block.is_object() || block.value("type", Json()) != "text") continue;
        auto t = block.find("text");
        std::string piece = (t != block.end() && t->is_string()) ? t->get<std::string>() : "";
        if (!first) joined += ' ';
        joined += piece;
        first = false;
      }
      text = std::string(common::strip(joined));
    } else {
      continue;
    }
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

bool serialized_request_has_context_hash(const providers::ProviderShim& shim, const providers::ParsedRequest& parsed,
                                         std::string_view block_hash) {
  const std::string text = common::dumps(shim.serialize_request(parsed), common::json_style::standard_utf8);
  return text.find("ty:hash=" + std::string(block_hash)) != std::string::npos;
}

net::Task<std::string> resolve_implicit_project_id(const Config&, std::string candidate) {
  std::string id(common::strip(candidate));
  co_return id.empty() ? std::string("default") : id;
}

// --- Sessions and turns --------------------------------------------------------

namespace {
std::map<std::string, std::shared_ptr<Session>>& session_table() {
  static std::map<std::string, std::shared_ptr<Session>> table;
  return table;
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::mutex& sessions_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<Session> get_or_create_session(const std::string& session_id) {
  std::lock_guard guard(sessions_lock());
  auto& slot = session_table()[session_id];
  if (!slot) {
    slot = std::make_shared<Session>();
    slot->last_turn_at = wall_now();
  }
  return slot;
}

bool claim_session_register(Session& session) {
  std::lock_guard guard(sessions_lock());
  if (session.registered || session.registering) return false;
  session.registering = true;
  return true;
}

void finish_session_register(Session& session, bool ok, std::optional<std::string> watcher_id) {
  std::lock_guard guard(sessions_lock());
  session.registering = false;
  if (ok) {
    session.registered = true;
    session.watcher_session_id = std::move(watcher_id);
  }
}

Turn resolve_turn(std::string_view, std::string_view, const Json&, const std::optional<std::string>& explicit_session_id) {
  Turn turn;
  if (explicit_session_id && !explicit_session_id->empty()) {
    turn.session_id = *explicit_session_id;
  } else {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    turn.session_id = std::string("ses_") + buf;
  }
  return turn;
}

// --- Core ------------------------------------------------------------------------

net::Task<InjectionPayload> fetch_context_for_injection(ProxyApp&, const std::string&, const std::optional<std::string>&) {
  throw CoreUnavailable("core context client not available in this build");
  co_return InjectionPayload{};
}

net::Task<std::optional<std::string>> register_session_with_core(const Config&, const std::string&,
                                                                  const std::string&, const std::string&) {
  co_return std::nullopt;
}

void note_swallow(std::string_view reason, std::string_view, std::string_view route) {
  server_logger()->debug("fail-open {} on route {}", reason, route);
}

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
  const std::int64_t delivered = (injected && payload) ? std::max<std::int64_t>(0, payload->token_count) : 0;
  if (!completed || !allow_counterfactual || !actual_input_tokens || !payload || !payload->raw_codebase_tokens)
    return {delivered, std::nullopt};
  {
    std::lock_guard guard(sessions_lock());
    if (session.repo_counterfactual_claimed) return {delivered, std::nullopt};
    session.repo_counterfactual_claimed = true;
  }
  return {delivered, std::max<std::int64_t>(
                         0, *actual_input_tokens - delivered + std::max<std::int64_t>(0, *payload->raw_codebase_tokens))};
}

net::Task<void> record_turn(Config, TurnRecord record) {
  server_logger()->debug("turn record of session {} not written (telemetry writer not available)", record.session_id);
  co_return;
}

}  // namespace harness::road_local
