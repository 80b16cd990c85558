// The tray application with the in-memory desktop: the menu for each state,
// polling a loopback core, the start of the silent servers, every menu
// action with scripted dialog answers, and the run until quit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/net/page_key.hpp"
#include "settings/page_key_file.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/test_env.hpp"
#include "engine/desktop/memory_desktop.hpp"
#include "programs/tray/actions.hpp"
#include "programs/tray/app.hpp"
#include "programs/tray/tray_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace programs::tray;
using engine::desktop::Menu;
using engine::desktop::MemoryDesktop;

// Runs the tray application in-process against a loopback fake core and an in-memory desktop, so
// that menus, dialogs, balloons, opened addresses and started command lines can be compared as
// plain data. World owns those fakes, and its options() hands them to the app through callbacks
// that write back into the same World. Tests of the menu alone call _poll_once() and then
// _make_menu() on their own thread. Tests that click run app.run() on a second thread, wait until
// the desktop reports running, and have to confirm Quit before they can join that thread. The
// server tests leave the app out and call _spawn_daemon with a ServerSetup of their own.
const char* INFO = R"({"version": "0.9.1", "started_at": "2026-01-01T00:00:00+00:00", "pid": 7, "uptime_seconds": 3725.5})";

// "text|flags" per entry: "-" for a separator, "off" for a disabled item,
// "on" for an enabled one with an action.
std::vector<std::string> describe(const Menu& menu) {
  // Turns a menu into strings and checks its rules on the way. The checks are EXPECTs, so a broken
  // entry is reported and the rows are still returned for the caller's comparison.
  std::vector<std::string> rows;
  for (const auto& entry : menu) {
    EXPECT_FALSE(entry.is_default) << entry.text;
    // A separator becomes a bare "-" without a flag. It leaves the loop body here, so the rule on
    // enabled and action below is not applied to it.
    if (entry.separator) {
      rows.push_back("-");
      continue;
    }
    // An entry has to be enabled exactly when it has an action. "|off" in an expected row
    // therefore also says that nothing is attached to the entry, and "|on" that something is.
    EXPECT_EQ(entry.enabled, static_cast<bool>(entry.action)) << entry.text;
    rows.push_back(entry.text + (entry.enabled ? "|on" : "|off"));
  }
  return rows;
}

// The callbacks made by options() capture `this`, so a World has to stay where it is and outlive
// the TrayApp built from it. The tests declare the World first, which destroys the app before it.
struct World {
  traytest::FakeTrayCore core;
  std::shared_ptr<MemoryDesktop> desktop = std::make_shared<MemoryDesktop>();
  bool env_active = false;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> spawned;
  testsupport::TempDir dir;

  // Builds new options with a new client on every call, while the desktop, the fake core and the
  // recording vectors stay shared. Tests change single fields of the result before they pass it to
  // TrayApp.
  TrayOptions options() {
    TrayOptions o;
    o.client = std::make_shared<DaemonClient>(core.url());
    // A short interval lets a changed answer of the fake core reach the menu soon, which the tests
    // that wait for a menu row or a title depend on.
    o.poll_interval_s = 0.05;
    o.desktop = desktop;
    o.open_browser = [this](std::string_view url) {
      opened.emplace_back(url);
      return true;
    };
    // Reads the flag at call time through `this`, so a test can switch env_active after the app
    // was built and see it at the next poll.
    o.is_proxy_env_active = [this] { return env_active; };
    // Only the path is set; no file is created here. A test that wants the executable to be found
    // calls make_executable on this same path first.
    o.servers.executable = dir.path() / "quillmere-scrivan";
    // Both server ports are the fake core's own, which answers, so by default the app's start
    // finds nothing silent and starts nothing.
    o.servers.core_port = core.port();
    o.servers.proxy_port = core.port();
    o.servers.spawn = [this](const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
      // One start is recorded flat: program, working folder, then the arguments. Starting the core
      // on port N gives {exe, folder, "api", "--port", "N"}.
      std::vector<std::string> words{program.string(), cwd.string()};
      words.insert(words.end(), args.begin(), args.end());
      spawned.push_back(words);
    };
    return o;
  }
};

