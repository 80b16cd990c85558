/*
 * Judges how far each coding tool is connected to the proxy and the MCP endpoint, and writes or
 * removes the configuration that connects them. A report is made in two steps:
 * `_probe_integrations` gathers the facts from the machine into one struct, then
 * `_report_from_probes` turns that struct into verdicts and texts. `configure_integrations` and
 * `restore_integrations` work step by step, collecting what changed and what failed. Both finish
 * through `result`, which probes again, so the health they return describes the state after their
 * changes.
 */
#include "engine/diagnostics/integration_health.hpp"

#include <vector>

#include "common/pytext.hpp"
#include "engine/diagnostics/doctor_checks.hpp"
#include "engine/local_ai.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "settings/paths.hpp"
#include "engine/projects/shell_hook.hpp"
#include "settings/proxy_config/config.hpp"
#include "engine/tool_config/agent_config.hpp"
#include "engine/tool_config/editor_config_yaml.hpp"
#include "engine/tool_config/env_setup.hpp"
#include "engine/tool_config/integration_detectors.hpp"

namespace engine::diagnostics {

// The probes read, and the actions write, through the tool routing's own
// modules.
using namespace tool_config;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Both the Codex and the Grok configuration are searched for this text, so it must match what is
// written into those files; otherwise both tools would be reported as not set up.
constexpr std::string_view kAgentMarker = "[mcp_servers.quillmere]";
constexpr std::string_view kMcpOnlyDetail =
    "Current-code MCP and filesystem watching are active; private built-in model traffic is not intercepted.";

// An absent home means the current user's; an empty path that was given is used as it is.
fs::path home_or_default(const std::optional<fs::path>& home_dir) {
  return home_dir ? *home_dir : settings::paths_detail::home_dir();
}

// `integration_rows` reads exactly these four keys. Renaming one raises no error there: a missing
// "name" would read "unknown" and a missing "status" "unsupported".
json row(const Integration& it) {
  json out = json::object();
  out["name"] = it.name;
  out["status"] = it.status;
  out["detail"] = it.detail;
  out["action"] = it.action;
  return out;
}

// An error that is present but empty counts as no error, so the record's change flag is looked at
// instead.
bool has_error(const std::optional<std::string>& error) { return error && !error->empty(); }

// Call this last: it runs all the probes anew, and anything written afterwards would be missing
// from "health". It also means that configuring or restoring blocks for as long as a full report
// takes.
json result(const std::vector<std::string>& changed, const std::vector<std::string>& errors, const fs::path& home) {
  json out = json::object();
  out["changed"] = changed;
  out["errors"] = errors;
  out["health"] = collect_integrations(home);
  return out;
}

}  // namespace

// Gathers facts without judging them. Only the lookups that are passed `home` follow it; the
// proxy, MCP, Ollama, `code` and environment probes look at the running machine, so a report for
// another home still mixes in this machine's services.
IntegrationProbes _probe_integrations(const fs::path& home) {
  IntegrationProbes p;
  p.harness = check_harness_running(report_harness_port());
  p.mcp_live = _mcp_endpoint_reachable();
  p.ollama = check_ollama();
  p.vscode = check_vscode_extension();
  const json env_state = status_proxy_env(settings::proxy_config::configured_proxy_url());
  p.env_routed = _proxy_env_is_routed(env_state);
  // Marks that the user has set a value other than the proxy's; an unset variable is null and does
  // not count. `env_state` is const, and a const operator[] must not be asked for a missing key,
  // so "expected" has to hold every name that "current" holds.
  for (const auto& [name, value] : env_state["current"].items())
    if (!value.is_null() && value != env_state["expected"][name]) p.env_own_values = true;
  p.cursor_mcp = _mcp_server(home / ".cursor" / "mcp.json");
  // An entry in either of the two places is enough.
  p.antigravity_mcp = _mcp_server(home / ".gemini" / "antigravity" / "mcp_config.json") ||
                      _mcp_server(home / ".gemini" / "config" / "mcp_config.json");
  p.continue_mcp = _continue_mcp_registered(home);
  p.codex = _has_managed_block(home / ".codex" / "config.toml", kAgentMarker);
  p.grok = _has_managed_block(home / ".grok" / "config.toml", kAgentMarker);
  p.hook = _powershell_hook_present(home);
  // The doctor's check needs `code` on PATH, so an installed extension can escape it; the lookup
  // below `home` is the second chance.
  p.vscode_extension_present = p.vscode.status == "ok" || _vscode_extension_present(home, "vantler.quillmere-scrivan");
  p.copilot_installed = _vscode_extension_present(home, "github.copilot");
  p.continue_installed = _continue_client_present(home);
  p.continue_remote = _remote_vscode_extension_present(home, "continue.continue");
  p.cursor_installed = _application_present("cursor", home);
  p.antigravity_installed = _application_present("antigravity", home);
  p.codex_installed = _application_present("codex", home);
  p.grok_installed = _application_present("grok", home);
  // Deferred, because the test reads files that matter only when the cheaper conditions hold.
  // `home` is captured by copy: the struct outlives this call, and a reference to the parameter
  // could dangle.
  p.continue_is_routed = [home] { return _continue_is_routed(home); };
  return p;
}

