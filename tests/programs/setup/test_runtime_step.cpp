// The runtime step: a runtime that answers, an installed `ollama` that is
// started and waited for, and the menu when there is none.
#include <gtest/gtest.h>

#include <signal.h>

#include <deque>
#include <fstream>
#include <thread>

#include "programs/setup/local_ai_steps.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "wizard_fixture.hpp"

namespace {

using programs::setup::StepResult;
using programs::setup::WizardContext;
using wizardtest::WizardTest;

// Runs wizard_ollama_setup against a runtime that answers, one that has to be started and none at
// all, and compares the StepResult and the flags left in WizardContext. The path taken depends on
// the environment: TY_OLLAMA_URL says where to look for the runtime, PATH whether an `ollama` can
// be found, and QUILLMERE_INSTALL_CHANNEL which menu is shown. Each test therefore sets these
// before the call and scripts the answers the menu will take.
class RuntimeStep : public WizardTest {};

// Reports that no page was opened, so no real browser starts from these tests.
const programs::setup::OpenBrowser kNoBrowser = [](const std::string&) { return false; };

TEST_F(RuntimeStep, AnsweringRuntimeIsAcceptedAtOnce) {
  WizardContext ctx;
  const StepResult r = programs::setup::wizard_ollama_setup(ctx, prompt.fn(), kNoBrowser);
  EXPECT_EQ(r, (StepResult{"ollama-setup", "ok", "Ollama answers at " + programs::setup::ollama_base_url()}));
  EXPECT_TRUE(ctx.ollama_reachable);
  // With a runtime answering, the user is not asked anything.
  EXPECT_TRUE(prompt.questions.empty());
}

TEST_F(RuntimeStep, InstalledOllamaOnThePathIsStartedAndAwaited) {
  // Nothing listens on this port until the script below runs, so the step can't succeed without
  // starting it.
  const std::uint16_t port = testsupport::free_loopback_port();
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  // A stand-in `ollama`: `ollama serve` runs the fake runtime on the port.
  testsupport::UserHome::write(bin / "ollama",
                               "#!/bin/sh\n[ \"$1\" = serve ] || exit 2\necho $$ > \"$HOME/ollama.pid\"\n"
                               "exec python3 \"" +
                                   (testsupport::source_dir() / "tests/fakes/fake_ollama.py").string() +
                                   "\" --port " + std::to_string(port) + " >/dev/null\n");
  // Without the execute permission the script could not be started from PATH.
  std::filesystem::permissions(bin / "ollama", std::filesystem::perms::owner_all);
  // `bin` comes first so that the script wins over an installed ollama; the system folders stay
  // because the script needs python3.
  home.env.set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(port))
      .set("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
  WizardContext ctx;
  const StepResult r = programs::setup::wizard_ollama_setup(ctx, prompt.fn(), kNoBrowser, {10.0, 0.1});
  // The started runtime keeps running after the step: end it here.
  for (int i = 0; i < 50 && !std::filesystem::exists(home.path() / "ollama.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The script writes $$ before its exec, and exec keeps the process id, so this is the id of the
  // Python runtime itself. The loop above allows 50 x 20 ms = 1 s for the file to appear.
  const std::string pid = testsupport::UserHome::read(home.path() / "ollama.pid");
  // std::stoi throws on empty text, hence the check.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  EXPECT_EQ(r, (StepResult{"ollama-setup", "ok", "existing Ollama installation started and is reachable"}));
  EXPECT_TRUE(ctx.ollama_reachable);
  EXPECT_NE(output().find("Waiting for Ollama to start"), std::string::npos);
}

TEST_F(RuntimeStep, NoRuntimeMenuByChannel) {
  // Neither way out is left: no runtime at the address, and no `ollama` in the only PATH folder.
  home.env.set("TY_OLLAMA_URL", "http://127.0.0.1:1").set("PATH", home.path().string());
  struct Case {
    const char* channel;  // nullptr: unset
    std::deque<std::string> answers;
    StepResult expected;
    bool skip_local_ai;
  };
  // The same digit means different things by channel: "2" re-checks in the ollama menu but stops
  // in the msix one, where "1" re-checks. " MSIX " counts as msix, and an empty channel still
  // gives an ollama-setup result. skip_local_ai is set only in the rows where the user stops, not
  // after a failed re-check.
  const std::vector<Case> cases = {
      {nullptr, {"s"}, {"ollama-setup", "skipped", "required Ollama runtime unavailable; setup stopped"}, true},
      // The page choice without an address shows how to install and waits.
      {nullptr, {"1", "s"}, {"ollama-setup", "skipped", "required Ollama runtime unavailable; setup stopped"}, true},
      {nullptr, {"1", "2"}, {"ollama-setup", "skipped", "ollama still unreachable after re-check"}, false},
      {nullptr, {"2"}, {"ollama-setup", "skipped", "ollama still unreachable after re-check"}, false},
      {" MSIX ", {"1"}, {"local-ai-runtime", "skipped", "local AI service still unavailable after re-check"}, false},
      {"msix", {"2"}, {"local-ai-runtime", "skipped", "compatible local AI service unavailable; setup stopped"}, true},
      {"", {"1"}, {"ollama-setup", "skipped", "ollama still unreachable after re-check"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.front() + " " + (c.channel ? c.channel : "(unset)"));
    // The variable outlives a round, so each row sets or removes it.
    if (c.channel) home.env.set("QUILLMERE_INSTALL_CHANNEL", c.channel);
    else home.env.unset("QUILLMERE_INSTALL_CHANNEL");
    prompt.answers = c.answers;
    // A fresh context, so that flags set by one row can't pass for the next.
    WizardContext ctx;
    EXPECT_EQ(programs::setup::wizard_ollama_setup(ctx, prompt.fn(), kNoBrowser), c.expected);
    EXPECT_TRUE(prompt.answers.empty()) << "every answer was asked for";
    EXPECT_EQ(ctx.skip_local_ai, c.skip_local_ai);
    EXPECT_FALSE(ctx.ollama_reachable);
  }
}

// The first option without QUILLMERE_OLLAMA_SETUP_URL: how to install the
// runtime, then a re-check that finds the runtime the user installed.
TEST_F(RuntimeStep, WithoutAPageAddressTheFirstOptionSaysHowToInstallAndRechecks) {
  home.env.set("TY_OLLAMA_URL", "http://127.0.0.1:1").set("PATH", home.path().string());
  std::vector<std::string> questions;
  std::vector<std::string> shown;
  // The sink stays installed beyond this call and refers to the local `shown`, so it is cleared
  // again below, before `shown` goes away.
  programs::setup::set_instruction_sink([&](const std::string& text) { shown.push_back(text); });
  // The first question gets "1". Before the second gets "2", the address is switched to the
  // running fake, so the re-check succeeds only if it reads the environment anew.
  const programs::setup::Prompt answer = [&](const std::string& q) {
    questions.push_back(q);
    if (questions.size() == 1) return std::string("1");
    home.env.set("TY_OLLAMA_URL", ollama.base_url());  // installed and started meanwhile
    return std::string("2");
  };
  bool browser_called = false;
  WizardContext ctx;
  const StepResult r = programs::setup::wizard_ollama_setup(ctx, answer, [&](const std::string&) {
    browser_called = true;
    return false;
  });
  programs::setup::set_instruction_sink({});
  EXPECT_EQ(r.status, "ok") << r.detail;
  // Evaluated after the switch, so this expects the new address.
  EXPECT_EQ(r.detail, "Ollama answers at " + programs::setup::ollama_base_url() + " (re-checked)");
  EXPECT_TRUE(ctx.ollama_reachable);
  EXPECT_FALSE(browser_called);
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(shown, std::vector<std::string>{std::string(programs::setup::OLLAMA_INSTALL_INSTRUCTION)});
  const std::string out = output();
  EXPECT_NE(out.find("      Install Ollama, the local model runtime,"), std::string::npos) << out;
  EXPECT_NE(out.find("QUILLMERE_OLLAMA_SETUP_URL"), std::string::npos) << out;
  EXPECT_NE(out.find("        [2] Re-check after Ollama is installed and running\n"), std::string::npos) << out;
  // No page was handed over, so no failure to open one may be reported.
  EXPECT_EQ(out.find("could not open"), std::string::npos) << out;
}

}  // namespace
