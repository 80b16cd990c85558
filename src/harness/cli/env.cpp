// `env apply|remove|status`: routes the terminal coding tools through the
// proxy (the six base-URL variables, persisted for the user), and in the same
// apply routes Continue's models, registers the core's MCP endpoint with the
// desktop tools and adds the named agent profiles. Per-tool failures are
// reported on their line and leave the status at 0; an error of the
// variables themselves escapes (status 1).
#include <iostream>
#include <string>

#include "common/pytext.hpp"
#include "harness/cli/entry.hpp"
#include "harness/cli/handlers.hpp"
#include "harness/config/config.hpp"
#include "tessary_orvo/mcp/client_config.hpp"
#include "tessary_orvo/tool_config/agent_config.hpp"
#include "tessary_orvo/tool_config/editor_config_yaml.hpp"
#include "tessary_orvo/tool_config/env_setup.hpp"

namespace harness::cli {

namespace {

namespace env = tessary_orvo::tool_config;

// Strings take the string overload of py_repr and every other JSON value the JSON overload, so a
// string is not first wrapped as JSON.
std::string quoted(const nlohmann::ordered_json& value) {
  return value.is_string() ? common::py_repr(value.get<std::string>()) : common::py_repr(value);
}

// Handles its own failures so that apply can go on to the MCP and agent steps. If the call throws,
// the results stay empty and the skipped line is the only output.
void editor_apply_step(std::ostream& out) {
  namespace editor = tessary_orvo::tool_config::editor_config;
  std::vector<editor::ApplyResult> results;
  try {
    results = editor::apply_all(std::nullopt, "continue");
  } catch (const std::exception& e) {
    out << "  editor  (skipped: " << e.what() << ")\n";
  }
  for (const auto& r : results) {
    // An editor whose configuration was not found gets no line at all.
    if (!r.found) continue;
    const std::string path = r.config_path.string();
    // The error is tested before the modified flag, so a failed record is never reported as
    // already routed.
    if (r.error) {
      out << "  editor  " << path << "  (error: " << *r.error << ")\n";
    } else if (!r.modified) {
      out << "  editor  " << path << "  (already routed)\n";
    } else {
      // Builds the detail of the line from what changed: two models, autocomplete and one removed
      // header give "(patched: a, b + autocomplete + 1 project header(s))", and "no models" stands
      // in when the list is empty.
      std::string models;
      for (const auto& name : r.models_patched) models += (models.empty() ? "" : ", ") + name;
      out << "  editor  " << path << "  (patched: " << (models.empty() ? "no models" : models)
          << (r.autocomplete_patched ? " + autocomplete" : "")
          << (r.headers_removed > 0 ? " + " + std::to_string(r.headers_removed) + " project header(s)" : "")
          << ")\n";
      if (r.backup_path) out << "          backup at " << r.backup_path->string() << '\n';
    }
  }
}

// One guarded step over the MCP clients or the agents: each record's line,
// or the step skipped when the call itself fails.
template <class Call>
void tool_step(std::ostream& out, std::string_view label, Call call, std::string_view done, std::string_view settled) {
  // Declared outside the try so the loop below can read it, which requires the call's result type
  // to be default-constructible. After a throw it is still empty and the loop prints nothing.
  decltype(call()) results;
  try {
    results = call();
  } catch (const std::exception& e) {
    out << label << "(skipped: " << e.what() << ")\n";
  }
  // Each record carries its own error, so one failing client does not hide the lines of the
  // others. The call's records must offer client, path, error and modified.
  for (const auto& r : results) {
    out << label << r.client << ": ";
    if (r.error)
      out << r.path.string() << " (error: " << *r.error << ")\n";
    else
      out << (r.modified ? done : settled) << '\n';
  }
}

// The variables come first and without a guard: if that call throws, no editor, MCP or agent
// configuration is touched. The later steps catch their own failures and only print them.
void apply(const std::string& daemon_url, bool force) {
  const env::EnvApplyResult result = env::apply_proxy_env(daemon_url, std::nullopt, force);
  std::ostream& out = std::cout;
  out << "Quillmere env routing \u2014 apply\n" << _separator() << '\n';
  for (const auto& [name, value] : result.applied) {
    // The earlier value is itself optional, so a name missing from the map and a name recorded
    // without a value both print as "was unset".
    const auto earlier = result.preexisting.find(name);
    const bool had = earlier != result.preexisting.end() && earlier->second;
    out << "  set     " << name << "=" << value << "  "
        << (had ? "(was: " + *earlier->second + ")" : std::string("(was unset)")) << '\n';
  }
  for (const auto& [name, value] : result.skipped)
    out << "  skipped " << name << "  (already set to " << common::py_repr(value)
        << "; re-run with --force to override)\n";
  for (const auto& path : result.rc_files_touched) out << "  rc      " << path << '\n';
  out << "  manifest " << result.manifest_path << '\n';
  editor_apply_step(out);
  tool_step(
      out, "  mcp     ", [] { return tessary_orvo::mcp::apply_all(); }, "registered local Quillmere server",
      "already registered");
  // The lambda captures daemon_url by reference, which holds because tool_step calls it at once
  // and does not keep it.
  tool_step(
      out, "  agent   ", [&] { return tessary_orvo::tool_config::agent_config::apply_all(std::nullopt, daemon_url); },
      "added Quillmere named profile/model", "already configured");
  // When every variable was skipped, nothing new awaits a fresh terminal, so the notice is left
  // out.
  if (!result.applied.empty())
    out << "\nOpen a NEW terminal for the change to take effect.\n"
        << "WARNING: while these vars are set, your AI CLIs require the\n"
        << "Quillmere daemon to be running. Closing the tray will block them.\n";
  out.flush();
}

// As in apply, an error of the variables escapes before the MCP step, while an error of the MCP
// removal is printed and goes no further.
void remove() {
  const env::EnvRemoveResult result = env::remove_proxy_env();
  std::ostream& out = std::cout;
  out << "Quillmere env routing \u2014 remove\n" << _separator() << '\n';
  for (const auto& [name, value] : result.removed) out << "  removed  " << name << "  (was " << value << ")\n";
  for (const auto& [name, value] : result.restored)
    out << "  restored " << name << "=" << value << "  (your prior value)\n";
  for (const auto& name : result.not_managed)
    out << "  left alone " << name << "  (changed after apply; not ours to revert)\n";
  for (const auto& path : result.rc_files_touched) out << "  rc       " << path << '\n';
  try {
    // A client with neither an error nor a removal had nothing to undo and prints no line.
    for (const auto& r : tessary_orvo::mcp::remove_all()) {
      if (r.error)
        out << "  mcp      " << r.client << ": error: " << *r.error << '\n';
      else if (r.removed)
        out << "  mcp      " << r.client << ": removed managed server\n";
    }
  } catch (const std::exception& e) {
    out << "  mcp      removal skipped: " << e.what() << '\n';
  }
  if (result.removed.empty() && result.restored.empty())
    out << "  nothing to remove (manifest absent and no managed vars in env)\n";
  out.flush();
}

void status(const std::string& daemon_url) {
  const nlohmann::ordered_json record = env::status_proxy_env(daemon_url);
  std::ostream& out = std::cout;
  out << "Quillmere env routing \u2014 status\n" << _separator() << '\n';
  out << "manifest:  " << (record["manifest_present"].get<bool>() ? "present" : "absent") << '\n';
  out << "platform:  " << record["platform"].get<std::string>() << "\n\n";
  out << "current values (OS user environment):\n";
  for (const auto& [name, expected] : record["expected"].items()) {
    // The record is const, so this lookup cannot insert a missing entry: every name under
    // "expected" must also be present under "current", with null for an unset variable.
    const auto& current = record["current"][name];
    // Equality is tested first, then null: the expected value gives MATCH, null gives UNSET and
    // any other value DIFFERS. The line shows the current value, not the expected one.
    const char* tag = current == expected ? "MATCH" : current.is_null() ? "UNSET" : "DIFFERS";
    out << "  [" << tag << "] " << name << "=" << (current.is_null() ? "None" : quoted(current)) << '\n';
  }
  out.flush();
}

}  // namespace

void _cmd_env(const ParsedArgs& args) {
  const std::string action = args.text("env_action").value_or("status");
  const std::string daemon_url = "http://localhost:" + std::to_string(config::load_config().harness.listen_port);
  if (action == "apply")
    apply(daemon_url, args.has("force") && args.flag("force"));
  else if (action == "remove")
    remove();
  else
    status(daemon_url);
}

}  // namespace harness::cli