json collect_integrations(const std::optional<fs::path>& home_dir) {
  return _report_from_probes(_probe_integrations(home_or_default(home_dir)));
}

// Works from the given facts alone, apart from calling `continue_is_routed`, so verdicts can be
// checked with a hand-filled struct. "routed" is given where model calls go through the proxy,
// "mcp-only" where only project context is served, "active" for services and extensions that work,
// and "unsupported" for the rest.
json _report_from_probes(const IntegrationProbes& p) {
  const Check& harness = p.harness;
  const Check& ollama = p.ollama;
  const Check& vscode = p.vscode;
  const bool harness_live = harness.status == "ok";
  const bool mcp_live = p.mcp_live;
  const bool env_routed = p.env_routed, cursor_mcp = p.cursor_mcp, antigravity_mcp = p.antigravity_mcp,
             continue_mcp = p.continue_mcp, codex = p.codex, grok = p.grok, hook = p.hook,
             vscode_extension_present = p.vscode_extension_present, copilot_installed = p.copilot_installed,
             continue_installed = p.continue_installed, continue_remote = p.continue_remote,
             cursor_installed = p.cursor_installed, antigravity_installed = p.antigravity_installed,
             codex_installed = p.codex_installed, grok_installed = p.grok_installed;

  std::vector<Integration> rows;
  // Needs both halves: a proxy that answers while MCP does not is still "unsupported", and the end
  // of the detail tells which half is missing.
  rows.push_back({"Quillmere daemon", harness_live && mcp_live ? "active" : "unsupported",
                  harness.detail + (mcp_live ? "; live MCP initialize passed" : "; MCP initialize did not pass"),
                  harness.hint});
  rows.push_back({"Qwen / Ollama", ollama.status == "ok" ? "active" : "unsupported", ollama.detail, ollama.hint});
  {
    // An installed extension without a live MCP endpoint is not "active". The detail separates the
    // two causes: extension found but no connection, or not found, where the doctor's own text is
    // shown.
    const bool active = vscode_extension_present && mcp_live;
    rows.push_back({"VS Code extension", active ? "active" : "unsupported",
                    active ? "Quillmere Scrivan watches VS Code workspaces; live MCP context verified."
                    : vscode_extension_present ? "Extension detected, but the live MCP connection did not verify."
                                               : vscode.detail,
                    vscode.hint});
  }
  {
    // Needs one condition more than the row above, the Copilot extension, so this row can't be
    // "active" while that one is not.
    const bool active = vscode_extension_present && copilot_installed && mcp_live;
    rows.push_back({"GitHub Copilot in VS Code", active ? "active" : "unsupported",
                    active ? "Quillmere participant and MCP are available when explicitly selected; private Copilot "
                             "model traffic is not automatically intercepted."
                           : "GitHub Copilot and the Quillmere VS Code extension were not both detected.",
                    "Install both extensions, then select the Quillmere participant or MCP tools."});
  }
  {
    // All three must hold: a running proxy, variables that point to it, and the shell hook. With
    // the proxy up, variables not routed and a value of the user's own, the action names
    // `--force`; with the variables routed and only the hook missing, it is the plain "Apply
    // recommended configuration".
    const bool routed = harness_live && env_routed && hook;
    // The action is the step that changes this verdict: applying cannot
    // start the proxy, nor replace a value the user set.
    const char* action = routed          ? ""
                         : !harness_live ? "Start the proxy (`quillmere-scrivan start`, or the tray), then open a new "
                                         "terminal."
                         : !env_routed && p.env_own_values
                             ? "Your own base-URL values win over the proxy's: run `quillmere-scrivan env apply "
                               "--force` (`env remove` gives them back), then open a new terminal."
                             : "Apply recommended configuration, then open a new terminal.";
    rows.push_back({"Terminal agents (Claude, OpenAI, Aider, Kimi, Gemini)", routed ? "routed" : "unsupported",
                    routed ? "Endpoint variables and project-aware cd hook are installed."
                           : "Provider calls are not yet guaranteed to go through the project-scoped proxy address.",
                    action});
  }
  {
    // The managed block alone is not enough, since it can remain after the tool is gone; the
    // application must be found too. The MCP state plays no part in this verdict.
    const bool routed = harness_live && codex && codex_installed;
    rows.push_back({"Codex", routed ? "routed" : "unsupported",
                    routed ? "The quillmere provider sends Codex's Responses API calls through the proxy, with project MCP."
                           : "Codex was not detected or its managed Quillmere provider is absent.",
                    "Start Codex as usual; if you kept your own default provider, add `-c model_provider=quillmere`."});
  }
  {
    // Judged like Codex: running proxy, managed block and installed application, again without the
    // MCP state.
    const bool routed = harness_live && grok && grok_installed;
    rows.push_back({"Grok Build", routed ? "routed" : "unsupported",
                    routed ? "Named Quillmere model and project MCP are installed."
                           : "Grok Build was not detected or its managed Quillmere model is absent.",
                    "Select the Quillmere model in Grok Build."});
  }
  {
    // The routing test reads Continue's files: only when everything before it holds.
    const bool routed = harness_live && mcp_live && continue_installed && !continue_remote && continue_mcp &&
                        p.continue_is_routed && p.continue_is_routed();
    // Excluding `routed` keeps the two verdicts apart. A remote Continue can't be `routed`, as the
    // condition above demands `!continue_remote`, so with its MCP entry and a live endpoint it
    // ends here as "mcp-only".
    const bool mcp_only = !routed && continue_installed && continue_mcp && mcp_live;
    // The first match wins, so the narrower remote case must stand before the general "mcp-only"
    // one, or its explanation would never be shown.
    std::string detail;
    if (routed)
      detail = "Model requests and Agent-mode MCP context use Quillmere.";
    else if (mcp_only && continue_remote)
      detail = "The remote workspace MCP is live, but this environment cannot verify Continue's desktop/UI-host "
               "model configuration; direct routing is not claimed.";
    else if (mcp_only)
      detail = "MCP exposes current code; direct model calls are not measured.";
    else if (continue_installed && continue_mcp)
      detail = "Continue is configured, but its live Quillmere connection did not verify.";
    else
      detail = "Continue was not detected or Quillmere MCP is not registered.";
    rows.push_back({"Continue", routed ? "routed" : mcp_only ? "mcp-only" : "unsupported", detail,
                    continue_remote ? "Run Configure my tools on the desktop/UI host; use Agent mode for MCP tools."
                                    : "Use Agent mode for MCP tools."});
  }
  {
    // "mcp-only" is the best verdict this row can reach, whatever the proxy's state. The second
    // text covers an entry that exists while the endpoint does not answer; the third covers a
    // missing application or entry.
    const bool mcp_only = cursor_installed && cursor_mcp && mcp_live;
    rows.push_back({"Cursor", mcp_only ? "mcp-only" : "unsupported",
                    mcp_only ? std::string(kMcpOnlyDetail)
                    : cursor_installed && cursor_mcp
                        ? "Cursor is configured, but its live Quillmere MCP connection did not verify."
                        : "Cursor was not detected or its Quillmere MCP entry is absent.",
                    "Use the Quillmere MCP tools for project context."});
  }
  {
    // Same rule as for Cursor; the entry may come from either of the two configuration files
    // probed for it.
    const bool mcp_only = antigravity_installed && antigravity_mcp && mcp_live;
    rows.push_back({"Google Antigravity", mcp_only ? "mcp-only" : "unsupported",
                    mcp_only ? std::string(kMcpOnlyDetail)
                    : antigravity_installed && antigravity_mcp
                        ? "Antigravity is configured, but its live Quillmere MCP connection did not verify."
                        : "Antigravity was not detected or its Quillmere MCP entry is absent.",
                    "Use the Quillmere MCP tools for project context."});
  }

  // The list keeps the order in which the rows were added. "verification" repeats the two live
  // facts on their own, so a reader need not derive them from the daemon row, which is "active"
  // only when both are true.
  json report = json::object();
  report["integrations"] = json::array();
  for (const Integration& it : rows) report["integrations"].push_back(row(it));
  report["verification"] = json::object();
  report["verification"]["harness"] = harness_live;
  report["verification"]["mcp"] = mcp_live;
  return report;
}

