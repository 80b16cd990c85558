// Agent providers: the Codex and Grok Build blocks against golden files,
// where the blocks go in users' files (Codex: the provider at the end and
// the default-provider line before the first table), a user's own default
// kept or set aside, the refusals beside users' own tables, the Grok Build
// legacy upgrade, and removal giving back every byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/errors.hpp"
#include "engine/tool_config/agent_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::tool_config::agent_config;
using testsupport::UserHome;
namespace agents = engine::tool_config::agent_config;

std::string golden(const std::string& name) {
  return UserHome::read(testsupport::source_dir() / "tests/engine/tool_config/golden" / name);
}

// Read from the source tree while globals are initialised, before any test body runs. The first
// test asserts that CODEX is not empty, so that a golden file read as nothing cannot make the
// comparisons pass on empty text.
const std::string CODEX = golden("codex_block.toml");
const std::string GROK = golden("grok_block.toml");
const std::string GROK_MCP = golden("grok_mcp_only_block.toml");
// The default-provider line has a block of its own because a TOML key after a table header belongs
// to that table. Placed with the provider tables at the end of the file, it would no longer be a
// top-level key.
const std::string TOP = std::string(BEGIN) + "\nmodel_provider = \"quillmere\"\n" + std::string(END) + "\n";

// Expects text with plain line feeds; a CR LF already in it would come out as CR CR LF.
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

struct AgentHome {
  fs::path codex() const { return home.path() / ".codex" / "config.toml"; }
  fs::path grok() const { return home.path() / ".grok" / "config.toml"; }
  // Sorted because directory_iterator gives names in no fixed order. Comparing the whole listing
  // also catches a backup or temporary file left behind.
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
  EXPECT_EQ(UserHome::read(h.codex()), TOP + CODEX);
  EXPECT_EQ(UserHome::read(h.grok()), GROK);
  EXPECT_EQ(grok_mcp_only_block(), GROK_MCP);
  // The trailing slashes are dropped before the address is compared or written, so this is the
  // default address again and both files are already settled.
  for (const auto& r : apply_all(h.home.path(), "http://localhost:8080///")) {
    EXPECT_FALSE(r.modified) << r.client << ": applying again writes nothing";
    EXPECT_EQ(r.backup_path, std::nullopt);
  }
  EXPECT_EQ(h.listing(h.codex().parent_path()), std::vector<std::string>{"config.toml"}) << "no backup, no temp";
}

