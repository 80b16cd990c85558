// The whole journey in-process: its stops and codes, what it records, and
// the readiness check of the local services.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.hpp"
#include "settings/proxy_config/onboarding_record.hpp"
#include "common/net/page_key.hpp"
#include "programs/setup/dashboard_step.hpp"
#include "settings/page_key_file.hpp"
#include "programs/setup/journey.hpp"
#include "support/fake_core.hpp"
#include "engine/consent.hpp"
#include "settings/diagnostic_events.hpp"
#include "wizard_fixture.hpp"

namespace {

using programs::setup::StepResult;
using wizardtest::WizardTest;

// Runs the whole wizard against fakes. One FakeCore plays both local services: its base URL serves
// as the core's, and harness.toml names the same port as the proxy's listen_port, so the readiness
// check finds both at one address. The browser and the starter are replaced by lambdas that record
// their calls in this fixture.
class Journey : public WizardTest {
 protected:
  Journey() {
    core.route("GET /health", {{"json", {{"status", "alive"}}}});
    core.route("GET /", {{"json", {{"status", "alive"}}}});
    testsupport::UserHome::write(home.config_dir() / "harness.toml",
                                 "[harness]\nlisten_port = " + std::to_string(core.port()) + "\n");
  }
  // The lambdas capture this, so the options must not outlive the fixture. Tests that need another
  // timing change the returned copy before the run.
  programs::setup::WizardOptions options() {
    programs::setup::WizardOptions o;
    o.dashboard_url = core.base_url() + "/dashboard";
    o.prompt = prompt.fn();
    o.open_browser = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
    o.runtime_starter = [this] {
      ++starts;
      return true;
    };
    // A fixed machine keeps the questions and the chosen model the same wherever the tests run.
    o.timing.detect = wizardtest::minimum_tier_machine;
    // Short limits keep the failing journeys quick; the pause of 50 ms leaves room for many probes
    // within the 2 seconds.
    o.timing.readiness.timeout_s = 2.0;
    o.timing.readiness.pause = std::chrono::milliseconds(50);
    o.timing.runtime_poll = {0.2, 0.05};
    return o;
  }
  // Joins each event with its status, so that a test can compare the order and the outcome of a
  // run in one list, oldest event first.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : settings::read_recent_events())
      names.push_back(e["event"].get<std::string>() + ":" + e["status"].get<std::string>());
    return names;
  }

  testsupport::FakeCore core;
  std::vector<std::string> opened;
  int starts = 0;
};