// Applies each kind of configuration in turn. A failure recorded by one step neither stops the
// following ones nor undoes the earlier ones, so the result can list both changes and errors.
// Running it again is the way to finish after a partial failure.
json configure_integrations(const std::optional<fs::path>& home_dir) {
  const fs::path home = home_or_default(home_dir);
  // The clients are detected before anything is written, so files created by the steps below can't
  // influence which tools are chosen.
  auto [mcp_clients, agent_clients] = detected_config_clients(home);
  std::vector<std::string> changed;
  std::vector<std::string> errors;

  // A variable with a conflicting value is left out of "changed" and listed as an error together
  // with that value, so the user can see what stands in the way.
  const EnvApplyResult env = apply_proxy_env(settings::proxy_config::configured_proxy_url(), std::nullopt, false);
  for (const auto& [name, value] : env.applied) changed.push_back("environment:" + name);
  for (const auto& [name, value] : env.skipped)
    errors.push_back("environment:" + name + ": conflicts with " + common::py_repr(value));
  for (const auto& failure : env.failed) errors.push_back("environment: " + failure.message);

  // An error outranks the change flag, and a client with neither appears in no list. On a second
  // run with nothing left to do, no MCP entry is therefore reported as changed.
  for (const auto& r : mcp_tools::apply_all(home, mcp_clients)) {
    if (has_error(r.error))
      errors.push_back(r.client + ": " + *r.error);
    else if (r.modified)
      changed.push_back(r.client + " MCP");
  }

  // Continue's model files are written only for a Continue installed here
  // (the MCP labels hold it when its footprint was found).
  if (mcp_clients.count("Continue")) {
    // The same selected model is used here as in the Ollama check, so the editor is pointed at the
    // model whose presence that check tests.
    for (const auto& r : editor_config::apply_all(home, "continue", local_ai::selected_local_model())) {
      if (has_error(r.error))
        errors.push_back("Continue: " + *r.error);
      else if (r.modified)
        changed.push_back("Continue routed model");
    }
  }

  // Limited to the detected agents. The proxy address comes from the same setting as the
  // environment variables above, which keeps both ways of routing on one address.
  for (const auto& r : agent_config::apply_all(home, settings::proxy_config::configured_proxy_url(), agent_clients)) {
    if (has_error(r.error))
      errors.push_back(r.client + ": " + *r.error);
    else if (r.modified)
      changed.push_back(r.client + " profile");
  }

  // The hook goes into the profile of the shell the user runs; the profile
  // lies below the account's home whatever `home_dir` says.
  try {
    // An unknown shell is thrown on purpose, so that it shares the handler with a failed write and
    // becomes one "project hook" error. On success the hook is always listed, because no change
    // flag is read here.
    const auto shell = projects::detect_shell();
    if (!shell) throw std::runtime_error("no supported shell detected");
    projects::write_hook(*shell, projects::config_path_for_shell(*shell));
    changed.push_back(*shell + " project hook");
  } catch (const std::exception& e) {
    errors.push_back(std::string("project hook: ") + e.what());
  }

  return result(changed, errors, home);
}

