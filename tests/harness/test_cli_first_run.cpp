// The launch without arguments: which step runs, what ends the process, and
// the detached tray start; plus the onboarding record it reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/cli_first_run.hpp"
#include "harness/onboarding_record.hpp"
#include "support/user_home.hpp"
#include "tessary_orvo/consent.hpp"

namespace {

using testsupport::UserHome;

// Fake steps that record the order in which they ran.
struct Script {
  // The answers default to false, so a case names just the steps that succeed.
  bool consent = false;
  bool onboarding = false;
  bool tray = false;
  // Empty means that neither a window nor a message box settled the launch, which leads on to the
  // console step.
  std::optional<int> window;
  bool throw_in_consent = false;
  // Filled by the steps themselves, so it shows both which steps ran and in what order.
  std::vector<std::string> calls;

  // The steps capture `this`, so the Script must stay alive and in place while they are in use.
  harness::FirstRunSteps steps() {
    return {
        [this] {
          calls.push_back("consent");
          // Thrown after the call is recorded, so the list still shows that consent was asked.
          if (throw_in_consent) throw std::runtime_error("consent record unreadable");
          return consent;
        },
        [this] {
          calls.push_back("onboarding");
          return onboarding;
        },
        [this] {
          calls.push_back("tray");
          return tray;
        },
        [this] {
          calls.push_back("window");
          return window;
        },
        [this] {
          calls.push_back("console");
          return false;
        },
    };
  }
};

using Calls = std::vector<std::string>;

// Consent, onboarding and tray run in that order. If all three succeed the status is 0; the first
// false one skips the rest and goes to the window, whose result becomes the status. An empty
// status stands for the console wizard.
TEST(FirstRun, StepsStopAtTheFirstFalseAndDecideTheStatus) {
  struct Case {
    std::string name;
    Script script;
    std::optional<int> status;
    Calls calls;
  };
  // Example: consent and onboarding true, tray false and window 0 runs four steps and ends with 0,
  // the window's result. A throwing consent check gives an empty status too, but neither the
  // window nor the console step is called.
  std::vector<Case> cases = {
      {"set up: tray started", {.consent = true, .onboarding = true, .tray = true}, 0, {"consent", "onboarding", "tray"}},
      {"no consent: onboarding not read", {.window = 0}, 0, {"consent", "window"}},
      {"onboarding for another profile", {.consent = true, .window = 0}, 0, {"consent", "onboarding", "window"}},
      {"no executable for the tray", {.consent = true, .onboarding = true, .window = 0}, 0,
       {"consent", "onboarding", "tray", "window"}},
      {"wizard stopped with 3", {.window = 3}, 3, {"consent", "window"}},
      {"window closed early", {.window = 1}, 1, {"consent", "window"}},
      {"no window, no box: console wizard", {}, std::nullopt, {"consent", "window", "console"}},
      {"check fails: console wizard without console step", {.throw_in_consent = true}, std::nullopt, {"consent"}},
  };
  // A non-const reference, because the steps write into the case's own Script and the calls are
  // compared afterwards.
  for (auto& c : cases) {
    EXPECT_EQ(harness::launch_without_arguments(c.script.steps()), c.status) << c.name;
    EXPECT_EQ(c.script.calls, c.calls) << c.name;
  }
}

// The first argument opens the window, the second shows a message box and tells whether it could.
// A failure of the window is logged in both cases; the box decides between status 1 and an empty
// status.
TEST(FirstRun, WindowThatCannotOpenIsLoggedAndFallsBack) {
  UserHome home;
  auto missing_toolkit = [](const harness::RuntimeStarter&) -> int {
    throw harness::SetupWindowUnavailable("no window toolkit");
  };
  EXPECT_EQ(harness::_run_first_run_window(missing_toolkit, [] { return false; }), std::nullopt);
  // One line made of the exception's type name without its namespace, a colon and the message.
  EXPECT_EQ(UserHome::read(home.config_dir() / "first-run-ui.log"), "SetupWindowUnavailable: no window toolkit\n");

  // With a message box the user is told and the process ends with 1; the
  // log holds only the latest failure.
  auto other = [](const harness::RuntimeStarter&) -> int { throw std::runtime_error("display gone"); };
  EXPECT_EQ(harness::_run_first_run_window(other, [] { return true; }), 1);
  // The whole file is compared, so a line left over from the first failure would show here.
  EXPECT_EQ(UserHome::read(home.config_dir() / "first-run-ui.log"), "runtime_error: display gone\n");

  // The window's own result passes through.
  EXPECT_EQ(harness::_run_first_run_window([](const harness::RuntimeStarter&) { return 3; }), 3);
  // This build has no window at all.
  EXPECT_EQ(harness::_run_first_run_window(), std::nullopt);
  EXPECT_TRUE(UserHome::read(home.config_dir() / "first-run-ui.log").starts_with("SetupWindowUnavailable: "));
}

TEST(FirstRun, LogThatCannotBeWrittenIsIgnored) {
  UserHome home;
  // A regular file now occupies the path of the configuration directory, so the log cannot be
  // created inside it. The result must be the same as with a log.
  UserHome::write(home.path() / ".quillmere-orvo", "a file where the directory belongs");
  EXPECT_EQ(harness::_run_first_run_window(), std::nullopt);
}

TEST(FirstRun, DefaultStepsWithoutConsentGoToTheConsoleWizard) {
  UserHome home;
  EXPECT_EQ(harness::launch_without_arguments(), std::nullopt);
  // The log is written when the window fails to open, so its presence shows that the launch got as
  // far as the window step.
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "first-run-ui.log"));
}