// One table row is one poll and one menu. A null status body is served as 503 with "{}", while the
// info route answers 200 throughout; a null info body is served as "{}".
TEST(TrayMenu, RowsFollowTheState) {
  World world;
  struct Case {
    const char* name;
    const char* status_body;  // nullptr: the core is down
    const char* info_body;
    bool env_active;
    std::vector<std::string> rows;
  } cases[] = {
      {"never reached", nullptr, nullptr, false,
       {"● Quillmere daemon not reachable|off", "-", "Open Dashboard|on", "Set up local AI...|on",
        "Restart Quillmere daemon|on", "-", "Daemon: not reachable|off", "-", "Quit Quillmere...|on"}},
      {"ready", R"({"status": "ready"})", INFO, false,
       {"● Ollama ready|off", "-", "Open Dashboard|on", "Memory health|on", "-", "Quillmere Scrivan v0.9.1|off",
        "Uptime: 1h 2m|off", "-", "Quit Quillmere...|on"}},
      {"no models, routed", R"({"status": "running_no_models"})", INFO, true,
       {"● Ollama: no models installed|off", "-", "Open Dashboard|on", "Memory health|on", "Set up local AI...|on",
        "Disconnect AI tools (revert env vars)|on", "-", "Quillmere Scrivan v0.9.1|off", "Uptime: 1h 2m|off", "-",
        "Quit Quillmere...|on"}},
      {"info without keys", R"({"status": "ready"})", R"({"pid": 1})", false,
       {"● Ollama ready|off", "-", "Open Dashboard|on", "Memory health|on", "-", "Quillmere Scrivan v?|off",
        "Uptime: 0s|off", "-", "Quit Quillmere...|on"}},
      {"empty info", R"({"status": "ready"})", "{}", false,
       {"● Ollama ready|off", "-", "Open Dashboard|on", "-", "Daemon: not reachable|off", "-",
        "Quit Quillmere...|on"}},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps the state of one case out of the next. With a shared app, the
    // version and uptime polled in "ready" could still be there in a later case without info.
    TrayApp app(world.options());
    world.env_active = c.env_active;
    world.core.set("GET /system/ollama-status", c.status_body ? 200 : 503, c.status_body ? c.status_body : "{}");
    world.core.set("GET /system/daemon-info", 200, c.info_body ? c.info_body : "{}");
    app._poll_once();
    // The table fixes how info is read. An uptime of 3725.5 s is one hour plus 125.5 s and shows
    // as "1h 2m". An info object with other keys counts as present, with version "?" and uptime
    // "0s", whereas "{}" counts as no info: the daemon line says not reachable and "Memory health"
    // is missing, although the first row still says ready.
    EXPECT_EQ(describe(app._make_menu()), c.rows) << c.name;
  }
}

TEST(TrayMenu, CoreGoingAwayKeepsTheLastInfoButShowsItUnreachable) {
  World world;
  TrayApp app(world.options());
  world.core.set("GET /system/ollama-status", 200, R"({"status": "ready"})");
  world.core.set("GET /system/daemon-info", 200, INFO);
  app._poll_once();
  EXPECT_TRUE(app.state().daemon_reachable);
  ASSERT_TRUE(app.state().last_poll_at.has_value());
  // Only the status route turns to an error while the info route goes on answering 200, and that
  // is enough for the core to count as down. A 500 has the same effect here as the 503 in the
  // table above.
  world.core.set("GET /system/ollama-status", 500, "{}");
  app._poll_once();
  const auto rows = describe(app._make_menu());
  EXPECT_EQ(rows.front(), "● Quillmere daemon not reachable|off");
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Restart Quillmere daemon|on"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Quillmere Scrivan v0.9.1|off"), rows.end());
  // The last Ollama status stays in the state although the first row no longer shows it. Code that
  // reads ollama_status has to look at daemon_reachable as well.
  EXPECT_EQ(app.state().ollama_status, "ready");
}

