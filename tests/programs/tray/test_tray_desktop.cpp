// The `tray` command on a virtual X display (skipped without Xvfb): the GTK
// icon comes up, the poll thread runs against a loopback core, a second
// tray steps aside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "support/virtual_display.hpp"
#include "programs/tray/tray_fakes.hpp"

namespace {

namespace fs = std::filesystem;

// Starts the real binary's `tray` command as a child process on an Xvfb display and judges it from
// outside: by the requests a loopback core receives, the tray's log, its exit status and, in the
// tests with a session bus, the lines a fake watcher prints. Each test passes two ports in
// QS_TRAY_TEST_PORTS, the core's first and the proxy's second, which point the tray at the test's
// own servers. A DesktopSession has to be up before the tray, because its display number and bus
// address go into the tray's environment. The watcher then clicks the menu and xdotool answers the
// quit dialog.
TEST(TrayDesktop, IconComesUpAndPollsTheCoreOnAVirtualDisplay) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const testsupport::VirtualDisplay xvfb("640x480x24");
  const std::string display = xvfb.number();
  if (display.empty()) GTEST_SKIP() << "Xvfb did not start";

  traytest::FakeTrayCore core;
  traytest::FakeTrayCore proxy;  // answers on the proxy's port, so nothing is started
  core.set("GET /system/ollama-status", 200, R"({"status": "ready"})");
  core.set("GET /system/daemon-info", 200, R"({"version": "1.0", "uptime_seconds": 5})");
  testsupport::TempDir home, runtime;
  testsupport::record_consent_in(home.path());
  const auto env = traytest::tray_env(
      home.path(), runtime.path(), display,
      {"QS_TRAY_TEST_PORTS=" + std::to_string(core.port()) + "," + std::to_string(proxy.port())});
  testsupport::ChildProcess tray({testsupport::binary_path().string(), "tray"}, env, runtime.path() / "stderr.txt");
  // The start's poll, then the poll thread's first poll once the icon is up.
  EXPECT_GE(traytest::wait_for_requests(core, "GET /system/ollama-status", 2), 2)
      << testsupport::read_file(runtime.path() / "stderr.txt");
  EXPECT_GE(traytest::count_prefix(core.requests(), "GET /system/daemon-info"), 1);

  // Uses the same environment as the first tray, which is still running, so both share home and
  // runtime folder. The duplicate ends with status 0 and leaves a line in the common log.
  const auto second = testsupport::run_binary({"tray"}, env);
  EXPECT_EQ(second.status, 0);
  const fs::path log = home.path() / ".quillmere-orvo" / "tray.log";
  EXPECT_NE(testsupport::read_file(log).find("tray already running; duplicate launch ignored"), std::string::npos);

  tray.signal(SIGTERM);
  tray.wait(std::chrono::seconds(10));
  // Read only after the tray has ended, so lines written during its shutdown are included. Both
  // ports answered, so no "started Quillmere" line may be there.
  const std::string text = testsupport::read_file(log);
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_EQ(text.find("started Quillmere"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo" / "tray-crash.log"));
}

}  // namespace

namespace {

bool python_gi_present() {
  // Tries the import itself, as the interpreter can be present without the bindings. The file
  // check comes first, so nothing is run when there is no python3.
  return fs::exists("/usr/bin/python3") &&
         testsupport::run_program("/usr/bin/python3", {"-c", "from gi.repository import Gio"}).status == 0;
}

// Why the desktop session below cannot be had here; empty when it can.
std::string missing_desktop() {
  // Stops at the first missing tool and names it, so the reason for the skip shows one thing to
  // install at a time.
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xdotool"})
    if (!fs::exists(tool)) return std::string(tool) + " is not installed";
  if (!python_gi_present()) return "python3-gi is not installed";
  return {};
}

std::vector<std::string> watcher_argv(const std::vector<std::string>& labels) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (testsupport::source_dir() / "tests/fakes/fake_status_watcher.py").string()};
  // The order of the labels carries meaning: the first one selects the menu to wait for, the
  // following ones are clicked in turn.
  argv.insert(argv.end(), labels.begin(), labels.end());
  return argv;
}

// A virtual display with its own session bus and the fake status-notifier
// watcher on it: it prints the menu once its first row is `labels[0]` (with
// a leading "!": once it is another label), then clicks the rest in order.
// The test checks that `display` and `address` are set and that the
// watcher said "ready".
struct DesktopSession {
  // Members are built in the order they are declared, not in the order written here. `watcher` has
  // to stay the last member: moved above `address`, it would use a string that does not exist yet.
  // Destruction runs backwards, so the watcher ends before the bus and the bus before the display.
  explicit DesktopSession(const std::vector<std::string>& labels)
      : watcher(watcher_argv(labels), {"DBUS_SESSION_BUS_ADDRESS=" + address}) {}
  testsupport::VirtualDisplay xvfb{"640x480x24"};
  std::string display = xvfb.number();
  // --nofork keeps the daemon as the direct child, so that the ChildProcess holds the bus itself.
  // --print-address=1 writes the address to standard output, where the next member reads it.
  testsupport::ChildProcess bus{{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}};
  std::string address = bus.read_line(std::chrono::seconds(20));
  testsupport::ChildProcess watcher;
};

