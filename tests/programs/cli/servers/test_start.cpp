// The `start` command through the real executable, in a temporary HOME.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/net/http.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;

namespace {

// Local addresses of the sockets listening on `port` (from /proc/net/tcp*).
std::vector<std::string> listening_addresses(std::uint16_t port) {
  // The IPv4 table is read before the IPv6 one, so a server on both loopback addresses gives its
  // IPv4 entry first. The caller compares whole vectors and depends on that order. A table that
  // cannot be opened adds nothing.
  std::vector<std::string> out;
  char wanted[8];
  // The kernel writes ports as four uppercase hex digits, so 8080 is looked for as "1F90". The
  // largest port gives "FFFF", which fits the buffer with its terminator.
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds column titles, not a socket.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.substr(local.find(':') + 1) == wanted) out.push_back(local.substr(0, local.find(':')));
    }
  }
  return out;
}

// The startup trace variable must stay last: the test of the trace replaces `env.back()` with its
// own value.
std::vector<std::string> env_for(const testsupport::TempDir& home) {
  return {"HOME=" + home.path().string(), "PYTEST_CURRENT_TEST=", "TY_HARNESS_SKIP_USER_CONFIG=",
          "QUILLMERE_STARTUP_TRACE_SECONDS="};
}

}  // namespace

TEST(StartCommand, RefusesWithoutConsentBeforeReadingConfiguration) {
  testsupport::TempDir home;
  // A broken configuration must not change the outcome: consent comes first.
  std::filesystem::create_directories(home.path() / ".quillmere-orvo");
  // The table header is never closed and the value is missing, so parsing this file would fail.
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the executable runs.
  std::ofstream(home.path() / ".quillmere-orvo" / "harness.toml") << "[harness\nlisten_port = ";
  auto port = testsupport::free_loopback_port();
  auto result = testsupport::run_binary({"start", "--port", std::to_string(port), "--detached"}, env_for(home));
  EXPECT_EQ(result.status, 2);
  // The whole of standard error is compared, so even one extra line about the broken file would
  // fail the test.
  EXPECT_EQ(result.err,
            "start refused: run `quillmere-scrivan init` and accept the current terms/privacy first.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(testsupport::port_open(port));
}

TEST(StartCommand, DetachedServesOnLoopbackAndStopsCleanlyOnSigterm) {
  testsupport::TempDir home;
  testsupport::record_consent_in(home.path());
  auto port = testsupport::free_loopback_port();
  testsupport::ChildProcess proxy({testsupport::binary_path().string(), "start", "--port", std::to_string(port), "--detached"},
                                  env_for(home));
  ASSERT_TRUE(testsupport::wait_for_port(port, true));
  common::net::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto res = common::net::fetch_blocking(req);
  EXPECT_EQ(res.status, 200);
  // Compared byte for byte: key order, spacing and the version number all count, so a new version
  // has to be entered here too.
  EXPECT_EQ(res.body, R"({"status":"alive","version":"0.6.32"})");
  req.url = "http://localhost:" + std::to_string(port) + "/health/detail";
  EXPECT_EQ(common::net::fetch_blocking(req).status, 200);
  // 127.0.0.1 and [::1], which "localhost" may reach first.
  EXPECT_EQ(listening_addresses(port), (std::vector<std::string>{"0100007F", "00000000000000000000000001000000"}));

  // SIGTERM is the clean way out and ends with status 0, while SIGINT in the foreground test ends
  // with 1.
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.wait(5000ms), 0);
  EXPECT_EQ(proxy.read_rest(100ms), "");  // detached: no banner
  EXPECT_FALSE(testsupport::port_open(port));
}

