// The core API serves only the local user who runs it: another user's
// client gets one 403 on every road (HTTP routes, MCP, the SSE transport,
// the WebSocket) before anything of its request is read, whichever of the
// two runs the server; the user who runs it is served as before. Drives the
// real executable; acting as another user needs root (as in CI).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/other_user.hpp"

using nlohmann::json;
using testsupport::ApiProcess;

namespace {

constexpr const char* kRefusal = R"({"detail":"connection from another local user refused"})";

std::string mcp_initialize() {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  return "POST /mcp/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct Road {
  const char* name;
  std::string request;
  int served;  // the status the server's own user gets
};

std::vector<Road> roads() {
  return {
      {"health", testsupport::raw_get("/health"), 200},
      {"data route", testsupport::raw_get("/context?project_id=default"), 200},
      {"data write", testsupport::raw_post_json("/sessions", R"({"session_id":"s1","project_id":"p","started_at":"2026-01-01T00:00:00Z"})"), 200},
      {"MCP", mcp_initialize(), 200},
      {"MCP over SSE", testsupport::raw_get("/mcp/sse"), 200},
      {"WebSocket", testsupport::raw_websocket_upgrade("/telemetry/live"), 101},
  };
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(OwnUserOnly, ACoreRunByRootRefusesAnotherUserOnEveryRoad) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ApiProcess api;
  auto sessions = [&] {
    auto conn = core::storage::open_core_file(api.db_path());
    return conn.scalar("SELECT COUNT(*) FROM sessions")->as_int();
  };
  for (const auto& road : roads()) {
    const std::string refused = testsupport::raw_exchange_as_other_user(api.port(), road.request);
    EXPECT_EQ(testsupport::raw_status(refused), 403) << road.name << "\n" << refused;
    EXPECT_EQ(testsupport::raw_body(refused), kRefusal) << road.name;
  }
  EXPECT_EQ(sessions(), 0) << "the refused write wrote nothing";
  // Its own user: served as before (streams are cut short by the timeout).
  for (const auto& road : roads()) {
    const std::string served = testsupport::raw_exchange(api.port(), road.request, std::chrono::milliseconds(500));
    EXPECT_EQ(testsupport::raw_status(served), road.served) << road.name << "\n" << served.substr(0, 300);
  }
  EXPECT_EQ(sessions(), 1);
  // Logged once for all six refusals, with the uid and nothing of a request
  // (the server's own lines go to standard output).
  api.stop(SIGTERM);
  const std::string log = api.output();
  EXPECT_EQ(count(log, "refused a connection from another local user (uid 65534)"), 1) << log;
  EXPECT_EQ(log.find("telemetry/live"), std::string::npos);
}

TEST(OwnUserOnly, AnotherUserCannotRegisterAndReadBackARootOnlyFolder) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ApiProcess api;
  const auto secret = api.home() / "private";
  std::filesystem::create_directories(secret);
  std::ofstream(secret / "notes.py") << "TOKEN = 'only-root-may-read-this'\n";
  ::chmod(secret.c_str(), 0700);
  ::chmod((secret / "notes.py").c_str(), 0600);

  const std::string registered = testsupport::raw_exchange_as_other_user(
      api.port(), testsupport::raw_post_json("/projects/register", json{{"path", secret.string()}}.dump()));
  EXPECT_EQ(testsupport::raw_status(registered), 403) << registered;
  const std::string read = testsupport::raw_exchange_as_other_user(
      api.port(), testsupport::raw_get("/context/injection?project_id=default&query=t"));
  EXPECT_EQ(testsupport::raw_status(read), 403);
  EXPECT_EQ(read.find("only-root-may-read-this"), std::string::npos);

  const std::string listed = testsupport::raw_exchange(api.port(), testsupport::raw_get("/api/projects"));
  ASSERT_EQ(testsupport::raw_status(listed), 200) << listed;
  EXPECT_EQ(json::parse(testsupport::raw_body(listed))["count"], 0) << "nothing was registered, so nothing is indexed";
}

TEST(OwnUserOnly, ACoreRunByAnotherUserRefusesRoot) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ApiProcess::Options options;
  options.as_other_user = true;
  ApiProcess api(options);
  const std::string refused = testsupport::raw_exchange(api.port(), testsupport::raw_get("/health"));
  EXPECT_EQ(testsupport::raw_status(refused), 403) << refused;
  EXPECT_EQ(testsupport::raw_body(refused), kRefusal);
  for (const auto& road : roads()) {
    const std::string served =
        testsupport::raw_exchange_as_other_user(api.port(), road.request, std::chrono::milliseconds(500));
    EXPECT_EQ(testsupport::raw_status(served), road.served) << road.name << "\n" << served.substr(0, 300);
  }
  api.stop(SIGTERM);
  const std::string log = api.output();
  EXPECT_NE(log.find("refused a connection from another local user (uid 0)"), std::string::npos) << log;
}