TEST_F(Journey, UsableProductWritesBothRecordsAndOpensTheToolsPage) {
  const std::string key = "sk-test-0123456789abcdefghij";
  // Answers are used up in order, so a question added to or removed from the journey shifts all
  // the later ones. The first accepts the consent; the key and the three skips meet the last four
  // questions, which are checked by text below.
  prompt.answers = {"y", "n", "2", key, "s", "s", "s"};
  const int code = programs::setup::run_wizard(options());
  const std::string out = output();
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(starts, 1);
  // No page key was written for this core, so the address is the plain dashboard URL with the
  // tools fragment. The keyed form is tested further down.
  EXPECT_EQ(opened, (std::vector<std::string>{core.base_url() + "/dashboard#/tools"}));

  const auto onboarding = common::parse_json(testsupport::UserHome::read(home.config_dir() / "onboarding.json"));
  EXPECT_EQ(onboarding["schema"], "quillmere.onboarding/v1");
  EXPECT_EQ(onboarding["product"], "scrivan");
  // Both times come from one reading of the clock; two readings could differ.
  EXPECT_EQ(onboarding["completed_at"], onboarding["updated_at"]);
  EXPECT_TRUE(onboarding["completed_at"].get<std::string>().ends_with("+00:00"));
  // Parsing loses the layout, so the text is compared as well: indented by two, keys sorted, with
  // a newline at the end.
  EXPECT_EQ(testsupport::UserHome::read(home.config_dir() / "onboarding.json"),
            common::dumps(onboarding, common::json_style::indent2_sorted) + "\n");
  EXPECT_TRUE(settings::proxy_config::is_onboarding_complete());
  const auto local_ai = common::parse_json(testsupport::UserHome::read(home.config_dir() / "local-ai.json"));
  EXPECT_EQ(local_ai["model"], "qwen2.5-coder:3b");
  EXPECT_EQ(local_ai["product"], "scrivan");
  EXPECT_EQ(local_ai["schema"], "quillmere.local-ai/v1");
  EXPECT_EQ(local_ai["inference_verified_at"], local_ai["updated_at"]);
  EXPECT_TRUE(engine::has_required_consent());

  // The key went to the credential store and nowhere else.
  EXPECT_EQ(keys->get_secret("quillmere", "api_key:openai"), key);
  // The key must not be echoed on the terminal, and the next line searches the written files for
  // it too.
  EXPECT_EQ(out.find(key), std::string::npos);
  EXPECT_EQ(all_files().find(key), std::string::npos);
  // This has to stop the test when it fails: with fewer than four questions, size() - 4 would wrap
  // around to a huge index.
  ASSERT_GE(prompt.questions.size(), 4u);
  EXPECT_EQ(prompt.questions[prompt.questions.size() - 4], "      Paste your openai API key: ");
  EXPECT_EQ(prompt.questions[prompt.questions.size() - 3], "Install cd-hook? [Y/n/s] ");
  EXPECT_EQ(prompt.questions[prompt.questions.size() - 2], "Discover existing Git repositories? [Y/h/s] ");
  EXPECT_EQ(prompt.questions.back(), "      Choice [Y/f/s]: ");

  EXPECT_NE(out.find("  [OK] dashboard-tour     local service ready; Configure my tools opened\n"), std::string::npos)
      << out;
  // The code recall's model came beside the chat model.
  EXPECT_NE(out.find("  [OK] embedding-model    nomic-embed-text installed and embedding-ready ("), std::string::npos)
      << out;
  // The 3B chat model is already installed in the fake runtime, so the first pull of the run is
  // the embedding model's.
  EXPECT_EQ(ollama.bodies("/api/pull").at(0)["name"], "nomic-embed-text");
  const auto events = event_names();
  // Calling front() or back() on an empty list is undefined, so the size is asserted first.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "onboarding.start:started");
  EXPECT_EQ(events.back(), "onboarding.finish:ok");
  EXPECT_EQ(events.size(), 2u + 12u);  // one step event per result
}

TEST_F(Journey, DeclinedConsentStopsWithCodeTwoAndWritesNothing) {
  // A refusal ends the run at the first question: the starter is not called and neither record is
  // written. The events still get a step and a finish entry, both failed, and the finish entry
  // carries the same code 2 that the caller gets.
  prompt.answers = {"n"};
  EXPECT_EQ(programs::setup::run_wizard(options()), 2);
  const std::string out = output();
  EXPECT_NE(out.find("\n  [!!] legal-consent   declined or not accepted\n"), std::string::npos) << out;
  EXPECT_EQ(prompt.questions.size(), 1u);
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "consent.json"));
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "onboarding.json"));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"onboarding.start:started", "onboarding.step:failed",
                                                    "onboarding.finish:failed"}));
  EXPECT_EQ(settings::read_recent_events().back()["return_code"], 2);
}

TEST_F(Journey, EndOfInputAtConsentReachesTheCallerWithoutAFinishEvent) {
  // No answer is scripted, so the first question throws. run_wizard lets the exception through,
  // which leaves the start event as the last one, unlike a refusal, which is a finished run with a
  // result.
  EXPECT_THROW(programs::setup::run_wizard(options()), programs::cli::EOFError);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "consent.json"));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"onboarding.start:started"}));
}

