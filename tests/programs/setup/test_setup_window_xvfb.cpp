// The setup window for real, on a virtual X display (skipped without Xvfb,
// xdotool or xclip): the launch without arguments opens it, questions are
// answered by typing, the key question shows bullets, the link recovery
// copies the page's address, and closing the window ends the process.
//
// What the answer field shows is read from the X primary selection: GTK
// serves an entry's selected text as it is displayed, so select-all in a
// masked field gives one bullet per typed character. That is also how the
// test knows a question is shown: typing into the field changes the
// selection only while the field is enabled.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include <unistd.h>

#include "support/fake_ollama.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "support/virtual_display.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::UserHome;

class SetupWindowOnADisplay : public ::testing::Test {
 protected:
  // Empty when the display is up, else why it is not.
  std::string start_display() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xclip"})
      if (!fs::exists(tool)) return std::string(tool) + " is not installed";
    xvfb_ = std::make_unique<testsupport::VirtualDisplay>();
    display_ = xvfb_->number();
    return display_.empty() ? "Xvfb did not start" : "";
  }

  // Starts the executable without arguments and waits until its window is
  // mapped; false when it does not show (`why_not()` then says what is known).
  bool launch(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{"HOME=" + home().string(),
                                 "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                                 "DISPLAY=:" + display_,
                                 "WAYLAND_DISPLAY=",
                                 "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                 "NO_AT_BRIDGE=1",
                                 "QUILLMERE_PRODUCT=scrivan",
                                 "QS_TEST_HARDWARE_TIER=minimum"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const auto started = Clock::now();
    app_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{testsupport::binary_path().string()},
                                                       env, runtime_.path() / "stderr.txt");
    while (window_.empty() && Clock::now() - started < std::chrono::seconds(20)) {
      const auto found = xdotool({"search", "--onlyvisible", "--name", "First-run setup"});
      if (found.status == 0) window_ = found.out.substr(0, found.out.find('\n'));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (window_.empty()) return false;
    std::cout << "launch to window shown: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
    xdotool({"windowfocus", "--sync", window_});
    return true;
  }

  testsupport::RunResult xdotool(const std::vector<std::string>& args) {
    return testsupport::run_program("/usr/bin/xdotool", args, {"DISPLAY=:" + display_});
  }

  // The text the window serves for `selection` ("primary", "clipboard");
  // empty when it serves none.
  std::string selection(const std::string& which) {
    const auto read = testsupport::run_program(
        "/usr/bin/timeout", {"5", "/usr/bin/xclip", "-o", "-selection", which, "-target", "UTF8_STRING"},
        {"DISPLAY=:" + display_});
    return read.status == 0 ? read.out : "";
  }

  // Types `text` into the answer field once a question is shown and
  // returns what the field then shows (empty when no question came).
  // Return is not pressed.
  std::string type_answer(const std::string& text) {
    const std::string bullets = dots(text.size());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      xdotool({"key", "ctrl+a"});  // what was typed too early is replaced
      xdotool({"type", text});
      xdotool({"key", "ctrl+a"});
      const std::string shown = selection("primary");
      if (shown == text || shown == bullets) return shown;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  static std::string dots(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u2022";
    return out;
  }

  // What a window manager sends when its user closes the window.
  int close_window() {
    return testsupport::run_program(
               "/usr/bin/python3",
               {(testsupport::source_dir() / "tests/fakes/fake_window_manager_close.py").string(), window_},
               {"DISPLAY=:" + display_})
        .status;
  }

  std::string stderr_text() { return testsupport::read_file(runtime_.path() / "stderr.txt"); }
  std::string why_not() {
    const int status = app_ ? app_->wait(std::chrono::milliseconds(0)) : -1;
    return (status == -1 ? "the program still runs" : "the program ended with " + std::to_string(status)) +
           "\nfirst-run-ui.log: " + testsupport::read_file(home() / ".quillmere-orvo" / "first-run-ui.log") +
           "\nstderr: " + stderr_text();
  }

  const fs::path& home() const { return home_->path(); }
  // Ends the application and starts again from an empty home.
  void start_over() {
    app_.reset();
    window_.clear();
    home_ = std::make_unique<testsupport::TempDir>();
  }

  // Declared first, so that the display outlives the application.
  std::unique_ptr<testsupport::VirtualDisplay> xvfb_;
  std::string display_;
  std::unique_ptr<testsupport::TempDir> home_ = std::make_unique<testsupport::TempDir>();
  testsupport::TempDir runtime_;
  std::unique_ptr<testsupport::ChildProcess> app_;
  std::string window_;
};

TEST_F(SetupWindowOnADisplay, DecliningConsentStopsSafelyAndCloseEndsWithItsCode) {
  if (const auto why = start_display(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(launch()) << why_not();
  EXPECT_EQ(xdotool({"getwindowname", window_}).out, "Quillmere Scrivan — First-run setup\n");
  ASSERT_EQ(type_answer("n"), "n") << stderr_text();
  xdotool({"key", "Return"});
  // Return reaches "Close" only once the journey has ended: it is sent
  // again until the process ends (harmless before).
  int status = -1;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); status == -1 && Clock::now() < deadline;) {
    xdotool({"key", "Return"});
    status = app_->wait(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(status, 2) << stderr_text();
  EXPECT_FALSE(fs::exists(home() / ".quillmere-orvo" / "consent.json"));
  EXPECT_FALSE(fs::exists(home() / ".quillmere-orvo" / "first-run-ui.log"));
}

// Through the journey to the provider key: the questions that name an API
// key show one bullet per typed character, the others what was typed (the
// mask is lifted again after the key).
TEST_F(SetupWindowOnADisplay, KeyQuestionsShowBulletsInsteadOfTheTypedText) {
  if (const auto why = start_display(); !why.empty()) GTEST_SKIP() << why;
  testsupport::FakeOllama ollama({"--model", "qwen2.5-coder:3b", "--model", "qwen2.5-coder:7b"});
  testsupport::record_consent_in(home());
  ASSERT_TRUE(launch({"TY_OLLAMA_URL=" + ollama.base_url()})) << why_not();
  const std::string key = "sk-live-0123456789abcdef";
  struct Step {
    const char* question;
    std::string typed;
    std::string shown;
  };
  const std::vector<Step> steps = {
      {"start at sign-in", "n", "n"},
      {"cloud key choice", "2", dots(1)},
      {"provider key", key, dots(key.size())},
      {"cd-hook", "s", "s"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.question);
    const std::string shown = type_answer(step.typed);
    ASSERT_FALSE(shown.empty()) << "no question shown\n" << stderr_text();
    EXPECT_EQ(shown, step.shown);
    if (&step != &steps.back()) xdotool({"key", "Return"});
  }
  EXPECT_EQ(close_window(), 0);
  EXPECT_EQ(app_->wait(std::chrono::seconds(10)), 1) << stderr_text();
}

// The journey hands the download page to the browser (a fake xdg-open that
// records its argument); "Copy link" then puts the address on the
// clipboard. The log is clicked first: from there Shift+Tab reaches the
// last enabled control, which is "Copy link" once the hand-off was shown
// and which answers nothing while it is not.
TEST_F(SetupWindowOnADisplay, CopyLinkAfterABrowserHandOffPutsTheAddressOnTheClipboard) {
  if (const auto why = start_display(); !why.empty()) GTEST_SKIP() << why;
  testsupport::record_consent_in(home());
  const fs::path bin = runtime_.path() / "bin", opened = runtime_.path() / "opened.txt";
  UserHome::write(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string page = "https://ollama.example/download?from=setup";
  ASSERT_TRUE(launch({"PATH=" + bin.string() + ":/usr/bin:/bin",
                      "TY_OLLAMA_URL=http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()),
                      "QUILLMERE_OLLAMA_SETUP_URL=" + page}))
      << why_not();
  ASSERT_EQ(type_answer("n"), "n") << stderr_text();  // start at sign-in
  xdotool({"key", "Return"});
  ASSERT_EQ(type_answer("1"), "1") << stderr_text();  // open the download page
  xdotool({"key", "Return"});

  std::string copied;
  for (const auto deadline = Clock::now() + std::chrono::seconds(20); copied != page && Clock::now() < deadline;) {
    xdotool({"mousemove", "--window", window_, "430", "280", "click", "1"});
    xdotool({"key", "shift+Tab", "space"});
    copied = selection("clipboard");
    if (copied != page) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(copied, page) << stderr_text();
  EXPECT_EQ(testsupport::read_file(opened), page + "\n");
  EXPECT_EQ(app_->wait(std::chrono::milliseconds(0)), -1) << "copying closed the window";
}

// Closing the window while a question is shown answers "s" for it and ends
// the process with 1, before and after consent.
TEST_F(SetupWindowOnADisplay, ClosingTheWindowAtAQuestionEndsWithOne) {
  if (const auto why = start_display(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  for (const bool consented : {false, true}) {
    SCOPED_TRACE(consented ? "start-at-sign-in question" : "consent question");
    start_over();
    if (consented) testsupport::record_consent_in(home());
    ASSERT_TRUE(launch()) << why_not();
    ASSERT_EQ(type_answer("y"), "y") << stderr_text();  // shown, not submitted
    EXPECT_EQ(close_window(), 0);
    EXPECT_EQ(app_->wait(std::chrono::seconds(10)), 1) << stderr_text();
    if (!consented) {
      EXPECT_FALSE(fs::exists(home() / ".quillmere-orvo" / "consent.json"));
    }
  }
}

TEST_F(SetupWindowOnADisplay, WithoutADisplayTheConsoleWizardRuns) {
  testsupport::TempDir home;
  const auto run = testsupport::run_binary({}, {"HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_NE(run.status, 0);
  const std::string log = testsupport::read_file(home.path() / ".quillmere-orvo" / "first-run-ui.log");
  EXPECT_EQ(log.rfind("SetupWindowUnavailable: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(run.out.find("First-run setup"), std::string::npos) << run.out;
}

}  // namespace