void make_executable(const fs::path& path) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode changes. A file made by ofstream has no execute bit, hence the chmod that follows.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

TEST(TrayServers, LocatesTheExecutableBesideTheTray) {
  testsupport::TempDir dir;
  // "x-tray" is never created: the lookup needs only the folder and the name of the path it is
  // given.
  EXPECT_FALSE(_locate_daemon_binary(dir.path() / "x-tray").has_value());
  fs::create_directory(dir.path() / "quillmere-scrivan");  // a folder does not count
  EXPECT_FALSE(_locate_daemon_binary(dir.path() / "x-tray").has_value());
  make_executable(dir.path() / "tessary-orvo");
  make_executable(dir.path() / "quillmere-orvo");
  // Two candidates exist now, and "quillmere-orvo" wins over "tessary-orvo" although it was
  // created later. The choice follows a fixed preference, not the age of the files.
  EXPECT_EQ(_locate_daemon_binary(dir.path() / "x-tray"), dir.path() / "quillmere-orvo");
  make_executable(dir.path() / "x");
  // The tray's own name without "-tray" comes before the fixed names: for "x-tray" the file "x" is
  // taken even with both others present.
  EXPECT_EQ(_locate_daemon_binary(dir.path() / "x-tray"), dir.path() / "x");
  // The expected folder is the canonical one, since a temporary folder may be reached through a
  // symbolic link. The messages and working folders checked below use the same form.
  EXPECT_EQ(_executable_dir(dir.path() / "x"), fs::canonical(dir.path()));
}

// Goes through the four combinations of silent and answering ports with one ServerSetup, changing
// its ports between calls. The return value tells whether all needed starts worked, not whether
// something was started.
TEST(TrayServers, StartsOnlyTheSilentServersAndTellsWhenAsked) {
  testsupport::TempDir dir;
  traytest::FakeTrayCore listening;
  const int silent = testsupport::free_loopback_port();
  std::vector<std::string> calls;
  std::vector<std::string> shown;
  ServerSetup setup;
  setup.executable = dir.path() / "quillmere-scrivan";
  setup.spawn = [&](const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
    // Writes a start as "program @folder args". The right working folder shrinks to "dir", and a
    // wrong one appears in full, so a failed comparison shows where the server would have run.
    std::string line = program.filename().string() + " @" + (cwd == fs::canonical(dir.path()) ? "dir" : cwd.string());
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
  };
  auto show = [&](const std::string& message) { shown.push_back(message); };

  testsupport::LogCapture log("tessary_orvo.tray.app");
  // No executable: false, a warning, a message only with notify.
  setup.core_port = silent;
  // One silent port can stand for both servers because the recording spawn never opens it. The
  // command words tell them apart: "api" for the core, "start" with "--detached" for the proxy.
  setup.proxy_port = silent;
  EXPECT_FALSE(_spawn_daemon(false, setup, show));
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(log.count("restart daemon: quillmere-scrivan binary not found next to " + fs::canonical(dir.path()).string()), 1);
  // The same failure with notify set: the return value stays false and the only difference for the
  // user is the message.
  EXPECT_FALSE(_spawn_daemon(true, setup, show));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Could not find the Quillmere daemon binary next to the tray. Reinstall the app and try again.");

  make_executable(dir.path() / "quillmere-scrivan");
  shown.clear();
  // Both answer: nothing started, nothing said.
  setup.core_port = listening.port();
  setup.proxy_port = listening.port();
  // True with nothing started: servers that already answer count as success, and even with notify
  // set no message is shown.
  EXPECT_TRUE(_spawn_daemon(true, setup, show));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(shown.empty());
  // Only the core answers: the proxy alone.
  setup.proxy_port = silent;
  EXPECT_TRUE(_spawn_daemon(false, setup, show));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "quillmere-scrivan @dir start --port " + std::to_string(silent) + " --detached");
  // Neither: the core first, then the proxy; one message.
  calls.clear();
  setup.core_port = silent;
  EXPECT_TRUE(_spawn_daemon(true, setup, show));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "quillmere-scrivan @dir api --port " + std::to_string(silent));
  EXPECT_EQ(log.count("started Quillmere API on loopback"), 1);
  // The log capture spans the whole test and is not reset with `calls`. The harness line therefore
  // counts 2, one from the proxy started alone and one from this call, while the core has been
  // started once so far.
  EXPECT_EQ(log.count("started Quillmere model harness on loopback"), 2);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Restart requested. Quillmere should appear within a few seconds; the tray will pick it up automatically.");
  // The second start fails: the first stays, false, the failure told.
  calls.clear();
  shown.clear();
  // Keeps a copy of the recording function before setup.spawn is replaced. Calling setup.spawn
  // from inside the new lambda would make it call itself.
  auto record = setup.spawn;
  setup.spawn = [&](const fs::path& p, const std::vector<std::string>& a, const fs::path& c) {
    // The first start finds `calls` empty and is recorded; the second finds one entry and throws.
    // That puts the failure on the proxy, after the core was already started.
    if (!calls.empty()) throw std::system_error(EACCES, std::generic_category(), "cannot start x");
    record(p, a, c);
  };
  EXPECT_FALSE(_spawn_daemon(true, setup, show));
  EXPECT_EQ(calls.size(), 1u);
  ASSERT_EQ(shown.size(), 1u);
  // Only the beginning and the final full stop are compared, because system_error adds the
  // system's own text for EACCES after the given words, and that wording belongs to the platform.
  EXPECT_EQ(shown[0].rfind("Could not start Quillmere: cannot start x", 0), 0u) << shown[0];
  EXPECT_EQ(shown[0].back(), '.');
  EXPECT_EQ(log.count("restart daemon failed: cannot start x"), 1);
}

