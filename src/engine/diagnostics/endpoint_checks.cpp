/*
 * Turns local records, loopback HTTP answers and the integration report into rows of "pass",
 * "warn" or "fail" built with `_diag`. The requests built here all go through
 * get_following_redirects with a time bound and a body limit. `_json_get` folds every failure into
 * status 0, so `_endpoint_checks` can judge each route by the same two tests, status and shape.
 * The MCP and legal checks catch exceptions themselves, because they word and grade a failure
 * differently. Nothing is kept between calls except the constant probe table, and rows come back
 * in the order they are pushed.
 */
#include "engine/diagnostics/endpoint_checks.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/pytext.hpp"
#include "settings/proxy_config/onboarding_record.hpp"
#include "core/pricing/http_fetch.hpp"
#include "core/pricing/ollama_health.hpp"
#include "engine/consent.hpp"
#include "engine/diagnostics/dependency_checks.hpp"
#include "engine/local_ai.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"
#include "engine/diagnostics/integration_health.hpp"

namespace engine::diagnostics {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// A JSON document cut off at this limit would no longer parse; `_json_get` would then hand it back
// as a plain string, and a route with required members would fail its shape test.
constexpr std::size_t kJsonBodyLimit = 2u * 1024 * 1024;
constexpr std::size_t kMcpBodyLimit = 64u * 1024;
constexpr double kMcpTimeout = 5.0;
constexpr double kLegalTimeout = 8.0;

// The same bound is set separately for connecting, reading and writing, so a whole call can last
// longer than `seconds`. Fractions of a millisecond are cut off: 3.0 gives 3000 ms, 0.0005 gives
// 0.
common::net::Timeouts timeouts_of(double seconds) {
  const auto bound = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  common::net::Timeouts t;
  t.connect = bound;
  t.read = bound;
  t.write = bound;
  return t;
}

/// The failure's class name and message, as the details show them.
std::string failure_text(const std::exception& e) {
  // Only HttpClientError carries a kind of its own; any other exception gets the fixed prefix
  // "Error: ".
  if (auto* http = dynamic_cast<const common::net::HttpClientError*>(&e)) return http->kind() + ": " + e.what();
  return std::string("Error: ") + e.what();
}

std::string loopback(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// A variable set to the empty string counts as unset, so callers can fall back on null alone. The
// pointer belongs to the process environment; copy the text rather than keep the pointer.
const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// One loopback route to ask. `on_proxy` picks the proxy's port over the core's, and `members`
// lists the top-level keys the JSON answer must have; an empty list means that the status alone
// decides.
struct Probe {
  const char* id;
  const char* area;
  bool on_proxy;
  const char* path;
  std::vector<const char*> members;
};

// The table is built on first use; C++ guarantees that this happens once even when several threads
// arrive together. Its order is the order of the rows, and the ids appear in the results as
// written here.
const std::vector<Probe>& probes() {
  static const std::vector<Probe> table = {
      {"runtime.harness", "runtime", true, "/", {}},
      {"runtime.routing", "routing", true, "/health/routing", {}},
      {"runtime.core", "runtime", false, "/health", {}},
      {"dashboard.state",
       "telemetry",
       false,
       "/api/dashboard/state",
       {"coding_saved_usd", "total_saved_usd", "total_tokens_saved_est", "injected_turns"}},
      {"dashboard.sessions", "telemetry", false, "/api/dashboard/sessions", {}},
      {"projects.registry", "projects", false, "/api/projects", {"projects", "count"}},
      {"integrations.health", "integrations", false, "/api/integrations", {"integrations"}},
  };
  return table;
}

// A missing key and an explicit null both read as "", so callers need a single emptiness test.
// Values that are not strings are written out by py_repr instead of throwing a type error.
std::string member_text(const ojson& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return common::py_repr(*it);
}

// What to do next when the live-watcher check fails (nothing when it passes).
std::string watcher_remedy(int listing_status, std::size_t enabled, std::size_t stopped) {
  // The order of the tests matters. A failed listing also leaves `enabled` at 0, so it must be
  // ruled out before advising to register a project; an empty list also has `stopped` at 0, so it
  // must be caught before the "nothing to do" answer. With status 200, 3 enabled and 1 stopped,
  // the last advice is given.
  if (listing_status != 200) return "Start the core (`quillmere-scrivan api` or tools/run.sh), then run diagnose again.";
  if (enabled == 0)
    return "No project is registered yet: run `quillmere-scrivan project add <folder>` (or Add & watch in the "
           "dashboard's Projects tab).";
  if (stopped == 0) return "";
  return "Install " + std::string(FILE_WATCHING_COMPONENT) +
         ", restart Scrivan, and verify the project path is accessible.";
}

}  // namespace

// A refused connection, a timeout and a 404 all end as status 0, with the reason as the body's
// text. Callers therefore can't tell them apart by status, only by that text.
JsonProbe _json_get(const std::string& url, double timeout) {
  try {
    common::net::ClientRequest request;
    request.url = url;
    request.timeouts = timeouts_of(timeout);
    auto response = core::pricing::get_following_redirects(std::move(request), kJsonBodyLimit, 10, true);
    if (response.status < 200 || response.status > 299)
      return {0, "HTTP Error " + std::to_string(response.status) + ": " + response.reason};
    // Invalid bytes are replaced before parsing, so the text is valid UTF-8 even when it ends up
    // as a JSON string; nlohmann's dump() throws on invalid UTF-8 by default.
    std::string text = common::decode_utf8_replace(response.body);
    // The inner try keeps the real status when the body is not JSON. Without it a plain-text 200
    // would fall to the outer handler and be reported as status 0.
    try {
      return {response.status, common::parse_json(text)};
    } catch (const std::exception&) {
      return {response.status, ojson(std::move(text))};
    }
  } catch (const std::exception& e) {
    return {0, ojson(std::string(e.what()))};
  }
}

// Sends only the first message of the handshake and looks for traces of a server's answer; no
// session is carried on afterwards.
Diagnostic _mcp_check(int core_port) {
  static const char* kRemediation = "Restart the core and verify the /mcp Streamable HTTP endpoint.";
  try {
    ojson body = ojson::object();
    body["jsonrpc"] = "2.0";
    body["id"] = "diagnostic-initialize";
    body["method"] = "initialize";
    ojson params = ojson::object();
    params["protocolVersion"] = "2025-03-26";
    params["capabilities"] = ojson::object();
    params["clientInfo"] = ojson{{"name", "quillmere-diagnostics"}, {"version", "1"}};
    body["params"] = std::move(params);
    common::net::ClientRequest request;
    request.method = "POST";
    request.url = loopback(core_port, "/mcp/");
    request.headers.set("Content-Type", "application/json");
    // Streamable HTTP lets the server answer with plain JSON or with an event stream, and the
    // client has to accept both. This is also why the reply is searched as text below and not
    // parsed.
    request.headers.set("Accept", "application/json, text/event-stream");
    request.body = common::dumps(body, common::json_style::standard);
    request.timeouts = timeouts_of(kMcpTimeout);
    auto response = core::pricing::get_following_redirects(std::move(request), kMcpBodyLimit, 10, true);
    // Thrown so that a bad status takes the same path as a network failure: the handler below
    // turns both into an "initialize failed" row. A 202 passes this test but fails the one for
    // exactly 200, giving "HTTP 202; initialize response invalid".
    if (response.status < 200 || response.status > 299)
      throw common::net::HttpClientError("HTTPStatusError",
                                         "HTTP Error " + std::to_string(response.status) + ": " + response.reason);
    // The cut may split a multi-byte character; the replacing decoder copes with that, and the two
    // ASCII names searched for are unaffected.
    const std::string text = common::decode_utf8_replace(response.body.substr(0, kMcpBodyLimit));
    const bool valid = response.status == 200 && (text.find("protocolVersion") != std::string::npos ||
                                                  text.find("serverInfo") != std::string::npos);
    return _diag("mcp.initialize", "mcp", valid ? "pass" : "fail", true,
                 "HTTP " + std::to_string(response.status) + "; initialize response " + (valid ? "valid" : "invalid"),
                 kRemediation);
  } catch (const std::exception& e) {
    return _diag("mcp.initialize", "mcp", "fail", true, "initialize failed: " + failure_text(e), kRemediation);
  }
}

// Returns copies, so the result does not depend on the environment staying unchanged.
std::pair<std::string, std::string> legal_urls() {
  const char* terms = env_text("QS_TEST_TERMS_URL");
  const char* privacy = env_text("QS_TEST_PRIVACY_URL");
  return {terms ? terms : std::string(TERMS_URL), privacy ? privacy : std::string(PRIVACY_URL)};
}

std::vector<Diagnostic> _legal_link_checks() {
  const auto [terms, privacy] = legal_urls();
  std::vector<Diagnostic> rows;
  // The names become the row ids "legal.terms" and "legal.privacy". The try lies inside the loop,
  // so a failure on one page still leaves a row for the other.
  for (const auto& [name, url] : {std::pair<std::string, std::string>{"terms", terms}, {"privacy", privacy}}) {
    const std::string id = "legal." + name;
    try {
      common::net::ClientRequest request;
      request.url = url;
      request.headers.set("User-Agent", "Quillmere-Scrivan-Diagnostics/1");
      request.timeouts = timeouts_of(kLegalTimeout);
      // The page itself is not wanted: only a little of it is read.
      auto response = core::pricing::get_following_redirects(std::move(request), 1, 10, true);
      // An answer other than 200 shows that the page itself is wrong, hence a required failure. An
      // exception may only mean that this machine is offline, hence the optional warning in the
      // handler below.
      rows.push_back(_diag(id, "onboarding", response.status == 200 ? "pass" : "fail", true,
                           "HTTP " + std::to_string(response.status) + ": " + url,
                           "Fix the public legal route before distributing the installer."));
    } catch (const std::exception& e) {
      rows.push_back(_diag(id, "onboarding", "warn", false, "could not verify " + url + ": " + failure_text(e),
                           "Check internet access and open the link in a browser."));
    }
  }
  return rows;
}

// The three records are read before the first row is built and nothing is caught here, so an
// exception from a reader yields no rows at all rather than a partial list.
std::vector<Diagnostic> _local_state_checks() {
  const std::string product = settings::selected_product();
  const bool consent = has_required_consent();
  const bool onboarded = settings::proxy_config::is_onboarding_complete("scrivan");
  std::vector<Diagnostic> rows;
  rows.push_back(_diag("product.scrivan", "identity", product == "scrivan" ? "pass" : "fail", true,
                       "effective product is '" + product + "'",
                       "Use the Scrivan package or run `quillmere-scrivan product set scrivan`."));
  rows.push_back(_diag("consent.current", "onboarding", consent ? "pass" : "fail", true,
                       consent ? "current terms/privacy consent is recorded" : "current required consent is absent",
                       "Run `quillmere-scrivan init` and complete legal consent."));
  rows.push_back(_diag("onboarding.complete", "onboarding", onboarded ? "pass" : "fail", true,
                       onboarded ? std::to_string(settings::proxy_config::JOURNEY_STEP_COUNT) + "-step runtime gate completed"
                                 : "onboarding completion marker is absent",
                       "Run `quillmere-scrivan init`; completion is written only after runtime health passes."));
  return rows;
}

// Only READY passes; every other status fails with its name in the detail. The installed models go
// into the evidence in either case, so a wrong model name can be compared with what is there.
Diagnostic _ollama_check() {
  namespace pricing = core::pricing;
  pricing::OllamaCheckOptions options;
  options.configured_model = local_ai::selected_local_model();
  const pricing::OllamaHealth health = pricing::check_ollama_sync(options);
  const bool ready = health.status == pricing::OllamaStatus::READY;
  ojson evidence = ojson::object();
  evidence["installed_models"] = health.installed_models;
  return _diag("runtime.ollama-model", "runtime", ready ? "pass" : "fail", true,
               "status=" + std::string(pricing::to_string(health.status)) + "; configured=" + health.configured_model,
               "Start Ollama and install `" + health.configured_model + "`.", std::move(evidence));
}

// Brings two spellings of one folder to the same text so that they can be compared with `!=`. With
// the home at /home/u, "~/app/" and "/home/u/x/../app" both give "/home/u/app" when no links are
// involved.
std::string canonical_path_text(const std::string& path, bool expand_home) {
  std::string text = path;
  // Only "~" alone or "~/..." is expanded. "~bob/app" is left as an ordinary relative name and is
  // resolved against the current directory.
  if (expand_home && text.starts_with("~") && (text.size() == 1 || text[1] == '/'))
    text = settings::paths_detail::home_dir().string() + text.substr(1);
  std::error_code ec;
  fs::path absolute = fs::absolute(text, ec);
  if (ec) absolute = fs::path(text);
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  // When links can't be resolved, "." and ".." are still removed from the text, without looking at
  // the disk.
  if (ec) canonical = absolute.lexically_normal();
  std::string out = canonical.string();
  // The root "/" must keep its slash; the size test prevents it from becoming empty.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The requests run one after another on the caller's thread, so their waiting times add up. A
// failed route does not stop the later ones.
std::vector<Diagnostic> _endpoint_checks(int core_port, int harness_port,
                                         const std::optional<std::string>& required_project) {
  std::vector<Diagnostic> rows;
  for (const Probe& probe : probes()) {
    const std::string url = loopback(probe.on_proxy ? harness_port : core_port, probe.path);
    const JsonProbe answer = _json_get(url);
    bool shape_ok = true;
    // Only the presence of the members is tested, so a null value passes. An answer that is not an
    // object fails at once; without listed members the shape stays valid.
    if (!probe.members.empty()) {
      shape_ok = answer.body.is_object();
      for (const char* member : probe.members)
        if (shape_ok && !answer.body.contains(member)) shape_ok = false;
    }
    // Both tests are needed: a refused connection to "/health" gives "HTTP 0; response shape
    // valid", and only the status makes that row fail.
    const bool passed = answer.status == 200 && shape_ok;
    ojson evidence = ojson::object();
    evidence["url"] = url;
    rows.push_back(_diag(probe.id, probe.area, passed ? "pass" : "fail", true,
                         "HTTP " + std::to_string(answer.status) + "; response shape " +
                             (shape_ok ? "valid" : "invalid"),
                         "Start the tray/runtime and inspect the redacted diagnostic events.", std::move(evidence)));
  }
  rows.push_back(_mcp_check(core_port));

  // The probe table already asked this route for its shape; here the entries themselves are
  // needed. A failed request has a string as its body, which leaves `enabled` empty.
  const JsonProbe listing = _json_get(loopback(core_port, "/api/projects"));
  std::vector<ojson> enabled;
  if (listing.body.is_object()) {
    auto it = listing.body.find("projects");
    if (it != listing.body.end() && it->is_array())
      for (const ojson& entry : *it)
        if (entry.is_object() && entry.contains("enabled") && common::is_set(entry.at("enabled")))
          enabled.push_back(entry);
  }
  // An empty name means no filter, like an absent one. "~" is expanded only in the caller's text;
  // the path reported by the core is taken as a literal path.
  if (required_project && !required_project->empty()) {
    const std::string resolved = canonical_path_text(*required_project, true);
    std::erase_if(enabled, [&](const ojson& entry) {
      return canonical_path_text(member_text(entry, "project_path"), false) != resolved;
    });
  }
  // `stopped` counts every enabled project that is not being watched, whether or not it reports an
  // error, while the evidence keeps at most ten messages. Three enabled projects with one not
  // watched give "enabled=3; actively_watching=2" and a failing row.
  std::size_t stopped = 0;
  ojson watcher_errors = ojson::array();
  for (const ojson& entry : enabled) {
    auto watching = entry.find("watching");
    if (watching != entry.end() && common::is_set(*watching)) continue;
    ++stopped;
    const std::string error = member_text(entry, "watcher_error");
    if (!error.empty() && watcher_errors.size() < 10) watcher_errors.push_back(error);
  }
  // The emptiness test is needed because no project at all also means none stopped, which would
  // otherwise pass.
  const bool ready = listing.status == 200 && !enabled.empty() && stopped == 0;
  ojson evidence = ojson::object();
  evidence["watcher_errors"] = std::move(watcher_errors);
  rows.push_back(_diag("projects.live-watcher", "projects", ready ? "pass" : "fail", true,
                       "enabled=" + std::to_string(enabled.size()) +
                           "; actively_watching=" + std::to_string(enabled.size() - stopped),
                       watcher_remedy(listing.status, enabled.size(), stopped),
                       std::move(evidence)));
  return rows;
}

// Each blank or slash becomes its own "-" and runs are not merged: "Qwen / Ollama" gives
// "integration.qwen---ollama". Replacing single bytes is fine in UTF-8, where these two never
// occur inside a longer character.
std::string integration_check_id(const std::string& name) {
  std::string id = common::casefold(name);
  for (char& c : id)
    if (c == ' ' || c == '/') c = '-';
  return "integration." + id;
}

// A report without a list gives no rows, and entries that are not objects are skipped.
std::vector<Diagnostic> integration_rows(const ojson& report) {
  std::vector<Diagnostic> rows;
  auto list = report.find("integrations");
  if (list == report.end() || !list->is_array()) return rows;
  for (const ojson& entry : *list) {
    if (!entry.is_object()) continue;
    std::string name = member_text(entry, "name");
    if (name.empty()) name = "unknown";
    std::string state = member_text(entry, "status");
    if (state.empty()) state = "unsupported";
    // The match is exact, so these names must stay equal to those written by
    // `_report_from_probes`. A renamed row would silently drop from a required "fail" to a "warn".
    const bool required = REQUIRED_INTEGRATIONS.count(name) > 0;
    const bool ok = state == "routed" || state == "active" || state == "mcp-only";
    rows.push_back(_diag(integration_check_id(name), "integrations", ok ? "pass" : (required ? "fail" : "warn"),
                         required, state + ": " + member_text(entry, "detail"), member_text(entry, "action")));
  }
  return rows;
}

std::vector<Diagnostic> _integration_checks() { return integration_rows(collect_integrations()); }

}  // namespace engine::diagnostics
