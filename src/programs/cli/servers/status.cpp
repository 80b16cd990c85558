// `status`: whether the autostart entry is registered, whether the proxy
// answers on its configured port, whether the core answers at the
// configured core address and the address of the user's dashboard (with the
// core's page key), in seven lines on standard output.
#include "programs/cli/servers/status.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/pytext.hpp"
#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "programs/process/dashboard_address.hpp"
#include "settings/proxy_config/config.hpp"
#include "settings/product.hpp"
#include "engine/consent.hpp"
#include "engine/diagnostics/doctor_checks.hpp"

namespace programs::cli {

using json = nlohmann::json;

// Classifies in three steps: a transport error by its kind, then the shape of the body, then its
// fields. The HTTP status is not looked at, so an error response that carries a JSON object still
// counts as json_object.
HarnessAnswer probe_harness(std::int64_t port, std::string_view host, std::chrono::milliseconds timeout,
                            std::string_view path) {
  common::net::ClientRequest request;
  request.url = "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  request.timeouts = {timeout, timeout, timeout, timeout};
  HarnessAnswer answer;
  common::net::ClientResponse response;
  try {
    // The liveness answer is a few dozen bytes; anything big is not it.
    response = common::net::fetch_blocking(std::move(request), 64 * 1024);
  } catch (const common::net::HttpClientError& e) {
    // These three kinds mean no connection was made, so timed_out_after_connect keeps its default
    // of false, and `stop` takes the port as already closed.
    const std::string& kind = e.kind();
    if (kind == "ConnectError" || kind == "ConnectTimeout" || kind == "PoolTimeout") {
      answer.kind = HarnessAnswer::Kind::nothing;
    } else if (kind == "ReadTimeout" || kind == "WriteTimeout") {
      answer.kind = HarnessAnswer::Kind::nothing;
      // The connection was made before the time ran out. `stop` relies on this flag to go on and
      // check the listeners' executables instead of returning early.
      answer.timed_out_after_connect = true;
    } else {
      answer.kind = HarnessAnswer::Kind::other_program;
    }
    return answer;
  }
  // With exceptions off, malformed text parses to a discarded value. is_object() is false for that
  // too, so bad JSON and a valid array or number share the branch below.
  auto body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) {
    answer.kind = HarnessAnswer::Kind::other_program;
    return answer;
  }
  answer.kind = HarnessAnswer::Kind::json_object;
  auto version = body.find("version");
  if (version == body.end()) answer.version = "?";
  else if (version->is_string()) answer.version = version->get<std::string>();
  else answer.version = common::py_repr(*version);
  auto status = body.find("status");
  // Stricter than json_object: both fields must be strings. For example, {"status": "alive"} alone
  // yields version "?" and is_liveness false, and `stop` then refuses to signal the listeners.
  answer.is_liveness = version != body.end() && version->is_string() && status != body.end() &&
                       status->is_string() && status->get<std::string>() == "alive";
  return answer;
}

bool start_at_login_declined() {
  try {
    // Recording consent stamps "accepted_at" and "updated_at" alike; only
    // an answer given after it (the setup's question) moves "updated_at".
    const auto record = engine::load_consent();
    // A missing opt-in falls back to null, which does not equal false, so a question never
    // answered is not a refusal. With the opt-in false and both stamps equal, the result is also
    // false; it turns true once "updated_at" differs.
    return record && record->value("start_at_login_opt_in", json()) == false && record->contains("updated_at") &&
           record->value("updated_at", json()) != record->value("accepted_at", json());
  } catch (const std::exception&) {
    // A record that cannot be read or has an unexpected shape counts as not declined, so callers
    // go on to suggest installing the service.
    return false;
  }
}

std::string _service_line_text(const std::optional<ServiceState>& state) {
  if (!state) return "n/a (platform not supported for autostart)";
  const std::string label = state->platform_label.empty() ? "OS service" : state->platform_label;
  switch (state->status) {
    case ServiceStatus::not_installed:
      // The consent record is read only in this case. A user who said no is reminded of that
      // choice instead of being urged to install.
      if (start_at_login_declined()) return "not installed  (start at login was declined in the setup)";
      return "not installed  (run `quillmere-scrivan install --yes-start-at-login`)";
    case ServiceStatus::running:
      return "installed (" + label + ")";
    default:
      return "installed (" + label + ") \u2014 not running";
  }
}

