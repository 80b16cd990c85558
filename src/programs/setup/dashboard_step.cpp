/*
 * Starts the local runtime if a starter is given, polls two health addresses until both are alive
 * or time runs out, then opens the tools page. Each failure returns early, so the browser is
 * reached only after both services have answered. A browser that does not open still counts as
 * "ok", with the address passed in the result's `shown` field for the summary.
 */
#include "programs/setup/dashboard_step.hpp"

#include <exception>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "programs/process/dashboard_address.hpp"

namespace programs::setup {

bool target_alive(const std::string& url, std::chrono::milliseconds timeout) {
  try {
    common::net::ClientRequest request;
    request.url = url;
    request.timeouts.connect = timeout;
    request.timeouts.read = timeout;
    // The same span is the connect limit, the read limit and the end time of the whole fetch, so a
    // server that answers in small pieces cannot stretch the probe.
    auto response = common::net::fetch_blocking_until(request, 1u << 20, std::chrono::steady_clock::now() + timeout);
    if (!response || response->status != 200) return false;
    auto body = nlohmann::json::parse(response->body);
    auto status = body.is_object() ? body.find("status") : body.end();
    // The object test comes first, so `status` is not dereferenced for other JSON. The type is
    // tested before the value, so {"status": 1} is simply not alive.
    return body.is_object() && status != body.end() && status->is_string() && *status == "alive";
  } catch (const std::exception&) {
    return false;
  }
}

StepResult show_dashboard_tour(const std::string& dashboard_url, const std::string& harness_health_url,
                               const OpenBrowser& open_browser, const RuntimeStarter& runtime_starter,
                               const ReadinessTiming& timing) {
  print_step_header(8, "Open the dashboard?");
  say("URL: " + dashboard_url);
  std::cout.flush();
  if (runtime_starter) {
    try {
      if (!runtime_starter()) return {"dashboard-tour", "failed", "local tray/runtime was not found"};
    } catch (const std::exception& e) {
      return {"dashboard-tour", "failed", std::string("local runtime failed to start: ") + e.what()};
    }
  }
  const auto cut = dashboard_url.rfind("/dashboard");
  const std::string api_base = cut == std::string::npos ? dashboard_url : dashboard_url.substr(0, cut);
  std::vector<std::pair<std::string, std::string>> pending = {{"core API", api_base + "/health"},
                                                             {"proxy", harness_health_url}};
  // A steady clock keeps changes of the system time from shortening or lengthening the wait. With
  // a timeout of zero the loop does not run, and both targets are reported as not ready.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(timing.timeout_s));
  // Only targets that have not yet answered are probed again. The deadline is tested between
  // rounds, so with the default timing a last round of two 1 s probes and a 0.5 s pause can end
  // about 2.5 s late.
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::pair<std::string, std::string>> still;
    for (const auto& target : pending)
      if (!target_alive(target.second, timing.probe_timeout)) still.push_back(target);
    pending = std::move(still);
    if (!pending.empty()) std::this_thread::sleep_for(timing.pause);
  }
  if (!pending.empty()) {
    std::string detail = "local runtime did not become ready: ";
    for (std::size_t i = 0; i < pending.size(); ++i)
      detail += (i ? ", " : "") + pending[i].first + " (" + pending[i].second + ")";
    return {"dashboard-tour", "failed", detail};
  }
  // An address that already has a fragment is kept as given; otherwise ".../dashboard" becomes
  // ".../dashboard#/tools".
  const std::string tools = dashboard_url.find('#') != std::string::npos ? dashboard_url : dashboard_url + "#/tools";
  // The page is opened with the core's key, and only on a port of the
  // user's own; the key is never part of the recorded detail.
  const auto address = process::dashboard_address(tools);
  if (address.kind == process::DashboardAddress::Kind::other_user)
    return {"dashboard-tour", "failed", address.problem};
  try {
    if (open_browser(address.url)) return {"dashboard-tour", "ok", "local service ready; Configure my tools opened"};
    // The address that opens the page in one step, said here and in the
    // summary, and kept out of the record.
    const std::string open_it = "Open in your browser: " + address.url;
    say(open_it);
    return {"dashboard-tour", "ok", "local service ready; the browser did not open", open_it};
  } catch (const std::exception& e) {
    return {"dashboard-tour", "failed", e.what()};
  }
}

}  // namespace programs::setup
