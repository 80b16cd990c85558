// The integration health report (ten rows, four statuses, plus whether the
// proxy and the core's MCP endpoint answer live) and the two explicit
// actions behind the dashboard's "Configure my tools": configure routes
// every coding tool found on the machine through the proxy and the MCP
// endpoint, restore takes all of it back. Neither action writes a file
// itself: each change goes through the writer that owns it (env_setup,
// mcp_tools::client_config, editor_config, agent_config, projects::shell_hook),
// whose backups, restore states and manifest make it reversible.
//
// Everything here is blocking (the report's probes wait up to 2 s for the
// proxy, 1 s for the MCP endpoint, 10 s for the editor's listing, 2 s for
// the local model runtime): call it from a worker thread, never from a
// server's I/O thread. No state, no locks; a report built while an action
// writes may show some tools before and some after it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/diagnostics/doctor_checks.hpp"

namespace engine::diagnostics {

/// One row of the report.
struct Integration {
  std::string name;
  std::string status;  // "active", "routed", "mcp-only" or "unsupported"
  std::string detail;
  std::string action;
};

/// What the report's rows are built from, probed in this order.
struct IntegrationProbes {
  Check harness;  // check_harness_running
  bool mcp_live = false;
  Check ollama;
  Check vscode;  // check_vscode_extension
  bool env_routed = false;
  bool env_own_values = false;  // a managed variable holds a value of the user's, which apply keeps
  bool cursor_mcp = false;
  bool antigravity_mcp = false;
  bool continue_mcp = false;
  bool codex = false;  // managed block in ~/.codex/config.toml
  bool grok = false;
  bool hook = false;
  bool vscode_extension_present = false;
  bool copilot_installed = false;
  bool continue_installed = false;
  bool continue_remote = false;
  bool cursor_installed = false;
  bool antigravity_installed = false;
  bool codex_installed = false;
  bool grok_installed = false;
  /// Continue's models point at the proxy; asked only when every other
  /// term of the Continue row's routed condition holds.
  std::function<bool()> continue_is_routed;
};

/// Probes below `home` in the report's order (the second Antigravity file
/// and the extension folder scan only when needed).
IntegrationProbes _probe_integrations(const std::filesystem::path& home);

/// The report for these probe values.
nlohmann::ordered_json _report_from_probes(const IntegrationProbes& probes);

/// {"integrations": [ten {"name","status","detail","action"}],
///  "verification": {"harness", "mcp"}}. Probes below `home_dir` (the
/// user's home when absent). Never throws for what it finds.
nlohmann::ordered_json collect_integrations(const std::optional<std::filesystem::path>& home_dir = std::nullopt);

/// Applies the recommended configuration: the proxy variables, the MCP
/// entries of the desktop tools found, Continue's models, the agent
/// profiles of the agents found and the project hook of the user's shell.
/// {"changed": [...], "errors": [...], "health": report}. Tool problems go
/// to "errors"; errors a writer throws end the action and propagate.
nlohmann::ordered_json configure_integrations(const std::optional<std::filesystem::path>& home_dir = std::nullopt);

/// Takes the managed configuration back wherever it is found; same shape.
nlohmann::ordered_json restore_integrations(const std::optional<std::filesystem::path>& home_dir = std::nullopt);

}  // namespace engine::diagnostics
