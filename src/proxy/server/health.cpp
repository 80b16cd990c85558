// Health routes: liveness, the detailed report and the routing report. They
// read only in-memory state and never wait on anything.
#include <algorithm>

#include "proxy/memory_client/fail_open.hpp"
#include "proxy/memory_client/turn_telemetry.hpp"
#include "proxy/memory_client/unknown_projects.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/handlers.hpp"

namespace proxy::server {

namespace {

// The rows on their way to the core and those lost, by why.
nlohmann::ordered_json telemetry_queue_report(const memory_client::TelemetryQueueFigures& f) {
  nlohmann::ordered_json lost;
  lost["queue_full"] = f.lost_queue_full;
  lost["not_sent"] = f.lost_not_sent;
  lost["rejected"] = f.lost_rejected;
  lost["at_stop"] = f.lost_at_stop;
  nlohmann::ordered_json report;
  report["queued_rows"] = f.queued_rows;
  report["queued_bytes"] = f.queued_bytes;
  report["byte_limit"] = f.byte_limit;
  report["lost_rows"] = lost;
  report["lost_rows_unreported"] = f.lost_unreported;
  return report;
}

}  // namespace

common::net::Task<void> health(RouteCall& call) {
  nlohmann::ordered_json body;
  body["status"] = "alive";
  body["version"] = APP_VERSION;
  auto reply = shared::json_response(200, body);
  co_await call.writer.send(std::move(reply));
}

common::net::Task<void> health_detail(RouteCall& call) {
  AppState& state = _init_app_state(call.app);
  nlohmann::ordered_json body;
  body["status"] = "alive";
  body["version"] = APP_VERSION;
  body["sessions"] = session_count(state);
  body["pending_tasks"] = call.app.pending_tasks().size();
  // Shadow evaluations past the limit are dropped, not queued: how many,
  // since start.
  body["pending_task_limit"] = call.app.pending_tasks().limit();
  body["dropped_tasks"] = call.app.pending_tasks().dropped();
  body["telemetry_queue"] = telemetry_queue_report(memory_client::telemetry_queue_figures());
  body["fail_open"] = memory_client::fail_open_snapshot();
  body["unknown_project_ids"] = memory_client::unknown_projects_snapshot();
  if (call.app.options().decisions_report) body["decisions"] = call.app.options().decisions_report();
  // Requests that got their kept block because the core could not say
  // whether it was still current.
  body["context_kept_unconfirmed"] = state.ty_client ? state.ty_client->kept_unconfirmed() : 0;
  auto reply = shared::json_response(200, body);
  co_await call.writer.send(std::move(reply));
}

common::net::Task<void> health_routing(RouteCall& call) {
  AppState& state = _init_app_state(call.app);
  std::vector<std::string> providers;
  for (const auto& [name, provider] : state.config->providers)
    if (!provider.upstream_url.empty()) providers.push_back(name);
  // Byte order of UTF-8 is code-point order.
  std::sort(providers.begin(), providers.end());
  nlohmann::ordered_json body;
  body["status"] = "alive";
  body["providers"] = providers;
  body["protocols"] = {"anthropic-messages", "openai-chat", "openai-responses", "ollama"};
  nlohmann::ordered_json hooks;
  hooks["codex"] = "profile";
  hooks["claude-code"] = "environment";
  hooks["continue"] = "config";
  hooks["aider"] = "environment";
  hooks["kimi-code"] = "environment/provider-config";
  hooks["grok-build"] = "custom-model";
  body["documented_hooks"] = hooks;
  body["not_transparently_interceptable"] = {"cursor-built-in", "antigravity-built-in",
                                             "muse-code-without-a-documented-base-url",
                                             "proprietary-ide-built-ins-that-ignore-provider-settings"};
  auto reply = shared::json_response(200, body);
  co_await call.writer.send(std::move(reply));
}

}  // namespace proxy::server
