/*
 * Builds the texts that the tray's menu actions show and wraps the desktop dialogs those actions
 * use. The message functions only turn their arguments into text; reverting settings and fetching
 * metrics is left to the caller. The routing test and the two dialog helpers turn failures into a
 * plain result, so menu code can call them without handlers of its own.
 */
#include "programs/tray/actions.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/logging.hpp"
#include "common/pytext.hpp"

namespace programs::tray {

const char* const _QUIT_DIALOG_BODY =
    "Quitting Quillmere will stop:\n"
    "  - Telemetry capture from routed IDE and terminal agents\n"
    "  - Context retrieval for the VS Code extension\n"
    "  - Codebase indexing (in-progress jobs resume on next launch)\n"
    "\n"
    "If you ran 'Route AI CLIs through Quillmere' in the wizard, your\n"
    "Claude Code / Anthropic / OpenAI CLI calls will get a connection-\n"
    "refused error until Quillmere is restarted. Use 'Disconnect AI tools'\n"
    "from the tray menu to revert the env vars instead.\n"
    "\n"
    "Are you sure?";

namespace {

auto logger() { return common::named_logger("tessary_orvo.tray.app"); }

// A value in its plain text form: a text unchanged, a number as its digits
// or shortest round-trip decimal (".0" kept on a whole float).
std::string plain(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : common::py_repr(value);
}

// Only a missing key becomes "0"; a key that is present is shown in its own text form.
std::string value_or_zero(const nlohmann::json& metrics, const char* key) {
  auto it = metrics.find(key);
  return it == metrics.end() ? std::string("0") : plain(*it);
}

// Six significant digits, trailing zeros dropped ("%g").
std::string general_format(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// The separator goes in front of every name but the first, so an empty list gives an empty text.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Takes the names only, so the values of the variables do not appear in the summary.
std::vector<std::string> names_of(const engine::tool_config::VarMap& variables) {
  std::vector<std::string> names;
  for (const auto& [name, value] : variables) names.push_back(name);
  return names;
}

}  // namespace

std::string memory_health_message(const std::optional<nlohmann::json>& metrics) {
  if (!metrics || !metrics->is_object() || metrics->empty()) return NO_METRICS_MESSAGE;
  // Stays empty when the share is missing or null, which drops that part from the sentence along
  // with its separator.
  std::string share_text;
  auto share = metrics->find("deterministic_share_pct");
  if (share != metrics->end() && !share->is_null()) {
    // The tray's memory-health handler catches this and logs it, so no notice appears.
    if (!share->is_number()) throw std::invalid_argument("deterministic_share_pct is not a number");
    share_text = " \u00b7 " + general_format(share->get<double>()) + "% deterministic";
  }
  // With stale_prevented 3, active_facts 40, a share of 87.5 and hours_saved_est 2 the text reads
  // "3 stale outputs prevented · 40 facts tracked · 87.5% deterministic · ~2h saved".
  return value_or_zero(*metrics, "stale_prevented") + " stale outputs prevented \u00b7 " +
         value_or_zero(*metrics, "active_facts") + " facts tracked" + share_text + " \u00b7 ~" +
         value_or_zero(*metrics, "hours_saved_est") + "h saved";
}

std::string disconnect_summary(const engine::tool_config::EnvRemoveResult& env,
                               const std::vector<engine::mcp_tools::McpConfigResult>& mcp_results) {
  std::vector<std::string> mcp_removed;
  for (const auto& result : mcp_results)
    if (result.removed) mcp_removed.push_back(result.client);
  // One line for each kind of outcome that occurred; empty groups leave no trace, and the fallback
  // line appears only when all of them are empty.
  std::vector<std::string> lines;
  if (!env.removed.empty()) lines.push_back("Removed: " + join(names_of(env.removed)));
  if (!env.restored.empty()) lines.push_back("Restored: " + join(names_of(env.restored)));
  if (!env.not_managed.empty()) lines.push_back("Left alone (changed after apply): " + join(env.not_managed));
  if (!env.moved_out.empty()) lines.push_back("Kept (your own lines): " + join(env.moved_out));
  if (!env.not_removed.empty())
    lines.push_back("Not removed (a shell profile could not be edited; run 'quillmere-scrivan env remove'): " +
                    join(env.not_removed));
  if (!mcp_removed.empty()) lines.push_back("Removed MCP: " + join(mcp_removed));
  if (lines.empty()) lines.push_back("Nothing to revert.");
  // This newline and the one put before each line together leave a blank line under the heading.
  std::string message = "AI CLIs disconnected from Quillmere.\n";
  for (const auto& line : lines) message += "\n" + line;
  message += "\n\nOpen a new terminal for the change to take effect.";
  return message;
}

std::string disconnect_failure_message(const std::string& error) {
  return "Could not revert env vars: " + error + ". Run 'quillmere-scrivan env remove' from a terminal.";
}

// Called while the tray menu is being built, so anything thrown here is swallowed: the menu then
// merely lacks the disconnect item. An empty function also gives false.
bool _env_routing_active(const std::function<bool()>& is_active) {
  try {
    return is_active && is_active();
  } catch (...) {
    return false;
  }
}

bool _show_native_confirmation(engine::desktop::Desktop* desktop, const std::string& title, const std::string& body) {
  try {
    // A missing desktop is thrown into the handler below, so it is logged and answered like a
    // dialog that failed.
    if (!desktop) throw std::runtime_error("no desktop session");
    return desktop->confirm(title, body);
  } catch (const std::exception& error) {
    logger()->warn("native confirmation dialog failed; treating as Cancel: {}", error.what());
    return false;
  }
}

// Callers use this as the last step of reporting something, often an error, so a failure here goes
// no further than the log.
void _show_native_notification(engine::desktop::Desktop* desktop, const std::string& message) {
  try {
    if (!desktop) throw std::runtime_error("no desktop session");
    desktop->inform(DIALOG_CAPTION, message);
  } catch (const std::exception& error) {
    logger()->debug("notification dispatch failed: {}", error.what());
  }
}

}  // namespace programs::tray
