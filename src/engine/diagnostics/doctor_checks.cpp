/*
 * Probes the local services over loopback HTTP, the endpoint variables, the agents' configuration
 * files, Ollama and the VS Code command line, and condenses each finding into a Check with a name,
 * status, detail and hint. The checks share no state, so none needs another to have run first. The
 * proxy, routing and core checks build on _http_get, which reports failure as status 0, while the
 * project id check uses json_object_at, which reports it as an absent value. An optional result
 * means there is nothing to add to the report.
 */
#include "engine/diagnostics/doctor_checks.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/exec_path.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/pricing/embedding_model_status.hpp"
#include "core/pricing/http_fetch.hpp"
#include "core/pricing/ollama_health.hpp"
#include "settings/file_io.hpp"
#include "engine/hardware/tool_run.hpp"
#include "engine/local_ai.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"
#include "engine/memory/config.hpp"
#include "settings/paths.hpp"
#include "engine/tool_config/env_setup.hpp"
#include "engine/tool_config/integration_detectors.hpp"

namespace engine::diagnostics {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kProbeBodyLimit = 2048;
// Bounds the run of the `code` command, so that an editor command that hangs does not hold up the
// whole doctor.
constexpr auto kCodeListLimit = std::chrono::seconds(10);

// The literal IPv4 address needs no name lookup, so a machine that resolves localhost to ::1 first
// is still probed on 127.0.0.1.
std::string loopback(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

/// "[<'a'>, <'b'>]" as the scripting world prints a list of names.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += common::py_repr(names[i]);
  }
  return out + "]";
}

// An empty list gives an empty text, which check_ollama relies on to put "(none)" in its place.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

/// How many entries a JSON member holds (absent, null and empty: 0); throws
/// std::runtime_error for a member that is not a collection.
std::size_t entry_count(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return 0;
  if (it->is_array() || it->is_object()) return it->size();
  // A string counts its code points, so "abc" yields 3. A number or boolean ends in the exception
  // below, which check_routing_surface turns into a fail row.
  if (it->is_string()) return common::cp_len(it->get<std::string>());
  throw std::runtime_error(std::string("'") + key + "' is not a list");
}

}  // namespace