TEST(StartCommand, NeitherServerStartsBesideAnotherUsersLoopbackTwin) {
  // The twin has to belong to a different uid, which only a privileged process can arrange, so an
  // ordinary run skips the test.
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  testsupport::TempDir home;
  testsupport::record_consent_in(home.path());
  auto env = env_for(home);
  env.push_back("TY_DATA_DIR=" + (home.path() / "data").string());
  for (const std::string command : {"start", "api"}) {
    SCOPED_TRACE(command);
    // Another user listens on [::1] at the port; 127.0.0.1 there is free.
    testsupport::OtherUserServer twin("::1", 0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The twin was given port 0, so the system picked the number, and it is known only once the
    // twin is listening.
    const std::string port = std::to_string(twin.port());
    // The twin already listens on [::1], so a closed result here means that the probe looks at
    // 127.0.0.1. That makes the same probe after the run a check that the refused server left
    // nothing listening there.
    ASSERT_FALSE(testsupport::port_open(twin.port()));
    auto result = testsupport::run_binary({command, "--port", port}, env);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot listen on [::1]:" + port + " beside 127.0.0.1:" + port +
                              ": a program of user nobody (uid 65534) holds it"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("start this server with another --port"), std::string::npos) << result.err;
    // No banner: it never listened.
    EXPECT_EQ(result.out.find("Starting"), std::string::npos) << result.out;
    EXPECT_FALSE(testsupport::port_open(twin.port()));
  }
}

TEST(StartCommand, BannerInForegroundAndInterruptEndsWithStatusOne) {
  testsupport::TempDir home;
  testsupport::record_consent_in(home.path());
  auto port = testsupport::free_loopback_port();
  testsupport::ChildProcess proxy({testsupport::binary_path().string(), "start", "--port", std::to_string(port)},
                                  env_for(home));
  // The banner is read before the port is awaited, and its two lines must be the first two on
  // standard output.
  EXPECT_EQ(proxy.read_line(), "Starting the Quillmere Scrivan proxy on http://localhost:" + std::to_string(port));
  EXPECT_EQ(proxy.read_line(), "Press Ctrl+C to stop.");
  ASSERT_TRUE(testsupport::wait_for_port(port, true));
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait(5000ms), 1);
  EXPECT_FALSE(testsupport::port_open(port));
}

TEST(StartCommand, PortFromConfigurationAndStartupTrace) {
  testsupport::TempDir home;
  testsupport::record_consent_in(home.path());
  struct Case {
    std::string trace, first_line;
  };
  // The value is trimmed, read as a whole number and held between 1 and 300: " 0 " becomes 1s and
  // 100000 becomes 300s. "abc" and "5.5" are reported as invalid, yet the proxy starts all the
  // same. A blank value turns the trace off.
  for (const auto& c : std::vector<Case>{
           {"abc", "startup-trace: unavailable (invalid literal for int() with base 10: 'abc')\n"},
           {"5.5", "startup-trace: unavailable (invalid literal for int() with base 10: '5.5')\n"},
           {" 0 ", "startup-trace: armed every 1s\n"},
           {"100000", "startup-trace: armed every 300s\n"},
           {"  ", ""}}) {
    // No --port is passed below, so the banner and the open port can match this number only if it
    // was read from the file.
    auto port = testsupport::free_loopback_port();
    std::ofstream(home.path() / ".quillmere-orvo" / "harness.toml") << "[harness]\nlisten_port = " << port << "\n";
    auto env = env_for(home);
    // Replaces the last entry of `env_for` instead of adding a second one for the same variable.
    env.back() = "QUILLMERE_STARTUP_TRACE_SECONDS=" + c.trace;
    auto err_file = home.path() / "stderr.txt";
    testsupport::ChildProcess proxy({testsupport::binary_path().string(), "start"}, env, err_file);
    EXPECT_EQ(proxy.read_line(), "Starting the Quillmere Scrivan proxy on http://localhost:" + std::to_string(port));
    ASSERT_TRUE(testsupport::wait_for_port(port, true)) << c.trace;
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.wait(5000ms), 0);
    // Read only after the process has ended, when everything it wrote to standard error is in the
    // file.
    std::ifstream in(err_file);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The conditional binds more loosely than +, so the three progress lines belong to the second
    // branch: an empty first line leaves the whole expectation empty.
    std::string expected = c.first_line.empty() ? "" : c.first_line +
                                                           "startup-trace: boost.beast imported\n"
                                                           "startup-trace: consent module imported\n"
                                                           "startup-trace: loading config\n";
    // Only the beginning is compared, because other log lines may follow. An empty expectation
    // matches anything here, which is why the blank case gets its own check below.
    EXPECT_EQ(err.substr(0, expected.size()), expected) << c.trace << "\n" << err;
    if (expected.empty()) {
      EXPECT_EQ(err.find("startup-trace"), std::string::npos) << err;
    }
  }
}

