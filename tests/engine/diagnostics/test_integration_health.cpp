// The integration report's ten rows from injected probe values, one case
// per row condition; the whole report of a home where nothing is installed
// (member and row order, verification flags); and the two actions:
// configure, and the restore that gives every user file back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/json_text.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/user_home.hpp"
#include "engine/diagnostics/integration_health.hpp"

namespace {

using json = nlohmann::ordered_json;
using engine::diagnostics::Check;
using namespace engine::diagnostics;

// These constants are finished doctor rows, so the report can be tested without probing anything.
// Their details and hints reappear in the expected rows, which shows which texts the report passes
// through and which it writes itself.
const Check HARNESS_UP{"harness", "ok", "running on 127.0.0.1:8080 (v1.0)", ""};
const Check HARNESS_DOWN{"harness", "fail", "not reachable on 127.0.0.1:8080",
                         "Run `quillmere-scrivan start` or `quillmere-scrivan install --yes-start-at-login`."};
const Check VSCODE_OK{"vscode-extension", "ok", "vantler.quillmere-scrivan", ""};
// The hint matters as much as the detail: it must come back as the action of the extension row,
// even when the extension was found by its folder.
const Check VSCODE_MISSING{"vscode-extension", "warn", "`code` not on PATH; can't probe.",
                           "If VS Code is installed, ensure the `code` CLI is enabled."};
const Check OLLAMA_OK{"ollama", "ok", "reachable; configured model present (q)", ""};
const Check OLLAMA_DOWN{"ollama", "warn", "not reachable on localhost:11434", "hint"};

// The baseline where everything is down. The flags not set here keep their defaults, and a case
// switches on just what it needs. `continue_is_routed` gets a callable of its own, so a report
// that asks it receives a plain "no".
IntegrationProbes nothing() {
  IntegrationProbes p;
  p.harness = HARNESS_DOWN;
  p.ollama = OLLAMA_DOWN;
  p.vscode = VSCODE_MISSING;
  p.continue_is_routed = [] { return false; };
  return p;
}

// Differs from `nothing()` in two terms, the proxy and the MCP endpoint. The model runtime and the
// extension stay down, so a case that needs them has to say so even when it starts from here.
IntegrationProbes live() {
  IntegrationProbes p = nothing();
  p.harness = HARNESS_UP;
  p.mcp_live = true;
  return p;
}

// Holds the three members that vary with the probes; a row's name is fixed and is checked with the
// order of the rows further down.
struct Row {
  std::string status, detail, action;
};

// Builds the whole report and picks one row by its position, so the indexes in the case table
// depend on the row order.
Row row(const IntegrationProbes& p, std::size_t index) {
  // The row is copied because the report is a temporary that is gone at the end of this statement;
  // a reference into it would dangle.
  const json r = _report_from_probes(p)["integrations"][index];
  return {r["status"].get<std::string>(), r["detail"].get<std::string>(), r["action"].get<std::string>()};
}

TEST(IntegrationReport, RowConditions) {
  // `live` picks the baseline and `set` then changes it, so a case can also take something away
  // from a live setup, as the one with MCP down does. Indexes run from 0 for the daemon to 9 for
  // Antigravity.
  struct Case {
    const char* name;
    std::size_t index;
    std::function<void(IntegrationProbes&)> set;
    bool live;
    std::string status;
    // Leaving out the text by an empty string works here because no case expects a row with an
    // empty detail.
    std::string detail;  // empty: not compared
    // An empty action is a real expectation, for instance for an active daemon, so "not compared"
    // needs a value that no action can have.
    std::string action = "\x01";  // "\x01": not compared
  } cases[] = {
      {"daemon active", 0, [](auto&) {}, true, "active", "running on 127.0.0.1:8080 (v1.0); live MCP initialize passed",
       ""},
      {"daemon: proxy up, MCP down", 0, [](auto& p) { p.mcp_live = false; }, true, "unsupported",
       "running on 127.0.0.1:8080 (v1.0); MCP initialize did not pass"},
      {"daemon down", 0, [](auto&) {}, false, "unsupported", "not reachable on 127.0.0.1:8080; MCP initialize did not pass",
       "Run `quillmere-scrivan start` or `quillmere-scrivan install --yes-start-at-login`."},
      {"ollama ready", 1, [](auto& p) { p.ollama = OLLAMA_OK; }, false, "active", OLLAMA_OK.detail, ""},
      {"ollama down", 1, [](auto&) {}, false, "unsupported", OLLAMA_DOWN.detail, "hint"},
      {"extension active", 2, [](auto& p) { p.vscode = VSCODE_OK; p.vscode_extension_present = true; }, true, "active",
       "Quillmere Scrivan watches VS Code workspaces; live MCP context verified.", ""},
      {"extension by folder, MCP down", 2, [](auto& p) { p.vscode_extension_present = true; }, false, "unsupported",
       "Extension detected, but the live MCP connection did not verify.", VSCODE_MISSING.hint},
      {"extension missing", 2, [](auto&) {}, true, "unsupported", VSCODE_MISSING.detail, VSCODE_MISSING.hint},
      {"copilot active", 3, [](auto& p) { p.vscode_extension_present = true; p.copilot_installed = true; }, true,
       "active",
       "Quillmere participant and MCP are available when explicitly selected; private Copilot model traffic is not "
       "automatically intercepted."},
      {"copilot without extension", 3, [](auto& p) { p.copilot_installed = true; }, true, "unsupported",
       "GitHub Copilot and the Quillmere VS Code extension were not both detected."},
      {"terminal routed", 4, [](auto& p) { p.env_routed = true; p.hook = true; }, true, "routed",
       "Endpoint variables and project-aware cd hook are installed.", ""},
      {"terminal without hook", 4, [](auto& p) { p.env_routed = true; }, true, "unsupported",
       "Provider calls are not yet guaranteed to go through the project-scoped proxy address.",
       "Apply recommended configuration, then open a new terminal."},
      // Each action is the step that changes the verdict.
      {"terminal, proxy down", 4, [](auto& p) { p.env_routed = true; p.hook = true; }, false, "unsupported", "",
       "Start the proxy (`quillmere-scrivan start`, or the tray), then open a new terminal."},
      {"terminal, the user's own values win", 4, [](auto& p) { p.env_own_values = true; p.hook = true; }, true,
       "unsupported", "",
       "Your own base-URL values win over the proxy's: run `quillmere-scrivan env apply --force` (`env remove` "
       "gives them back), then open a new terminal."},
      {"terminal, variables unset", 4, [](auto& p) { p.hook = true; }, true, "unsupported", "",
       "Apply recommended configuration, then open a new terminal."},
      {"codex routed", 5, [](auto& p) { p.codex = true; p.codex_installed = true; }, true, "routed",
       "The quillmere provider sends Codex's Responses API calls through the proxy, with project MCP."},
      {"codex block without codex", 5, [](auto& p) { p.codex = true; }, true, "unsupported",
       "Codex was not detected or its managed Quillmere provider is absent."},
      {"grok routed", 6, [](auto& p) { p.grok = true; p.grok_installed = true; }, true, "routed",
       "Named Quillmere model and project MCP are installed."},
      {"grok, proxy down", 6, [](auto& p) { p.grok = true; p.grok_installed = true; }, false, "unsupported",
       "Grok Build was not detected or its managed Quillmere model is absent."},
      {"continue routed", 7,
       [](auto& p) {
         // The "routed" verdict needs four things together: Continue installed, its MCP entry, its
         // model requests pointed at the proxy, and a live proxy. The cases after this one take
         // these away in turn and fall back to "mcp-only" or "unsupported".
         p.continue_installed = true;
         p.continue_mcp = true;
         p.continue_is_routed = [] { return true; };
       },
       true, "routed", "Model requests and Agent-mode MCP context use Quillmere.", "Use Agent mode for MCP tools."},
      {"continue not routed: mcp-only", 7, [](auto& p) { p.continue_installed = true; p.continue_mcp = true; }, true,
       "mcp-only", "MCP exposes current code; direct model calls are not measured."},
      {"continue, proxy down, core live", 7,
       [](auto& p) {
         // Takes the proxy away from a live baseline while MCP stays up. Model requests cannot
         // then be routed, though the context tools still work, so the row drops one step and not
         // to "unsupported".
         p.harness = HARNESS_DOWN;
         p.continue_installed = true;
         p.continue_mcp = true;
         p.continue_is_routed = [] { return true; };
       },
       true, "mcp-only", "MCP exposes current code; direct model calls are not measured."},
      {"continue remote", 7,
       [](auto& p) {
         p.continue_installed = true;
         // The remote flag outweighs a routing probe that answers yes: the configuration seen here
         // may not be the one the desktop side uses, so the row claims MCP and nothing more.
         p.continue_remote = true;
         p.continue_mcp = true;
         p.continue_is_routed = [] { return true; };
       },
       true, "mcp-only",
       "The remote workspace MCP is live, but this environment cannot verify Continue's desktop/UI-host model "
       "configuration; direct routing is not claimed.",
       "Run Configure my tools on the desktop/UI host; use Agent mode for MCP tools."},
      {"continue, core down", 7, [](auto& p) { p.continue_installed = true; p.continue_mcp = true; }, false,
       "unsupported", "Continue is configured, but its live Quillmere connection did not verify."},
      {"continue missing", 7, [](auto&) {}, true, "unsupported",
       "Continue was not detected or Quillmere MCP is not registered."},
      {"cursor mcp-only", 8, [](auto& p) { p.cursor_installed = true; p.cursor_mcp = true; }, true, "mcp-only",
       "Current-code MCP and filesystem watching are active; private built-in model traffic is not intercepted.",
       "Use the Quillmere MCP tools for project context."},
      {"cursor, core down", 8, [](auto& p) { p.cursor_installed = true; p.cursor_mcp = true; }, false, "unsupported",
       "Cursor is configured, but its live Quillmere MCP connection did not verify."},
      {"cursor entry, no cursor", 8, [](auto& p) { p.cursor_mcp = true; }, true, "unsupported",
       "Cursor was not detected or its Quillmere MCP entry is absent."},
      {"antigravity mcp-only", 9, [](auto& p) { p.antigravity_installed = true; p.antigravity_mcp = true; }, true,
       "mcp-only", "Current-code MCP and filesystem watching are active; private built-in model traffic is not intercepted."},
      {"antigravity, core down", 9, [](auto& p) { p.antigravity_installed = true; p.antigravity_mcp = true; }, false,
       "unsupported", "Antigravity is configured, but its live Quillmere MCP connection did not verify."},
  };
  for (const auto& c : cases) {
    // Fresh probes for each case keep one case's changes out of the next.
    IntegrationProbes p = c.live ? live() : nothing();
    c.set(p);
    const Row r = row(p, c.index);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail, c.detail) << c.name;
    }
    // The action is compared when the case gives one, the empty string included.
    if (c.action != "\x01") {
      EXPECT_EQ(r.action, c.action) << c.name;
    }
  }
}

