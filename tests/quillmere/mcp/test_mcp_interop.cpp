// The official MCP TypeScript SDK client (tests/interop/mcp, installed by
// tools/install-deps.sh) against the built executable's `api` on a seeded
// core database, over streamable HTTP and over SSE.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quillmere/layer3/db.hpp"
#include "support/api_process.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;

TEST(McpInterop, OfficialSdkClientOverBothTransports) {
  const auto dir = testsupport::source_dir() / "tests" / "interop" / "mcp";
  if (!std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the SDK client is not installed here (tools/install-deps.sh installs it)";

  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .prepare = [](const std::filesystem::path& db) {
        std::filesystem::create_directories(db.parent_path());
        auto conn = quillmere::layer3::open_core_file(db);
        quillmere::layer3::init_db(conn);
        conn.execute(
            "INSERT INTO chat_sessions (id, provider_id, external_session_id, title) VALUES"
            " ('cs_1', 'chatgpt', 'ext-1', 'Interop')");
        for (const char* text : {"the quick brown fox", "jumps over the lazy dog", "the quick brown fox"})
          conn.execute(
              "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, chat_session_id, role, text,"
              " provider) VALUES ('s', 1, 'demo', 'cs_1', 'user', ?, 'openai')",
              {text});
        conn.commit();
      }});

  const std::string expect = R"({
    "tools": ["get_context", "list_chat_sessions", "get_chat_history", "search_memory", "get_dashboard_stats"],
    "calls": [
      {"name": "get_context", "arguments": {"project_id": "demo"}, "expect": {"count": 2}},
      {"name": "list_chat_sessions", "arguments": {}, "expect": {"count": 1}},
      {"name": "get_chat_history", "arguments": {"chat_session_id": "cs_1", "limit": 2}, "expect": {"count": 2, "title": "Interop"}},
      {"name": "search_memory", "arguments": {"query": "LAZY"}, "expect": {"count": 1}},
      {"name": "search_memory", "arguments": {"query": "   "}, "expect": {"error": "empty_query"}},
      {"name": "get_dashboard_stats", "arguments": {}, "expect": {"sessions": 1}}
    ],
    "refused": [
      {"name": "get_context", "arguments": {"limit": "many"}},
      {"name": "get_chat_history", "arguments": {}},
      {"name": "no_such_tool", "arguments": {}}
    ]})";
  testsupport::ChildProcess node({"node", (dir / "interop.mjs").string(), api.url(""), expect});
  const std::string out = node.read_rest(60s);
  EXPECT_EQ(node.wait(10s), 0) << out << "\n--- core log ---\n" << api.log();
  EXPECT_NE(out.find("interop passed"), std::string::npos) << out;
}

}  // namespace