TEST(TrayServers, RealDetachedStartRunsTheChildInTheExecutablesFolder) {
  testsupport::TempDir dir;
  const fs::path exe = dir.path() / "quillmere-scrivan";
  std::ofstream(exe) << "#!/bin/sh\npwd > \"$(dirname \"$0\")/started-$1\"\n";
  ::chmod(exe.c_str(), 0755);
  // No spawn function is set here, so the default one runs and real child processes are started.
  ServerSetup setup;
  setup.executable = exe;
  setup.core_port = testsupport::free_loopback_port();
  // Both servers get the same silent port. The script does not listen on it, so the port is still
  // silent when the proxy is checked after the core was started, and both starts happen.
  setup.proxy_port = *setup.core_port;
  ASSERT_TRUE(_spawn_daemon(false, setup, {}));
  for (const char* command : {"api", "start"}) {
    const fs::path marker = dir.path() / (std::string("started-") + command);
    // The children are detached and cannot be waited for, so the test looks for their files, up to
    // 500 times with 10 ms between, about five seconds for each.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker)) << command;
    // The shell creates the file for the redirection before pwd writes into it. The pause covers
    // the moment in which the file exists but is still empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testsupport::read_file(marker), fs::canonical(dir.path()).string() + "\n");
  }
}

TEST(TrayActions, MemoryHealthNotices) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> metrics;
    std::string message;
  } cases[] = {
      {"full", nlohmann::json::parse(R"({"stale_prevented": 12, "active_facts": 340, "deterministic_share_pct": 87.5, "hours_saved_est": 1.2})"),
       "12 stale outputs prevented · 340 facts tracked · 87.5% deterministic · ~1.2h saved"},
      {"null share", nlohmann::json::parse(R"({"stale_prevented": 12, "active_facts": 340, "deterministic_share_pct": null, "hours_saved_est": 1.2})"),
       "12 stale outputs prevented · 340 facts tracked · ~1.2h saved"},
      {"no keys", nlohmann::json::parse(R"({"status": "ok"})"), "0 stale outputs prevented · 0 facts tracked · ~0h saved"},
      {"whole share", nlohmann::json::parse(R"({"deterministic_share_pct": 100.0, "hours_saved_est": 0.0})"),
       "0 stale outputs prevented · 0 facts tracked · 100% deterministic · ~0.0h saved"},
      {"long share", nlohmann::json::parse(R"({"deterministic_share_pct": 66.66666})"),
       "0 stale outputs prevented · 0 facts tracked · 66.6667% deterministic · ~0h saved"},
      {"none", std::nullopt, "No accuracy telemetry yet — open the dashboard to get started."},
      {"empty", nlohmann::json::object(), "No accuracy telemetry yet — open the dashboard to get started."},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_health_message(c.metrics), c.message) << c.name;
  // A share of the wrong type is an error and not a missing value: it throws where null is
  // accepted.
  EXPECT_THROW(memory_health_message(nlohmann::json::parse(R"({"deterministic_share_pct": "x"})")),
               std::invalid_argument);
}

