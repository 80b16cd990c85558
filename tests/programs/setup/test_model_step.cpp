// The local model step against the fake runtime: download with progress,
// the inference probe, the fallback menu and the verified-model record.
#include <gtest/gtest.h>

#include "engine/local_ai.hpp"
#include "programs/setup/local_ai_steps.hpp"
#include "wizard_fixture.hpp"

namespace {

using programs::setup::StepResult;
using programs::setup::WizardContext;
using wizardtest::WizardTest;

// Tests the model step alone. The context is set by hand to what the earlier steps would leave,
// and the fake runtime's recorded requests show what the step really sent.
class ModelStep : public WizardTest {
 protected:
  // Leaves model_installed at its default, so that a test can see whether the step sets it.
  WizardContext reachable(std::string model) {
    WizardContext ctx;
    ctx.ollama_reachable = true;
    ctx.chosen_model = std::move(model);
    return ctx;
  }
};

TEST_F(ModelStep, MissingModelIsPulledWithProgressThenVerifiedAndRecorded) {
  auto ctx = reachable("qwen2.5-coder:7b");
  prompt.answers = {"1"};
  const StepResult r = programs::setup::wizard_model_download(ctx, prompt.fn());
  const std::string out = output();
  EXPECT_EQ(r.status, "ok") << r.detail;
  EXPECT_EQ(r.name, "model-download");
  EXPECT_TRUE(ctx.model_installed);
  // The last redraw before the line end is the full bar.
  const auto end = out.find("\n", out.find("Downloading qwen2.5-coder:7b ..."));
  // The progress is redrawn on one line with carriage returns. The text between the two newlines
  // therefore holds all the redraws, and the last carriage return starts the final one.
  const auto line_end = out.find("\n", end + 1);
  const std::string drawn = out.substr(end + 1, line_end - end - 1);
  const std::string last = drawn.substr(drawn.rfind('\r'));
  EXPECT_EQ(last, "\r      [############################]   10.0 /   10.0 MB (100.0%)");
  // The bar has 28 cells, so 25% fills 28 / 4 = 7 of them.
  EXPECT_NE(drawn.find("[#######---------------------]    2.5 /   10.0 MB ( 25.0%)"), std::string::npos) << drawn;
  // The choice is read back through the engine, which shows that the record the step wrote is one
  // the engine accepts.
  EXPECT_EQ(engine::local_ai::selected_local_model(), "qwen2.5-coder:7b");
  const auto pulls = ollama.bodies("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].dump(), R"({"name":"qwen2.5-coder:7b"})");
  const auto chats = ollama.bodies("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  // The exact text is compared, so an added field, another limit or a new order of keys fails
  // here. The probe asks for a tiny answer, at most 4 tokens, as it only has to show that the
  // model replies.
  EXPECT_EQ(chats[0].dump(),
            R"({"model":"qwen2.5-coder:7b","stream":false,"keep_alive":"5m","messages":[{"role":"user","content":)"
            R"("Reply with READY."}],"options":{"temperature":0,"num_ctx":2048,"num_predict":4}})");
}

TEST_F(ModelStep, PullErrorEndsTheStepWithTheRuntimesText) {
  // The runtime reports this error while pulling. Its text must reach the user unchanged behind
  // the prefix, and a failed pull must leave no record of a verified model.
  ollama.control({{"pull_error", "model not found"}});
  auto ctx = reachable("qwen2.5-coder:7b");
  prompt.answers = {"1"};
  const StepResult r = programs::setup::wizard_model_download(ctx, prompt.fn());
  EXPECT_EQ(r, (StepResult{"model-download", "failed", "pull failed: model not found"}));
  EXPECT_FALSE(ctx.model_installed);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "local-ai.json"));
}

TEST_F(ModelStep, ProbeFailuresLeaveTheModelUnverified) {
  struct Case {
    const char* name;
    nlohmann::json control;
    const char* detail_part;
  };
  // A reply counts only if it has text other than blanks and is marked as done. The third case
  // sets chat_done back to true, so its failure can come from the status 500 alone.
  const std::vector<Case> cases = {
      {"blank content", {{"reply", "   "}}, "Ollama returned no completed model response"},
      {"not done", {{"reply", "READY"}, {"chat_done", false}}, "Ollama returned no completed model response"},
      {"status 500", {{"reply", "READY"}, {"chat_done", true}, {"route_modes", {{"/api/chat", "error500"}}}},
       "500"},
  };
  for (const auto& c : cases) {
    ollama.control(c.control);
    auto ctx = reachable("qwen2.5-coder:3b");  // installed: no menu, no fallback offered
    const StepResult r = programs::setup::wizard_model_download(ctx, prompt.fn());
    EXPECT_EQ(r.status, "failed") << c.name;
    EXPECT_NE(r.detail.find(c.detail_part), std::string::npos) << c.name << ": " << r.detail;
    EXPECT_NE(r.detail.find("qwen2.5-coder:3b is installed but inference failed ("), std::string::npos) << c.name;
    EXPECT_FALSE(ctx.model_installed) << c.name;
    EXPECT_TRUE(prompt.questions.empty()) << c.name;
  }
  // Checked after all the cases, as none of them may leave a record behind.
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "local-ai.json"));
}

