// `env apply|remove|status` through the real binary with a private home: the
// reports line by line, what a new bash sees, the profile given back byte
// for byte, and a damaged profile refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "tessary_orvo/yaml_data.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

const std::string SEP = "--------------------------------------------\n";
const std::string NOTICE =
    "\nOpen a NEW terminal for the change to take effect.\n"
    "WARNING: while these vars are set, your AI CLIs require the\n"
    "Quillmere daemon to be running. Closing the tray will block them.\n";
const std::string START = "alias ll='ls -l'\nexport OPENAI_BASE_URL=https://gw.example/v1\n";

struct EnvHome {
  EnvHome() {
    UserHome::write(bashrc(), START);
    fs::permissions(bashrc(), fs::perms(0600));
  }
  fs::path home() const { return dir.path(); }
  fs::path bashrc() const { return home() / ".bashrc"; }
  fs::path manifest() const { return home() / ".tessary" / "env_managed.json"; }
  testsupport::RunResult run(const std::vector<std::string>& args) const {
    return testsupport::run_binary(args, {"HOME=" + home().string()});
  }
  testsupport::TempDir dir;
};

std::string set_lines(const std::string& base, const std::string& openai_tag = "") {
  std::string out = "  set     ANTHROPIC_BASE_URL=" + base + "/providers/anthropic  (was unset)\n";
  if (!openai_tag.empty()) out += "  set     OPENAI_BASE_URL=" + base + "/providers/auto/v1  " + openai_tag + "\n";
  out += "  set     OPENAI_API_BASE=" + base + "/providers/auto/v1  (was unset)\n"
         "  set     AIDER_OPENAI_API_BASE=" + base + "/providers/auto/v1  (was unset)\n"
         "  set     KIMI_BASE_URL=" + base + "/providers/kimi/v1  (was unset)\n"
         "  set     GOOGLE_GEMINI_BASE_URL=" + base + "  (was unset)\n";
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(EnvCommand, ApplyStatusPortChangeForceAndRemove) {
  EnvHome h;
  const std::string skipped =
      "  skipped OPENAI_BASE_URL  (already set to 'https://gw.example/v1'; re-run with --force to override)\n";
  const std::string files = "  rc      " + h.bashrc().string() + "\n  manifest " + h.manifest().string() + "\n";

  auto first = h.run({"env", "apply"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string head = "Quillmere env routing \u2014 apply\n" + SEP + set_lines("http://localhost:8080") + skipped + files;
  EXPECT_EQ(first.out, head +
                           "  mcp     Cursor: registered local Quillmere server\n"
                           "  mcp     Google Antigravity: registered local Quillmere server\n"
                           "  mcp     Continue: registered local Quillmere server\n"
                           "  agent   codex: added Quillmere named profile/model\n"
                           "  agent   grok-build: added Quillmere named profile/model\n" +
                           NOTICE);
  EXPECT_EQ(mode_of(h.bashrc()), 0600u);
  EXPECT_EQ(mode_of(h.manifest()), 0600u);
  EXPECT_NE(UserHome::read(h.manifest()).find("\"platform\": \"linux\""), std::string::npos);
  const std::string text = UserHome::read(h.bashrc());
  EXPECT_EQ(text.substr(0, START.size()), START);
  EXPECT_TRUE(text.ends_with("# <<< tessary-orvo env END (managed) <<<\n")) << text;

  auto shell = testsupport::run_program("/bin/bash", {"-ic", "echo $ANTHROPIC_BASE_URL $OPENAI_BASE_URL"},
                                        {"HOME=" + h.home().string()});
  EXPECT_EQ(shell.out, "http://localhost:8080/providers/anthropic https://gw.example/v1\n") << shell.err;

  const auto status_of = [&](const std::string& manifest, const std::vector<std::string>& rows) {
    std::string out = "Quillmere env routing \u2014 status\n" + SEP + "manifest:  " + manifest +
                      "\nplatform:  linux\n\ncurrent values (OS user environment):\n";
    for (const auto& row : rows) out += "  " + row + "\n";
    return out;
  };
  const std::string B = "http://localhost:8080";
  EXPECT_EQ(h.run({"env", "status"}).out,
            status_of("present", {"[MATCH] ANTHROPIC_BASE_URL='" + B + "/providers/anthropic'",
                                  "[DIFFERS] OPENAI_BASE_URL='https://gw.example/v1'",
                                  "[MATCH] OPENAI_API_BASE='" + B + "/providers/auto/v1'",
                                  "[MATCH] AIDER_OPENAI_API_BASE='" + B + "/providers/auto/v1'",
                                  "[MATCH] KIMI_BASE_URL='" + B + "/providers/kimi/v1'",
                                  "[MATCH] GOOGLE_GEMINI_BASE_URL='" + B + "'"}));

  const std::string before_second = UserHome::read(h.bashrc());
  auto second = h.run({"env", "apply"});
  EXPECT_EQ(second.out.substr(0, head.size()), head) << "still \"(was unset)\"";
  EXPECT_EQ(UserHome::read(h.bashrc()), before_second);

  UserHome::write(h.home() / ".quillmere-orvo" / "harness.toml", "[harness]\nlisten_port = 9090\n");
  auto moved = h.run({"env", "apply"});
  EXPECT_EQ(moved.out.substr(0, head.size()),
            "Quillmere env routing \u2014 apply\n" + SEP + set_lines("http://localhost:9090") + skipped + files);
  EXPECT_EQ(UserHome::read(h.bashrc()).find("8080"), std::string::npos) << "every value the first apply wrote";

  auto forced = h.run({"env", "apply", "--force"});
  EXPECT_NE(forced.out.find(set_lines("http://localhost:9090", "(was: https://gw.example/v1)")), std::string::npos)
      << forced.out;

  auto removed = h.run({"env", "remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  const std::string B9 = "http://localhost:9090";
  const std::string removed_head = "Quillmere env routing \u2014 remove\n" + SEP +
                                   "  removed  ANTHROPIC_BASE_URL  (was " + B9 + "/providers/anthropic)\n"
                                   "  removed  OPENAI_API_BASE  (was " + B9 + "/providers/auto/v1)\n"
                                   "  removed  AIDER_OPENAI_API_BASE  (was " + B9 + "/providers/auto/v1)\n"
                                   "  removed  KIMI_BASE_URL  (was " + B9 + "/providers/kimi/v1)\n"
                                   "  removed  GOOGLE_GEMINI_BASE_URL  (was " + B9 + ")\n"
                                   "  restored OPENAI_BASE_URL=https://gw.example/v1  (your prior value)\n"
                                   "  rc       " + h.bashrc().string() + "\n";
  EXPECT_EQ(removed.out.substr(0, removed_head.size()), removed_head) << removed.out;
  EXPECT_EQ(UserHome::read(h.bashrc()), START);
  EXPECT_EQ(mode_of(h.bashrc()), 0600u);

  EXPECT_EQ(h.run({"env", "status"}).out,
            status_of("absent", {"[UNSET] ANTHROPIC_BASE_URL=None", "[DIFFERS] OPENAI_BASE_URL='https://gw.example/v1'",
                                 "[UNSET] OPENAI_API_BASE=None", "[UNSET] AIDER_OPENAI_API_BASE=None",
                                 "[UNSET] KIMI_BASE_URL=None", "[UNSET] GOOGLE_GEMINI_BASE_URL=None"}));

  auto nothing = h.run({"env", "remove"});
  EXPECT_TRUE(nothing.out.ends_with("  nothing to remove (manifest absent and no managed vars in env)\n"))
      << nothing.out;
}

TEST(EnvCommand, AgentTableOfTheUsersIsReportedAndLeftAlone) {
  EnvHome h;
  const fs::path codex = h.home() / ".codex" / "config.toml";
  const std::string mine = "model = \"o3\"\n\n[mcp_servers.quillmere]\nurl = \"http://mine\"\n";
  UserHome::write(codex, mine);
  auto r = h.run({"env", "apply"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  agent   codex: " + codex.string() +
                       " (error: [mcp_servers.quillmere] already exists outside Quillmere's managed block)\n"
                       "  agent   grok-build: added Quillmere named profile/model\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(UserHome::read(codex), mine);
}

TEST(EnvCommand, ContinueFilesArePatchedWithABackup) {
  EnvHome h;
  const fs::path json = h.home() / ".continue" / "config.json";
  const fs::path yaml = h.home() / ".continue" / "config.yaml";
  const std::string mine = R"({"models": [{"title": "GPT", "provider": "openai", "model": "gpt-4o"},)"
                           R"( {"title": "Local", "provider": "ollama", "model": "llama3"}]})";
  UserHome::write(json, mine);
  auto r = h.run({"env", "apply"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  manifest " + h.manifest().string() + "\n"
                       "  editor  " + json.string() + "  (patched: GPT, Local)\n"
                       "          backup at " + json.string() + ".bak\n"
                       "  editor  " + yaml.string() + "  (patched: no models)\n"
                       "  mcp     Cursor: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(UserHome::read(json.string() + ".bak"), mine);
  const std::string created = UserHome::read(yaml);
  // Both carried models are routed: each to its own proxy route, the local
  // one too, and no entry of ours is added beside the user's Ollama model.
  const auto doc = tessary_orvo::parse_yaml_document(created);
  ASSERT_TRUE(doc.contains("models")) << created;
  EXPECT_EQ(nlohmann::json::parse(doc["models"].dump()), nlohmann::json::parse(
                               R"([{"provider": "openai", "model": "gpt-4o", "name": "GPT",)"
                               R"(   "apiBase": "http://localhost:8080/providers/auto/v1"},)"
                               R"(  {"provider": "ollama", "model": "llama3", "name": "Local",)"
                               R"(   "apiBase": "http://localhost:8080"}])"))
      << created;
  auto again = h.run({"env", "apply"});
  EXPECT_NE(again.out.find("  editor  " + json.string() + "  (already routed)\n"), std::string::npos) << again.out;
}

TEST(EnvCommand, UnterminatedBlockIsRefused) {
  EnvHome h;
  const std::string damaged = START + "# >>> tessary-orvo env BEGIN (managed) >>>\nexport MINE=1\n";
  UserHome::write(h.bashrc(), damaged);
  for (const char* action : {"apply", "remove"}) {
    auto r = h.run({"env", action});
    EXPECT_EQ(r.status, 1) << action;
    EXPECT_NE(r.err.find(h.bashrc().string() + ": line 3 holds"), std::string::npos) << r.err;
    EXPECT_EQ(UserHome::read(h.bashrc()), damaged);
  }
  EXPECT_FALSE(fs::exists(h.manifest()));
}

}  // namespace