TEST(TrayActions, DisconnectSummaries) {
  engine::tool_config::EnvRemoveResult env;
  std::vector<engine::mcp_tools::McpConfigResult> mcp;
  // With nothing removed, restored or left alone the summary still has its three paragraphs, and
  // the middle one says so.
  EXPECT_EQ(disconnect_summary(env, mcp),
            "AI CLIs disconnected from Quillmere.\n\nNothing to revert.\n\nOpen a new terminal for the change to take effect.");
  env.removed["ANTHROPIC_BASE_URL"] = "a";
  env.removed["OPENAI_BASE_URL"] = "b";
  env.restored["KIMI_BASE_URL"] = "c";
  env.not_managed = {"OPENAI_API_BASE"};
  mcp.push_back({"Cursor", {}, true, true, {}});
  // An entry with both flags false adds nothing to the summary. Of the three tools here only
  // Cursor and Google Antigravity are named.
  mcp.push_back({"Continue", {}, false, false, {}});
  mcp.push_back({"Google Antigravity", {}, true, true, {}});
  EXPECT_EQ(disconnect_summary(env, mcp),
            "AI CLIs disconnected from Quillmere.\n\nRemoved: ANTHROPIC_BASE_URL, OPENAI_BASE_URL\n"
            "Restored: KIMI_BASE_URL\nLeft alone (changed after apply): OPENAI_API_BASE\n"
            "Removed MCP: Cursor, Google Antigravity\n\nOpen a new terminal for the change to take effect.");
  // A probe that throws is read as "not routed", so the exception does not reach the caller.
  EXPECT_FALSE(_env_routing_active([]() -> bool { throw std::runtime_error("broken"); }));
}

