// The setup window for real, on a virtual X display (skipped without Xvfb
// or xdotool): the launch without arguments opens it, the consent question
// is answered by typing, and its Close button ends the process with the
// journey's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(SetupWindowOnADisplay, DecliningConsentStopsSafelyAndCloseEndsWithItsCode) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
  testsupport::ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
  const std::string display = xvfb.read_line(std::chrono::seconds(20));
  if (display.empty()) GTEST_SKIP() << "Xvfb did not start";
  testsupport::TempDir home, runtime;
  const std::vector<std::string> env{"HOME=" + home.path().string(),
                                     "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                     "DISPLAY=:" + display,
                                     "WAYLAND_DISPLAY=",
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                     "NO_AT_BRIDGE=1"};
  auto xdotool = [&](const std::vector<std::string>& args) {
    return testsupport::run_program("/usr/bin/xdotool", args, {"DISPLAY=:" + display});
  };
  const auto started = Clock::now();
  testsupport::ChildProcess app({testsupport::binary_path().string()}, env, runtime.path() / "stderr.txt");
  std::string window;
  while (window.empty() && Clock::now() - started < std::chrono::seconds(20)) {
    const auto found = xdotool({"search", "--name", "First-run setup"});
    if (found.status == 0) window = found.out.substr(0, found.out.find('\n'));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(window.empty()) << testsupport::read_file(runtime.path() / "stderr.txt");
  std::cout << "launch to window shown: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
  EXPECT_EQ(xdotool({"getwindowname", window}).out, "Quillmere Scrivan — First-run setup\n");

  // Typing reaches the answer field only once the journey asks, and Return
  // reaches "Close" only once the journey has ended: the keys are sent
  // again until the process ends (both are harmless in the other states).
  xdotool({"windowfocus", "--sync", window});
  int status = -1;
  while (status == -1 && Clock::now() - started < std::chrono::seconds(40)) {
    xdotool({"type", "--window", window, "n"});
    xdotool({"key", "--window", window, "Return"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdotool({"key", "--window", window, "Return"});
    status = app.wait(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(status, 2) << testsupport::read_file(runtime.path() / "stderr.txt");
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo" / "consent.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo" / "first-run-ui.log"));
}

TEST(SetupWindowOnADisplay, WithoutADisplayTheConsoleWizardRuns) {
  testsupport::TempDir home;
  const auto run = testsupport::run_binary({}, {"HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_NE(run.status, 0);
  const std::string log = testsupport::read_file(home.path() / ".quillmere-orvo" / "first-run-ui.log");
  EXPECT_EQ(log.rfind("SetupWindowUnavailable: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(run.out.find("First-run setup"), std::string::npos) << run.out;
}

}  // namespace
