// GET /api/integrations and POST /api/integrations/configure on the core
// application, in a temporary home with fake tools on PATH, a fake proxy
// and a fake MCP endpoint: the report of an empty machine, the refusals
// (no file touched), and a confirmed apply followed by a restore, with what
// each says it changed and what the files then hold. Prints the report's
// timings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "../../../core/api/core_db_server.hpp"
#include "support/scoped_env.hpp"
#include "support/user_home.hpp"
#include "engine/overlay/system/integration_routes.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::UserHome;

// Answers "/" like the proxy and "/mcp/" like the core's MCP endpoint.
std::unique_ptr<testsupport::ServerThread> fake_peer() {
  // One server stands for both peers, told apart by the path alone. It is returned on the heap so
  // that a test can hold it for as long as requests may reach it.
  return std::make_unique<testsupport::ServerThread>(
      [](common::net::Request& req, common::net::ResponseWriter& w) -> common::net::Task<void> {
        common::net::Response r;
        r.headers.set("content-type", "application/json");
        r.body = req.path == "/mcp/" ? R"({"jsonrpc":"2.0","id":"x","result":{"protocolVersion":"2025-03-26","serverInfo":{}}})"
                                     : R"({"status": "alive", "version": "1.2"})";
        co_await w.send(std::move(r));
      });
}

// Maps each regular file's path to its content, so comparing two snapshots shows a file added,
// removed or changed. Empty directories and file modes are not part of it.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[e.path().string()] = UserHome::read(e.path());
  return files;
}

// Turns a JSON list into plain strings for comparison; an entry that is not a string throws and so
// fails the test.
std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// The pointer leads into the report passed in, so it is good only while that report lives; nullptr
// means no row has that name.
const json* row(const json& health, const std::string& name) {
  for (const auto& r : health["integrations"])
    if (r["name"] == name) return &r;
  return nullptr;
}

// The core is declared after the home, so it is built when the temporary home is in place and
// destroyed before the home goes. SetUp and the tests set variables after the core exists, so the
// routes have to see the values current at the time of a request.
class IntegrationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // With only the temporary bin on PATH, a tool is found there just when the test has put it
    // there, whatever the machine has installed.
    home.env.set("SHELL", "/bin/bash").set("PATH", (home.path() / "bin").string());
    home.env.set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()));
    fs::create_directories(home.path() / "bin");
    engine::overlay::register_integration_routes(s.app);
  }
  // Points the proxy's port at one that was just free, with no server of the test behind it, and
  // keeps the number because the report's text quotes it.
  void proxy_down() {
    down_port = testsupport::free_loopback_port();
    home.env.set("QS_TEST_HARNESS_PORT", std::to_string(down_port));
  }
  // Sets the proxy port and the MCP address to the same server, which must stay alive for the rest
  // of the test.
  void peers_up(const testsupport::ServerThread& peer) {
    home.env.set("QS_TEST_HARNESS_PORT", std::to_string(peer.port()));
    home.env.set("QS_TEST_MCP_URL", peer.url("/mcp/"));
  }
  // The script only exits with 0: it stands for a tool that is installed, not for one that does
  // anything.
  void tool(const std::string& name) {
    const fs::path p = home.path() / "bin" / name;
    UserHome::write(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), 0755);
  }
  // Writes the request by hand because it needs an Origin header of the test's choice.
  // Content-Length is taken from the body, and Connection: close lets the exchange end with the
  // reply.
  testsupport::CoreDbServer::Answer with_origin(const std::string& origin, const std::string& body) {
    const std::string bytes = "POST /api/integrations/configure HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(s.server.port()) + "\r\nOrigin: " + origin +
                              "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto out = testsupport::raw_exchange(s.server.port(), bytes, std::chrono::seconds(30));
    return {testsupport::raw_status(out), testsupport::raw_body(out)};
  }

  UserHome home;
  int down_port = 0;
  testsupport::CoreDbServer s;
};