// The routing probe is a function and not a flag so that its work can be put off. The test counts
// the calls to show that it is asked last, after the cheaper terms have held.
TEST(IntegrationReport, ContinueRoutingReadOnlyWhenTheOtherTermsHold) {
  IntegrationProbes p = live();
  int asked = 0;
  // The comma expression counts the call and answers yes, so a report that ignored the other terms
  // would show in the count as well as in the status.
  p.continue_is_routed = [&] { return ++asked, true; };
  // The report itself is dropped; what matters is whether building it called the probe. The
  // baseline is live but lacks Continue, so the count must stay at 0.
  _report_from_probes(p);
  EXPECT_EQ(asked, 0) << "Continue not installed: its files are not read";
  p.continue_installed = true;
  p.continue_mcp = true;
  // Proxy and MCP are already up in `live()`, so the two flags just set complete the conditions.
  // The count of 1 below also shows that one report does not ask twice.
  EXPECT_EQ(_report_from_probes(p)["integrations"][7]["status"], "routed");
  EXPECT_EQ(asked, 1);
}

// Unlike the tests above, this one lets `collect_integrations` do its own probing, so each thing
// it could find has to be closed off through the environment first.
TEST(IntegrationReport, NothingInstalledAllUnsupported) {
  testsupport::UserHome home;
  // An empty PATH directory hides the command-line tools installed on the machine that runs the
  // test.
  home.env.set("PATH", "/nonexistent-bin").set("SHELL", "/bin/bash");
  // Without these overrides the probes could reach a proxy, an MCP endpoint or a model runtime
  // really running on the developer's machine, and rows would turn active.
  home.env.set("QS_TEST_HARNESS_PORT", std::to_string(testsupport::free_loopback_port()));
  home.env.set("QS_TEST_MCP_URL", "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/mcp/");
  home.env.set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()));
  const json report = collect_integrations();
  std::vector<std::string> keys;
  // `ordered_json` keeps members in the order they were inserted, so collecting the keys in a
  // vector checks their order as well as their presence.
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"integrations", "verification"}));
  // The order of this list is the numbering used by the row cases: "Codex" at position 5 is the
  // row those cases read with index 5.
  const std::vector<std::string> names{"Quillmere daemon", "Qwen / Ollama", "VS Code extension",
                                       "GitHub Copilot in VS Code",
                                       "Terminal agents (Claude, OpenAI, Aider, Kimi, Gemini)", "Codex", "Grok Build",
                                       "Continue", "Cursor", "Google Antigravity"};
  // An assertion and not an expectation, because the loop below indexes ten rows and would mean
  // little on a shorter list.
  ASSERT_EQ(report["integrations"].size(), 10u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json& r = report["integrations"][i];
    std::vector<std::string> members;
    for (auto it = r.begin(); it != r.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"name", "status", "detail", "action"}));
    EXPECT_EQ(r["name"], names[i]);
    EXPECT_EQ(r["status"], "unsupported") << names[i];
  }
  // Comparing the serialised text covers the names, their order and the values at once, and shows
  // that both flags are booleans and not strings.
  EXPECT_EQ(common::dumps(report["verification"]), R"({"harness":false,"mcp":false})");
  // The detail begins with an address whose port differs from run to run, so the fixed ending is
  // what can be compared.
  EXPECT_TRUE(report["integrations"][0]["detail"].get<std::string>().ends_with("; MCP initialize did not pass"));
}

}  // namespace