// The counterpart of `configure_integrations`, with the same rule that recorded failures don't
// stop later steps. No set of detected clients is passed to the removers, so entries of a tool
// uninstalled since then are not left out by detection.
json restore_integrations(const std::optional<fs::path>& home_dir) {
  const fs::path home = home_or_default(home_dir);
  std::vector<std::string> changed;
  std::vector<std::string> errors;

  const EnvRemoveResult env = remove_proxy_env();
  // A variable that was cleared and one that got its earlier value back are both reported as
  // "environment:" and the name; the result does not tell them apart.
  for (const auto& [name, value] : env.removed) changed.push_back("environment:" + name);
  for (const auto& [name, value] : env.restored) changed.push_back("environment:" + name);
  for (const auto& failure : env.failed) errors.push_back("environment: " + failure.message);

  // As when applying, an error hides the removal flag, so a client is listed either as failed or
  // as changed, not as both.
  for (const auto& r : mcp_tools::remove_all(home)) {
    if (has_error(r.error))
      errors.push_back(r.client + ": " + *r.error);
    else if (r.removed)
      changed.push_back(r.client + " MCP");
  }

  for (const auto& r : agent_config::remove_all(home)) {
    if (has_error(r.error))
      errors.push_back(r.client + ": " + *r.error);
    else if (r.removed)
      changed.push_back(r.client + " profile");
  }

  // Here the flag is `restored`, and each file is listed by its name alone, without the folder.
  for (const auto& r : editor_config::remove_all(home)) {
    if (has_error(r.error))
      errors.push_back("Continue: " + *r.error);
    else if (r.restored)
      changed.push_back("Continue:" + r.config_path.filename().string());
  }

  // The profiles are known only once the call returns. If it throws, those it had already handled
  // are not listed, and a single error stands for the step.
  try {
    for (const fs::path& profile : projects::remove_known_hooks(home)) changed.push_back("shell hook:" + profile.string());
  } catch (const fs::filesystem_error& e) {
    errors.push_back(std::string("project hook: ") + e.what());
  }

  return result(changed, errors, home);
}

}  // namespace engine::diagnostics
