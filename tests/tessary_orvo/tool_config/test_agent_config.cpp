// Named agent profiles: the Codex and Grok Build blocks against golden files
// written from the documented lines, where the block goes in users' files,
// the refusals beside users' own tables, the Grok Build legacy upgrade and
// the exact removal.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/tool_config/agent_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary_orvo::tool_config::agent_config;
using testsupport::UserHome;
namespace agents = tessary_orvo::tool_config::agent_config;

std::string golden(const std::string& name) {
  return UserHome::read(testsupport::source_dir() / "tests/tessary_orvo/tool_config/golden" / name);
}

const std::string CODEX = golden("codex_block.toml");
const std::string GROK = golden("grok_block.toml");
const std::string GROK_MCP = golden("grok_mcp_only_block.toml");

struct AgentHome {
  fs::path codex() const { return home.path() / ".codex" / "config.toml"; }
  fs::path grok() const { return home.path() / ".grok" / "config.toml"; }
  std::vector<std::string> listing(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  UserHome home;
};

TEST(AgentConfig, FreshHomeGetsTheGoldenBlocks) {
  AgentHome h;
  ASSERT_FALSE(CODEX.empty());
  const auto results = apply_all(h.home.path());
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.found) << r.client;
    EXPECT_TRUE(r.modified) << r.client;
    EXPECT_EQ(r.backup_path, std::nullopt) << r.client;
    EXPECT_EQ(r.error, std::nullopt) << r.client;
  }
  EXPECT_EQ(UserHome::read(h.codex()), CODEX);
  EXPECT_EQ(UserHome::read(h.grok()), GROK);
  EXPECT_EQ(grok_mcp_only_block(), GROK_MCP);
  for (const auto& r : apply_all(h.home.path(), "http://localhost:8080///")) {
    EXPECT_FALSE(r.modified) << r.client << ": applying again writes nothing";
    EXPECT_EQ(r.backup_path, std::nullopt);
  }
  EXPECT_EQ(h.listing(h.codex().parent_path()), std::vector<std::string>{"config.toml"}) << "no backup, no temp";
}

TEST(AgentConfig, CodexPlacementTable) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"one key and three line ends", "key = 1\n\n\n", "key = 1\n\n" + CODEX},
      {"old block in the middle moves to the end", "a = 1\n" + codex_block("http://x:1") + "\n\nb = 2\n",
       "a = 1\nb = 2\n\n" + CODEX},
      {"not valid TOML still gets the block", "this is [not toml\n", "this is [not toml\n\n" + CODEX},
      {"only white space", " \n\t\n", CODEX},
      {"CR LF read as LF", "a = 1\r\n", "a = 1\n\n" + CODEX},
      {"array of tables is not a guarded header", "[[mcp_servers.quillmere]]\n",
       "[[mcp_servers.quillmere]]\n\n" + CODEX},
      {"spaces inside the brackets do not count", "[ mcp_servers.quillmere ]\n",
       "[ mcp_servers.quillmere ]\n\n" + CODEX},
  };
  for (const auto& c : cases) {
    AgentHome h;
    UserHome::write(h.codex(), c.before);
    const auto r = apply_codex_profile(h.home.path());
    EXPECT_EQ(r.error, std::nullopt) << c.name;
    EXPECT_TRUE(r.found && r.modified) << c.name;
    EXPECT_EQ(UserHome::read(h.codex()), c.after) << c.name;
    ASSERT_TRUE(r.backup_path) << c.name;
    EXPECT_EQ(UserHome::read(*r.backup_path), c.before) << c.name;
  }
}

TEST(AgentConfig, RefusalsLeaveTheFileUntouched) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"user MCP header", "model = \"o3\"\n  [mcp_servers.quillmere]  \nurl = \"x\"\n",
       "[mcp_servers.quillmere] already exists outside Quillmere's managed block"},
      {"user provider header first", "[mcp_servers.quillmere]\n[model_providers.quillmere]\n",
       "[model_providers.quillmere] already exists outside Quillmere's managed block"},
      {"begin marker without end", "a = 1\n" + std::string(BEGIN) + "\nmine = 2\n", "line 2 holds"},
  };
  for (const auto& c : cases) {
    AgentHome h;
    UserHome::write(h.codex(), c.text);
    const auto r = apply_codex_profile(h.home.path());
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
    EXPECT_FALSE(r.modified);
    EXPECT_EQ(UserHome::read(h.codex()), c.text) << c.name;
    EXPECT_EQ(h.listing(h.codex().parent_path()), std::vector<std::string>{"config.toml"}) << c.name;
  }
}

