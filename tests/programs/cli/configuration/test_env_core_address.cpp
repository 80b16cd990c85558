// The MCP entries that `env apply` writes name the core at the configured
// address (`[tessary] core_url`), not a fixed 127.0.0.1:8000, and `env
// remove` takes them back.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

TEST(EnvCoreAddress, McpEntriesFollowTheConfiguredCorePort) {
  testsupport::TempDir dir;
  const fs::path home = dir.path();
  UserHome::write(home / ".bashrc", "alias ll='ls -l'\n");
  UserHome::write(home / ".quillmere-orvo" / "harness.toml", "[tessary]\ncore_url = \"http://127.0.0.1:8123/\"\n");
  // Cursor is installed: its command is on PATH, its configuration exists.
  UserHome::write(home / ".cursor" / "mcp.json", "{\"mcpServers\": {}}\n");
  UserHome::write(home / "bin" / "cursor", "#!/bin/sh\nexit 0\n");
  fs::permissions(home / "bin" / "cursor", fs::perms::owner_all);
  const std::vector<std::string> env{"HOME=" + home.string(), "QS_TEST_CORE_URL=", "TY_HARNESS_SKIP_USER_CONFIG=",
                                     "PATH=" + (home / "bin").string() + ":/usr/bin:/bin",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};

  const auto applied = testsupport::run_binary({"env", "apply"}, env);
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  const auto cursor = nlohmann::json::parse(UserHome::read(home / ".cursor" / "mcp.json"));
  EXPECT_EQ(cursor["mcpServers"]["quillmere"]["url"], "http://127.0.0.1:8123/mcp/") << cursor.dump();
  for (const fs::path& file : {home / ".cursor" / "mcp.json", home / ".continue" / "mcpServers" / "quillmere.yaml",
                               home / ".codex" / "config.toml"}) {
    const std::string text = UserHome::read(file);
    if (text.empty()) continue;  // not written for a tool that is not there
    EXPECT_EQ(text.find("127.0.0.1:8000"), std::string::npos) << file << "\n" << text;
  }

  const auto removed = testsupport::run_binary({"env", "remove"}, env);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  const auto after = nlohmann::json::parse(UserHome::read(home / ".cursor" / "mcp.json"));
  EXPECT_FALSE(after["mcpServers"].contains("quillmere")) << after.dump();
}

}  // namespace