namespace {

// A home where nothing is installed and the proxy, the MCP endpoint and the
// model runtime are all down (closed loopback ports).
struct ConfigureHome {
  // Runs after `home` has been built, although that member is declared last in the struct, so the
  // variables are set on an environment that already exists. Bash is chosen so that `.bashrc` is
  // the file the hook and the variables go to.
  ConfigureHome() {
    home.env.set("PATH", "/nonexistent-bin").set("SHELL", "/bin/bash");
    home.env.set("QS_TEST_HARNESS_PORT", std::to_string(testsupport::free_loopback_port()));
    home.env.set("QS_TEST_MCP_URL", "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/mcp/");
  }
  // Turns the action's list into plain strings for the standard algorithms. The result must have a
  // `changed` member: reading an absent key from a const JSON object is not allowed.
  std::vector<std::string> changed(const json& result) const {
    std::vector<std::string> out;
    for (const auto& v : result["changed"]) out.push_back(v.get<std::string>());
    return out;
  }
  testsupport::UserHome home;
};

// An empty list gives false, so tests that expect the absence of an entry also pass when nothing
// was changed; they pair it with a check of their own on the list or the errors.
bool any_ends_with(const std::vector<std::string>& entries, const std::string& suffix) {
  for (const auto& e : entries)
    if (e.ends_with(suffix)) return true;
  return false;
}

// The environment variables and the shell hook do not depend on finding a tool, so they are set
// even in an empty home, while entries for MCP and profiles must not appear.
TEST(IntegrationActions, NothingFoundStillRoutesTheVariablesContinueAndTheHook) {
  ConfigureHome h;
  const json first = configure_integrations();
  const auto changed = h.changed(first);
  // Six environment variables and the project hook make seven, with the hook as the last step.
  EXPECT_EQ(changed.size(), 7u) << first["changed"];
  EXPECT_EQ(changed.back(), "bash project hook");
  EXPECT_FALSE(any_ends_with(changed, " MCP"));
  EXPECT_FALSE(any_ends_with(changed, " profile"));
  EXPECT_EQ(first["errors"], json::array());
  std::vector<std::string> members;
  for (auto it = first.begin(); it != first.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"changed", "errors", "health"}));

  // A second run finds its own earlier work in place. The list reports what is in force after the
  // run and not what differs from before, so it must have the same length and no failure.
  const auto again = h.changed(configure_integrations());
  EXPECT_EQ(again.size(), 7u) << "the variables already in force and the rewritten hook are listed again";
  EXPECT_EQ(again.back(), "bash project hook");
}