// A shell script plays the tray child and reports its own session, directory, standard input and
// descriptors, which are then compared with what a detached start promises.
TEST(FirstRun, TrayChildIsDetached) {
  testsupport::TempDir dir;
  auto out = dir.path() / "child.txt";
  auto script = dir.path() / "child.sh";
  // A descriptor the parent holds open without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  // 0 to 2 are the standard streams, which the child has in any case; only a higher number can
  // show whether other descriptors are passed on.
  ASSERT_GE(leaked, 3);
  // The sixth field of /proc/PID/stat is the session id. The report is written under a temporary
  // name and then renamed, so the waiting loop below never reads half a line.
  UserHome::write(script, "#!/bin/sh\n"
                          "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                          "in=$(readlink /proc/$$/fd/0)\n"
                          "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then fd=inherited; else fd=closed; fi\n"
                          "echo \"$* pid=$pid sid=$sid cwd=$(pwd) in=$in fd=$fd\" > \"" + out.string() + ".tmp\"\n"
                          "mv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The descriptor has to be open at this moment, so it is closed only after the start.
  harness::spawn_detached(script, {"tray"}, dir.path());
  ::close(leaked);
  // Waits up to 500 times 10 ms, about five seconds, because the child runs on its own and is not
  // waited for.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string line = UserHome::read(out);
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(line.starts_with("tray pid=")) << line;
  // "tray pid=" is 9 characters long, so the number starts at index 9. In "tray pid=1234 sid=" the
  // next blank is at 13, which gives the 4 digits.
  auto pid = line.substr(9, line.find(' ', 9) - 9);
  // A session id equal to the process id means the child leads its own session. The trailing blank
  // stops 123 from matching 1234.
  EXPECT_NE(line.find("sid=" + pid + " "), std::string::npos) << "own session: " << line;
  EXPECT_NE(line.find("cwd=" + std::filesystem::canonical(dir.path()).string() + " "), std::string::npos) << line;
  EXPECT_NE(line.find("in=/dev/null "), std::string::npos) << line;
  EXPECT_NE(line.find("fd=closed"), std::string::npos) << line;
}

TEST(FirstRun, TrayExecutableIsTheRunningProgram) {
  auto exe = harness::_packaged_tray_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
  EXPECT_TRUE(exe->is_absolute());
}

// --- onboarding record ----------------------------------------------------------

std::string onboarding(const std::string& product, const std::string& completed_at_json,
                       const std::string& schema = "quillmere.onboarding/v1") {
  // The completion time is inserted as raw JSON, so callers bring their own quotes: "\"t\"" makes
  // a string and "5" a number.
  return "{\n  \"completed_at\": " + completed_at_json + ",\n  \"product\": \"" + product +
         "\",\n  \"schema\": \"" + schema + "\",\n  \"updated_at\": \"x\"\n}\n";
}

// A record counts only if its schema and product match exactly and its completion time is a
// non-empty string. Anything unreadable or of another shape means not complete and must not throw.
TEST(OnboardingRecord, CompletionTest) {
  struct Case {
    std::string name;
    // Empty means that no file is written.
    std::optional<std::string> file;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"complete", onboarding("scrivan", "\"2026-01-02T03:04:05.678901+00:00\""), true},
      {"single blank counts", onboarding("scrivan", "\" \""), true},
      {"empty completion time", onboarding("scrivan", "\"\""), false},
      {"numeric completion time", onboarding("scrivan", "5"), false},
      {"capitalised product", onboarding("Scrivan", "\"t\""), false},
      {"other profile", onboarding("dialex", "\"t\""), false},
      {"later schema", onboarding("scrivan", "\"t\"", "quillmere.onboarding/v2"), false},
      {"array", std::string("[1]"), false},
      {"broken JSON", std::string("{\"schema\": "), false},
  };
  for (const auto& c : cases) {
    // A new home for each case, so no record is left over from the one before.
    UserHome home;
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    if (c.file) UserHome::write(home.config_dir() / "onboarding.json", *c.file);
    EXPECT_EQ(harness::is_onboarding_complete(), c.complete) << c.name;
  }
}

TEST(OnboardingRecord, ExplicitProductAndLegacyDirectory) {
  UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  // The record lies only in the legacy directory, so the true result below also shows that this
  // directory is read.
  UserHome::write(home.legacy_config_dir() / "onboarding.json", onboarding("dialex", "\"t\""));
  EXPECT_FALSE(harness::is_onboarding_complete());
  // The argument is trimmed and lower-cased before the comparison, unlike the product in the file,
  // where "Scrivan" does not match.
  EXPECT_TRUE(harness::is_onboarding_complete(" DIALEX "));
  EXPECT_FALSE(harness::is_onboarding_complete(""));  // empty: the selected profile
}

}  // namespace