TEST_F(IntegrationRoutes, NothingInstalledProxyDown) {
  auto peer = fake_peer();
  proxy_down();
  // The MCP endpoint answers while the proxy does not, so the report has to tell the two apart.
  home.env.set("QS_TEST_MCP_URL", peer->url("/mcp/"));
  const auto start = std::chrono::steady_clock::now();
  const auto answer = s.request("GET", "/api/integrations");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json report = answer.json();
  ASSERT_EQ(report["integrations"].size(), 10u);
  // With the proxy down the first row is unsupported too, even though its detail says the MCP
  // check passed.
  for (const auto& r : report["integrations"]) EXPECT_EQ(r["status"], "unsupported") << r["name"];
  const std::string port = std::to_string(down_port);
  EXPECT_EQ(report["integrations"][0]["detail"], "not reachable on 127.0.0.1:" + port + "; live MCP initialize passed");
  EXPECT_EQ(report["integrations"][0]["action"], "Run `quillmere-scrivan start` or `quillmere-scrivan install --yes-start-at-login`.");
  // Compared as text, so the order of the two keys counts as well as their values.
  EXPECT_EQ(report["verification"].dump(), R"({"harness":false,"mcp":true})");
  // The time is printed for the reader and not checked, so a slow machine does not fail the test.
  std::printf("[ figures ] GET /api/integrations, proxy down, no `code` on PATH: %.1f ms\n", ms);
}

TEST_F(IntegrationRoutes, RefusalsTouchNothing) {
  // A tool, a session file and a profile are laid out so that an apply would have something to
  // change; on an empty home an unchanged snapshot would prove little.
  tool("cursor");
  UserHome::write(home.path() / ".continue/sessions/sessions.json", "[]");
  UserHome::write(home.path() / ".bashrc", "# mine\n");
  const auto before = snapshot(home.path());
  // An empty origin means the plain request without that header, and an empty detail means only
  // the status is checked. The second case has two mistakes and expects the message about
  // confirmation, which fixes the order of the checks. Action names must match exactly, so
  // "Restore" and "apply " with a blank are both refused.
  struct Case {
    const char* name;
    std::string origin;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"empty object", "", "{}", 400, "Explicit confirmation is required"},
      {"not confirmed, unknown action", "", R"({"confirmed": false, "action": "x"})", 400,
       "Explicit confirmation is required"},
      {"capital Restore", "", R"({"confirmed": true, "action": "Restore"})", 400, "Unknown configuration action"},
      {"trailing blank", "", R"({"confirmed": true, "action": "apply "})", 400, "Unknown configuration action"},
      {"foreign origin", "https://evil.example", R"({"confirmed": true, "action": "apply"})", 403, ""},
      {"a loopback page on another port", "http://127.0.0.1:1", R"({"confirmed": true, "action": "apply"})", 403, ""},
      {"confirmed not a boolean", "", R"({"confirmed": [1]})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto answer = c.origin.empty() ? s.request("POST", "/api/integrations/configure", c.body)
                                         : with_origin(c.origin, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(json::parse(answer.body)["detail"], c.detail) << c.name;
    }
    // Compared after every case and not once at the end, so the case that touched a file is the
    // one named.
    EXPECT_EQ(snapshot(home.path()), before) << c.name;
  }
}