TEST(IntegrationActions, AUsersOwnBaseUrlIsAConflict) {
  ConfigureHome h;
  // Written before configuring, so the export is found as the user's own and must win over the
  // proxy's value.
  testsupport::UserHome::write(h.home.path() / ".bashrc", "export OPENAI_BASE_URL='https://gw.example/v1'\n");
  const json result = configure_integrations();
  // The conflict is reported as text with the user's value in it and does not stop the run. The
  // quotes in the message are the message's own; the shell's quotes around the value are read
  // away.
  EXPECT_EQ(result["errors"], json::array({"environment:OPENAI_BASE_URL: conflicts with 'https://gw.example/v1'"}));
  const auto changed = h.changed(result);
  // The variable in conflict must not be claimed as changed. Of the six variables, the other five
  // are still set, so the prefix count is 5.
  EXPECT_EQ(std::count(changed.begin(), changed.end(), "environment:OPENAI_BASE_URL"), 0);
  EXPECT_EQ(std::count_if(changed.begin(), changed.end(), [](const auto& e) { return e.starts_with("environment:"); }), 5);
}

// Restoring must not claim to have undone something that was not there. Entries for environment
// variables are not ruled out, which is why the loop tests for the unwanted kinds and not for an
// empty list.
TEST(IntegrationActions, RestoreWhereNothingWasConfigured) {
  ConfigureHome h;
  const auto changed = h.changed(restore_integrations());
  for (const auto& e : changed) {
    EXPECT_FALSE(e.ends_with(" MCP") || e.ends_with(" profile") || e.starts_with("Continue:") ||
                 e.starts_with("shell hook:"))
        << e;
  }
}