TEST_F(ModelStep, ProbeThatGetsNoReplyGivesUpAtItsLimit) {
  // The runtime takes the request but does not answer, so only the probe's own limit can end the
  // wait.
  ollama.control({{"route_modes", {{"/api/chat", "hang"}}}});
  const auto started = std::chrono::steady_clock::now();
  auto [ready, detail] = programs::setup::_probe_ollama_inference("qwen2.5-coder:3b", 0.3);
  EXPECT_FALSE(ready);
  EXPECT_NE(detail.find("Timeout"), std::string::npos) << detail;
  // The bound is ten times the limit of 0.3 seconds: wide enough for a slow machine, yet it still
  // catches a probe that ignores its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(ModelStep, FailedTargetOffersTheInstalledFallback) {
  // Both models are installed, so there is no download question and the first answer goes to the
  // fallback menu. With chat_done false every probe fails, the one of the fallback included.
  ollama.control({{"models", {"qwen2.5-coder:7b", "qwen2.5-coder:3b"}}, {"chat_done", false}});
  auto ctx = reachable("qwen2.5-coder:7b");
  prompt.answers = {"s"};
  StepResult r = programs::setup::wizard_model_download(ctx, prompt.fn());
  EXPECT_EQ(r, (StepResult{"model-download", "failed",
                           "qwen2.5-coder:7b did not become inference-ready and the installed 3B fallback was not "
                           "selected"}));
  // Answer 1 verifies the 3B model instead, and its result is the step's.
  prompt.answers = {"1"};
  r = programs::setup::wizard_model_download(ctx, prompt.fn());
  EXPECT_EQ(r.status, "failed");
  EXPECT_NE(r.detail.find("qwen2.5-coder:3b is installed but inference failed"), std::string::npos) << r.detail;
  // The last probe went to the 3B model, so the failure reported above is the fallback's own and
  // not the first model's again.
  EXPECT_EQ(ollama.bodies("/api/chat").back()["model"], "qwen2.5-coder:3b");
}

TEST_F(ModelStep, UserDefersOrStepSkipsItself) {
  auto ctx = reachable("qwen2.5-coder:7b");
  // An empty answer means no download: a large pull needs a clear yes.
  prompt.answers = {""};
  EXPECT_EQ(programs::setup::wizard_model_download(ctx, prompt.fn()),
            (StepResult{"model-download", "skipped", "user deferred model download"}));
  // A default context has no reachable runtime, so the step returns before it asks anything.
  WizardContext unreachable;
  EXPECT_EQ(programs::setup::wizard_model_download(unreachable, prompt.fn()),
            (StepResult{"model-download", "skipped", "ollama unavailable or user opted out"}));
  EXPECT_TRUE(ollama.bodies("/api/pull").empty());
}

TEST_F(ModelStep, StoreChannelNeverDownloadsAndNamesNoModel) {
  // This channel changes the step's name to local-ai-model and keeps model names out of its texts.
  // The context asks for the 7B model, but the step takes the installed 3B one instead of offering
  // a pull.
  home.env.set("QUILLMERE_INSTALL_CHANNEL", "msix");
  // The one supported model installed is verified without a question.
  auto ctx = reachable("qwen2.5-coder:7b");
  EXPECT_EQ(programs::setup::wizard_model_download(ctx, prompt.fn()),
            (StepResult{"local-ai-model", "ok", "selected local coding model is ready"}));
  EXPECT_TRUE(prompt.questions.empty());
  EXPECT_EQ(output().find("qwen"), std::string::npos) << output();
  // None installed: one re-check, then setup stops; nothing is pulled.
  ollama.control({{"models", {"llama3:8b"}}});
  // A new context is needed, as the first one already went through a successful check. An
  // installed model that is not supported, like llama3:8b, counts as none.
  auto none = reachable("qwen2.5-coder:7b");
  prompt.answers = {"r"};
  EXPECT_EQ(programs::setup::wizard_model_download(none, prompt.fn()),
            (StepResult{"local-ai-model", "skipped", "compatible local coding model unavailable; setup stopped"}));
  EXPECT_FALSE(none.model_installed);
  EXPECT_TRUE(ollama.bodies("/api/pull").empty());
}