TEST(AgentConfig, CodexPlacementAndExactRemovalTable) {
  // One row is a full round: `before` is written, apply must give `after`, and remove must give
  // back `before`, or `removed` where that is set.
  struct Case {
    const char* name;
    std::string before, after;
    bool force = false;
    std::optional<std::string> note = std::nullopt;
    std::optional<std::string> removed = std::nullopt;  // what removal gives back, when not `before`
  };
  // When the user's last line has no line end, one is put in front of the block and the block's
  // own last one is left off. "a = 1" becomes "a = 1", a line feed, then the block without its
  // final line feed, so removal can tell that the user's text had none.
  const std::string codex_no_eol = CODEX.substr(0, CODEX.size() - 1);
  const std::string own = "model_provider = \"openai\"";
  // A user's own top-level model_provider decides the shape. Without force it stays, the top block
  // is left out and a note says so. With force the line is kept as a comment inside the block, at
  // the place where it stood, and removal rebuilds it from that comment. The old block in the
  // middle is the one row where removal differs from `before`, since that block was not the user's
  // text.
  const Case cases[] = {
      {"one key and three line ends", "key = 1\n\n\n", TOP + "key = 1\n\n\n" + CODEX},
      {"old block in the middle moves to the end", "a = 1\n" + codex_block("http://x:1") + "b = 2\n",
       TOP + "a = 1\nb = 2\n" + CODEX, false, std::nullopt, "a = 1\nb = 2\n"},
      {"not valid TOML still gets the blocks", "this is [not toml\n", TOP + "this is [not toml\n" + CODEX},
      {"only white space", " \n\t\n", TOP + " \n\t\n" + CODEX},
      {"CR LF stays CR LF", "a = 1\r\n[t]\r\nb = 2\r\n", crlf(TOP) + "a = 1\r\n[t]\r\nb = 2\r\n" + crlf(CODEX)},
      {"no final line end gains none", "a = 1", TOP + "a = 1\n" + codex_no_eol},
      {"a lone CR stays", "a = 1\rb = 2\n", TOP + "a = 1\rb = 2\n" + CODEX},
      {"array of tables is not a guarded header", "[[mcp_servers.quillmere]]\n",
       TOP + "[[mcp_servers.quillmere]]\n" + CODEX},
      {"the user's own default provider is kept", "# mine\n" + own + "\n[t]\nx = 1\n",
       "# mine\n" + own + "\n[t]\nx = 1\n" + CODEX, false,
       "kept your own `" + own + "` (re-run with --force to make Quillmere the default; until then use `codex -c "
       "model_provider=quillmere`)"},
      {"forced: set aside in place and put back on removal", "# mine\n" + own + "\n[t]\nx = 1\n",
       "# mine\n" + std::string(BEGIN) + "\n# quillmere set aside: " + own + "\nmodel_provider = \"quillmere\"\n" +
           std::string(END) + "\n[t]\nx = 1\n" + CODEX,
       true},
      {"a default under a table is not top-level", "[t]\nmodel_provider = \"x\"\n",
       TOP + "[t]\nmodel_provider = \"x\"\n" + CODEX},
  };
  for (const auto& c : cases) {
    AgentHome h;
    UserHome::write(h.codex(), c.before);
    const auto r = apply_codex_profile(h.home.path(), DEFAULT_DAEMON_URL, c.force);
    EXPECT_EQ(r.error, std::nullopt) << c.name;
    EXPECT_TRUE(r.found && r.modified) << c.name;
    EXPECT_EQ(r.note, c.note) << c.name;
    EXPECT_EQ(UserHome::read(h.codex()), c.after) << c.name;
    ASSERT_TRUE(r.backup_path) << c.name;
    EXPECT_EQ(UserHome::read(*r.backup_path), c.before) << c.name;
    // The same force flag is passed again: a forced file must not have its own quillmere line set
    // aside as though it were the user's, and a kept default must not count as a change.
    EXPECT_FALSE(apply_codex_profile(h.home.path(), DEFAULT_DAEMON_URL, c.force).modified) << c.name << ": settled";
    // With one client selected the result holds one entry, so index 0 is Codex.
    EXPECT_TRUE(agents::remove_all(h.home.path(), std::set<std::string>{"codex"})[0].removed) << c.name;
    EXPECT_EQ(UserHome::read(h.codex()), c.removed.value_or(c.before)) << c.name << ": byte for byte";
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
    // Looks for a part of the message, as the marker row gives only its beginning.
    EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
    EXPECT_FALSE(r.modified);
    EXPECT_EQ(UserHome::read(h.codex()), c.text) << c.name;
    // A refusal comes before anything is written, so not even a backup appears.
    EXPECT_EQ(h.listing(h.codex().parent_path()), std::vector<std::string>{"config.toml"}) << c.name;
  }
}

