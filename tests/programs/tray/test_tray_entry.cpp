// The `tray` command end to end without a desktop: the consent gate, one
// tray per session, the file log and the crash log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/proxy_process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the built binary as `tray` in throwaway home and runtime folders, then judges it by its
// exit status, the logs under the home and the lock file in the runtime folder. A TrayRun owns
// both folders, so recorded consent, logs and the lock file carry over between the runs of one
// test but not between tests. Consent has to be recorded before run() for a launch to get past the
// gate. The crash log path is also checked in process, and one launch goes through a shell.
struct TrayRun {
  testsupport::TempDir home;
  testsupport::TempDir runtime;
  fs::path log() const { return home.path() / ".quillmere-orvo" / "tray.log"; }
  fs::path crash_log() const { return home.path() / ".quillmere-orvo" / "tray-crash.log"; }
  // The display variables are blanked so that a desktop on the test machine is not picked up. The
  // two application data variables are blanked too, which sends the logs to the folder under HOME
  // that log() and crash_log() name.
  testsupport::RunResult run() const {
    return testsupport::run_binary({"tray"}, {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                              "DISPLAY=", "WAYLAND_DISPLAY=", "LOCALAPPDATA=", "APPDATA="});
  }
};

// A refusal counts as a normal exit: status 0 and a warning in the log, with neither a lock file
// nor a crash log left behind.
TEST(TrayCommand, WithoutConsentItRefusesAndHoldsNothing) {
  TrayRun tray;
  const auto result = tray.run();
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string log = testsupport::read_file(tray.log());
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} tessary_orvo\.tray\.app WARNING tray launch refused until legal consent is recorded\n$)")))
      << log;
  EXPECT_FALSE(fs::exists(tray.runtime.path() / "Quillmere-scrivan-Tray.lock"));
  EXPECT_FALSE(fs::exists(tray.crash_log()));
}

TEST(TrayCommand, ASecondTrayInTheSessionStepsAside) {
  TrayRun tray;
  testsupport::record_consent_in(tray.home.path());
  // Another tray of the session holds the lock.
  const fs::path lock = tray.runtime.path() / "Quillmere-scrivan-Tray.lock";
  // flock() locks belong to the open file description, so this descriptor conflicts with the one
  // the child opens itself. O_CLOEXEC keeps the child from inheriting it.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto result = tray.run();
  ::close(fd);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(testsupport::read_file(tray.log()).find(" tessary_orvo.tray.app INFO tray already running; duplicate launch ignored\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(tray.crash_log()));
}

TEST(TrayCommand, WithoutADesktopItWritesOneCrashEntryPerLaunch) {
  TrayRun tray;
  testsupport::record_consent_in(tray.home.path());
  // Two launches show that crash entries are appended, and that the first launch leaves nothing
  // that makes the second step aside.
  for (int launch = 1; launch <= 2; ++launch) {
    const auto result = tray.run();
    EXPECT_EQ(result.status, 1) << result.err;
  }
  const std::string log = testsupport::read_file(tray.log());
  EXPECT_NE(log.find(" tessary_orvo.tray.app ERROR tray main() crashed; writing crash log\nTraceback"), std::string::npos)
      << log;
  EXPECT_NE(log.find("DesktopUnavailable: no graphical session"), std::string::npos) << log;

  const std::string crash = testsupport::read_file(tray.crash_log());
  const std::string bin = fs::canonical(testsupport::binary_path()).string();
  // The paths go into a pattern, so their special characters are escaped first: `a.b` becomes
  // `a\.b`, where a bare dot would match any character.
  const std::regex entry(
      "\n--- \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d ---\n"
      "sys\\.executable = " + std::regex_replace(bin, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n"
      "sys\\.argv       = \\['[^']*quillmere-scrivan', 'tray'\\]\n"
      "cwd            = " + std::regex_replace(fs::path(bin).parent_path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n"
      "platform       = linux\n"
      "Traceback \\(most recent call last\\):\n  in harness::tray::main\n"
      "DesktopUnavailable: no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(crash.begin(), crash.end(), entry), std::sregex_iterator()), 2) << crash;
  // The lock went with the process.
  const int fd = ::open((tray.runtime.path() / "Quillmere-scrivan-Tray.lock").c_str(), O_RDWR | O_CLOEXEC);
  // Opened without O_CREAT, so this also proves that the tray created the lock file and left it in
  // place.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace

#include "support/scoped_env.hpp"
#include "programs/tray/entry.hpp"

namespace {

TEST(TrayCommand, CrashLogFolderFollowsTheApplicationDataVariables) {
  testsupport::TempDir home, data;
  testsupport::ScopedEnv env;
  // An empty LOCALAPPDATA counts as not set, so APPDATA decides here. Once both hold a path,
  // LOCALAPPDATA wins.
  env.set("HOME", home.path().string()).set("LOCALAPPDATA", "").set("APPDATA", data.path().string());
  EXPECT_EQ(programs::tray::_crash_log_path(), data.path() / "QuillmereOrvo" / "tray-crash.log");
  env.set("LOCALAPPDATA", (data.path() / "local").string());
  EXPECT_EQ(programs::tray::_crash_log_path(), data.path() / "local" / "QuillmereOrvo" / "tray-crash.log");
  env.unset("LOCALAPPDATA").set("APPDATA", "");
  EXPECT_EQ(programs::tray::_crash_log_path(), home.path() / ".quillmere-orvo" / "tray-crash.log");
}

TEST(TrayCommand, RunsWithItsStandardStreamsClosedAndFromAnotherFolder) {
  TrayRun tray;
  // The first argument after the script becomes `$0`, which passes the binary's path without
  // quoting it into the script. `exec` replaces the shell, so the status is the tray's own.
  const auto result = testsupport::run_program(
      "/bin/sh",
      {"-c", "cd / && exec \"$0\" tray <&- >&- 2>&-", testsupport::binary_path().string()},
      {"HOME=" + tray.home.path().string(), "XDG_RUNTIME_DIR=" + tray.runtime.path().string(), "DISPLAY=",
       "WAYLAND_DISPLAY=", "LOCALAPPDATA=", "APPDATA="});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(testsupport::read_file(tray.log()).find("tray launch refused until legal consent is recorded"),
            std::string::npos);
}

}  // namespace
