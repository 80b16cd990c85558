// The `tray` command finds the servers where the other commands do: the
// core at `[tessary] core_url` and the proxy on `[harness] listen_port`,
// in its core client, the ports it watches and starts, and the dashboard
// it opens; and through the real executable on a virtual display, its poll
// reaches a core on a configured port.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "programs/cli/servers/tray.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "support/virtual_display.hpp"
#include "programs/tray/tray_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

TEST(TrayAddresses, ConfiguredPortsReachTheCoreClientAndTheWatchedPorts) {
  struct Case {
    const char* name;
    std::optional<std::string> toml;  // nullopt: no harness.toml
    std::string core_url;
    std::optional<int> core_port;  // nullopt: the core is not on this machine
    int proxy_port;
  };
  const Case cases[] = {
      {"no configuration", std::nullopt, "http://127.0.0.1:8000", 8000, 8080},
      {"both configured", "[harness]\nlisten_port = 18181\n[tessary]\ncore_url = \"http://127.0.0.1:18123/\"\n",
       "http://127.0.0.1:18123", 18123, 18181},
      {"core by name", "[tessary]\ncore_url = \"http://localhost:18124\"\n", "http://localhost:18124", 18124, 8080},
      {"core on the IPv6 loopback", "[tessary]\ncore_url = \"http://[::1]:18127\"\n", "http://[::1]:18127", 18127, 8080},
      {"local core on the scheme's port", "[tessary]\ncore_url = \"http://localhost/\"\n", "http://localhost", 80, 8080},
      {"core on another machine", "[tessary]\ncore_url = \"http://192.0.2.7:8000\"\n", "http://192.0.2.7:8000",
       std::nullopt, 8080},

      {"proxy port out of range", "[harness]\nlisten_port = 70000\n", "http://127.0.0.1:8000", 8000, 8080},
      {"unreadable file", "[harness\nlisten_port = 18181\n", "http://127.0.0.1:8000", 8000, 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome home;
    home.env.unset("QS_TEST_CORE_URL");
    if (c.toml) UserHome::write(home.config_dir() / "harness.toml", *c.toml);
    const auto options = programs::cli::configured_tray_options();
    ASSERT_TRUE(options.client);
    EXPECT_EQ(options.client->base_url(), c.core_url);
    EXPECT_EQ(options.servers.core_port, c.core_port);
    EXPECT_EQ(options.servers.proxy_port, c.proxy_port);
  }
}

// A core that lives elsewhere is not this machine's to start: the tray
// neither probes a local port for it nor starts one, and still keeps the
// local proxy running.
TEST(TrayAddresses, ACoreOnAnotherMachineIsNeitherWatchedNorStartedHere) {
  traytest::FakeTrayCore proxy;
  const int silent = testsupport::free_loopback_port();
  testsupport::TempDir dir;
  const fs::path exe = dir.path() / "quillmere-scrivan";
  UserHome::write(exe, "#!/bin/sh\n");
  for (const int proxy_port : {static_cast<int>(proxy.port()), silent}) {
    SCOPED_TRACE(proxy_port == silent ? "proxy silent" : "proxy answers");
    UserHome home;
    home.env.unset("QS_TEST_CORE_URL");
    UserHome::write(home.config_dir() / "harness.toml", "[harness]\nlisten_port = " + std::to_string(proxy_port) +
                                                            "\n[tessary]\ncore_url = \"http://192.0.2.7:" +
                                                            std::to_string(silent) + "\"\n");
    auto servers = programs::cli::configured_tray_options().servers;
    std::vector<std::string> started;
    servers.executable = exe;
    servers.spawn = [&](const fs::path&, const std::vector<std::string>& args, const fs::path&) {
      started.push_back(args.at(0));
    };
    EXPECT_TRUE(programs::tray::_spawn_daemon(false, servers, {}));
    EXPECT_EQ(started, proxy_port == silent ? std::vector<std::string>{"start"} : std::vector<std::string>{});
  }
}

TEST(TrayAddresses, TheRealTrayPollsTheCoreOnTheConfiguredPortAndStartsNothing) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const testsupport::VirtualDisplay xvfb("640x480x24");
  const std::string display = xvfb.number();
  if (display.empty()) GTEST_SKIP() << "Xvfb did not start";

  traytest::FakeTrayCore core;
  traytest::FakeTrayCore proxy;  // answers on the proxy's port, so nothing is started
  core.set("GET /system/ollama-status", 200, R"({"status": "ready"})");
  core.set("GET /system/daemon-info", 200, R"({"version": "1.0", "uptime_seconds": 5})");
  testsupport::TempDir home, runtime;
  testsupport::record_consent_in(home.path());
  UserHome::write(home.path() / ".quillmere-orvo" / "harness.toml",
                  "[harness]\nlisten_port = " + std::to_string(proxy.port()) + "\n[tessary]\ncore_url = \"" +
                      core.url() + "\"\n");
  const auto env = traytest::tray_env(home.path(), runtime.path(), display,
                                      {"QS_TRAY_TEST_PORTS=",
                                       "QS_TEST_CORE_URL=", "PYTEST_CURRENT_TEST=", "TY_HARNESS_SKIP_USER_CONFIG="});
  testsupport::ChildProcess tray({testsupport::binary_path().string(), "tray"}, env, runtime.path() / "stderr.txt");
  EXPECT_GE(traytest::wait_for_requests(core, "GET /system/daemon-info", 1), 1)
      << testsupport::read_file(runtime.path() / "stderr.txt");
  tray.signal(SIGTERM);
  tray.wait(std::chrono::seconds(10));
  const std::string log = testsupport::read_file(home.path() / ".quillmere-orvo" / "tray.log");
  // Both servers answered where they were configured: nothing was started.
  EXPECT_EQ(log.find("started Quillmere"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

}  // namespace