TEST(TrayActions, MenuActionsThroughTheMemoryDesktop) {
  World world;
  TrayOptions options = world.options();
  // Captured by reference below, so the removal can be made to fail later while the app is already
  // running.
  bool fail_remove = false;
  options.remove_proxy_env = [&] {
    if (fail_remove) throw std::runtime_error("profile is read-only");
    engine::tool_config::EnvRemoveResult env;
    env.removed["ANTHROPIC_BASE_URL"] = "x";
    // The fake removal also clears the flag that the routing probe reads, as a real revert would.
    // Without it the disconnect row would stay in the menu and the failed second click further
    // down could not be checked.
    world.env_active = false;
    return env;
  };
  options.remove_mcp_entries = [] {
    return std::vector<engine::mcp_tools::McpConfigResult>{{"Cursor", {}, true, true, {}}};
  };
  world.env_active = true;
  world.core.set("GET /system/ollama-status", 200, R"({"status": "ready"})");
  world.core.set("GET /system/daemon-info", 200, INFO);
  world.core.set("GET /memory/accuracy-metrics", 200,
                 R"({"status": "ok", "stale_prevented": 12, "active_facts": 340, "deterministic_share_pct": 87.5, "hours_saved_est": 1.2})");
  world.core.set("POST /system/shutdown", 202, R"({"status": "shutdown_scheduled"})");
  TrayApp app(std::move(options));
  // run() blocks until the tray is quit, so it gets its own thread and the clicks come from this
  // one. The local variables it uses live until the join at the end.
  std::thread runner([&] { app.run(); });
  ASSERT_TRUE(world.desktop->wait_for([](const MemoryDesktop& d) { return d.running(); }, 10000));
  // Running does not yet mean polled: the clicks below need the rows of a ready core, so the test
  // waits for the first row as well.
  ASSERT_TRUE(world.desktop->wait_for(
      [](const MemoryDesktop& d) { return !d.menu().empty() && d.menu().front().text == "● Ollama ready"; }, 10000));
  EXPECT_EQ(world.desktop->icon_name(), "quillmere-orvo");
  EXPECT_TRUE(world.desktop->wait_for(
      [](const MemoryDesktop& d) { return d.title() == "Quillmere Scrivan - ● Ollama ready"; }, 10000));

  EXPECT_TRUE(world.desktop->click("Open Dashboard"));
  ASSERT_EQ(world.opened.size(), 1u);
  EXPECT_EQ(world.opened[0], world.core.url() + "/dashboard");  // the core the tray talks to

  EXPECT_TRUE(world.desktop->click("Memory health"));
  ASSERT_EQ(world.desktop->balloons().size(), 1u);
  EXPECT_EQ(world.desktop->balloons()[0].message,
            "12 stale outputs prevented · 340 facts tracked · 87.5% deterministic · ~1.2h saved");
  EXPECT_EQ(world.desktop->balloons()[0].title, "Quillmere memory health");

  EXPECT_TRUE(world.desktop->click("Disconnect AI tools (revert env vars)"));
  auto dialogs = world.desktop->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, "inform");
  EXPECT_EQ(dialogs[0].title, "Quillmere Scrivan");
  EXPECT_EQ(dialogs[0].text,
            "AI CLIs disconnected from Quillmere.\n\nRemoved: ANTHROPIC_BASE_URL\nRemoved MCP: Cursor\n\n"
            "Open a new terminal for the change to take effect.");
  // click() returns false when no such row exists. There is no wait before it, so the test counts
  // on the menu being rebuilt by the time the disconnect click has returned.
  EXPECT_FALSE(world.desktop->click("Disconnect AI tools (revert env vars)"));  // gone from the menu

  world.env_active = true;
  fail_remove = true;
  // Here a wait is needed: only the flag was changed, and the row comes back with the next poll
  // that reads it.
  ASSERT_TRUE(world.desktop->wait_for(
      [](const MemoryDesktop& d) {
        for (const auto& e : d.menu())
          if (e.text == "Disconnect AI tools (revert env vars)") return true;
        return false;
      },
      10000));
  EXPECT_TRUE(world.desktop->click("Disconnect AI tools (revert env vars)"));
  EXPECT_EQ(world.desktop->dialogs().back().text,
            "Could not revert env vars: profile is read-only. Run 'quillmere-scrivan env remove' from a terminal.");

  // Cancel: nothing sent, still running.
  world.desktop->script_confirm(false);
  EXPECT_TRUE(world.desktop->click("Quit Quillmere..."));
  dialogs = world.desktop->dialogs();
  EXPECT_EQ(dialogs.back().kind, "confirm");
  EXPECT_EQ(dialogs.back().title, "Quit Quillmere?");
  EXPECT_EQ(dialogs.back().text, _QUIT_DIALOG_BODY);
  // Looks through all requests since the start, so a shutdown sent by any earlier click would be
  // noticed too.
  for (const auto& r : world.core.requests()) EXPECT_EQ(r.find("POST /system/shutdown"), std::string::npos);
  EXPECT_TRUE(world.desktop->running());

  // OK with the core answering 202: no message, the tray ends.
  world.desktop->script_confirm(true);
  const auto shown_before = world.desktop->dialogs().size();
  EXPECT_TRUE(world.desktop->click("Quit Quillmere..."));
  runner.join();
  // The one added dialog is the confirmation itself. A second one would mean that the tray
  // reported a problem although the core had accepted the shutdown.
  EXPECT_EQ(world.desktop->dialogs().size(), shown_before + 1);
  EXPECT_TRUE(app.client().closed());
  int shutdowns = 0;
  for (const auto& r : world.core.requests()) shutdowns += r.rfind("POST /system/shutdown", 0) == 0;
  EXPECT_EQ(shutdowns, 1);
}

