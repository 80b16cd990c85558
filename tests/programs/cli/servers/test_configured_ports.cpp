// The ports a user configures in harness.toml are the ports everything uses:
// with `harness.listen_port` and `[tessary] core_url` on other ports than
// 8080 and 8000, `api` and `start` without --port listen there, `project add
// --print-route-prefix` prints the proxy's port, the integration report
// finds the running proxy, the dashboard's one-step configure writes the
// proxy's port into the profile, and the hook it installs runs the program
// by its path (a shell whose PATH lacks it still scopes the tools).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::UserHome;

// Runs the built program with a harness.toml that names two freshly picked ports, and follows
// those ports through listening, printed prefixes, reports and written shell and editor settings.
// This helper draws free ports until one is outside the taken list, so that the defaults cannot be
// picked by chance. The fixture chooses the ports while it is constructed, writes the file in
// SetUp and gives servers and commands the same environment. The longer test depends on its order:
// core and proxy first, then the configure request, then a new shell that loads the hook this
// request installed.
std::uint16_t port_other_than(std::initializer_list<std::uint16_t> taken) {
  for (;;) {
    const std::uint16_t port = testsupport::free_loopback_port();
    if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
}

class ConfiguredPorts : public ::testing::Test {
 protected:
  // Runs after the members have chosen their ports and before the test body starts a child, so
  // every child finds the finished file.
  void SetUp() override {
    testsupport::record_consent_in(home);
    UserHome::write(home / ".quillmere-orvo" / "harness.toml",
                    "[harness]\nlisten_port = " + std::to_string(proxy_port) + "\n\n[tessary]\ncore_url = \"" +
                        core_url + "\"\n");
  }
  // The service addresses point at a loopback port where no service is expected, which keeps the
  // servers from depending on the network. The QS_TEST_ variables are empty so that the ports come
  // from the file or from --port.
  std::vector<std::string> env() const {
    return {"HOME=" + home.string(),
            "TY_DATA_DIR=" + (home / "data").string(),
            "TY_DB_PATH=",
            "SHELL=/bin/bash",
            "QUILLMERE_DISABLE_PRICING_SYNC=1",
            "QUILLMERE_OPENROUTER_BASE_URL=http://127.0.0.1:9",
            "TY_OLLAMA_URL=http://127.0.0.1:9",
            "OLLAMA_BASE_URL=",
            "PYTEST_CURRENT_TEST=",
            "TY_HARNESS_SKIP_USER_CONFIG=",
            "QS_TEST_CORE_URL=",
            "QS_TEST_HARNESS_PORT=",
            "QS_TEST_MCP_URL=",
            "QUILLMERE_PRODUCT=",
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
  // `command` without --port, or with it when `given`.
  std::unique_ptr<testsupport::ChildProcess> serve(const std::string& command, std::uint16_t port, bool given = false) {
    std::vector<std::string> argv{testsupport::binary_path().string(), command};
    if (command == "start") argv.push_back("--detached");
    if (given) {
      argv.push_back("--port");
      argv.push_back(std::to_string(port));
    }
    // The log is named after the command, so the core and the proxy write to separate files. It is
    // read back only when the wait below fails, because the message is built just for a failed
    // check.
    auto child = std::make_unique<testsupport::ChildProcess>(argv, env(), home / (command + ".log"));
    // An ASSERT cannot be used in a function that returns a value, so a failed wait is recorded
    // and the child is still returned. The caller has to keep the pointer for as long as it needs
    // the server.
    EXPECT_TRUE(testsupport::wait_for_port(port, true))
        << "`" << command << "` does not listen on " << port << ":\n"
        << testsupport::read_file(home / (command + ".log"));
    return child;
  }
  testsupport::RunResult run(const std::vector<std::string>& args) { return testsupport::run_binary(args, env()); }
  common::net::ClientResponse core(const std::string& method, const std::string& path, const std::string& body = {}) {
    common::net::ClientRequest request{.method = method, .url = core_url + path};
    // An empty body sends the request without a content type; otherwise the text is sent as JSON.
    if (!body.empty()) {
      request.headers.set("content-type", "application/json");
      request.body = body;
    }
    return common::net::fetch_blocking(std::move(request));
  }

  testsupport::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  const std::uint16_t proxy_port = port_other_than({8080, 8000});
  // Must stay below proxy_port, which its initialiser reads, and above core_url, which is built
  // from it. Excluding proxy_port keeps the two servers from being given the same port.
  const std::uint16_t core_port = port_other_than({8080, 8000, proxy_port});
  const std::string core_url = "http://127.0.0.1:" + std::to_string(core_port);
  const std::string proxy_url = "http://localhost:" + std::to_string(proxy_port);
};

TEST_F(ConfiguredPorts, ServersWithoutAPortListenWhereTheFileSays) {
  for (const char* command : {"api", "start"}) {
    const std::uint16_t port = std::string(command) == "api" ? core_port : proxy_port;
    // The server lasts for one pass of the loop. The core's configured port is therefore free
    // again when the check at the end of the test expects it to be closed.
    const auto server = serve(command, port);
    EXPECT_TRUE(testsupport::port_open(port)) << command;
  }
  // --port still wins.
  const std::uint16_t other = port_other_than({8080, 8000, proxy_port, core_port});
  const auto api = serve("api", other, true);
  EXPECT_TRUE(testsupport::port_open(other));
  EXPECT_FALSE(testsupport::port_open(core_port));
}

TEST_F(ConfiguredPorts, EveryWriterCheckAndHookUsesThem) {
  // Both servers get their ports by --port here, so this test does not depend on how they choose
  // one. What it examines is whether the other parts find them through the file.
  const auto api = serve("api", core_port, true);
  ASSERT_EQ(core("GET", "/health").status, 200);
  const auto proxy = serve("start", proxy_port, true);

  const fs::path repo = home / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(testsupport::run_program("/usr/bin/git", {"init", "-q", repo.string()}).status, 0);
  // The command prints the proxy's address although it registers with the core, so it has to take
  // both ports from the file.
  const auto prefix = run({"project", "add", repo.string(), "--quiet", "--print-route-prefix"});
  EXPECT_EQ(prefix.status, 0) << prefix.err;
  EXPECT_EQ(prefix.out, proxy_url + "/projects/repo\n");

  const auto report = core("GET", "/api/integrations");
  ASSERT_EQ(report.status, 200) << report.body;
  // The daemon is expected as the first entry; the check of its name makes a changed order show up
  // as such.
  const json daemon = json::parse(report.body)["integrations"][0];
  EXPECT_EQ(daemon["name"], "Quillmere daemon");
  EXPECT_EQ(daemon["status"], "active") << daemon.dump();
  EXPECT_NE(daemon["detail"].get<std::string>().find("running on 127.0.0.1:" + std::to_string(proxy_port)),
            std::string::npos)
      << daemon.dump();

  // Continue's own session file: the configure routes its models too.
  UserHome::write(home / ".continue" / "sessions" / "sessions.json", "[]");
  const auto applied = core("POST", "/api/integrations/configure", R"({"confirmed": true})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string continue_models = UserHome::read(home / ".continue" / "config.yaml");
  // Checked from both sides: the default port must be gone and the configured address present,
  // since a file that mentions both would still send some models to the wrong place.
  EXPECT_EQ(continue_models.find("8080"), std::string::npos) << continue_models;
  EXPECT_NE(continue_models.find(proxy_url), std::string::npos) << continue_models;
  for (const auto& r : json::parse(applied.body)["health"]["integrations"]) {
    if (r["name"] == "Continue") {
      EXPECT_EQ(r["status"], "routed") << r.dump();
    }
  }
  const std::string bashrc = UserHome::read(home / ".bashrc");
  EXPECT_EQ(bashrc.find("8080"), std::string::npos) << bashrc;
  // The profile itself exports the provider address without a project. The hook replaces it with a
  // project's address once the shell enters a repository.
  EXPECT_NE(bashrc.find("ANTHROPIC_BASE_URL='" + proxy_url + "/providers/anthropic'"), std::string::npos)
      << bashrc;
  const std::string program = fs::canonical(testsupport::binary_path()).string();
  // The hook names the program by its absolute path in single quotes, so it needs no PATH entry
  // and a space in the path does not split it.
  EXPECT_NE(bashrc.find("route=$('" + program + "' project add"), std::string::npos) << bashrc;

  // A new terminal whose PATH does not hold the program, opened in the
  // home, then entering the repository.
  const auto terminal = testsupport::run_program(
      "/bin/sh", {"-c", "cd \"$HOME\" && exec /bin/bash -ic 'cd repo && echo \"$ANTHROPIC_BASE_URL\"'"},
      {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "QS_TEST_CORE_URL=", "TY_HARNESS_SKIP_USER_CONFIG=",
       "PYTEST_CURRENT_TEST=", "TY_DB_PATH=", "TY_DATA_DIR=" + (home / "data").string(), "ANTHROPIC_BASE_URL=",
       "TY_QUILLMERE_LAST_ROOT=/"});
  // An interactive bash reads .bashrc, which loads the hook. Entering the folder then joins the
  // printed prefix, ending in /projects/repo, with /providers/anthropic. The exact comparison also
  // shows that the hook prints nothing of its own to stdout.
  EXPECT_EQ(terminal.out, proxy_url + "/projects/repo/providers/anthropic\n") << terminal.err;

  // The report file goes into the temporary home, while the checks below read the JSON printed to
  // stdout. The configured port must be reported as running, and the default one must not appear
  // as unreachable.
  const auto diagnosed = run({"diagnose", "--json", "--output", (home / "report.json").string()});
  EXPECT_EQ(diagnosed.out.find("not reachable on 127.0.0.1:8080"), std::string::npos) << diagnosed.out;
  EXPECT_NE(diagnosed.out.find("running on 127.0.0.1:" + std::to_string(proxy_port)), std::string::npos)
      << diagnosed.out;
}

}  // namespace