TEST_F(IntegrationRoutes, ApplyThenRestore) {
  auto peer = fake_peer();
  peers_up(*peer);
  tool("cursor");
  tool("codex");
  UserHome::write(home.path() / ".continue/sessions/sessions.json", "[]");
  const std::string h = home.path().string();

  // No action is sent: a confirmed request without one is an apply.
  const auto applied = s.post("/api/integrations/configure", {{"confirmed", true}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const json a = applied.json();
  // The order is part of the comparison, so this fixes the sequence of the steps as well as which
  // of them ran.
  EXPECT_EQ(strings(a["changed"]),
            (std::vector<std::string>{"environment:ANTHROPIC_BASE_URL", "environment:OPENAI_BASE_URL",
                                      "environment:OPENAI_API_BASE", "environment:AIDER_OPENAI_API_BASE",
                                      "environment:KIMI_BASE_URL", "environment:GOOGLE_GEMINI_BASE_URL", "Cursor MCP",
                                      "Continue MCP", "Continue routed model", "codex profile", "bash project hook"}));
  EXPECT_EQ(a["errors"], json::array()) << a["errors"];
  // Cursor ends as mcp-only and Codex as routed, so the report keeps apart a tool that only has
  // the MCP entry and one whose traffic goes to the proxy.
  EXPECT_EQ((*row(a["health"], "Cursor"))["status"], "mcp-only");
  EXPECT_EQ((*row(a["health"], "Codex"))["status"], "routed");
  EXPECT_EQ((*row(a["health"], "Terminal agents (Claude, OpenAI, Aider, Kimi, Gemini)"))["status"], "routed");
  EXPECT_EQ((*row(a["health"], "Continue"))["status"], "routed");
  // Tools that were not found must not get a configuration directory of their own.
  EXPECT_FALSE(fs::exists(home.path() / ".grok")) << "Grok Build was not found";
  EXPECT_FALSE(fs::exists(home.path() / ".gemini")) << "Google Antigravity was not found";

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(s.request("GET", "/api/integrations").status, 200);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The fake `code` is added only after the first timed request, so the two figures differ by what
  // finding and running it costs. It prints two extension names whatever its arguments are.
  const fs::path code = home.path() / "bin" / "code";
  UserHome::write(code, "#!/bin/sh\necho github.copilot\necho vantler.quillmere-scrivan\n");
  ::chmod(code.c_str(), 0755);
  start = std::chrono::steady_clock::now();
  const auto with_code = s.request("GET", "/api/integrations");
  const double code_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(with_code.status, 200);
  EXPECT_EQ((*row(with_code.json(), "VS Code extension"))["status"], "active") << "the editor lists the extension";
  std::printf("[ figures ] GET /api/integrations, proxy and MCP up: %.1f ms without `code`, %.1f ms with a fake `code`\n",
              ms, code_ms);

  const auto restored = s.post("/api/integrations/configure", {{"confirmed", true}, {"action", "restore"}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  const json r = restored.json();
  // This is not the apply's list again: the Continue model and the bash hook are now reported by
  // what was taken back, as "Continue:config.yaml" and "shell hook:" with the profile's path, and
  // both stand at the end.
  EXPECT_EQ(strings(r["changed"]),
            (std::vector<std::string>{"environment:ANTHROPIC_BASE_URL", "environment:OPENAI_BASE_URL",
                                      "environment:OPENAI_API_BASE", "environment:AIDER_OPENAI_API_BASE",
                                      "environment:KIMI_BASE_URL", "environment:GOOGLE_GEMINI_BASE_URL", "Cursor MCP",
                                      "Continue MCP", "codex profile", "Continue:config.yaml",
                                      "shell hook:" + h + "/.bashrc"}));
  EXPECT_EQ(r["errors"], json::array()) << r["errors"];
  const std::string bashrc = UserHome::read(home.path() / ".bashrc");
  // Two separate pieces went into the profile, the block of variables and the directory hook, so
  // each is looked for by its own marker.
  EXPECT_EQ(bashrc.find("tessary-orvo env BEGIN"), std::string::npos) << bashrc;
  EXPECT_EQ(bashrc.find("quillmere cd-hook"), std::string::npos) << bashrc;
  EXPECT_FALSE(fs::exists(home.path() / ".continue/config.yaml"));
  EXPECT_FALSE(fs::exists(home.path() / ".continue/mcpServers/quillmere.yaml"));
  // Taking back the files is not enough: a directory that exists only because of the apply has to
  // go too.
  EXPECT_FALSE(fs::exists(home.path() / ".cursor")) << "made by the apply, holding nothing of the user's";
  EXPECT_FALSE(fs::exists(home.path() / ".codex")) << "made by the apply, holding nothing of the user's";
  EXPECT_FALSE(fs::exists(home.path() / ".continue/mcpServers"));
  // The peers are still up here, so a row left as routed would mean that some configuration
  // survived the restore.
  for (const auto& row_value : r["health"]["integrations"])
    EXPECT_NE(row_value["status"], "routed") << row_value["name"];
}

// A value the one-step configure reports as kept stays in effect: the hook
// it installs in the same action leaves the user's variable alone, outside
// a repository and inside one, and points the others at the proxy.
TEST_F(IntegrationRoutes, TheHookKeepsWhatTheApplyKept) {
  auto peer = fake_peer();
  peers_up(*peer);
  // The user's own export is in the profile before the apply, pointing somewhere other than the
  // proxy.
  const std::string mine = "# my settings\nexport OPENAI_BASE_URL=https://gw.example/v1\n";
  UserHome::write(home.path() / ".bashrc", mine);
  // The shell runs the hook with the command line on PATH: it prints a route.
  UserHome::write(home.path() / "bin" / "quillmere-scrivan",
                  "#!/bin/sh\necho http://localhost:8080/projects/demo\n");
  ::chmod((home.path() / "bin" / "quillmere-scrivan").c_str(), 0755);
  const auto applied = s.post("/api/integrations/configure", {{"confirmed", true}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Exactly one error is expected: the one variable in conflict is named with the value that
  // stays, and the others go through without complaint.
  EXPECT_EQ(strings(applied.json()["errors"]),
            std::vector<std::string>{"environment:OPENAI_BASE_URL: conflicts with 'https://gw.example/v1'"});
  const fs::path repo = home.path() / "repo";
  fs::create_directories(repo);
  // git is called by its full path because PATH holds only the temporary bin at this point.
  ASSERT_EQ(testsupport::run_program("/usr/bin/git", {"init", "-q", repo.string()}).status, 0);
  // An interactive bash reads ~/.bashrc, which is where the hook was installed. HOME and PATH are
  // passed explicitly, with the temporary bin in front, so the fake command line is found along
  // with the system's programs.
  const auto in = [&](const fs::path& dir) {
    return testsupport::run_program(
               "/bin/bash", {"-ic", "cd " + dir.string() + " && echo $OPENAI_BASE_URL $ANTHROPIC_BASE_URL"},
               {"HOME=" + home.path().string(), "PATH=" + (home.path() / "bin").string() + ":/usr/bin:/bin"})
        .out;
  };
  EXPECT_EQ(in(home.path()), "https://gw.example/v1 http://localhost:8080/providers/anthropic\n");
  EXPECT_EQ(in(repo), "https://gw.example/v1 http://localhost:8080/projects/demo/providers/anthropic\n");

  const auto restored = s.post("/api/integrations/configure", {{"confirmed", true}, {"action", "restore"}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Comparing the whole content also catches a stray blank line or a moved export, which a search
  // for markers would miss.
  EXPECT_EQ(UserHome::read(home.path() / ".bashrc"), mine) << "byte for byte";
}

// A read-only profile is left alone and said to be; the writable one is
// routed.
TEST_F(IntegrationRoutes, AReadOnlyProfileIsLeftAloneAndSaidToBe) {
  UserHome::write(home.path() / ".bashrc", "# mine\n");
  UserHome::write(home.path() / ".profile", "# mine too\n");
  ::chmod((home.path() / ".profile").c_str(), 0444);
  const auto applied = s.post("/api/integrations/configure", {{"confirmed", true}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const auto errors = strings(applied.json()["errors"]);
  // Looked up in the list and not compared with all of it, so other errors would not disturb this
  // check. The message has to carry the path twice, the second time inside the command that mends
  // it.
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "environment: " + (home.path() / ".profile").string() + " is read-only: make it writable (chmod u+w " +
                          (home.path() / ".profile").string() + ")"),
            errors.end())
      << applied.body;
  // The profile is checked for its exact old content, while the one next to it must have received
  // the block: one refused file does not stop the other.
  EXPECT_EQ(UserHome::read(home.path() / ".profile"), "# mine too\n");
  EXPECT_NE(UserHome::read(home.path() / ".bashrc").find("tessary-orvo env BEGIN"), std::string::npos);
}

// A profile that is not a regular file is named among the errors and left
// as it is, without waiting on the FIFO; the other tools are still done.
TEST_F(IntegrationRoutes, AProfileThatIsAFifoIsNamedAndTheRestIsDone) {
  tool("cursor");
  // Opening a FIFO to read normally blocks until someone opens it to write, and nobody does here,
  // so an apply that simply opened its profile would never answer.
  ASSERT_EQ(::mkfifo((home.path() / ".bashrc").c_str(), 0600), 0);
  const auto answer = s.post("/api/integrations/configure", {{"confirmed", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto errors = strings(answer.json()["errors"]);
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "environment: " + (home.path() / ".bashrc").string() +
                          " is a FIFO, not a regular file: replace it with a regular file"),
            errors.end())
      << answer.body;
  // The FIFO must still be one, not replaced by a regular file on the way.
  EXPECT_TRUE(fs::is_fifo(home.path() / ".bashrc"));
  // The Cursor entry shows that the apply went on to the tools after the profile had been turned
  // down.
  EXPECT_TRUE(fs::exists(home.path() / ".cursor" / "mcp.json"));
}

}  // namespace