TEST(AgentConfig, AnotherDaemonUrlReplacesTheBlockAndKeepsTheFirstBackup) {
  AgentHome h;
  UserHome::write(h.codex(), "mine = 1\n");
  EXPECT_TRUE(apply_codex_profile(h.home.path()).backup_path);
  const auto moved = apply_codex_profile(h.home.path(), "http://localhost:9090/");
  EXPECT_TRUE(moved.modified);
  EXPECT_EQ(moved.backup_path, std::nullopt);
  EXPECT_EQ(UserHome::read(h.codex().string() + ".quillmere.bak"), "mine = 1\n");
  EXPECT_NE(UserHome::read(h.codex()).find("base_url = \"http://localhost:9090/providers/auto/v1\""),
            std::string::npos);
  // A quote in a configured address stays inside its TOML string.
  apply_codex_profile(h.home.path(), "http://x\"\nevil = 1");
  EXPECT_NE(UserHome::read(h.codex()).find(R"(base_url = "http://x\")"), std::string::npos);
}

TEST(AgentConfig, GrokLegacyTableUpgradeAndOtherModelTables) {
  const std::string legacy =
      "[model.quillmere-xai]\n"
      "model = \"grok-4.6\"\n"
      "base_url = \"http://localhost:8080/providers/xai/v1\"\n"
      "name = \"Grok 4.6 via Quillmere\"\n"
      "env_key = \"XAI_API_KEY\"\n\n\n";
  {
    AgentHome h;
    UserHome::write(h.grok(), "# mine\n" + legacy + "[other]\nx = 1\n");
    const auto r = apply_grok_model(h.home.path());
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(r.found && r.modified);
    ASSERT_TRUE(r.backup_path);
    EXPECT_EQ(UserHome::read(*r.backup_path), "# mine\n" + legacy + "[other]\nx = 1\n");
    const std::string upgraded = "# mine\n" + legacy.substr(0, legacy.size() - 3) + "\n" +
                                 R"(env_http_headers = { "X-Project-Id" = "QUILLMERE_PROJECT_ID" })" +
                                 "\n\n"  // then the blank lines that stood before the next header
                                 "\n\n" +
                                 "[other]\nx = 1\n";
    EXPECT_EQ(UserHome::read(h.grok()), upgraded + "\n" + GROK_MCP);
    EXPECT_FALSE(apply_grok_model(h.home.path()).modified) << "settled";
    EXPECT_TRUE(agents::remove_all(h.home.path(), std::set<std::string>{"grok-build"})[0].removed);
    EXPECT_EQ(UserHome::read(h.grok()), upgraded) << "the upgraded table is the user's";
  }
  {
    AgentHome h;
    std::string elsewhere = legacy;
    elsewhere.replace(elsewhere.find("8080"), 4, "9090");
    UserHome::write(h.grok(), elsewhere);
    const auto r = apply_grok_model(h.home.path());
    EXPECT_EQ(r.error, "[model.quillmere-xai] already exists outside Quillmere's managed block");
    EXPECT_EQ(UserHome::read(h.grok()), elsewhere);
  }
  {
    AgentHome h;
    const std::string five = legacy + R"(env_http_headers = { "X-Project-Id" = "QUILLMERE_PROJECT_ID" })" "\n";
    UserHome::write(h.grok(), five);
    EXPECT_TRUE(apply_grok_model(h.home.path()).modified);
    EXPECT_EQ(UserHome::read(h.grok()), five + "\n" + GROK_MCP);
  }
  {
    AgentHome h;
    UserHome::write(h.grok(), "not = [toml\n");
    apply_grok_model(h.home.path());
    EXPECT_EQ(UserHome::read(h.grok()), "not = [toml\n\n" + GROK);
  }
  {
    AgentHome h;
    UserHome::write(h.grok(), "model = \"grok-3\"\n");
    EXPECT_THROW(apply_grok_model(h.home.path()), tessary_orvo::TypeError);
  }
}

TEST(AgentConfig, RemoveAllAndClientSelection) {
  AgentHome h;
  EXPECT_TRUE(apply_all(h.home.path(), DEFAULT_DAEMON_URL, std::set<std::string>{}).empty());
  const auto only = apply_all(h.home.path(), DEFAULT_DAEMON_URL, std::set<std::string>{"grok-build", "cursor"});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].client, "grok-build");
  UserHome::write(h.codex(), "a = 1\n");
  const auto removed = agents::remove_all(h.home.path());
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_TRUE(removed[0].found);
  EXPECT_FALSE(removed[0].removed) << "no block: not written";
  EXPECT_TRUE(removed[1].removed);
  EXPECT_EQ(UserHome::read(h.grok()), "") << "held only the block";
  fs::remove(h.grok());
  const auto missing = agents::remove_all(h.home.path(), std::set<std::string>{"grok-build"});
  EXPECT_FALSE(missing[0].found);
  EXPECT_EQ(missing[0].error, std::nullopt);
  UserHome::write(h.codex(), "a = 1\n\n" + CODEX + "\n\n");
  EXPECT_TRUE(agents::remove_all(h.home.path())[0].removed);
  EXPECT_EQ(UserHome::read(h.codex()), "a = 1\n");
}

}  // namespace
