// Step 6 of `init` typed at a terminal, with the local AI ready, a fake
// `cursor` and `codex` on PATH and Continue's own session file in the home:
// applying routes the variables, Continue's YAML file, two MCP clients and
// the Codex profile; forcing replaces a user's own base URL; skipping
// changes nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_core.hpp"
#include "support/fake_ollama.hpp"
#include "support/pty_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

// The line of the output that contains `needle` (empty when none).
std::string line_with(const std::string& out, const std::string& needle) {
  const auto at = out.find(needle);
  if (at == std::string::npos) return {};
  const auto start = out.rfind('\n', at) + 1;
  auto end = out.find('\n', at);
  std::string line = out.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct RoutingRun {
  int status = -1;
  std::string out;
};

// Runs `init` to its end, answering step 6 with `answer`.
RoutingRun run_init(const fs::path& home, testsupport::FakeOllama& ollama, testsupport::FakeCore& core,
                    const std::string& answer) {
  testsupport::PtyProcess p({testsupport::binary_path().string(), "init"},
                            {"HOME=" + home.string(), "SHELL=/bin/bash",
                             "PATH=" + (home / "bin").string() + ":/usr/bin:/bin", "TY_OLLAMA_URL=" + ollama.base_url(),
                             "TY_DASHBOARD_URL=http://127.0.0.1:" + std::to_string(core.port()) + "/dashboard",
                             "QUILLMERE_PRODUCT=scrivan", "QS_TEST_HARDWARE_TIER=minimum"});
  RoutingRun run;
  const std::pair<const char*, std::string> script[] = {
      {"[y/N]: ", "y"},
      {"sign in? [y/N]: ", "n"},
      {"      Choice: ", "s"},
      {"Install cd-hook? [Y/n/s] ", "s"},
      {"Discover existing Git repositories? [Y/h/s] ", "s"},
      {"      Choice [Y/f/s]: ", answer},
  };
  for (const auto& [question, typed] : script) {
    if (!p.wait_for(question, std::chrono::seconds(20))) {
      run.out = p.output();
      ADD_FAILURE() << "no question " << question << "\n" << run.out;
      return run;
    }
    p.type(typed + "\n");
  }
  run.status = p.wait(std::chrono::seconds(60));
  run.out = p.output();
  return run;
}

class InitRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    core.route("GET /health", {{"json", {{"status", "alive"}}}});
    core.route("GET /", {{"json", {{"status", "alive"}}}});
    port = std::to_string(core.port());
    UserHome::write(home.path() / ".quillmere-orvo" / "harness.toml",
                    "[harness]\nlisten_port = " + port + "\n\n[tessary]\ncore_url = \"http://127.0.0.1:" + port + "\"\n");
    for (const char* tool : {"cursor", "codex"}) {
      UserHome::write(home.path() / "bin" / tool, "#!/bin/sh\nexit 0\n");
      fs::permissions(home.path() / "bin" / tool, fs::perms::owner_all);
    }
    UserHome::write(home.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(home.path() / "bin" / "xdg-open", fs::perms::owner_all);
    UserHome::write(home.path() / ".continue" / "sessions" / "sessions.json", "[]");
  }

  testsupport::TempDir home;
  testsupport::FakeOllama ollama{{"--model", "qwen2.5-coder:3b", "--model", "qwen2.5-coder:7b"}};
  testsupport::FakeCore core;
  std::string port;
};

TEST_F(InitRouting, EmptyAnswerAppliesAndRegistersTheToolsFound) {
  const auto run = run_init(home.path(), ollama, core, "");
  const std::string h = home.path().string();
  const std::string base = "http://localhost:" + port;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"ANTHROPIC_BASE_URL", base + "/providers/anthropic"},
                                                        {"OPENAI_BASE_URL", base + "/providers/auto/v1"},
                                                        {"OPENAI_API_BASE", base + "/providers/auto/v1"},
                                                        {"AIDER_OPENAI_API_BASE", base + "/providers/auto/v1"},
                                                        {"KIMI_BASE_URL", base + "/providers/kimi/v1"},
                                                        {"GOOGLE_GEMINI_BASE_URL", base}}) {
    EXPECT_NE(run.out.find("        " + name + " = " + value + "\r\n"), std::string::npos) << name << run.out;
    EXPECT_NE(run.out.find("      set     " + name + " = " + value + "\r\n"), std::string::npos) << name;
  }
  EXPECT_NE(run.out.find("      wrote   " + h + "/.bashrc\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("      editor  routed " + h + "/.continue/config.yaml\r\n"), std::string::npos);
  EXPECT_NE(run.out.find("      mcp     registered Cursor\r\n      mcp     registered Continue\r\n"), std::string::npos);
  EXPECT_NE(run.out.find("      agent   added codex Quillmere profile/model\r\n"), std::string::npos);
  const std::string summary = line_with(run.out, "] env-routing ");
  EXPECT_TRUE(summary.starts_with("  [OK] env-routing ")) << summary;
  EXPECT_TRUE(summary.ends_with("   set 6 var(s), routed 1 editor config(s), registered 2 MCP client(s), added 1 named "
                                "agent profile(s); open a new terminal to use"))
      << summary;
  EXPECT_TRUE(fs::exists(home.path() / ".tessary" / "env_managed.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".grok")) << "Grok Build was not found";
}

TEST_F(InitRouting, ForceReplacesTheUsersOwnBaseUrl) {
  UserHome::write(home.path() / ".bashrc", "export OPENAI_BASE_URL='https://gateway.example/v1'\n");
  const auto run = run_init(home.path(), ollama, core, "F");
  EXPECT_NE(run.out.find("      set     OPENAI_BASE_URL = http://localhost:" + port + "/providers/auto/v1\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("      skipped "), std::string::npos);
  EXPECT_TRUE(line_with(run.out, "] env-routing ").find("set 6 var(s)") != std::string::npos) << run.out;
}

TEST_F(InitRouting, SkipChangesNothing) {
  const auto run = run_init(home.path(), ollama, core, "s");
  const std::string summary = line_with(run.out, "] env-routing ");
  EXPECT_TRUE(summary.starts_with("  [--] env-routing ")) << summary;
  EXPECT_TRUE(summary.ends_with("   user opted out \u2014 telemetry capture requires manual wrapper")) << summary;
  for (const char* rel : {".bashrc", ".tessary", ".cursor", ".codex", ".continue/config.yaml", ".continue/mcpServers"})
    EXPECT_FALSE(fs::exists(home.path() / rel)) << rel;
}

}  // namespace
