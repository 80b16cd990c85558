/*
 * Serves two dashboard GET routes by running the core's computation first and then overwriting its
 * savings fields with telemetry figures read on the same connection. The state handler copies the
 * overlay's sums into the result and derives a status from them. The sessions handler groups
 * telemetry rows by session and provider, then writes each group's tokens into the matching
 * record. Fields not assigned here keep the core's values, and the register functions swap the
 * handlers into the app.
 */
#include "engine/overlay/dashboard/dashboard_overrides.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "common/pytext.hpp"
#include "core/api/dashboard_state.hpp"
#include "core/storage/telemetry_timeline.hpp"

namespace engine::overlay {

namespace {

using json = nlohmann::ordered_json;
namespace layer3 = core::storage;

double usd4(std::optional<double> v) { return common::py_round(v.value_or(0.0), 4); }

struct Status {
  const char* status;
  const char* explanation;
};

// The order of the tests decides the answer: a positive total wins whatever the other counts are.
// With total 0, injected 3 and cached 0 the result is pending_no_cache_hit; with cached 2 it is
// unmeasurable_missing_baseline.
Status token_status(std::int64_t total, std::int64_t injected, std::int64_t cached) {
  if (total > 0)
    return {"measured",
            "Measured once per visible user turn from the repository counterfactual, plus provider-reported cached "
            "input tokens."};
  if (injected == 0)
    return {"pending_no_injection",
            "No routed cloud turn has received Quillmere context yet. Local-model activity is intentionally "
            "excluded from Money."};
  if (cached == 0)
    return {"pending_no_cache_hit", "Cloud context was injected, but no later cloud turn reused the cache."};
  return {"unmeasurable_missing_baseline", "Cloud turns lack a comparable fresh-injection baseline."};
}

bool is_local_provider(const std::string& provider) {
  const std::string folded = common::casefold(provider);
  return std::any_of(std::begin(layer3::LOCAL_ZERO_DOLLAR_PROVIDERS), std::end(layer3::LOCAL_ZERO_DOLLAR_PROVIDERS),
                     [&](const char* p) { return folded == p; });
}

// A missing key, a null and an empty string all give the fallback. A value that is not a string
// becomes its JSON text, so the number 42 is read as "42".
std::string text_or(const json& record, const char* key, const std::string& fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  return text.empty() ? fallback : text;
}

using Pair = std::pair<std::int64_t, std::int64_t>;  // (architecture, cache)

void add(Pair& into, const layer3::TimelineSessionTokens& row) {
  into.first += row.architecture_saved;
  into.second += row.cache_saved;
}

}  // namespace

json dashboard_state_orvo(core::Connection& conn) {
  json result = core::api::_compute_dashboard_state(conn);
  const layer3::TimelineOverlayFigures f = layer3::timeline_overlay_figures(conn);
  // Each part is rounded before the sum, so the total agrees with the parts on display: three
  // amounts of 0.00004 give 0.0 each and a total of 0.0, not 0.0001.
  const double in = usd4(f.input_usd), cache = usd4(f.cache_usd), out = usd4(f.output_usd);
  result["total_input_saved_usd"] = in;
  result["total_cache_saved_usd"] = cache;
  result["total_output_saved_usd"] = out;
  result["total_saved_usd"] = common::py_round(in + cache + out, 4);
  result["chat_input_saved_usd"] = 0.0;
  result["chat_cache_saved_usd"] = 0.0;
  result["chat_output_saved_usd"] = 0.0;
  result["chat_saved_usd"] = 0.0;
  result["coding_input_saved_usd"] = in;
  result["coding_cache_saved_usd"] = cache;
  result["coding_output_saved_usd"] = out;
  result["coding_saved_usd"] = common::py_round(in + cache + out, 4);
  result["cache_tokens_saved_est"] = f.cache_saved;
  result["architecture_tokens_saved_est"] = f.architecture_saved;
  const std::int64_t total = f.cache_saved + f.architecture_saved;
  result["total_tokens_saved_est"] = total;
  const Status s = token_status(total, f.injected, f.cached);
  result["token_savings_status"] = s.status;
  result["token_savings_explanation"] = s.explanation;
  return result;
}

json dashboard_sessions_orvo(core::Connection& conn) {
  return _rewrite_session_savings(core::api::_compute_dashboard_sessions(conn),
                                  layer3::timeline_session_tokens(conn));
}

json _rewrite_session_savings(json result, const std::vector<layer3::TimelineSessionTokens>& rows) {
  std::map<std::string, Pair> by_chat;
  std::map<std::pair<std::string, std::string>, Pair> by_external;
  std::map<std::string, Pair> by_external_any_provider;
  for (const auto& row : rows) {
    // A row with a chat id counts for that chat alone and skips the external maps, so its tokens
    // cannot also reach an external session.
    if (row.chat_session_id) {
      add(by_chat[*row.chat_session_id], row);
      continue;
    }
    const std::string session = row.session_id.value_or("");
    // Rows without a provider are filed under "harness", the default the record lookup below uses
    // too; the two have to agree for such rows to be found.
    const std::string provider = row.provider && !row.provider->empty() ? *row.provider : "harness";
    add(by_external[{session, provider}], row);
    // Sums the session over its providers for the last lookup: rows (10, 5) and (1, 2) of one
    // session under two providers give (11, 7), which a record naming a third provider receives as
    // 18 tokens.
    add(by_external_any_provider[session], row);
  }
  auto sessions = result.find("sessions");
  if (sessions == result.end() || !sessions->is_array()) return result;
  for (json& record : *sessions) {
    const auto chat = record.find("chat_session_id");
    const std::string external = text_or(record, "external_session_id", "");
    const std::string provider = text_or(record, "provider_id", "harness");
    Pair pair{0, 0};
    // A record with a chat id is looked up by that id alone; if no row carries it, the pair stays
    // zero and the external id is not tried.
    if (chat != record.end() && !chat->is_null()) {
      const std::string key = chat->is_string() ? chat->get<std::string>() : chat->dump();
      if (auto it = by_chat.find(key); it != by_chat.end()) pair = it->second;
    } else if (auto it = by_external.find({external, provider}); it != by_external.end()) {
      pair = it->second;
    } else if (auto any = by_external_any_provider.find(external); any != by_external_any_provider.end()) {
      pair = any->second;
    }
    record["cache_tokens_saved_est"] = pair.second;
    record["architecture_tokens_saved_est"] = pair.first;
    record["tokens_saved_est"] = pair.first + pair.second;
    // Runs after the pair is written, so the zeros win for local providers. For other providers
    // the money fields keep the core's values.
    if (is_local_provider(provider)) {
      record["cache_tokens_saved_est"] = 0;
      record["architecture_tokens_saved_est"] = 0;
      record["tokens_saved_est"] = 0;
      record["input_saved_usd"] = 0.0;
      record["cache_saved_usd"] = 0.0;
      record["output_saved_usd"] = 0.0;
    }
  }
  return result;
}

void _register_dashboard_state_override(core::api::CoreApp& app) {
  core::api::Route route{.method = "GET", .path = "/api/dashboard/state", .name = "dashboard_state_orvo",
                              .uses_conn = true};
  route.plain = [](core::api::RouteCall& call) -> core::api::Reply {
    return dashboard_state_orvo(call.db());
  };
  app.replace_route(std::move(route));
}

void _register_dashboard_sessions_override(core::api::CoreApp& app) {
  core::api::Route route{.method = "GET", .path = "/api/dashboard/sessions", .name = "dashboard_sessions_orvo",
                              .uses_conn = true};
  route.plain = [](core::api::RouteCall& call) -> core::api::Reply {
    return dashboard_sessions_orvo(call.db());
  };
  app.replace_route(std::move(route));
}

}  // namespace engine::overlay