// Every regular file below `root`: its path relative to `root`, and its bytes.
std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  // A map sorted by path makes two snapshots easy to compare and gives the list of leftover files
  // a fixed order, whatever order the directory is walked in.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), root).string()] = testsupport::UserHome::read(e.path());
  return out;
}

// A home where Cursor, Codex and Continue are found and each file that
// configure touches already holds something of the user's: configure
// changes every one of them, restore gives each back byte for byte.
TEST(IntegrationActions, RestoreGivesBackEveryFileConfigureChanged) {
  // PATH has no tools in this home, so the three applications have to be recognised by files on
  // disk, which the next lines create.
  ConfigureHome h;
  const auto& home = h.home.path();
  // These files are empty because their presence is what counts. They are part of the snapshot
  // too, so the restore must leave them alone.
  for (const char* marker : {"AppData/Local/Programs/cursor/Cursor.exe", "AppData/Local/Programs/Codex/Codex.exe",
                             ".continue/permissions.yaml"})
    testsupport::UserHome::write(home / marker, "");
  // Each file holds content unrelated to Quillmere. Configure must add to it, and the restore must
  // tell its own additions from these lines.
  const std::map<std::string, std::string> users = {
      {".bashrc", "# mine\nexport EDITOR=vim\n"},
      // As the MCP writer lays JSON out, so that its rewrite keeps the bytes.
      {".cursor/mcp.json", "{\n  \"mcpServers\": {\n    \"mine\": {\n      \"command\": \"my-server\"\n    }\n  }\n}\n"},
      {".codex/config.toml", "model = \"o3\"\n"},
      {".continue/config.yaml", "name: mine\nversion: 1.0.0\nmodels:\n  - name: Mine\n    provider: openai\n    model: gpt-4o\n"},
  };
  for (const auto& [path, text] : users) testsupport::UserHome::write(home / path, text);
  // Taken after the user's files are in place and before the first action, so it is the exact
  // state that the restore has to reach again.
  const auto before = files_below(home);

  const json configured = configure_integrations();
  EXPECT_EQ(configured["errors"], json::array());
  const auto after_configure = files_below(home);
  // Guards the test against passing for nothing: if configure had left a file alone, finding it
  // unchanged after the restore would prove nothing. `at` throws if a file has disappeared.
  for (const auto& [path, text] : users) EXPECT_NE(after_configure.at(path), text) << path << " was not configured";

  const json restored = restore_integrations();
  EXPECT_EQ(restored["errors"], json::array());
  const auto after_restore = files_below(home);
  // Goes through the whole snapshot and not just the four user files, so damage to a file that
  // nobody meant to touch is found too.
  for (const auto& [path, text] : before) {
    const auto it = after_restore.find(path);
    // Must be an assertion, since the next line reads through the iterator and may not do so at
    // the end of the map.
    ASSERT_NE(it, after_restore.end()) << path << " is gone";
    EXPECT_EQ(it->second, text) << path;
  }
  // What stays is each writer's one-time backup of the user's file.
  std::vector<std::string> left;
  for (const auto& [path, text] : after_restore)
    if (!before.count(path)) left.push_back(path);
  // One backup for each of the four user files, in path order because the map is sorted. `.bashrc`
  // takes both the variables and the hook and still has a single backup.
  EXPECT_EQ(left, (std::vector<std::string>{".bashrc.ty-backup", ".codex/config.toml.quillmere.bak",
                                            ".continue/config.yaml.quillmere.bak", ".cursor/mcp.json.quillmere.bak"}));
  // Pins the order in which things are undone as well as the names: the six variables, the MCP
  // entries, the Codex profile, Continue's file and last the shell hook. The hook's entry carries
  // the full path, so the expected text is built from this home.
  EXPECT_EQ(h.changed(restored),
            (std::vector<std::string>{"environment:ANTHROPIC_BASE_URL", "environment:OPENAI_BASE_URL",
                                      "environment:OPENAI_API_BASE", "environment:AIDER_OPENAI_API_BASE",
                                      "environment:KIMI_BASE_URL", "environment:GOOGLE_GEMINI_BASE_URL", "Cursor MCP",
                                      "Continue MCP", "codex profile", "Continue:config.yaml",
                                      "shell hook:" + (home / ".bashrc").string()}));
}

TEST(IntegrationActions, NoSupportedShellIsAnError) {
  ConfigureHome h;
  // Replaces the bash set by `ConfigureHome`, so this must come before the action reads the shell.
  h.home.env.set("SHELL", "/bin/tcsh");
  const json result = configure_integrations();
  // An unsupported shell is reported in `errors` and not thrown, so the caller still gets a result
  // with its list of changes.
  EXPECT_EQ(result["errors"], json::array({"project hook: no supported shell detected"}));
  const auto changed = h.changed(result);
  // A step that failed must not be listed as done as well; the suffix leaves out the shell's name
  // so that a hook for any shell would be noticed.
  EXPECT_FALSE(any_ends_with(changed, "project hook"));
}

}  // namespace