TEST(StartCommand, AReaderThatGoesAwayDoesNotKillTheProxy) {
  // An editor extension that started the proxy with pipes and then reloaded:
  // nobody reads standard output or standard error any more, yet the proxy
  // keeps serving and still shuts down cleanly (its last log lines are lost).
  testsupport::TempDir home;
  testsupport::record_consent_in(home.path());
  const auto port = testsupport::free_loopback_port();
  // The pipes are made by hand so that the test holds the read ends itself and can close them
  // while the proxy is running.
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The actions run in the child in the order they were added, so the originals are closed after
  // being copied to 1 and 2. If the child kept a read end, its pipe would still have a reader and
  // the case would not arise.
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> args = {testsupport::binary_path().string(), "start", "--port", std::to_string(port)};
  auto env = testsupport::environment_with(env_for(home));
  // `args` and `env` own the text behind these pointers and must outlive the spawn call.
  auto argv = testsupport::c_pointers(args);
  auto envp = testsupport::c_pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ASSERT_EQ(rc, 0);
  // The result is kept and checked after the read ends are closed. A failed expectation does not
  // leave the test, so the child is still signalled and reaped below.
  const bool serving = testsupport::wait_for_port(port, true);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  EXPECT_TRUE(serving);

  common::net::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(common::net::fetch_blocking(req).status, 200);
  ::kill(pid, SIGTERM);  // the shutdown writes its log line into the closed pipe
  int status = 0;
  // Waits at most 250 times 20 ms, about five seconds. The call that reaps the child returns its
  // pid and ends the loop with `status` filled in.
  for (int i = 0; i < 250 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  // If the loop reaped the child, this call returns -1 because no such child is left. It returns 0
  // only when the proxy is still running after the wait; it is then killed and reaped before the
  // test fails.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the proxy did not end after SIGTERM";
  }
  // A write to a pipe without a reader raises SIGPIPE, which kills a process by default. Such a
  // death shows up here as a signal, not as an exit status.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_FALSE(testsupport::port_open(port));
}

TEST(ServerStart, ItsOwnPagesTheCoresAndTheListedOriginsAreAllowed) {
  // The core of this user, on both loopback addresses of its port.
  testsupport::ServerThread core([](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    co_await w.send(common::net::Response{});
  });
  const std::string core_port = std::to_string(core.port());
  // The listed origin has capitals and a closing slash, while the first case sends it in lower
  // case without the slash. It is allowed only if both forms are taken as the same origin.
  testsupport::ProxyProcess proxy(testsupport::harness_toml(
      "http://127.0.0.1:" + core_port, {}, "[harness]\nallowed_origins = [\"https://Tools.Example.com/\"]\n"));
  const struct {
    std::string origin;
    int status;
    bool cors;
  } cases[] = {
      {"https://tools.example.com", 200, true},
      // The proxy's own pages and the core's (tessary.core_url); any other
      // loopback port may be another user's.
      {"http://127.0.0.1:" + std::to_string(proxy.port()), 200, true},
      {"http://localhost:" + core_port, 200, true},
      {"http://[::1]:" + core_port, 200, true},
      {"http://localhost:3000", 403, false},
      {"https://other.example.com", 403, false},
  };
  // Each with the key the proxy left for its user; without it, every
  // browser request is refused.
  const std::string key = proxy.page_key();
  ASSERT_FALSE(key.empty()) << "the proxy left no page key";
  // Each origin is sent twice, with the page key and without it. The second request expects 403
  // even from allowed origins, so neither the origin nor the key is enough alone.
  for (const auto& c : cases) {
    common::net::ClientRequest req;
    req.url = proxy.url("/");
    req.headers.add("Origin", c.origin);
    req.headers.add("X-Quillmere-Page-Key", key);
    auto r = common::net::fetch_blocking(req);
    EXPECT_EQ(r.status, c.status) << c.origin;
    EXPECT_EQ(r.headers.get("access-control-allow-origin").has_value(), c.cors) << c.origin;
    common::net::ClientRequest keyless;
    keyless.url = proxy.url("/");
    keyless.headers.add("Origin", c.origin);
    EXPECT_EQ(common::net::fetch_blocking(keyless).status, 403) << c.origin;
  }
}