std::string _process_line_text(std::int64_t port, const HarnessAnswer& answer,
                               const std::optional<ServiceState>& state) {
  const std::string port_text = std::to_string(port);
  switch (answer.kind) {
    case HarnessAnswer::Kind::nothing:
      return "stopped  (nothing on port " + port_text + ")";
    case HarnessAnswer::Kind::other_program:
      return "port " + port_text + " held by another program  (not the proxy)";
    case HarnessAnswer::Kind::json_object:
      break;
  }
  std::string text = "running on port " + port_text + "  (proxy v" + answer.version + ")";
  // The pid comes from the service manager's state, not from the probe, so it is missing when
  // there is no manager. Zero is treated as no process.
  if (state && state->pid && *state->pid != 0) text += "  pid " + std::to_string(*state->pid);
  return text;
}

// Does its own request instead of calling probe_harness, because it needs the HTTP status and
// separate wording for a core that belongs to another user.
std::string _core_line_text(const std::string& core_url, std::chrono::milliseconds timeout) {
  common::net::ClientRequest request;
  request.url = core_url + "/health";
  request.timeouts = {timeout, timeout, timeout, timeout};
  common::net::ClientResponse response;
  try {
    response = common::net::fetch_blocking(std::move(request), 64 * 1024);
  } catch (const common::net::HttpClientError& e) {
    const std::string& kind = e.kind();
    if (kind == "ConnectError" || kind == "ConnectTimeout" || kind == "PoolTimeout")
      return "stopped  (nothing at " + core_url + "; start it with `quillmere-scrivan api`)";
    if (kind == "ServerOfAnotherUser")
      return "held by another local user at " + core_url + "  (nothing sent; start your own with `quillmere-scrivan api`)";
    // Kinds not named above end here, such as a ReadTimeout from a server that accepted the
    // connection but stayed silent.
    return "not answering at " + core_url;
  }
  auto body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // The is_object() test must come before value(), which throws on any other JSON type. A missing
  // "status" becomes null and so fails the comparison.
  const bool alive = response.status == 200 && body.is_object() && body.value("status", nlohmann::json()) == "alive";
  if (!alive) return core_url + " is held by another program  (not the core)";
  auto version = body.find("version");
  return "running at " + core_url + "  (core API v" +
         (version != body.end() && version->is_string() ? version->get<std::string>() : std::string("?")) + ")";
}

std::string _dashboard_line_text(const process::DashboardAddress& address) {
  using Kind = process::DashboardAddress::Kind;
  switch (address.kind) {
    case Kind::keyed:
    case Kind::not_local:
      return address.url;
    case Kind::other_user:
      return address.problem;
    case Kind::no_key:
      // An empty problem leaves the switch for the general hint below; a known one is shown in its
      // place.
      if (!address.problem.empty()) return "n/a (" + address.problem + ")";
      break;
  }
  return "n/a (no running core of yours; start it with `quillmere-scrivan api`)";
}

void _cmd_status(const ParsedArgs&) {
  // Loaded before anything is printed, so a configuration error leaves no half-written report.
  settings::proxy_config::Config config = settings::proxy_config::load_config();
  const std::int64_t port = config.harness.listen_port;
  std::cout << "Quillmere Scrivan - Status\n" << _separator() << "\n";

  std::optional<ServiceState> state;
  try {
    state = query_autostart(settings::selected_product(), port);
  } catch (const ServiceNotSupported&) {
    // An empty state stands for a platform without a manager; both the service and the process
    // line accept it. Other exceptions are not caught here.
    state.reset();
  }
  // Flushed at once, since the probes that follow can each wait up to two seconds per phase.
  std::cout << "service:   " << _service_line_text(state) << std::endl;

  HarnessAnswer answer = probe_harness(port, "localhost");
  std::cout << "process:   " << _process_line_text(port, answer, state) << "\n";
  const std::string core_url = settings::proxy_config::configured_core_url();
  std::cout << "core:      " << _core_line_text(core_url) << "\n";
  std::cout << "dashboard: " << _dashboard_line_text(process::dashboard_address(core_url + "/dashboard")) << "\n";
  // A tool pointed at a project id the core does not know gets only the
  // empty block: named here, with the ids that exist.
  if (answer.kind == HarnessAnswer::Kind::json_object)
    if (const auto ids = engine::diagnostics::check_project_ids(static_cast<int>(port),
                                                                settings::proxy_config::configured_core_port()))
      std::cout << "projects:  " << ids->detail << "\n           " << ids->hint << "\n";
  // Without its embedding model the block holds no recalled code.
  if (const auto recall = engine::diagnostics::check_embedding_model())
    std::cout << "recall:    " << recall->detail << "\n           " << recall->hint << "\n";
  std::cout << "telemetry: n/a" << std::endl;
}

}  // namespace programs::cli
