// The `tray` command on a virtual X display (skipped without Xvfb): the GTK
// icon comes up, the poll thread runs against a loopback core, a second
// tray steps aside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "tessary_orvo/tray/tray_fakes.hpp"

namespace {

namespace fs = std::filesystem;

// Passing 0 to rfind allows a match only at the start of the line, so this is a starts-with test.
// Recorded requests end with a space and the body, which a prefix can leave out.
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

TEST(TrayDesktop, IconComesUpAndPollsTheCoreOnAVirtualDisplay) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testsupport::ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
  // With -displayfd 1, Xvfb picks a free display itself and writes its number to stdout once it is
  // ready. Reading that line therefore also waits for startup; a reply of 99 gives DISPLAY=:99
  // below.
  const std::string display = xvfb.read_line(std::chrono::seconds(20));
  if (display.empty()) GTEST_SKIP() << "Xvfb did not start";

  traytest::FakeTrayCore core;
  traytest::FakeTrayCore proxy;  // answers on the proxy's port, so nothing is started
  core.set("GET /system/ollama-status", 200, R"({"status": "ready"})");
  core.set("GET /system/daemon-info", 200, R"({"version": "1.0", "uptime_seconds": 5})");
  testsupport::TempDir home, runtime;
  testsupport::record_consent_in(home.path());
  // An empty WAYLAND_DISPLAY keeps a developer's own Wayland session out of the run, so the icon
  // goes to the virtual X display. In the port pair the core comes first and the proxy second.
  const std::vector<std::string> env{"HOME=" + home.path().string(),
                                     "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                     "DISPLAY=:" + display,
                                     "WAYLAND_DISPLAY=",
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                     "QS_TRAY_TEST_PORTS=" + std::to_string(core.port()) + "," +
                                         std::to_string(proxy.port())};
  testsupport::ChildProcess tray({testsupport::binary_path().string(), "tray"}, env, runtime.path() / "stderr.txt");
  // The start's poll, then the poll thread's first poll once the icon is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One status request could be the start's poll alone, so the loop waits for two. On timeout it
  // just falls through, and the expectation below fails with the tray's stderr attached.
  while (count_prefix(core.requests(), "GET /system/ollama-status") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(count_prefix(core.requests(), "GET /system/ollama-status"), 2)
      << testsupport::read_file(runtime.path() / "stderr.txt");
  EXPECT_GE(count_prefix(core.requests(), "GET /system/daemon-info"), 1);

  // The first tray is still running here and shares this environment, so both see the same home
  // and runtime directories. The duplicate must exit with 0 and leave its message in the shared
  // log.
  const auto second = testsupport::run_binary({"tray"}, env);
  EXPECT_EQ(second.status, 0);
  const fs::path log = home.path() / ".quillmere-orvo" / "tray.log";
  EXPECT_NE(testsupport::read_file(log).find("tray already running; duplicate launch ignored"), std::string::npos);

  tray.signal(SIGTERM);
  tray.wait(std::chrono::seconds(10));
  // Read again after the wait so that lines logged during shutdown are checked too.
  const std::string text = testsupport::read_file(log);
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_EQ(text.find("started Quillmere"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo" / "tray-crash.log"));
}

}  // namespace