// What the servers do without the local model, as the README lists it.
constexpr const char* kWithoutTheModel =
    "  Without the local model the relay, the context block with the files of indexed projects,\n"
    "  token counts and costs, the dashboard and the MCP tools work; the model adds code recall\n"
    "  by meaning (embeddings) and the facts it draws from your conversations. Run\n"
    "  `quillmere-scrivan init` again once `ollama serve` runs.\n";

TEST_F(Journey, NoRuntimeStopsAtTheGateWithCodeFourAndKeepsConsent) {
  // Both ways to a runtime are closed: nothing is expected to listen on port 1, and PATH holds
  // just the test's home, where there is no ollama program to start.
  home.env.set("TY_OLLAMA_URL", "http://127.0.0.1:1").set("PATH", home.path().string());  // no `ollama`
  prompt.answers = {"y", "", "s"};
  EXPECT_EQ(programs::setup::run_wizard(options()), 4);
  const std::string out = output();
  // What stops, what still runs and what the model would add.
  EXPECT_NE(out.find(" Required: legal consent. To finish, setup also needs a running Ollama and a verified local\n"
                     " model (without them it stops after the model step; the core and the proxy run all the same).\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("      Setup goes past this step only with Ollama; the core and the proxy run without it.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  Setup is incomplete: it goes on only with a reachable Ollama and a verified local model,\n"
                     "  so the steps after the model (API keys, cd hook, repository scan, routing, dashboard) were\n"
                     "  not done. The core and the proxy run without them: `quillmere-scrivan api` and\n"
                     "  `quillmere-scrivan start` start them.\n" + std::string(kWithoutTheModel)),
            std::string::npos)
      << out;
  // These phrases would tell the user that nothing runs without the model. The last one ends in a
  // full stop and a newline, so it does not match the real text, where the sentence goes on in
  // parentheses.
  for (const char* untrue : {"not launched", "required before Scrivan can be activated", "a running Ollama and a verified local model.\n"})
    EXPECT_EQ(out.find(untrue), std::string::npos) << untrue << "\n" << out;
  EXPECT_NE(out.find("[--] ollama-setup     required Ollama runtime unavailable; setup stopped"), std::string::npos);
  EXPECT_EQ(starts, 0);
  // The stop at the gate does not take back the consent, which was stored before the model steps.
  // Only the onboarding record, which marks a finished setup, is missing.
  EXPECT_TRUE(engine::has_required_consent());
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "onboarding.json"));
}

TEST_F(Journey, ServicesThatDoNotAnswerGiveCodeFiveAndNoOnboardingRecord) {
  // Replaces the fixture's route: the service answers with status 200, but its text is not yet
  // alive. The check must go on waiting until the limit, which is cut to 0.4 seconds here.
  core.route("GET /health", {{"json", {{"status", "starting"}}}});
  prompt.answers = {"y", "n", "s"};
  auto o = options();
  o.timing.readiness.timeout_s = 0.4;
  EXPECT_EQ(programs::setup::run_wizard(o), 5);
  const std::string out = output();
  // The message names the service and the URL that failed, so the user can tell which one to look
  // at.
  EXPECT_NE(out.find("local runtime did not become ready: core API (" + core.base_url() + "/health)"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "onboarding.json"));
  // The page is opened after the services are ready, so a failed check must not open the browser.
  EXPECT_TRUE(opened.empty());
}

