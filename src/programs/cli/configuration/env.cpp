// `env apply|remove|status`: routes the terminal coding tools through the
// proxy (the six base-URL variables, persisted for the user), and in the same
// apply routes Continue's models, registers the core's MCP endpoint with the
// desktop tools and adds the Codex and Grok Build providers, each only for a
// tool installed here (its command on PATH or its own files); remove takes
// all of it back. Per-tool failures are reported on their line and leave the
// status at 0; an error of the variables themselves escapes (status 1).
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "common/pytext.hpp"
#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "settings/proxy_config/config.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "engine/tool_config/agent_config.hpp"
#include "settings/paths.hpp"
#include "engine/tool_config/editor_config.hpp"
#include "engine/tool_config/editor_config_yaml.hpp"
#include "engine/tool_config/env_setup.hpp"
#include "engine/tool_config/integration_detectors.hpp"

namespace programs::cli {

namespace {

namespace env = engine::tool_config;

// A string is unwrapped from the JSON first and quoted as plain text; other JSON values go to
// py_repr as they are.
std::string quoted(const nlohmann::ordered_json& value) {
  return value.is_string() ? common::py_repr(value.get<std::string>()) : common::py_repr(value);
}

// Patches Continue's configuration and prints a line for each file found. A failure of the whole
// call becomes a "skipped" line and a failure of one file an error line. Neither is handed back to
// apply, so neither changes the exit status.
void editor_apply_step(std::ostream& out, bool continue_installed) {
  namespace editor = engine::tool_config::editor_config;
  std::vector<editor::ApplyResult> results;
  if (!continue_installed) return;
  try {
    results = editor::apply_all(std::nullopt, "continue");
  } catch (const std::exception& e) {
    out << "  editor  (skipped: " << e.what() << ")\n";
  }
  // After a throw the vector is still empty, so nothing follows the "skipped" line.
  for (const auto& r : results) {
    if (!r.found) continue;
    const std::string path = r.config_path.string();
    if (r.error) {
      out << "  editor  " << path << "  (error: " << *r.error << ")\n";
    } else if (!r.modified) {
      out << "  editor  " << path << "  (already routed)\n";
    } else {
      // Models a and b, autocomplete and two removed headers print "(patched: a, b + autocomplete
      // + 2 project header(s))". A file modified without a patched model starts with "no models"
      // instead.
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
  // Declared before the try so that the records outlive it. The type follows from the call, so one
  // template serves differing record types, and a throw leaves the list empty.
  decltype(call()) results;
  try {
    results = call();
  } catch (const std::exception& e) {
    out << label << "(skipped: " << e.what() << ")\n";
  }
  for (const auto& r : results) {
    out << label << r.client << ": ";
    if (r.error)
      out << r.path.string() << " (error: " << *r.error << ")\n";
    else
      out << (r.modified ? done : settled) << '\n';
    // Compiled only for record types that have a note member; the others need no such field.
    if constexpr (requires { r.note; }) {
      if (r.note) out << "          " << *r.note << '\n';
    }
  }
}

// The tools' names that the apply leaves out because they are not installed.
std::string absent_tools(const std::set<std::string>& mcp_clients, const std::set<std::string>& agents,
                         bool continue_installed) {
  // The names must be spelled exactly as env::detected_config_clients returns them, since a
  // differing name counts as not installed. With only Cursor and Codex found, the result is
  // "Google Antigravity, Continue, Grok Build". With all five found it is empty, and apply leaves
  // the line out.
  std::string out;
  const auto add = [&](bool present, const char* name) {
    if (!present) out += (out.empty() ? "" : ", ") + std::string(name);
  };
  add(mcp_clients.count("Cursor") > 0, "Cursor");
  add(mcp_clients.count("Google Antigravity") > 0, "Google Antigravity");
  add(continue_installed, "Continue");
  add(agents.count("codex") > 0, "Codex");
  add(agents.count("grok-build") > 0, "Grok Build");
  return out;
}

// An empty list gives an empty string, so callers check for that before they print a label.
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The profiles that could not be edited, each with its reason and the step
// that mends it; true when there was one.
bool failed_profiles(std::ostream& out, const std::vector<env::ProfileFailure>& failed, std::string_view action,
                     std::string_view label) {
  // The label carries the line's indentation, which differs between apply and remove; the action
  // completes the command to repeat.
  for (const auto& f : failed)
    out << label << f.message << "; then run `quillmere-scrivan env " << action << "` again\n";
  return !failed.empty();
}

// Writes the variables first, then turns to the tools. An exception from apply_proxy_env leaves
// before any tool is touched, while the tool steps catch their own, so a tool's failure is only a
// printed line. A profile that could not be edited makes the status 1, but that exit comes last,
// after the tools have had their turn.
void apply(const std::string& daemon_url, bool force) {
  const env::EnvApplyResult result = env::apply_proxy_env(daemon_url, std::nullopt, force);
  const std::filesystem::path home = settings::paths_detail::home_dir();
  // Detected once, then used both to limit which tools are written and to name the absent ones
  // near the end.
  const auto [mcp_clients, agent_clients] = env::detected_config_clients(home);
  const bool continue_installed = env::_continue_client_present(home);
  std::ostream& out = std::cout;
  out << "Quillmere env routing \u2014 apply\n" << _separator() << '\n';
  for (const auto& [name, value] : result.applied) {
    const auto earlier = result.preexisting.find(name);
    // There is no earlier value in two cases: the name has no entry, or its entry holds nothing.
    // Only the second check makes the dereference below valid.
    const bool had = earlier != result.preexisting.end() && earlier->second;
    out << "  set     " << name << "=" << value << "  "
        << (had ? "(was: " + *earlier->second + ")" : std::string("(was unset)")) << '\n';
  }
  for (const auto& [name, value] : result.skipped)
    out << "  skipped " << name << "  (already set to " << common::py_repr(value)
        << "; re-run with --force to override)\n";
  for (const auto& path : result.rc_files_touched) out << "  rc      " << path << '\n';
  const bool failed = failed_profiles(out, result.failed, "apply", "  failed  ");
  // When this run wrote no variable, for example because all were skipped, the shell lines are
  // left out.
  if (!result.applied.empty()) {
    if (!result.routed.empty()) out << "  shells  routed: " << listed(result.routed) << '\n';
    std::vector<std::string> views, others;
    // A label with a space, or "fish", goes to the list that points at env status. Any other
    // single word is reported as a shell that reads none of the written files.
    for (const auto& label : result.not_routed)
      (label.find(' ') != std::string::npos || label == "fish" ? views : others).push_back(label);
    if (!views.empty())
      out << "  shells  not routed: " << listed(views) << " (see `quillmere-scrivan env status`)\n";
    if (!others.empty()) out << "  shells  not routed: " << listed(others) << " (reads none of the files written)\n";
  }
  if (result.rc_files_touched.empty())
    out << "  manifest not written: no shell profile holds the variables\n";
  else
    out << "  manifest " << result.manifest_path << '\n';
  editor_apply_step(out, continue_installed);
  tool_step(
      out, "  mcp     ", [&] { return engine::mcp_tools::apply_all(std::nullopt, mcp_clients); },
      "registered local Quillmere server", "already registered");
  tool_step(
      out, "  agent   ",
      [&] { return engine::tool_config::agent_config::apply_all(std::nullopt, daemon_url, agent_clients, force); },
      "added Quillmere provider", "already configured");
  if (const std::string absent = absent_tools(mcp_clients, agent_clients, continue_installed); !absent.empty())
    out << "  not installed here, nothing written: " << absent << '\n';
  // Needs both conditions: a variable was written in this run, and at least one kind of shell gets
  // it.
  if (!result.applied.empty() && !result.routed.empty())
    out << "\nOpen a NEW terminal for the change to take effect.\n"
        << "WARNING: while these vars are set, your AI CLIs require the\n"
        << "Quillmere daemon to be running. Closing the tray will block them.\n";
  // Flushed before standard error is written, so that the failed lines really stand above the
  // message when both streams go to one terminal.
  out.flush();
  if (failed) {
    std::vector<std::string> paths;
    for (const auto& f : result.failed) paths.push_back(f.path);
    std::cerr << "quillmere-scrivan env apply: could not edit " << listed(paths) << " (see the failed lines above)"
              << std::endl;
    exit_with(1);
  }
}

// Takes back the variables, then the MCP entries, the agents' providers and the editor settings.
// The last three have a try block each, so one that throws does not keep the next from running.
// Unlike in apply, a tool's error counts here: any failure leads to status 1, after all steps have
// run.
void remove() {
  const env::EnvRemoveResult result = env::remove_proxy_env();
  std::ostream& out = std::cout;
  out << "Quillmere env routing \u2014 remove\n" << _separator() << '\n';
  for (const auto& [name, value] : result.removed) out << "  removed  " << name << "  (was " << value << ")\n";
  for (const auto& [name, value] : result.restored)
    out << "  restored " << name << "=" << value << "  (your prior value)\n";
  for (const auto& name : result.not_managed)
    out << "  left alone " << name << "  (your own value is in force; not ours to revert)\n";
  for (const auto& name : result.moved_out)
    out << "  left alone " << name << "  (your own line, kept outside the removed block)\n";
  for (const auto& name : result.not_removed)
    out << "  not removed " << name << "  (still set by a profile that could not be edited)\n";
  for (const auto& path : result.rc_files_touched) out << "  rc       " << path << '\n';
  bool failed = failed_profiles(out, result.failed, "remove", "  failed   ");
  // Set once any tool's entry was taken back. Together with the failure flag it decides whether
  // the closing "nothing to remove" may be printed.
  bool tools = false;
  try {
    // A record with neither an error nor a removal prints nothing.
    for (const auto& r : engine::mcp_tools::remove_all()) {
      if (r.error)
        out << "  mcp      " << r.client << ": error: " << *r.error << '\n';
      else if (r.removed)
        out << "  mcp      " << r.client << ": removed managed server\n";
      tools = tools || r.removed;
      failed = failed || r.error;
    }
  } catch (const std::exception& e) {
    out << "  mcp      removal skipped: " << e.what() << '\n';
    failed = true;
  }
  try {
    for (const auto& r : engine::tool_config::agent_config::remove_all()) {
      if (r.error)
        out << "  agent    " << r.client << ": error: " << *r.error << '\n';
      else if (r.removed)
        out << "  agent    " << r.client << ": removed Quillmere provider\n";
      tools = tools || r.removed;
      failed = failed || r.error;
    }
  } catch (const std::exception& e) {
    out << "  agent    removal skipped: " << e.what() << '\n';
    failed = true;
  }
  try {
    for (const auto& r : engine::tool_config::editor_config::remove_all()) {
      if (r.error)
        out << "  editor   " << r.config_path.string() << ": error: " << *r.error << '\n';
      else if (r.restored)
        out << "  editor   " << r.config_path.string() << ": restored\n";
      tools = tools || r.restored;
      failed = failed || r.error;
    }
  } catch (const std::exception& e) {
    out << "  editor   removal skipped: " << e.what() << '\n';
    failed = true;
  }
  // Printed only when every list is empty, no tool changed and nothing failed. A failed step
  // withholds it, because something may then still be in place.
  if (result.removed.empty() && result.restored.empty() && result.not_managed.empty() && result.moved_out.empty() &&
      result.not_removed.empty() && !tools && !failed)
    out << "  nothing to remove (manifest absent and no managed vars in env)\n";
  out.flush();
  if (failed) {
    std::cerr << "quillmere-scrivan env remove: not everything could be taken back (see the lines above)" << std::endl;
    exit_with(1);
  }
}

// One value as status shows it: quoted, "(not set)", or why it cannot be
// told; `after_name` joins a set value to its name with "=".
std::string shown(const nlohmann::ordered_json& entry, bool after_name) {
  // An entry is "unset", "unknown" or otherwise taken as set. For "unknown" the value field holds
  // the reason, not a value of the variable. A set value v prints as ='v' after a name and as 'v'
  // after a group's tag.
  const std::string kind = entry["kind"].get<std::string>();
  if (kind == "unset") return " (not set)";
  if (kind == "unknown") return " (cannot be told: " + entry["value"].get<std::string>() + ")";
  return (after_name ? "=" : " ") + quoted(entry["value"]);
}

// The comparison is exact, so even a trailing slash in the value gives DIFFERS.
std::string tag_of(const nlohmann::ordered_json& entry, const nlohmann::ordered_json& expected) {
  const std::string kind = entry["kind"].get<std::string>();
  if (kind == "unknown") return "UNKNOWN";
  if (kind == "unset") return "UNSET";
  return entry["value"] == expected ? "MATCH" : "DIFFERS";
}

// Reports in two parts: first which kinds of shell get the whole set of variables, then each
// variable with its value. A mismatch is only shown and does not change the exit status.
void status(const std::string& daemon_url) {
  const nlohmann::ordered_json record = env::status_proxy_env(daemon_url);
  std::ostream& out = std::cout;
  out << "Quillmere env routing \u2014 status\n" << _separator() << '\n';
  out << "manifest:  " << (record["manifest_present"].get<bool>() ? "present" : "absent") << '\n';
  out << "platform:  " << record["platform"].get<std::string>() << '\n';
  const auto& views = record["views"];
  // The kinds of new shell that get every value of the proxy, and those
  // that do not.
  // The names to check: those the last apply wrote, else all six.
  const auto& manifest = record["manifest"];
  // The manifest may be absent or lack the object, hence the checks before it is used. It supplies
  // only the names; the values to compare with come from the expected ones.
  const auto& checked = manifest.is_object() && manifest.contains("applied") && manifest["applied"].is_object()
                            ? manifest["applied"]
                            : record["expected"];
  std::vector<std::string> routed, not_routed, others;
  for (const auto& view : views) {
    // One miss is enough: a view with all names right but one is listed as not routed. The
    // manifest can name a variable that the view lacks, so presence is checked before the lookup.
    bool all = true;
    for (const auto& [name, expected] : checked.items())
      all = all && view["values"].contains(name) && view["values"][name]["kind"] == "set" &&
            view["values"][name]["value"] == record["expected"].value(name, nlohmann::ordered_json());
    (all ? routed : not_routed).push_back(view["label"].get<std::string>());
  }
  for (const auto& name : record["not_routed"]) others.push_back(name.get<std::string>());
  if (!routed.empty()) out << "routed:    " << listed(routed) << '\n';
  if (!not_routed.empty()) out << "not routed: " << listed(not_routed) << '\n';
  if (!others.empty()) out << "not routed: " << listed(others) << " (reads none of the files env apply writes)\n";
  out << '\n';
  // The code below reads views[0], so an empty list has to return here.
  if (views.empty()) {
    out << "none of your shells reads the files env apply writes\n";
    out.flush();
    return;
  }
  // The login shell's new terminal first; every other kind of new shell
  // only where it gets something else.
  out << "current values (what new " << views[0]["label"].get<std::string>() << " get):\n";
  for (const auto& [name, expected] : record["expected"].items()) {
    // Lookup in a const JSON object needs an existing key, so each view must hold an entry for
    // every expected name, even an unset one.
    const auto& first = views[0]["values"][name];
    out << "  [" << tag_of(first, expected) << "] " << name << shown(first, true) << '\n';
    // Gathers the views that differ from the first by equal entry, in order of appearance. If A
    // and D hold x while B and C hold y, A gives the main line, "B, C" share one extra line and D
    // gets none.
    std::vector<std::pair<nlohmann::ordered_json, std::vector<std::string>>> groups;
    for (std::size_t i = 1; i < views.size(); ++i) {
      const auto& entry = views[i]["values"][name];
      if (entry == first) continue;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == entry; });
      // push_back can move the elements and invalidates the old iterator, so the position is taken
      // anew.
      if (it == groups.end()) groups.push_back({entry, {}}), it = groups.end() - 1;
      it->second.push_back(views[i]["label"].get<std::string>());
    }
    for (const auto& [entry, labels] : groups)
      out << "      " << listed(labels) << ": [" << tag_of(entry, expected) << "]" << shown(entry, false) << '\n';
  }
  out.flush();
}

}  // namespace

// Without an action status runs, as it does for any word other than apply and remove. The URL is
// built from the configured listen port before the action is chosen, so an exception from
// load_config ends every action, remove included.
void _cmd_env(const ParsedArgs& args) {
  const std::string action = args.text("env_action").value_or("status");
  const std::string daemon_url = "http://localhost:" + std::to_string(settings::proxy_config::load_config().harness.listen_port);
  if (action == "apply")
    apply(daemon_url, args.has("force") && args.flag("force"));
  else if (action == "remove")
    remove();
  else
    status(daemon_url);
}

}  // namespace programs::cli