// Failure is a value here, not an exception: status 0 with the reason in place of the body.
// Callers therefore test the status before reading the text as an answer.
std::pair<int, std::string> _http_get(const std::string& url, std::chrono::duration<double> timeout) {
  try {
    common::net::ClientRequest request;
    request.url = url;
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    // The bound applies to connecting, reading and writing separately, so a whole request can take
    // longer than the timeout passed in.
    request.timeouts.connect = bound;
    request.timeouts.read = bound;
    request.timeouts.write = bound;
    auto response =
        core::pricing::get_following_redirects(std::move(request), kProbeBodyLimit, 10, true);
    // The "HTTP Error " prefix is part of the contract: check_routing_surface looks for it to tell
    // a server that answered with an error from one that could not be reached. A 404 reads "HTTP
    // Error 404: Not Found" when the server sends that reason.
    if (response.status < 200 || response.status > 299)
      return {0, "HTTP Error " + std::to_string(response.status) + ": " + response.reason};
    // Invalid UTF-8 is replaced rather than rejected, so odd bytes in an answer do not turn a
    // successful status into a failure.
    return {response.status, common::decode_utf8_replace(response.body)};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

Check check_harness_running(int port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  auto [status, body] = _http_get(loopback(port, "/"));
  if (status != 200)
    return {"proxy", "fail", "not reachable on " + where,
            "Run `quillmere-scrivan start` or `quillmere-scrivan install --yes-start-at-login`."};
  // Status 200 already settles the verdict; the body only adds the version. Text that is not JSON,
  // or JSON that is not an object, falls through to the plain "running on" row.
  try {
    const json parsed = common::parse_json(body);
    if (parsed.is_object()) {
      std::string version = "?";
      if (auto it = parsed.find("version"); it != parsed.end())
        version = it->is_string() ? it->get<std::string>() : common::py_repr(*it);
      return {"proxy", "ok", "running on " + where + " (proxy v" + version + ")", ""};
    }
  } catch (const std::exception&) {
  }
  return {"proxy", "ok", "running on " + where, ""};
}

Check check_routing_surface(int port) {
  auto [status, body] = _http_get(loopback(port, "/health/routing"));
  // The prefix test picks the hint. An error status means that something holds the port but does
  // not serve this path, so a restart is advised; a connection error means that the proxy has to
  // be started first.
  if (status != 200)
    return {"cloud-routing", "fail", "routing health endpoint is unavailable",
            body.rfind("HTTP Error ", 0) != 0 ? "Start the proxy first (see the proxy row)."
                        : "Restart the proxy (`quillmere-scrivan stop`, then `quillmere-scrivan start`): the program "
                          "answering on its port is not this version's."};
  try {
    const json parsed = common::parse_json(body);
    if (!parsed.is_object()) throw std::runtime_error("answer is not a JSON object");
    // A set makes order and repeats in the answer irrelevant, and entries that are not strings are
    // skipped. If "protocols" is absent or null the set stays empty, and all three required names
    // are reported missing.
    std::set<std::string> served;
    if (auto it = parsed.find("protocols"); it != parsed.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("'protocols' is not a list");
      for (const json& entry : *it)
        if (entry.is_string()) served.insert(entry.get<std::string>());
    }
    std::vector<std::string> missing;
    for (const char* required : {"anthropic-messages", "openai-chat", "openai-responses"})
      if (!served.count(required)) missing.emplace_back(required);
    if (!missing.empty())
      return {"cloud-routing", "fail", "invalid routing metadata: missing protocols: " + name_list(missing), ""};
    // A "providers" member that cannot be counted throws inside this try, so the row becomes a
    // fail even though every required protocol was found.
    return {"cloud-routing", "ok",
            std::to_string(entry_count(parsed, "providers")) + " allow-listed providers; request receipts enabled", ""};
  } catch (const std::exception& e) {
    return {"cloud-routing", "fail", std::string("invalid routing metadata: ") + e.what(), ""};
  }
}

Check check_managed_endpoint_env(int port) {
  try {
    const json state = tool_config::status_proxy_env("http://localhost:" + std::to_string(port));
    // A missing "expected" or "current" member throws here and ends as the "could not inspect"
    // warning, while "unknown" may be absent and then counts as empty.
    const json& expected = state.at("expected");
    const json& current = state.at("current");
    const json unknown = state.value("unknown", json::object());
    std::vector<std::string> not_routed;
    // These flags choose the hint, and unset takes precedence. With one variable unset and another
    // holding the user's value, the first hint is `env apply`; once that has filled the gap, the
    // next run finds only the user's value and advises `--force`.
    bool unset = false, own = false;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      auto found = current.find(it.key());
      // The values must be identical: an equivalent address spelled differently counts as not
      // routed.
      if (found != current.end() && !found->is_null() && *found == it.value()) continue;
      not_routed.push_back(it.key());
      // The variable is already listed in the detail but sets neither flag. If every unrouted
      // variable is of this kind, the hint is the one about the start-up file.
      if (unknown.contains(it.key())) continue;
      (found == current.end() || found->is_null() ? unset : own) = true;
    }
    // The hint is a step that changes the verdict: apply writes what is
    // unset, but leaves a value of the user's unless forced, and cannot
    // follow a start-up file it cannot read.
    if (!not_routed.empty())
      return {"client-endpoints", "warn", "not routed: " + join(not_routed, ", "),
              unset ? "Run `quillmere-scrivan env apply`; then open a new terminal/IDE."
              : own ? "Your own values win: run `quillmere-scrivan env apply --force` (`env remove` gives them "
                      "back); then open a new terminal/IDE."
                    : "Run `quillmere-scrivan env status`: a start-up file of your shell cannot be followed."};
    return {"client-endpoints", "ok", std::to_string(expected.size()) + " documented endpoint variables match", ""};
  } catch (const std::exception& e) {
    return {"client-endpoints", "warn", std::string("could not inspect: ") + e.what(), ""};
  }
}

Check check_agent_profiles(const std::optional<fs::path>& home_dir) {
  fs::path home;
  try {
    home = home_dir ? *home_dir : settings::paths_detail::home_dir();
  } catch (const std::exception& e) {
    return {"agent-profiles", "warn", std::string("could not inspect: ") + e.what(), ""};
  }
  // Ties the name shown in the report to the client id used for detection, the file to read and
  // the text that proves the route. The id must be spelled exactly as detected_config_clients
  // returns it, otherwise the agent is skipped as not installed.
  struct Route {
    const char* label;
    const char* client;
    fs::path file;
    const char* marker;
  };
  const Route routes[] = {{"Codex", "codex", home / ".codex" / "config.toml", "[model_providers.quillmere]"},
                          {"Grok Build", "grok-build", home / ".grok" / "config.toml", "[model.quillmere-xai]"}};
  // Only an agent installed here is routed by `env apply`; one that is not
  // installed is nothing to advise about.
  const std::set<std::string> installed = tool_config::detected_config_clients(home).second;
  std::vector<std::string> missing, present_routes;
  for (const Route& route : routes) {
    if (!installed.count(route.client)) continue;
    bool present = false;
    try {
      // This is a text search, not a TOML parse: the table heading must appear character for
      // character, so one written with spaces inside the brackets reads as missing.
      present = settings::read_utf8_file(route.file, 16u << 20).find(route.marker) != std::string::npos;
    } catch (const std::exception&) {
      // Absent, unreadable or not UTF-8: the route is missing.
    }
    (present ? present_routes : missing).emplace_back(route.label);
  }
  // One missing route decides the row: with Codex routed and Grok Build not, the result is
  // "missing: Grok Build" and Codex goes unmentioned.
  if (!missing.empty())
    return {"agent-profiles", "warn", "missing: " + join(missing, ", "),
            "Run `quillmere-scrivan env apply` to add non-default named profiles."};
  if (present_routes.empty()) return {"agent-profiles", "ok", "neither Codex nor Grok Build is installed here", ""};
  return {"agent-profiles", "ok", join(present_routes, " and ") + " named routes present", ""};
}

// Nothing is probed: the row is a standing reminder, so every doctor run shows at least this
// warning, even where all else is ok.
Check check_proprietary_ide_boundary() {
  return {"ide-built-ins", "warn", "Cursor/Copilot/Antigravity built-ins are not globally interceptable",
          "Point their custom-model or provider setting at the proxy, or use Continue, for measured sessions."};
}

Check check_tovel_core(int port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  auto [status, body] = _http_get(loopback(port, "/health"));
  // Only the status matters; the body is not looked at. An unreachable core is a warning and not a
  // failure, since work can go on with empty context.
  if (status == 200) return {"core", "ok", "running on " + where, ""};
  return {"core", "warn", "not reachable on " + where,
          "Run `quillmere-scrivan api` in another terminal, or accept the empty-context fallback."};
}

namespace {

// The JSON object at `url`, or nullopt.
std::optional<json> json_object_at(const std::string& url) {
  // Refused connections, other statuses, malformed JSON and non-object answers all end as nullopt,
  // so a caller cannot tell them apart.
  try {
    common::net::ClientRequest request;
    request.url = url;
    request.timeouts.connect = request.timeouts.read = request.timeouts.write = std::chrono::seconds(2);
    // The limit is 1,048,576 here against 2,048 for the plain probes, because a listing of
    // projects has to arrive whole before it can be parsed.
    const auto response = core::pricing::get_following_redirects(std::move(request), 1u << 20, 0);
    if (response.status != 200) return std::nullopt;
    json parsed = common::parse_json(response.body);
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<Check> check_project_ids(int harness_port, int core_port) {
  const auto detail = json_object_at(loopback(harness_port, "/health/detail"));
  // A proxy that does not answer gives no row here, since check_harness_running already reports
  // it. The same silence covers an answer without counts or with an empty set of them.
  if (!detail) return std::nullopt;
  const auto unknown = detail->find("unknown_project_ids");
  if (unknown == detail->end() || !unknown->is_object()) return std::nullopt;
  const auto counts = unknown->find("counts");
  if (counts == unknown->end() || !counts->is_object() || counts->empty()) return std::nullopt;
  std::vector<std::string> asked;
  // Counts of {"app": 1, "web": 3} read "app (1 request), web (3 requests)". A count that is not
  // an integer is shown as its JSON text.
  for (const auto& [id, n] : counts->items())
    asked.push_back(id + " (" + (n.is_number_integer() ? std::to_string(n.get<std::int64_t>()) : n.dump()) +
                    (n == 1 ? " request)" : " requests)"));
  // "default" is put in first and skipped in the listing below, so it appears exactly once. If the
  // core cannot be reached, it is the only id offered.
  std::vector<std::string> known{"default"};
  if (const auto listing = json_object_at(loopback(core_port, "/api/projects"))) {
    const auto projects = listing->find("projects");
    if (projects != listing->end() && projects->is_array())
      for (const json& p : *projects)
        if (p.is_object() && p.contains("project_id") && p["project_id"].is_string() && p["project_id"] != "default")
          known.push_back(p["project_id"].get<std::string>());
  }
  return Check{"project-ids", "warn",
               "the core knows no project " + join(asked, ", ") + "; its project ids: " + join(known, ", "),
               "Point the tool at /projects/<id> with one of these ids (`quillmere-scrivan project list` shows each "
               "with its folder)."};
}

Check check_ollama() {
  using core::pricing::OllamaStatus;
  core::pricing::OllamaCheckOptions options;
  options.configured_model = local_ai::selected_local_model();
  const auto health = core::pricing::check_ollama_sync(options);
  // The messages take the model name from the health result and not from the options, so they name
  // the model the verdict is about.
  const std::string& model = health.configured_model;
  switch (health.status) {
    case OllamaStatus::READY:
      return {"ollama", "ok", "reachable; configured model present (" + model + ")", ""};
    case OllamaStatus::RUNNING_NO_MODELS:
      return {"ollama", "warn", "reachable but no models installed", "Run: ollama pull " + model};
    case OllamaStatus::RUNNING_WRONG_MODEL: {
      // Names at most three models to keep the line short. Taking the smaller of 3 and the size
      // keeps the end iterator inside the list when fewer are installed.
      std::vector<std::string> first(health.installed_models.begin(),
                                     health.installed_models.begin() +
                                         static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, health.installed_models.size())));
      std::string preview = join(first, ", ");
      if (preview.empty()) preview = "(none)";
      return {"ollama", "warn", "reachable; configured model " + model + " not present (have: " + preview + ")",
              "Run: ollama pull " + model};
    }
    default:
      // The address that was probed (the local model server's, unless given).
      return {"ollama", "warn",
              "not reachable at " + options.ollama_url.value_or(core::pricing::DEFAULT_OLLAMA_URL()),
              "Install Ollama (the local model runtime) and start it with `ollama serve`; then "
              "`quillmere-scrivan init` sets up " + model + "."};
  }
}

std::optional<Check> check_embedding_model() {
  const std::string model = memory::V6Config::load().embed_model;
  core::pricing::OllamaCheckOptions options;
  options.configured_model = model;
  const auto health = core::pricing::check_ollama_sync(options);
  // Without a server the list of installed models proves nothing about this one, and check_ollama
  // already warns about the server itself.
  if (health.status == core::pricing::OllamaStatus::UNREACHABLE) return std::nullopt;
  // Both sides go through the same canonical form, so different spellings that the client treats
  // as one model still match.
  const std::string wanted = memory::llm::_canonical_model_name(model);
  for (const auto& m : health.installed_models)
    if (memory::llm::_canonical_model_name(m) == wanted) return std::nullopt;
  return Check{"embedding-model", "warn",
               "the code recall's embedding model " + model + " is not installed in Ollama at " +
                   core::pricing::DEFAULT_OLLAMA_URL() + ": no block shows recalled code",
               core::pricing::ollama_pull_hint(model)};
}

ProcessResult _default_runner(const std::vector<std::string>& cmd) {
  auto outcome = hardware::run_tool_checked(cmd, kCodeListLimit, true);
  // An absent run means there is no exit status to report, so the failure text travels as an
  // exception. A command that ran and exited non-zero is returned normally, and the caller judges
  // its code.
  if (!outcome.run) throw std::runtime_error(outcome.failure);
  return {outcome.run->exit_status, std::move(outcome.run->output), std::move(outcome.run->error_output)};
}

Check check_vscode_extension(const std::optional<std::vector<std::string>>& extension_id, const CommandRunner& runner) {
  std::vector<std::string> accepted;
  // A given list replaces the built-in ids instead of extending them; an empty one accepts
  // nothing, so a successful listing then always ends in "extension not installed".
  if (extension_id) {
    accepted = *extension_id;
  } else {
    for (std::string_view id : settings::VSCODE_EXTENSION_IDS) accepted.emplace_back(id);
  }
  // The lookup comes before the runner is chosen, so even a caller that supplies its own runner
  // gets the "not on PATH" row when `code` cannot be found.
  const auto code = common::find_on_path("code");
  if (!code)
    return {"vscode-extension", "warn", "`code` not on PATH; can't probe.",
            "If VS Code is installed, ensure the `code` CLI is enabled."};
  ProcessResult result;
  try {
    // Passes the path just found rather than the bare name, so the command that runs is the one
    // the lookup chose.
    const std::vector<std::string> command{code->string(), "--list-extensions"};
    result = runner ? runner(command) : _default_runner(command);
  } catch (const std::exception& e) {
    return {"vscode-extension", "warn", std::string("code --list-extensions failed: ") + e.what(), ""};
  }
  if (result.returncode != 0) {
    // The command's own error text serves as the hint, cut to 200 code points so that a long trace
    // does not flood the report. If it is empty, print_checks leaves the hint line out.
    const std::string trimmed(common::strip(result.stderr_text));
    return {"vscode-extension", "warn", "code exited " + std::to_string(result.returncode),
            std::string(common::cp_slice(trimmed, 0, 200))};
  }
  std::set<std::string> installed;
  // Stripping each line matters because the ids are compared exactly: a trailing space or carriage
  // return would hide an installed extension.
  for (const std::string& line : common::splitlines(result.stdout_text)) {
    const std::string_view id = common::strip(line);
    if (!id.empty()) installed.emplace(id);
  }
  // The order of the accepted ids, not that of the installed ones, decides which id the row shows
  // when several are present.
  for (const std::string& id : accepted)
    if (installed.count(id)) return {"vscode-extension", "ok", id, ""};
  return {"vscode-extension", "warn", "extension not installed",
          "Run `quillmere-scrivan init` step 7 or install from the Marketplace."};
}

}  // namespace engine::diagnostics