TEST(Readiness, OnlyA200WithStatusAliveCounts) {
  testsupport::FakeCore core;
  struct Case {
    const char* name;
    nlohmann::json script;
    bool alive;
  };
  // Another program may hold the port, so a plain 200 proves nothing. The 503 and the 302 carry
  // the right body and must fail by their status; the boolean status must give false and not a
  // type error.
  const std::vector<Case> cases = {
      {"alive", {{"json", {{"status", "alive"}}}}, true},
      {"foreign 200 JSON", {{"json", {{"models", nlohmann::json::array()}}}}, false},
      {"foreign 200 text", {{"body", "<html>hello</html>"}}, false},
      {"alive but 503", {{"status", 503}, {"json", {{"status", "alive"}}}}, false},
      {"status not text", {{"json", {{"status", true}}}}, false},
      {"redirect", {{"status", 302}, {"json", {{"status", "alive"}}}}, false},
  };
  for (const auto& c : cases) {
    core.reset();
    core.route("GET /health", c.script);
    EXPECT_EQ(programs::setup::target_alive(core.base_url() + "/health", std::chrono::milliseconds(1000)), c.alive)
        << c.name;
  }
  // A refused connection is a plain false, not an exception, so a caller can probe again while a
  // service is still starting.
  EXPECT_FALSE(programs::setup::target_alive("http://127.0.0.1:1/", std::chrono::milliseconds(300)));
}

// The tools page opens at the host of the start of the user's core, with
// the key it left for its port. The key is the user's alone: it never
// enters the step's recorded detail; a browser that does not open gets the
// address on the terminal, in the step and under it in the summary, where
// it opens the page in one step.
TEST(Readiness, TheToolsPageOpensWithTheCoresKeyThatStaysOutOfTheRecord) {
  testsupport::FakeCore core;
  core.route("GET /health", {{"json", {{"status", "alive"}}}});
  core.route("GET /", {{"json", {{"status", "alive"}}}});
  const std::string key = common::net::new_page_key();
  // The key is filed under the core's port, and the tour has to find it again from the dashboard
  // URL alone, as it is not passed in.
  settings::write_page_key(settings::KeyedServer::core, core.port(), key);
  // The host name is derived from the key too, so the opened address differs from base_url() in
  // its host as well as in its fragment.
  const std::string keyed =
      "http://" + common::net::page_host(key) + ":" + std::to_string(core.port()) + "/dashboard#/tools&k=" + key;
  for (const bool browser_opens : {true, false}) {
    SCOPED_TRACE(browser_opens ? "the browser opens" : "no browser");
    std::vector<std::string> opened;
    ::testing::internal::CaptureStdout();
    // A null starter is allowed here: the routes above already answer, so there is nothing to
    // start.
    const auto r = programs::setup::show_dashboard_tour(
        core.base_url() + "/dashboard", core.base_url() + "/",
        [&](const std::string& url) {
          opened.push_back(url);
          return browser_opens;
        },
        nullptr);
    // Printed within the same capture, so the searches below cover the step's own output and the
    // summary together.
    programs::setup::print_summary({r});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(opened, (std::vector<std::string>{keyed}));
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.detail.find(key), std::string::npos) << r.detail;
    if (browser_opens) {
      EXPECT_EQ(r.detail, "local service ready; Configure my tools opened");
      EXPECT_EQ(out.find(key), std::string::npos) << out;
    } else {
      EXPECT_EQ(r.detail, "local service ready; the browser did not open");
      EXPECT_NE(out.find("Open in your browser: " + keyed + "\n"), std::string::npos) << out;
      // The address stands under the detail column: 7 characters for the mark, 14 for
      // dashboard-tour and 3 blanks make 24.
      EXPECT_NE(out.find("  [OK] dashboard-tour   local service ready; the browser did not open\n"
                         "                        Open in your browser: " + keyed + "\n"),
                std::string::npos)
          << out;
    }
  }
}

TEST(Readiness, StarterThatFindsNothingEndsTheStepWithoutProbing) {
  ::testing::internal::CaptureStdout();
  // The browser lambda would succeed, so the failure can come only from the starter's false. The
  // step then says that the runtime was not found, not that it did not become ready.
  const auto r = programs::setup::show_dashboard_tour("http://127.0.0.1:1/dashboard", "http://127.0.0.1:1/",
                                                    [](const std::string&) { return true; }, [] { return false; });
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, (StepResult{"dashboard-tour", "failed", "local tray/runtime was not found"}));
}

}  // namespace