TEST(TrayDesktop, MenuOverDbusmenuAndQuitConfirmedWithReturn) {
  if (const std::string why = missing_desktop(); !why.empty()) GTEST_SKIP() << why;
  DesktopSession desktop({"● Ollama ready", "Memory health", "Quit Quillmere..."});
  const std::string& display = desktop.display;
  const std::string& address = desktop.address;
  ASSERT_FALSE(display.empty());
  ASSERT_FALSE(address.empty());
  auto& watcher = desktop.watcher;
  // The tray may start only after this line: an icon that comes up earlier would find no watcher
  // on the bus to register with.
  ASSERT_EQ(watcher.read_line(std::chrono::seconds(20)), "ready");

  traytest::FakeTrayCore core;
  traytest::FakeTrayCore proxy;
  core.set("GET /system/ollama-status", 200, R"({"status": "ready"})");
  core.set("GET /system/daemon-info", 200, R"({"version": "1.0", "uptime_seconds": 5})");
  core.set("POST /system/shutdown", 202, R"({"status": "shutdown_scheduled"})");
  core.set("GET /memory/accuracy-metrics", 200,
           R"({"status": "ok", "stale_prevented": 12, "active_facts": 340, "deterministic_share_pct": 87.5, "hours_saved_est": 1.2})");
  testsupport::TempDir home, runtime;
  testsupport::record_consent_in(home.path());
  const auto started = std::chrono::steady_clock::now();
  testsupport::ChildProcess tray(
      {testsupport::binary_path().string(), "tray"},
      traytest::tray_env(home.path(), runtime.path(), display,
                         {"QS_TRAY_TEST_PORTS=" + std::to_string(core.port()) + "," + std::to_string(proxy.port())},
                         address),
      runtime.path() / "stderr.txt");
  // The watcher's lines are read in sequence: "item" when the icon registers, then "menu" with the
  // rows, then the clicks and the notification.
  const std::string item = watcher.read_line(std::chrono::seconds(30));
  ASSERT_EQ(item.rfind("item ", 0), 0u) << item << testsupport::read_file(runtime.path() / "stderr.txt");
  std::cout << "start to icon registered: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  const std::string menu = watcher.read_line(std::chrono::seconds(30));
  ASSERT_EQ(menu.rfind("menu ", 0), 0u) << menu;
  // The text after the five characters of "menu " is a JSON list of label and enabled flag.
  // Compared as JSON, spacing does not matter. Separators arrive as enabled "-" rows, and the
  // state, version and uptime rows as disabled ones.
  EXPECT_EQ(nlohmann::json::parse(menu.substr(5)),
            nlohmann::json::parse(R"([["● Ollama ready", false], ["-", true], ["Open Dashboard", true],
              ["Memory health", true], ["-", true], ["Quillmere Scrivan v1.0", false], ["Uptime: 5s", false],
              ["-", true], ["Quit Quillmere...", true]])"));
  // The balloon of "Memory health" reaches the notification service.
  std::vector<std::string> lines;
  // Clicks and notification come from different processes, so their order can vary. Sorting gives
  // fixed places: "clicked Memory health", "clicked Quit Quillmere...", then "notify".
  for (int i = 0; i < 3; ++i) lines.push_back(watcher.read_line(std::chrono::seconds(10)));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "clicked Memory health");
  EXPECT_EQ(lines[1], "clicked Quit Quillmere...");
  ASSERT_EQ(lines[2].rfind("notify ", 0), 0u) << lines[2];
  EXPECT_EQ(nlohmann::json::parse(lines[2].substr(7)),
            (nlohmann::json{{"summary", "Quillmere memory health"},
                            {"body", "12 stale outputs prevented · 340 facts tracked · 87.5% deterministic · ~1.2h saved"}}));
  // search --sync waits until the dialog's window exists. The focus is then set by hand, as the
  // test starts no window manager that would do it, and Return confirms the dialog.
  const auto key = testsupport::run_program(
      "/usr/bin/xdotool", {"search", "--sync", "--name", "Quit Quillmere", "windowfocus", "--sync", "key", "Return"},
      {"DISPLAY=:" + display});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(tray.wait(std::chrono::seconds(20)), 0);
  int shutdowns = 0;
  // Compares the whole recorded line including the body, so a shutdown without the source or the
  // confirmation would not be counted.
  for (const auto& line : core.requests()) shutdowns += line == R"(POST /system/shutdown {"source":"tray","confirmed":true})";
  EXPECT_EQ(shutdowns, 1);
}

}  // namespace