TEST(AgentConfig, AnotherDaemonUrlReplacesTheBlockAndKeepsTheFirstBackup) {
  AgentHome h;
  UserHome::write(h.codex(), "mine = 1\n");
  EXPECT_TRUE(apply_codex_profile(h.home.path()).backup_path);
  // The file changes but no backup path is reported: the backup of the first apply exists already.
  // Overwriting it would replace the user's text with a patched copy, and the original would be
  // lost.
  const auto moved = apply_codex_profile(h.home.path(), "http://localhost:9090/");
  EXPECT_TRUE(moved.modified);
  EXPECT_EQ(moved.backup_path, std::nullopt);
  EXPECT_EQ(UserHome::read(h.codex().string() + ".quillmere.bak"), "mine = 1\n");
  EXPECT_NE(UserHome::read(h.codex()).find("base_url = \"http://localhost:9090/providers/openai/v1\""),
            std::string::npos);
  // A quote in a configured address stays inside its TOML string.
  apply_codex_profile(h.home.path(), "http://x\"\nevil = 1");
  // The pattern ends in a backslash and a quote, so the quote from the address was escaped.
  // Unescaped, it would close the string and let the next line of the address become a key of its
  // own.
  EXPECT_NE(UserHome::read(h.codex()).find(R"(base_url = "http://x\")"), std::string::npos);
}

TEST(AgentConfig, GrokLegacyTableUpgradeAndOtherModelTables) {
  // The last line is followed by two blank lines, which makes three line feeds at the end; the
  // upgrade below has to put its new key before those blank lines.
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
    // The three characters cut off are the end of the env_key line and the two blank lines. After
    // the new key come four line feeds: its own line end, one added blank line and the two that
    // were there before.
    const std::string upgraded = "# mine\n" + legacy.substr(0, legacy.size() - 3) + "\n" +
                                 R"(env_http_headers = { "X-Project-Id" = "QUILLMERE_PROJECT_ID" })" +
                                 "\n\n"  // then the blank lines that stood before the next header
                                 "\n\n" +
                                 "[other]\nx = 1\n";
    // Only the MCP block is appended. The full Grok block would define [model.quillmere-xai] a
    // second time, which TOML does not allow.
    EXPECT_EQ(UserHome::read(h.grok()), upgraded + GROK_MCP);
    EXPECT_FALSE(apply_grok_model(h.home.path()).modified) << "settled";
    EXPECT_TRUE(agents::remove_all(h.home.path(), std::set<std::string>{"grok-build"})[0].removed);
    EXPECT_EQ(UserHome::read(h.grok()), upgraded) << "the upgraded table is the user's";
  }
  {
    AgentHome h;
    std::string elsewhere = legacy;
    // The port is the one difference from the legacy text, and it is enough for the table to count
    // as the user's own and be refused instead of upgraded.
    elsewhere.replace(elsewhere.find("8080"), 4, "9090");
    UserHome::write(h.grok(), elsewhere);
    const auto r = apply_grok_model(h.home.path());
    EXPECT_EQ(r.error, "[model.quillmere-xai] already exists outside Quillmere's managed block");
    EXPECT_EQ(UserHome::read(h.grok()), elsewhere);
  }
  {
    AgentHome h;
    // This table already has the fifth key, so there is nothing to upgrade: it stays byte for byte
    // and only the MCP block is added after it.
    const std::string five = legacy + R"(env_http_headers = { "X-Project-Id" = "QUILLMERE_PROJECT_ID" })" "\n";
    UserHome::write(h.grok(), five);
    EXPECT_TRUE(apply_grok_model(h.home.path()).modified);
    EXPECT_EQ(UserHome::read(h.grok()), five + GROK_MCP);
  }
  {
    AgentHome h;
    UserHome::write(h.grok(), "not = [toml\n");
    apply_grok_model(h.home.path());
    EXPECT_EQ(UserHome::read(h.grok()), "not = [toml\n" + GROK);
  }
  {
    AgentHome h;
    // Here `model` is text, so no [model.…] table can exist beside it. This case is thrown as an
    // exception, unlike the refusals above, which come back in the result's error.
    UserHome::write(h.grok(), "model = \"grok-3\"\n");
    EXPECT_THROW(apply_grok_model(h.home.path()), engine::TypeError);
  }
}

TEST(AgentConfig, RemoveAllAndClientSelection) {
  AgentHome h;
  // An empty selection means no client at all, while leaving the selection out means both of them.
  EXPECT_TRUE(apply_all(h.home.path(), DEFAULT_DAEMON_URL, std::set<std::string>{}).empty());
  // A name that is not an agent client is passed over without an error or a result of its own.
  const auto only = apply_all(h.home.path(), DEFAULT_DAEMON_URL, std::set<std::string>{"grok-build", "cursor"});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].client, "grok-build");
  UserHome::write(h.codex(), "a = 1\n");
  // Results come in a fixed order, Codex first and Grok Build second, whether or not a file holds
  // a block.
  const auto removed = agents::remove_all(h.home.path());
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_TRUE(removed[0].found);
  EXPECT_FALSE(removed[0].removed) << "no block: not written";
  EXPECT_TRUE(removed[1].removed);
  EXPECT_FALSE(fs::exists(h.grok().parent_path())) << "made by the apply, holding nothing else: gone with its folder";
  const auto missing = agents::remove_all(h.home.path(), std::set<std::string>{"grok-build"});
  EXPECT_FALSE(missing[0].found);
  EXPECT_EQ(missing[0].error, std::nullopt);
  // A block of an earlier release (one blank line before it) leaves that line.
  UserHome::write(h.codex(), "a = 1\n\n" + CODEX);
  // The file holds just the end block, without the default-provider block at the top; removal does
  // not need the two to be present together.
  EXPECT_TRUE(agents::remove_all(h.home.path())[0].removed);
  EXPECT_EQ(UserHome::read(h.codex()), "a = 1\n\n");
  // An empty file of the user's (it has a backup) stays, empty.
  AgentHome e;
  UserHome::write(e.codex(), "");
  EXPECT_TRUE(apply_codex_profile(e.home.path()).modified);
  EXPECT_TRUE(agents::remove_all(e.home.path())[0].removed);
  // Compare the Grok file above, which apply had created and removal deleted. Both end up without
  // text, and the backup tells them apart.
  EXPECT_TRUE(fs::exists(e.codex()));
  EXPECT_EQ(UserHome::read(e.codex()), "");
}

}  // namespace