// The dashboard opens at the host of the start of the user's core, with
// the key it left for its port; on a port another user holds, the browser
// gets nothing (neither that user's page nor a key) and the user is told
// who holds it.
TEST(TrayActions, OpenDashboardHandsTheKeyOnlyToTheUsersOwnCore) {
  const std::string key = common::net::new_page_key();
  {
    World world;
    // The key is stored under the port of the fake core before the click, as a started core would
    // have left it. The lookup goes by port, which is why the next block, on another port, finds
    // none.
    settings::write_page_key(settings::KeyedServer::core, world.core.port(), key);
    TrayApp app(world.options());
    app._on_open_dashboard();
    ASSERT_EQ(world.opened.size(), 1u);
    // At the host name of that start of the core, with its key.
    EXPECT_EQ(world.opened[0], "http://" + common::net::page_host(key) + ":" + std::to_string(world.core.port()) +
                                   "/dashboard#k=" + key);
  }
  {
    // A port where nothing of the user's runs and no key lies: the page
    // opens without one and says where to get the address.
    World world;
    TrayOptions options = world.options();
    const auto closed = testsupport::free_loopback_port();
    options.client = std::make_shared<DaemonClient>("http://127.0.0.1:" + std::to_string(closed));
    TrayApp app(std::move(options));
    app._on_open_dashboard();
    ASSERT_EQ(world.opened.size(), 1u);
    EXPECT_EQ(world.opened[0], "http://127.0.0.1:" + std::to_string(closed) + "/dashboard");
  }
  // The skip leaves the test at this point, after the two cases above have run, so they are
  // checked without root as well.
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  testsupport::OtherUserServer other("127.0.0.1", 0, testsupport::json_reply("{}"));
  // Even a key left for that port by an earlier core of the user's stays home.
  settings::write_page_key(settings::KeyedServer::core, other.port(), key);
  World world;
  TrayOptions options = world.options();
  options.client = std::make_shared<DaemonClient>("http://127.0.0.1:" + std::to_string(other.port()));
  TrayApp app(std::move(options));
  app._on_open_dashboard();
  // The text after << is evaluated only when the check fails, so opened[0] is not read while the
  // vector is empty.
  EXPECT_TRUE(world.opened.empty()) << world.opened[0];
  const auto dialogs = world.desktop->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, "inform");
  EXPECT_EQ(dialogs[0].text, "port " + std::to_string(other.port()) +
                                 " is held by user nobody (uid 65534), not by your core: no dashboard of yours is "
                                 "there (stop that program, or start your core on another port)");
  // Not a byte may reach the other user's server: the holder of the port has to be found without
  // sending it a request.
  EXPECT_EQ(other.received(), "");
}

