// The setup window's logic without a display: the in-memory window stands
// in for the toolkit, the test plays the user (typing into the answer
// field, pressing the button, closing) and scripted journeys play the
// wizard on the worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "programs/setup/wizard_window.hpp"
#include "support/user_home.hpp"
#include "engine/desktop/memory_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using programs::setup::WizardWindow;
using engine::desktop::MemoryDesktop;

/// What a scripted journey saw; shared with the worker, which may outlive
/// the window.
struct Seen {
  // Guards `answers` and `opened`, which the worker fills while the test runs; `done` is atomic so
  // that it can be polled without the lock.
  std::mutex mutex;
  std::vector<std::string> answers;
  std::vector<bool> opened;
  std::atomic<bool> done{false};
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> got() {
    std::lock_guard lock(mutex);
    return answers;
  }
};

// Plays the user against a WizardWindow whose journey runs on a worker thread. What the journey
// asks, prints and returns is queued, and reaches the in-memory view only when the test thread
// calls drain_events. A test therefore pumps until the view shows the expected state, acts through
// submit or close, and calls finish before it ends. Seen carries the journey's side of the story
// back to the test.
class WizardWindowTest : public ::testing::Test {
 protected:
  /// Drains until `pred` holds (5 s at most).
  bool pump(WizardWindow& w, const std::function<bool()>& pred) {
    // Draining comes before the check because the awaited state arrives through the queue.
    for (int i = 0; i < 1000; ++i) {
      w.drain_events();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  /// Every journey must have ended before the next test: it holds the
  /// standard streams while it runs.
  void finish(const std::shared_ptr<Seen>& seen) {
    // Waits without draining, so it also works on a closed window and leaves queued events where
    // they are. A failed ASSERT here leaves only this helper; the calling test goes on.
    for (int i = 0; i < 1000 && !seen->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(seen->done);
    // ... and given the streams back (just after its last act).
    for (int i = 0; i < 1000 && std::cout.rdbuf() != out_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(std::cout.rdbuf(), out_);
  }
  // Saved when the fixture is built, before a test can create a window that redirects the stream.
  std::streambuf* const out_ = std::cout.rdbuf();
  /// A journey asking `questions` in order, then returning `code`.
  programs::setup::WizardRun asking(std::shared_ptr<Seen> seen, std::vector<std::string> questions, int code = 0) {
    // Everything is captured by value, the shared pointer included, so a worker that outlives the
    // test body still has valid data.
    return [seen, questions, code](const auto& prompt, const auto&, const auto&) {
      for (const auto& q : questions) {
        // Blocks until the test submits or closes. The lock is taken only afterwards, or got()
        // would hang while a question is open.
        std::string a = prompt(q);
        std::lock_guard lock(seen->mutex);
        seen->answers.push_back(a);
      }
      // Set before the return, so `done` does not yet mean that the window knows of the
      // completion.
      seen->done = true;
      return code;
    };
  }
  testsupport::UserHome home;
  MemoryDesktop desktop;
};

TEST_F(WizardWindowTest, QuestionsAnswersAndMasking) {
  struct Case {
    std::string question;
    std::string shown;
    bool masked;
    std::string typed;
  };
  // Questions are shown trimmed, and a blank one becomes "Your choice". Masking goes by the words
  // "api key" in any case, so "Which api KEY provider?" is masked although its answer is just a
  // choice.
  const std::vector<Case> cases = {
      {"", "Your choice", false, ""},
      {"  \n ", "Your choice", false, "  two words "},
      {"      Paste your openai API key: ", "Paste your openai API key:", true, "sk-secret"},
      {"Which api KEY provider?", "Which api KEY provider?", true, "1"},
      {"Install cd-hook? [Y/n/s] ", "Install cd-hook? [Y/n/s]", false, "n"},
  };
  auto seen = std::make_shared<Seen>();
  std::vector<std::string> questions;
  for (const auto& c : cases) questions.push_back(c.question);
  WizardWindow w(desktop, asking(seen, questions), {});
  auto& view = *desktop.setup_window;
  EXPECT_EQ(view.spec.title, "Quillmere Scrivan — First-run setup");
  // Still the opening state, even if the worker has already asked: nothing has been drained yet.
  EXPECT_EQ(view.prompt, "Preparing setup…");
  EXPECT_FALSE(view.entry_enabled);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // submit disables the field, so an enabled field here belongs to the next question and not to
    // the one before.
    ASSERT_TRUE(pump(w, [&] { return view.entry_enabled; })) << i;
    EXPECT_EQ(view.prompt, c.shown) << i;
    EXPECT_EQ(view.masked, c.masked) << i;
    EXPECT_TRUE(view.button_enabled && view.button == "Continue" && view.focused) << i;
    view.entry = c.typed;
    w.submit();
    // submit changes the view itself; no drain is needed to see this.
    EXPECT_EQ(view.prompt, "Working…");
    EXPECT_FALSE(view.entry_enabled || view.masked || view.button_enabled);
    EXPECT_EQ(view.entry, "");
    w.submit();  // Return while working: nothing
    EXPECT_FALSE(view.destroyed());
  }
  finish(seen);
  std::vector<std::string> typed;
  for (const auto& c : cases) typed.push_back(c.typed);
  EXPECT_EQ(seen->got(), typed);  // exactly as typed, empty and spaces kept
  // finish does not drain, so the completion still has to be pumped in before the button reads
  // "Close".
  ASSERT_TRUE(pump(w, [&] { return view.button == "Close"; }));
  EXPECT_EQ(view.prompt, "Setup completed successfully.");
  // The same button now closes the window, and the result is the journey's own code.
  w.submit();
  EXPECT_TRUE(view.destroyed());
  EXPECT_EQ(w.result(), 0);
}

TEST_F(WizardWindowTest, HowTheWindowEnds) {
  enum class End { close_while_asking, close_after_complete, close_with_complete_queued, journey_fails };
  struct Case {
    const char* name;
    End end;
    int code;
    int result;
  };
  // `code` is what the journey returns, `result` what the window reports. They agree only when the
  // completion was drained before the close: code 2 gives 2, but a journey that returned 0 with
  // its completion still queued gives 1.
  const std::vector<Case> cases = {
      {"close while asking", End::close_while_asking, 0, 1},
      {"close after success", End::close_after_complete, 0, 0},
      {"close after a stop", End::close_after_complete, 2, 2},
      {"completion still queued", End::close_with_complete_queued, 0, 1},
      {"journey fails", End::journey_fails, 0, 1},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    programs::setup::WizardRun run = asking(seen, c.end == End::close_while_asking ? std::vector<std::string>{"Go? "}
                                                                                    : std::vector<std::string>{},
                                           c.code);
    // `done` is set before the throw, since nothing after it would run and finish would time out.
    if (c.end == End::journey_fails)
      run = [seen](const auto&, const auto&, const auto&) -> int {
        std::cout << "step one\n";
        seen->done = true;
        throw std::runtime_error("disk on fire");
      };
    // A desktop per case, so that `view` refers to this case's window.
    MemoryDesktop local;
    WizardWindow w(local, run, {});
    auto& view = *local.setup_window;
    switch (c.end) {
      case End::close_while_asking:
        ASSERT_TRUE(pump(w, [&] { return view.entry_enabled; })) << c.name;
        // Closing answers the open question with "s", which is what releases the blocked worker.
        w.close();
        finish(seen);
        EXPECT_EQ(seen->got(), std::vector<std::string>{"s"}) << c.name;
        break;
      case End::close_with_complete_queued:
        // The journey is over, but its completion stays queued because finish does not drain.
        finish(seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // "complete" is put right after
        w.close();
        break;
      case End::close_after_complete:
      case End::journey_fails:
        ASSERT_TRUE(pump(w, [&] { return view.button == "Close"; })) << c.name;
        // Only result 0 counts as done; code 2 and the exception both show the stopped text.
        EXPECT_EQ(view.prompt, c.result == 0 ? programs::setup::WINDOW_DONE : programs::setup::WINDOW_STOPPED) << c.name;
        EXPECT_FALSE(view.entry_enabled);
        w.close();
        break;
    }
    EXPECT_TRUE(view.destroyed()) << c.name;
    EXPECT_EQ(w.result(), c.result) << c.name;
    if (c.end == End::journey_fails) {
      // The failure text starts with a line break of its own, hence the empty line after "step
      // one".
      EXPECT_EQ(view.log, "step one\n\nSetup failed unexpectedly: disk on fire\n");
    }
    // Calling it a second time is harmless. It makes sure the streams are back before the next
    // case's window takes them over.
    finish(seen);
  }
}

// The launch ends the process at once when a window closed mid-way leaves
// the journey at work: that is known until the worker has returned.
TEST_F(WizardWindowTest, JourneyCountsAsRunningUntilItsWorkerReturns) {
  auto seen = std::make_shared<Seen>();
  // Shared with the worker for the same reason as `seen`: the journey may still read it after the
  // test has returned.
  auto go_on = std::make_shared<std::atomic<bool>>(false);
  WizardWindow w(desktop, [seen, go_on](const auto& prompt, const auto&, const auto&) {
    prompt("Go? ");
    while (!*go_on) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen->done = true;
    return 0;
  }, {});
  auto& view = *desktop.setup_window;
  ASSERT_TRUE(pump(w, [&] { return view.entry_enabled; }));
  w.close();
  EXPECT_TRUE(w.journey_running());  // answered "s", still at work
  *go_on = true;
  finish(seen);
  // The worker returns a little after it sets `done`, so the flag may stay true for a moment.
  for (int i = 0; i < 1000 && w.journey_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(w.journey_running());
}

TEST_F(WizardWindowTest, OutputOfBothStreamsReachesTheLogAndTheStreamsComeBack) {
  auto* out_before = std::cout.rdbuf();
  auto* err_before = std::cerr.rdbuf();
  auto seen = std::make_shared<Seen>();
  WizardWindow w(desktop,
                 [seen](const auto&, const auto&, const auto&) {
                   // Carriage returns must arrive unchanged, flushed or not, and text from both
                   // streams in the order written.
                   std::cout << "Downloading 10%\r" << std::flush;
                   std::cout << "Downloading 20%\r";
                   std::cerr << "a warning\n";
                   std::cout << "";
                   seen->done = true;
                   return 0;
                 },
                 {});
  auto& view = *desktop.setup_window;
  ASSERT_TRUE(pump(w, [&] { return view.button == "Close"; }));
  EXPECT_EQ(view.log, "Downloading 10%\rDownloading 20%\ra warning\n");
  finish(seen);
  EXPECT_EQ(std::cout.rdbuf(), out_before);
  EXPECT_EQ(std::cerr.rdbuf(), err_before);

  // The writer on its own, with no window draining the queue: empty text returns 0 and queues
  // nothing, while "abc" returns 3 and queues exactly one event.
  auto queue = std::make_shared<programs::setup::WizardEventQueue>();
  programs::setup::QueueWriter writer(queue);
  EXPECT_EQ(writer.write(""), 0);
  EXPECT_FALSE(queue->take());
  EXPECT_EQ(writer.write("abc"), 3);
  auto event = queue->take();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "output");
  EXPECT_FALSE(queue->take());
}

TEST_F(WizardWindowTest, BrowserHandOffAndLinkRecovery) {
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  testsupport::UserHome::write(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // `bin` is the whole PATH, so only the fake xdg-open can be found and no real browser opens.
  home.env.set("PATH", bin.string());
  auto seen = std::make_shared<Seen>();
  WizardWindow w(desktop,
                 [seen](const auto& prompt, const auto& open_browser, const auto&) {
                   // The first address has the wrong scheme and the second no host, so both are
                   // refused; the last two are opened.
                   for (const char* url : {"ftp://example.com/x", "http:///nohost", "http://127.0.0.1:8000/first",
                                           "http://127.0.0.1:8000/dashboard#/tools"}) {
                     const bool opened = open_browser(url);
                     std::lock_guard lock(seen->mutex);
                     seen->opened.push_back(opened);
                   }
                   // Marks the end of the hand-offs. Once this question is shown, all four results
                   // are stored, so the test can read `opened` without the lock.
                   prompt("done? ");
                   seen->done = true;
                   return 0;
                 },
                 {});
  auto& view = *desktop.setup_window;
  const std::string idle = view.link_status;
  // Even if the journey has opened a page by now, the window learns of it only by draining, so
  // copying changes nothing.
  w.copy_external_url();  // nothing known yet
  EXPECT_EQ(view.link_status, idle);
  ASSERT_TRUE(pump(w, [&] { return view.entry_enabled; }));
  EXPECT_EQ(seen->opened, (std::vector<bool>{false, false, true, true}));
  EXPECT_TRUE(view.link_buttons_enabled);
  EXPECT_NE(view.link_status, idle);
  w.copy_external_url();
  EXPECT_EQ(view.clipboard, "http://127.0.0.1:8000/dashboard#/tools");  // the newer page
  const std::string copied = view.link_status;
  // With the clipboard failing, the status must point to the other way out, opening the page
  // again.
  view.fail_clipboard = true;
  w.copy_external_url();
  EXPECT_NE(view.link_status, copied);
  EXPECT_NE(view.link_status.find("Open page again"), std::string::npos);
  // With the script gone nothing on PATH can open a page, so the second attempt fails.
  fs::remove(bin / "xdg-open");
  w.reopen_external_url();
  EXPECT_EQ(view.link_status, "The browser still did not open. Select Copy link and paste it into a browser.");
  w.close();
  finish(seen);
}

// An instruction with no page to open (how to install the runtime when no
// download address is configured) is shown in the link-recovery group.
TEST_F(WizardWindowTest, AnInstructionWithoutAPageIsShownInTheLinkGroup) {
  auto seen = std::make_shared<Seen>();
  WizardWindow w(desktop,
                 [seen](const auto& prompt, const auto&, const auto&) {
                   programs::setup::show_instruction(programs::setup::OLLAMA_INSTALL_INSTRUCTION);
                   // Asked after the instruction, so once the field is enabled the instruction has
                   // been drained too.
                   prompt("Choice: ");
                   seen->done = true;
                   return 4;
                 },
                 {});
  auto& view = *desktop.setup_window;
  ASSERT_TRUE(pump(w, [&] { return view.entry_enabled; }));
  EXPECT_EQ(view.link_status, std::string(programs::setup::OLLAMA_INSTALL_INSTRUCTION));
  EXPECT_FALSE(view.link_buttons_enabled) << "no page: nothing to open or copy";
  // Releases the journey from its question; finish would otherwise wait in vain.
  w.close();
  finish(seen);
}

}  // namespace
