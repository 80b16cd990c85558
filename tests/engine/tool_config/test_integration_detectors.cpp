// The read-only probes behind the integration report: registered MCP entries,
// managed blocks, the routing state of the proxy variables, installed
// applications and extensions, Continue's footprints and routing, the
// accepted spellings of the proxy's address, and the live MCP initialize
// against a loopback fake (statuses, late markers, silence).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/tool_config/integration_detectors.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace engine::tool_config;
using testsupport::UserHome;

void write(const fs::path& p, const std::string& text) { UserHome::write(p, text); }

void make_executable(const fs::path& p) {
  write(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
}

struct Home {
  Home() { home.env.set("PATH", "/nonexistent-bin").set("SHELL", "/bin/bash"); }
  fs::path operator/(const std::string& rel) const { return home.path() / rel; }
  UserHome home;
};

TEST(IntegrationDetectors, ReadJsonGivesAnObjectOrNothing) {
  Home h;
  struct Case {
    const char* name;
    std::string bytes;
    json expected;
  } cases[] = {
      {"object", R"({"a": 1})", json{{"a", 1}}},
      {"array", "[1, 2]", json::object()},
      {"invalid JSON", "{nope", json::object()},
      {"not UTF-8", "{\"a\": \"\xff\"}", json::object()},
  };
  for (const auto& c : cases) {
    write(h / "f.json", c.bytes);
    EXPECT_EQ(_read_json(h / "f.json"), c.expected) << c.name;
  }
  EXPECT_EQ(_read_json(h / "missing.json"), json::object());
}

TEST(IntegrationDetectors, McpServerEntry) {
  Home h;
  struct Case {
    const char* name;
    std::string file;
    bool expected;
  } cases[] = {
      {"trailing slash", R"({"mcpServers": {"quillmere": {"url": "http://127.0.0.1:8000/mcp/"}}})", true},
      {"two slashes", R"({"mcpServers": {"quillmere": {"url": "http://127.0.0.1:8000/mcp//"}}})", true},
      {"localhost", R"({"mcpServers": {"quillmere": {"url": "http://localhost:8000/mcp"}}})", false},
      {"empty url, serverUrl", R"({"mcpServers": {"quillmere": {"url": "", "serverUrl": "http://127.0.0.1:8000/mcp"}}})",
       true},
      {"other url beside serverUrl",
       R"({"mcpServers": {"quillmere": {"url": "http://x/mcp", "serverUrl": "http://127.0.0.1:8000/mcp"}}})", false},
      {"other case name", R"({"mcpServers": {"Quillmere": {"url": "http://127.0.0.1:8000/mcp"}}})", false},
      {"list of servers", R"({"mcpServers": [{"quillmere": {"url": "http://127.0.0.1:8000/mcp"}}]})", false},
      {"url not text", R"({"mcpServers": {"quillmere": {"url": 8000}}})", false},
      {"blank around", R"({"mcpServers": {"quillmere": {"url": " http://127.0.0.1:8000/mcp"}}})", false},
  };
  for (const auto& c : cases) {
    write(h / "mcp.json", c.file);
    EXPECT_EQ(_mcp_server(h / "mcp.json"), c.expected) << c.name;
  }
  EXPECT_FALSE(_mcp_server(h / "missing.json"));
}

TEST(IntegrationDetectors, ContinueMcpRegistration) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool expected;
  } cases[] = {
      {"upper-case name, slash",
       {{".continue/mcpServers/quillmere.yaml", "mcpServers:\n  - name: QUILLMERE\n    url: http://127.0.0.1:8000/mcp/\n"}},
       true},
      {"serverUrl only",
       {{".continue/config.yaml", "mcpServers:\n  - name: quillmere\n    serverUrl: http://127.0.0.1:8000/mcp\n"}},
       false},
      {"broken dedicated file, then config.yaml",
       {{".continue/mcpServers/quillmere.yaml", "mcpServers: [unclosed\n"},
        {".continue/config.yaml", "mcpServers:\n  - name: quillmere\n    url: http://127.0.0.1:8000/mcp\n"}},
       true},
      {"mapping instead of list",
       {{".continue/config.yaml", "mcpServers:\n  quillmere:\n    url: http://127.0.0.1:8000/mcp\n"}},
       false},
      {"config.yml", {{".continue/config.yml", "mcpServers:\n  - name: quillmere\n    url: http://127.0.0.1:8000/mcp\n"}},
       true},
      {"no files", {}, false},
  };
  for (const auto& c : cases) {
    Home h;
    for (const auto& [rel, text] : c.files) write(h / rel, text);
    EXPECT_EQ(_continue_mcp_registered(h.home.path()), c.expected) << c.name;
  }
}

TEST(IntegrationDetectors, ManagedBlockIsAPlainSubstring) {
  Home h;
  write(h / "a.toml", "x = 1 # [mcp_servers.quillmere] in a comment\n");
  EXPECT_TRUE(_has_managed_block(h / "a.toml", "[mcp_servers.quillmere]"));
  write(h / "b.toml", "[mcp_servers.other]\n");
  EXPECT_FALSE(_has_managed_block(h / "b.toml", "[mcp_servers.quillmere]"));
  write(h / "c.toml", "[mcp_servers.quillmere]\n\xff\xfe\n");
  EXPECT_FALSE(_has_managed_block(h / "c.toml", "[mcp_servers.quillmere]")) << "bytes that are not UTF-8: absent";
  EXPECT_FALSE(_has_managed_block(h / "missing.toml", "x"));
}

TEST(IntegrationDetectors, ProxyEnvRouting) {
  Home h;
  const json expected = {{"A", "http://localhost:8080/a"}, {"B", "http://localhost:8080"}};
  const std::string block = "# >>> tessary-orvo env BEGIN (managed) >>>\nexport A='http://localhost:8080/a'\n"
                            "export B='http://localhost:8080'\n# <<< tessary-orvo env END (managed) <<<\n";
  write(h / ".bashrc", block);
  write(h / ".zshrc", "# >>> tessary-orvo env BEGIN (managed) >>>\nexport A='http://localhost:8080/a'\n");
  write(h / ".profile", "# >>> tessary-orvo env BEGIN (managed) >>>\nexport A=\"http://localhost:8080/a\"\n"
                        "export B=\"http://localhost:8080\"\n");
  auto state = [&](json current, json manifest) {
    return json{{"expected", expected}, {"current", current}, {"manifest", manifest}};
  };
  auto manifest = [&](json applied, json rc_files) { return json{{"applied", applied}, {"rc_files", rc_files}}; };
  const json unset = {{"A", nullptr}, {"B", nullptr}};
  const std::string bashrc = (h / ".bashrc").string(), zshrc = (h / ".zshrc").string(),
                    profile = (h / ".profile").string(), missing = (h / "nope").string();
  struct Case {
    const char* name;
    json state;
    std::optional<std::string> platform;
    bool expected;
  } cases[] = {
      {"empty expected", json{{"expected", json::object()}, {"current", json::object()}}, std::nullopt, false},
      {"current matches, no manifest", state(expected, nullptr), std::nullopt, true},
      {"nt: current matches", state(expected, nullptr), "nt", true},
      {"nt: one differs, manifest ignored",
       state(json{{"A", "http://localhost:8080/a"}, {"B", "x"}}, manifest(expected, {bashrc})), "nt", false},
      // "current" is what a new shell gets: a block it does not get (a user's
      // export below it, a profile the shell does not read) routes nothing.
      {"manifest and complete profile, not in force", state(unset, manifest(expected, {bashrc})), std::nullopt, false},
      {"empty platform name as missing", state(unset, manifest(expected, {bashrc})), "", false},
      {"profile lacks one export", state(unset, manifest(expected, {zshrc})), std::nullopt, false},
      {"double-quoted exports", state(unset, manifest(expected, {profile})), std::nullopt, false},
      {"missing first profile passed over", state(unset, manifest(expected, {missing, bashrc})), std::nullopt, false},
      {"applied differs", state(unset, manifest(json{{"A", "x"}, {"B", "http://localhost:8080"}}, {bashrc})),
       std::nullopt, false},
      {"empty rc_files", state(unset, manifest(expected, json::array())), std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_proxy_env_is_routed(c.state, c.platform), c.expected) << c.name;
}

TEST(IntegrationDetectors, HookInTheUsersShellOrAPowerShellProfile) {
  const std::string hook = "# >>> quillmere cd-hook >>>\n# <<< quillmere cd-hook <<<\n";
  struct Case {
    const char* name;
    const char* shell;
    const char* profile;
    bool expected;
  } cases[] = {
      {"bash profile", "/bin/bash", ".bashrc", true},
      {"zsh profile", "/usr/bin/zsh", ".zshrc", true},
      {"bash hook but zsh user", "/usr/bin/zsh", ".bashrc", false},
      {"Windows PowerShell profile only", "/bin/bash", "Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1",
       true},
      {"fish", "/usr/bin/fish", ".config/fish/config.fish", true},
  };
  for (const auto& c : cases) {
    Home h;
    h.home.env.set("SHELL", c.shell);
    write(h / c.profile, hook);
    EXPECT_EQ(_powershell_hook_present(h.home.path()), c.expected) << c.name;
  }
  Home none;
  EXPECT_FALSE(_powershell_hook_present(none.home.path()));
}

TEST(IntegrationDetectors, ApplicationPresence) {
  Home h;
  const fs::path bin = h / "bin";
  make_executable(bin / "grok");
  write(bin / "cursor", "not executable");
  h.home.env.set("PATH", bin.string());
  EXPECT_TRUE(_application_present("grok", h.home.path())) << "found on PATH";
  EXPECT_FALSE(_application_present("cursor", h.home.path())) << "a file without the execute bit is no program";
  fs::create_directories(h / "AppData/Local/Programs/cursor/Cursor.exe");
  EXPECT_FALSE(_application_present("cursor", h.home.path())) << "a folder named like the executable";
  write(h / "AppData/Local/Programs/Antigravity IDE/Antigravity IDE.exe", "");
  EXPECT_TRUE(_application_present("antigravity", h.home.path()));
  write(h / "AppData/Local/OpenAI/Codex/bin/deep/er/codex.exe", "");
  EXPECT_FALSE(_application_present("codex", h.home.path())) << "two folders below bin";
  write(h / "AppData/Local/OpenAI/Codex/bin/x64/codex.exe", "");
  EXPECT_TRUE(_application_present("codex", h.home.path())) << "one folder below bin";
  EXPECT_FALSE(_application_present("unknown", h.home.path()));
}

TEST(IntegrationDetectors, ExtensionFolderNames) {
  struct Case {
    const char* name;
    const char* folder;
    bool is_dir;
    bool expected;
  } cases[] = {
      {"id and version", ".vscode/extensions/github.copilot-1.2.3", true, true},
      {"exactly the id", ".vscode/extensions/github.copilot", true, true},
      {"other letter case", ".vscode/extensions/GitHub.Copilot-1.0", true, true},
      {"id continued without hyphen", ".vscode/extensions/github.copilotx-1.0", true, false},
      {"id, hyphen, a word", ".vscode/extensions/github.copilot-chat", true, true},
      {"a plain file", ".vscode/extensions/github.copilot-1.0", false, false},
      {"in the last root", ".antigravity/extensions/github.copilot-2", true, true},
  };
  for (const auto& c : cases) {
    Home h;
    if (c.is_dir)
      fs::create_directories(h / c.folder);
    else
      write(h / c.folder, "");
    EXPECT_EQ(_vscode_extension_present(h.home.path(), "github.copilot"), c.expected) << c.name;
  }
  Home empty;
  EXPECT_FALSE(_vscode_extension_present(empty.home.path(), "github.copilot"));
  Home unreadable;
  write(unreadable / ".vscode/extensions", "a file where a folder should be");
  fs::create_directories(unreadable / ".cursor/extensions/github.copilot-1");
  EXPECT_TRUE(_vscode_extension_present(unreadable.home.path(), "github.copilot")) << "a broken first root is skipped";
}

TEST(IntegrationDetectors, ContinueFootprints) {
  struct Case {
    const char* name;
    std::function<void(Home&)> make;
    bool present;
    bool remote;
  } cases[] = {
      {"extension under .cursor", [](Home& h) { fs::create_directories(h / ".cursor/extensions/continue.continue-1.0"); },
       true, false},
      {"extension on an editor server",
       [](Home& h) { fs::create_directories(h / ".vscode-server/extensions/continue.continue-1.0"); }, true, true},
      {"cn on PATH",
       [](Home& h) {
         make_executable(h / "bin/cn");
         h.home.env.set("PATH", (h / "bin").string());
       },
       true, false},
      {"permissions.yaml", [](Home& h) { write(h / ".continue/permissions.yaml", ""); }, true, false},
      {"sessions.json", [](Home& h) { write(h / ".continue/sessions/sessions.json", "[]"); }, true, false},
      {"cn.log", [](Home& h) { write(h / ".continue/logs/cn.log", ""); }, true, false},
      {"only our config files",
       [](Home& h) {
         write(h / ".continue/config.yaml", "models: []\n");
         write(h / ".continue/config.json", "{}");
       },
       false, false},
      {"empty sessions folder", [](Home& h) { fs::create_directories(h / ".continue/sessions"); }, false, false},
  };
  for (const auto& c : cases) {
    Home h;
    c.make(h);
    EXPECT_EQ(_continue_client_present(h.home.path()), c.present) << c.name;
    EXPECT_EQ(_remote_vscode_extension_present(h.home.path(), "continue.continue"), c.remote) << c.name;
  }
}

TEST(IntegrationDetectors, LocalHarnessApiBaseSpellings) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {
      {"http://localhost:8080", true},
      {"http://127.0.0.1:8080/providers/auto/v1", true},
      {"HTTP://LocalHost:8080/x?y#z", true},
      {"  http://localhost:8080/  ", true},
      {"http://user:pw@localhost:8080", true},
      {"http://localhost:08080", true},
      {"http://localhost:0008080", true},
      {"http://localhost:8080:1", false},
      {"https://localhost:8080", false},
      {"http://localhost", false},
      {"http://localhost:8081", false},
      {"http://[::1]:8080", false},
      {"http://[::1:8080", false},
      {"http://0.0.0.0:8080", false},
      {"http://127.1:8080", false},
      {"", false},
      {"http://localhost:80x0", false},
      {"http://localhost:99999", false},
      {"http://localhost:", false},
      {"localhost:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_local_harness_api_base(c.value), c.expected) << "'" << c.value << "'";
}

TEST(IntegrationDetectors, ContinueRouting) {
  const std::string routed_yaml = "models:\n  - name: x\n    apiBase: http://localhost:8080/providers/auto/v1\n";
  const std::string routed_json = R"({"models": [{"apiBase": "http://127.0.0.1:8080"}]})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool expected;
  } cases[] = {
      {"config.yaml routed", {{"config.yaml", routed_yaml}}, true},
      {"yaml mapping without models hides routed json",
       {{"config.yaml", "name: mine\n"}, {"config.json", routed_json}}, false},
      {"empty yaml falls through", {{"config.yaml", "# only a comment\n"}, {"config.json", routed_json}}, true},
      {"yml read when no yaml", {{"config.yml", routed_yaml}}, true},
      {"broken yaml reads json, not yml",
       {{"config.yaml", "models: [unclosed\n"}, {"config.yml", routed_yaml}, {"config.json", "{}"}}, false},
      {"models a mapping", {{"config.yaml", "models:\n  a:\n    apiBase: http://localhost:8080\n"}}, false},
      {"models plain strings", {{"config.yaml", "models:\n  - http://localhost:8080\n"}}, false},
      {"other address", {{"config.yaml", "models:\n  - apiBase: https://api.openai.com/v1\n"}}, false},
  };
  for (const auto& c : cases) {
    Home h;
    for (const auto& [name, text] : c.files) write(h / (".continue/" + name), text);
    EXPECT_EQ(_continue_is_routed(h.home.path()), c.expected) << c.name;
  }
}

TEST(IntegrationDetectors, DetectedClientsOnAnEmptyHome) {
  Home h;
  auto [mcp, agents] = detected_config_clients(h.home.path());
  EXPECT_TRUE(mcp.empty());
  EXPECT_TRUE(agents.empty());
  make_executable(h / "bin/cursor");
  make_executable(h / "bin/codex");
  h.home.env.set("PATH", (h / "bin").string());
  write(h / ".continue/sessions/sessions.json", "[]");
  auto [mcp2, agents2] = detected_config_clients(h.home.path());
  EXPECT_EQ(mcp2, (std::set<std::string>{"Continue", "Cursor"}));
  EXPECT_EQ(agents2, (std::set<std::string>{"codex"}));
}

// A loopback MCP endpoint answering with a scripted status and body.
struct FakeMcp {
  explicit FakeMcp(int status, std::string body, std::chrono::milliseconds delay = {})
      : server([=](common::net::Request& req, common::net::ResponseWriter& w) -> common::net::Task<void> {
          if (delay.count()) co_await common::net::sleep_for(delay);
          (void)req;
          common::net::Response r;
          r.status = status;
          r.headers.set("content-type", "application/json");
          r.body = body;
          co_await w.send(std::move(r));
        }) {
    env.set("QS_TEST_MCP_URL", server.url("/mcp/"));
  }
  testsupport::ServerThread server;
  testsupport::ScopedEnv env;
};

TEST(IntegrationDetectors, LiveMcpProbe) {
  const std::string result = R"({"jsonrpc":"2.0","id":"configure-tools-health","result":{"protocolVersion":"2025-03-26"}})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool expected;
  } cases[] = {
      {"initialize result", 200, result, true},
      {"serverInfo only", 200, R"({"result":{"serverInfo":{"name":"x"}}})", true},
      {"event stream", 200, "event: message\ndata: " + result + "\n\n", true},
      {"marker inside an error text", 200, R"({"error":{"message":"bad protocolVersion"}})", true},
      {"202", 202, result, false},
      {"404", 404, result, false},
      {"406", 406, result, false},
      {"late marker", 200, std::string(70000, ' ') + result, false},
      {"no marker", 200, "{}", false},
  };
  for (const auto& c : cases) {
    FakeMcp fake(c.status, c.body);
    EXPECT_EQ(_mcp_endpoint_reachable(), c.expected) << c.name;
  }
  {
    FakeMcp silent(200, result, std::chrono::milliseconds(3000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(_mcp_endpoint_reachable(std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << "bounded by the time-out";
  }
  testsupport::ScopedEnv env;
  env.set("QS_TEST_MCP_URL", "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/mcp/");
  EXPECT_FALSE(_mcp_endpoint_reachable()) << "refused";
}

}  // namespace

namespace {

// The proxy is known at the port harness.toml gives it, not at a fixed 8080.
TEST(IntegrationDetectors, TheProxyIsKnownAtItsConfiguredPort) {
  Home h;
  h.home.env.unset("QS_TEST_HARNESS_PORT");
  write(h.home.config_dir() / "harness.toml", "[harness]\nlisten_port = 9181\n");
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {
      {"http://localhost:9181/providers/auto/v1", true},
      {"http://127.0.0.1:9181", true},
      {"http://localhost:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_local_harness_api_base(c.value), c.expected) << c.value;
  EXPECT_EQ(report_harness_port(), 9181);
  write(h / ".continue/config.yaml", "models:\n  - apiBase: http://localhost:9181/v1\n");
  EXPECT_TRUE(_continue_is_routed(h.home.path()));
}

}  // namespace