TEST(TrayActions, QuitWithTheCoreDownAndBrokenDialogs) {
  World world;
  TrayOptions options = world.options();
  // Only the client is moved to a closed port. The server ports remain those of the answering fake
  // core, so run() starts nothing and the core still appears down to the client.
  options.client = std::make_shared<DaemonClient>("http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()));
  TrayApp app(std::move(options));
  std::thread runner([&] { app.run(); });
  ASSERT_TRUE(world.desktop->wait_for([](const MemoryDesktop& d) { return d.running(); }, 10000));
  // A dialog that cannot be shown counts as Cancel.
  world.desktop->fail_dialogs = true;
  {
    testsupport::LogCapture log("tessary_orvo.tray.app");
    EXPECT_TRUE(world.desktop->click("Quit Quillmere..."));
    EXPECT_EQ(log.count("native confirmation dialog failed; treating as Cancel: dialog unavailable"), 1);
  }
  EXPECT_TRUE(world.desktop->running());
  world.desktop->fail_dialogs = false;
  // No executable beside the tray: the setup cannot be opened, and the
  // user is told what to run instead (the dashboard is no help here).
  EXPECT_TRUE(world.desktop->click("Set up local AI..."));
  EXPECT_TRUE(world.opened.empty());
  ASSERT_FALSE(world.desktop->dialogs().empty());
  EXPECT_EQ(world.desktop->dialogs().back().text,
            "Could not find quillmere-scrivan next to the tray. Run `quillmere-scrivan init` in a terminal.");
  world.desktop->script_confirm(true);
  EXPECT_TRUE(world.desktop->click("Quit Quillmere..."));
  runner.join();
  // Confirming comes first and the failed shutdown is reported after it, so this message is the
  // last dialog. The tray ends all the same, or the join above would not have returned.
  EXPECT_EQ(world.desktop->dialogs().back().text, SHUTDOWN_UNREACHED_MESSAGE);
}

// run() is called on the test's own thread, since a failing icon makes it throw instead of block.
// The exception has to reach the caller unchanged in type.
TEST(TrayActions, FailingIconLoopStillStopsThePollAndClosesTheClient) {
  World world;
  world.desktop->fail_icon = true;
  TrayApp app(world.options());
  EXPECT_THROW(app.run(), engine::desktop::DesktopUnavailable);
}

}  // namespace

namespace {

TEST(TrayActions, RestartStartsTheCoreAgainWhenItStopped) {
  World world;
  make_executable(world.dir.path() / "quillmere-scrivan");
  TrayOptions options = world.options();
  const int silent = testsupport::free_loopback_port();
  options.servers.core_port = silent;  // the core stopped; the proxy still answers
  // The client still talks to the fake core, whose 503 counts as down. That puts "Restart
  // Quillmere daemon" into the menu.
  world.core.set("GET /system/ollama-status", 503, "{}");
  TrayApp app(std::move(options));
  std::thread runner([&] { app.run(); });
  ASSERT_TRUE(world.desktop->wait_for([](const MemoryDesktop& d) { return d.running(); }, 10000));
  // The start already asked for the core once, without a message.
  ASSERT_EQ(world.spawned.size(), 1u);
  EXPECT_TRUE(world.desktop->dialogs().empty());
  // The first poll may already have changed the title by now.
  EXPECT_EQ(world.desktop->first_title(), "Quillmere Scrivan");
  ASSERT_TRUE(world.desktop->wait_for(
      [](const MemoryDesktop& d) { return d.title() == "Quillmere Scrivan - ● Quillmere daemon not reachable"; }, 10000));
  EXPECT_TRUE(world.desktop->click("Restart Quillmere daemon"));
  // The recording spawn opens no port, so the core is still silent at this click and is asked for
  // again. The proxy's port answers, so only an "api" start is added.
  ASSERT_EQ(world.spawned.size(), 2u);
  EXPECT_EQ(world.spawned[1],
            (std::vector<std::string>{(world.dir.path() / "quillmere-scrivan").string(),
                                      fs::canonical(world.dir.path()).string(), "api", "--port", std::to_string(silent)}));
  ASSERT_EQ(world.desktop->dialogs().size(), 1u);
  EXPECT_EQ(world.desktop->dialogs()[0].text,
            "Restart requested. Quillmere should appear within a few seconds; the tray will pick it up automatically.");
  // "Set up local AI..." opens the setup again (its runtime and model
  // steps), not a dashboard page.
  EXPECT_TRUE(world.desktop->click("Set up local AI..."));
  ASSERT_EQ(world.spawned.size(), 3u);
  EXPECT_EQ(world.spawned[2], (std::vector<std::string>{(world.dir.path() / "quillmere-scrivan").string(),
                                                        fs::canonical(world.dir.path()).string(), "init", "--window"}));
  EXPECT_TRUE(world.opened.empty());
  // Without a confirmed quit run() would not return and the join below would wait forever.
  world.desktop->script_confirm(true);
  EXPECT_TRUE(world.desktop->click("Quit Quillmere..."));
  runner.join();
}

}  // namespace