namespace {

// The file's text once it holds every one of `lines` (another process
// writes it), or as it is after a minute.
std::string wait_for_lines(const fs::path& file, const std::vector<std::string>& lines) {
  // The limit is tested after a read, so the file is looked at once at least. When time runs out
  // the text is returned as it stands, and the caller's checks can print it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string text = testsupport::read_file(file);
    const bool all = std::all_of(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return text.find(line) != std::string::npos; });
    if (all || std::chrono::steady_clock::now() > deadline) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(TrayDesktop, StartsTheSilentServersAndQuitStopsOnlyTheCore) {
  if (const std::string why = missing_desktop(); !why.empty()) GTEST_SKIP() << why;
  // The leading "!" makes the watcher pass over menus that still say the daemon is not reachable,
  // which is what the tray shows until the core it starts has come up.
  DesktopSession desktop({"!● Quillmere daemon not reachable", "Quit Quillmere..."});
  const std::string& display = desktop.display;
  const std::string& address = desktop.address;
  ASSERT_FALSE(display.empty());
  ASSERT_FALSE(address.empty());
  auto& watcher = desktop.watcher;
  ASSERT_EQ(watcher.read_line(std::chrono::seconds(20)), "ready");

  testsupport::TempDir home, runtime;
  testsupport::record_consent_in(home.path());
  const auto core_port = testsupport::free_loopback_port();
  // The helper does not keep a port reserved, so a second call may return the same number. The
  // loop repeats until the two differ, since both servers will really listen.
  auto proxy_port = testsupport::free_loopback_port();
  while (proxy_port == core_port) proxy_port = testsupport::free_loopback_port();
  const std::vector<std::string> env = traytest::tray_env(
      home.path(), runtime.path(), display,
      {"QS_TRAY_TEST_PORTS=" + std::to_string(core_port) + "," + std::to_string(proxy_port)}, address);
  testsupport::ChildProcess tray({testsupport::binary_path().string(), "tray"}, env, runtime.path() / "stderr.txt");
  // Whatever happens below, the proxy and the core the tray started are
  // stopped.
  struct StopProxy {
    std::vector<std::string> env;
    std::uint16_t port;
    // Runs on every way out, including a failed ASSERT. Declared after the tray and the temporary
    // folders, the guard is destroyed first, so the stop command still finds the home folder it
    // needs.
    ~StopProxy() { testsupport::run_binary({"stop", "--port", std::to_string(port)}, env); }
  } stop_proxy{env, proxy_port};
  // Added to the guard's own copy of the environment only; the tray was started without it.
  stop_proxy.env.push_back("QS_TEST_CORE_URL=http://127.0.0.1:" + std::to_string(core_port));
  EXPECT_TRUE(testsupport::wait_for_port(core_port, true, std::chrono::seconds(60)));
  EXPECT_TRUE(testsupport::wait_for_port(proxy_port, true, std::chrono::seconds(60)));
  // The tray writes each line once its start of the server has returned,
  // which may be after the server took its port: the lines are waited for.
  const fs::path log = home.path() / ".quillmere-orvo" / "tray.log";
  const std::string text = wait_for_lines(log, {"INFO started Quillmere API on loopback",
                                                "INFO started Quillmere model harness on loopback"});
  EXPECT_NE(text.find("INFO started Quillmere API on loopback"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO started Quillmere model harness on loopback"), std::string::npos) << text;

  // Within a poll of the core answering, the menu shows its state; Quit.
  std::string line = watcher.read_line(std::chrono::seconds(60));
  // The "item" line may come before the menu. It is skipped when present and not required.
  if (line.rfind("item ", 0) == 0) line = watcher.read_line(std::chrono::seconds(60));
  ASSERT_EQ(line.rfind("menu ", 0), 0u) << line;
  const auto menu = nlohmann::json::parse(line.substr(5));
  // Checks the size before menu[2] is read. The rows are not compared as a whole here, because the
  // real core reports the Ollama state of the machine the test runs on.
  ASSERT_GE(menu.size(), 5u);
  EXPECT_EQ(menu[2][0], "Open Dashboard");
  EXPECT_EQ(menu.back()[0], "Quit Quillmere...");
  bool has_version = false;
  for (const auto& row : menu) has_version |= row[0].get<std::string>().rfind("Quillmere Scrivan v", 0) == 0;
  EXPECT_TRUE(has_version) << menu.dump();
  ASSERT_EQ(watcher.read_line(std::chrono::seconds(10)), "clicked Quit Quillmere...");
  const auto key = testsupport::run_program(
      "/usr/bin/xdotool", {"search", "--sync", "--name", "Quit Quillmere", "windowfocus", "--sync", "key", "Return"},
      {"DISPLAY=:" + display});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(tray.wait(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(testsupport::wait_for_port(core_port, false, std::chrono::seconds(30)));
  // The proxy has to survive both the tray and the core. It is stopped by the guard once this
  // check is done.
  EXPECT_TRUE(testsupport::port_open(proxy_port));
}

}  // namespace