// The embedding model of the code recall, beside the chat model, against a
// runtime that holds only what was pulled into it.
class EmbeddingModelStep : public WizardTest {
 protected:
  // The options go to the fake runtime, which starts with just the 3B chat model, so the embedding
  // model has to be pulled before it can answer.
  EmbeddingModelStep() : WizardTest({"--strict-models", "--model", "qwen2.5-coder:3b"}) {}
  // The state after a successful model step; the embedding step skips itself without
  // model_installed.
  WizardContext verified() {
    WizardContext ctx;
    ctx.ollama_reachable = true;
    ctx.model_installed = true;
    ctx.chosen_model = "qwen2.5-coder:3b";
    return ctx;
  }
};

TEST_F(EmbeddingModelStep, AMissingEmbeddingModelIsPulledWithProgressThenVerified) {
  auto ctx = verified();
  // The step takes no prompt, so it pulls the model without asking.
  const StepResult r = programs::setup::wizard_embedding_model(ctx);
  const std::string out = output();
  EXPECT_EQ(r.name, "embedding-model");
  EXPECT_EQ(r.status, "ok") << r.detail << out;
  // Only the start is compared, as the measured time that follows differs from run to run.
  EXPECT_TRUE(r.detail.starts_with("nomic-embed-text installed and embedding-ready (first embedding in ")) << r.detail;
  EXPECT_NE(out.find("Downloading nomic-embed-text ...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r      [############################]   10.0 /   10.0 MB (100.0%)"), std::string::npos) << out;
  const auto pulls = ollama.bodies("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].dump(), R"({"name":"nomic-embed-text"})");
  const auto embeds = ollama.bodies("/api/embed");
  ASSERT_EQ(embeds.size(), 1u) << "the pulled model answered one embedding";
  EXPECT_EQ(embeds[0]["model"], "nomic-embed-text");

  // Installed now (and listed as "name:latest", as the runtime lists it):
  // verified without a second download.
  ollama.control({{"models", {"qwen2.5-coder:3b", "nomic-embed-text:latest"}}});
  EXPECT_EQ(programs::setup::wizard_embedding_model(ctx).status, "ok");
  // The list holds the pulls of both runs, so a count of 1 means that the second run made none.
  EXPECT_EQ(ollama.bodies("/api/pull").size(), 1u);
}

TEST_F(EmbeddingModelStep, FailuresNameTheModelAndTheCommandThatInstallsIt) {
  struct Case {
    const char* name;
    nlohmann::json control;
    const char* detail;
  };
  // The order matters: the pull error comes first, while the model is still missing. The second
  // case clears that error, lets the pull succeed and then fails the embedding; run first, it
  // would leave the model installed and the pull error could not occur.
  const std::vector<Case> cases = {
      {"pull error", {{"pull_error", "network unreachable"}},
       "pull failed: network unreachable. Run: ollama pull nomic-embed-text"},
      {"embedding fails", {{"pull_error", nullptr}, {"route_modes", {{"/api/embed", "error500"}}}},
       "nomic-embed-text is installed but embedding failed (HTTPStatusError: Server error '500' for url '"},
  };
  for (const auto& c : cases) {
    ollama.control(c.control);
    auto ctx = verified();
    const StepResult r = programs::setup::wizard_embedding_model(ctx);
    EXPECT_EQ(r.status, "failed") << c.name;
    // Only the start is compared, since the second text goes on with a URL that holds the fake
    // runtime's port.
    EXPECT_TRUE(r.detail.starts_with(c.detail)) << c.name << ": " << r.detail;
    EXPECT_NE(r.detail.find("Run: ollama pull nomic-embed-text"), std::string::npos) << c.name << ": " << r.detail;
    EXPECT_TRUE(ctx.model_installed) << "the chat model stays verified";
  }
  // The runtime is still reachable here, so the skip comes from the unverified chat model alone.
  auto unverified = verified();
  unverified.model_installed = false;
  EXPECT_EQ(programs::setup::wizard_embedding_model(unverified).status, "skipped");
}

TEST(ModelProgress, LineFormat) {
  // The filled cells are rounded down: 10% of 28 is 2.8, which draws 2. A megabyte is 1048576
  // bytes.
  EXPECT_EQ(programs::setup::_progress_text(1048576, 10485760),
            "\r      [##--------------------------]    1.0 /   10.0 MB ( 10.0%)");
  // A total of 0 means the size is not known yet; the result is empty text instead of a division
  // by zero.
  EXPECT_EQ(programs::setup::_progress_text(5, 0), "");
  // More bytes than the total must not overrun the bar, which stays at 28 cells. The 37 characters
  // are the carriage return, 6 blanks, 2 brackets and the 28 cells.
  EXPECT_EQ(programs::setup::_progress_text(30, 20).substr(0, 37), "\r      [############################]");
}

}  // namespace
