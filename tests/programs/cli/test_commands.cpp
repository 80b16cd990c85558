// The commands status, stop, logs, config and product through the real
// executable, in a temporary HOME, against a real proxy where they need one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "programs/cli/entry.hpp"
#include "programs/cli/servers/status.hpp"
#include "core/credentials/key_store.hpp"
#include "core/version.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/proxy_process.hpp"
#include "support/pty_process.hpp"
#include "support/scoped_key_store.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/consent.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunResult;

namespace {

const std::string kSeparator(44, '-');

// The signals pending for the whole process `pid` (ShdPnd of
// /proc/<pid>/status, bit n-1 for signal n); 0 when unreadable.
std::uint64_t shared_pending_signals(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// A port bound but not listening: connections are refused, and no other test
// running at the same time can listen on it (so a `stop` aimed at it can
// never end another test's proxy).
struct ReservedPort {
  int fd = -1;
  std::uint16_t port = 0;
  explicit ReservedPort(std::uint16_t wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past TIME_WAIT, never past a listener
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd); }
  bool held() const { return port != 0; }
};

// A private HOME for the executable; the credential store is out of reach
// (no session bus), so nothing can touch a real keyring.
class CliCommands : public ::testing::Test {
 protected:
  testsupport::UserHome home;

  RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = {},
                std::vector<std::string> env = {}) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    env.push_back("DISPLAY=");
    // The stand-in systemctl answers for the autostart unit (never the real one).
    const bool has_path = std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); });
    if (!has_path)
      env.push_back("PATH=" + (testsupport::source_dir() / "tests" / "fakes" / "bin").string() + ":" + std::getenv("PATH"));
    env.push_back("FAKE_SYSTEMCTL_STATE=" + (home.path() / "systemctl-state").string());
    // A core address where nothing listens, unless the test gives one.
    const bool has_core = std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("QS_TEST_CORE_URL="); });
    if (!has_core) env.push_back("QS_TEST_CORE_URL=" + kNoCore);
    // No model server either, unless the test gives one.
    const bool has_ollama = std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TY_OLLAMA_URL="); });
    if (!has_ollama) env.push_back("TY_OLLAMA_URL=" + kNoCore);
    return testsupport::run_binary(args, env, stdin_text);
  }
  fs::path config_file() const { return home.config_dir() / "harness.toml"; }
  void configure_port(std::uint16_t port) {
    testsupport::UserHome::write(config_file(), "[harness]\nlisten_port = " + std::to_string(port) + "\n");
  }
  std::string status_report(const std::string& process_line,
                            const std::string& core_line = "stopped  (nothing at " + kNoCore +
                                                           "; start it with `quillmere-scrivan api`)",
                            const std::string& dashboard_line = kNoDashboard) {
    return "Quillmere Scrivan - Status\n" + kSeparator +
           "\nservice:   not installed  (run `quillmere-scrivan install --yes-start-at-login`)\nprocess:   " + process_line +
           "\ncore:      " + core_line + "\ndashboard: " + dashboard_line + "\ntelemetry: n/a\n";
  }
  inline static const std::string kNoDashboard =
      "n/a (no running core of yours; start it with `quillmere-scrivan api`)";
  // Port 9 (discard) of the loopback address: nothing listens there.
  inline static const std::string kNoCore = "http://127.0.0.1:9";
  // A proxy started by `start --detached` on a free port.
  std::unique_ptr<testsupport::ChildProcess> start_proxy(std::uint16_t port) {
    engine::record_required_consent(true);
    auto proxy = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::binary_path().string(), "start", "--port", std::to_string(port),
                                 "--detached"});
    EXPECT_TRUE(testsupport::wait_for_port(port, true));
    // Answering "/" too, so that a command's own probe meets a proxy that is
    // up rather than one still starting (whose late answer costs the probe's
    // time-out).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!programs::cli::probe_harness(port, "127.0.0.1").is_liveness && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return proxy;
  }
};

// Python's http.server on a free port: an unrelated program.
struct PythonServer {
  testsupport::ChildProcess process;
  std::uint16_t port = 0;
  explicit PythonServer(const fs::path& log)
      : process({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"}, {}, log) {
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    std::string line = process.read_line();
    auto at = line.find(" port ");
    if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 6)));
  }
};

// Another program that answers "/" exactly as the proxy does: only the
// executable check can tell it apart.
struct LivenessImpostor {
  testsupport::ChildProcess process;
  std::uint16_t port = 0;
  explicit LivenessImpostor(const fs::path& log)
      : process({"python3", "-u", "-c",
                 "import http.server\n"
                 "class H(http.server.BaseHTTPRequestHandler):\n"
                 "    def do_GET(self):\n"
                 "        body = b'{\"status\":\"alive\",\"version\":\"0.6.32\"}'\n"
                 "        self.send_response(200)\n"
                 "        self.send_header('Content-Type', 'application/json')\n"
                 "        self.send_header('Content-Length', str(len(body)))\n"
                 "        self.end_headers()\n"
                 "        self.wfile.write(body)\n"
                 "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                 "print(s.server_address[1])\n"
                 "s.serve_forever()\n"},
                {}, log) {
    std::string line = process.read_line();
    if (!line.empty()) port = static_cast<std::uint16_t>(std::stoi(line));
  }
};

// A listening socket on a free port that the next child process inherits;
// the parent's copy is closed with release_parent_copy(), so that only the
// child holds the port. Nobody ever accepts on it: connections complete in
// the kernel and then hear nothing.
struct InheritedListener {
  int fd = -1;
  std::uint16_t port = 0;
  InheritedListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC: inherited on purpose
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  void release_parent_copy() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~InheritedListener() { release_parent_copy(); }
};

// The executable with its three standard streams on a new pseudo-terminal;
// `answer` is typed once `prompt` has appeared. `screen` is everything the
// terminal showed, echo included; `echo_after` whether echo was on at the end.
struct TerminalRun {
  int status = -1;
  std::string screen;
  bool echo_after = false;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                            const std::string& prompt, const std::string& answer) {
  TerminalRun result;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
  const std::string slave = ::ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  std::string program = testsupport::binary_path().string();
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  auto argv = testsupport::c_pointers(words);
  auto env = testsupport::environment_with(extra_env);
  auto envp = testsupport::c_pointers(env);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(master);
    return result;
  }
  bool typed = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the child and its terminal are gone
    result.screen.append(buf, static_cast<std::size_t>(n));
    if (!typed && result.screen.find(prompt) != std::string::npos) {
      ssize_t ignored = ::write(master, answer.data(), answer.size());
      (void)ignored;
      typed = true;
    }
    termios now{};
    if (::tcgetattr(master, &now) == 0) result.echo_after = (now.c_lflag & ECHO) != 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::close(master);
  return result;
}
}  // namespace

// --- status and stop -----------------------------------------------------------

TEST_F(CliCommands, StatusWithNothingOnTheConfiguredPort) {
  auto port = testsupport::free_loopback_port();
  configure_port(port);
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, status_report("stopped  (nothing on port " + std::to_string(port) + ")"));
  EXPECT_EQ(r.err, "");
}

// A model server without the code recall's model: named with the command
// that installs it; with it, no line.
TEST_F(CliCommands, StatusNamesAMissingEmbeddingModel) {
  configure_port(testsupport::free_loopback_port());
  testsupport::FakeOllama ollama({"--model", "qwen2.5-coder:3b"});
  const std::string url = "TY_OLLAMA_URL=" + ollama.base_url();
  auto r = run({"status"}, {}, {url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nrecall:    the code recall's embedding model nomic-embed-text is not installed in Ollama at " +
                       ollama.base_url() + ": no block shows recalled code\n           Run: ollama pull "
                       "nomic-embed-text\ntelemetry: n/a\n"),
            std::string::npos)
      << r.out;
  ollama.control({{"models", {"qwen2.5-coder:3b", "nomic-embed-text:latest"}}});
  EXPECT_EQ(run({"status"}, {}, {url}).out.find("recall:"), std::string::npos);
}

TEST_F(CliCommands, StatusAndStopAgainstARunningProxy) {
  auto port = testsupport::free_loopback_port();
  configure_port(port);
  auto proxy = start_proxy(port);

  auto status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, status_report("running on port " + std::to_string(port) + "  (proxy v0.6.32)"));

  auto started = std::chrono::steady_clock::now();
  auto stop = run({"stop"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stop.status, 0) << stop.err;
  // The service manager was asked first (nothing registered is no error).
  EXPECT_EQ(stop.out, "Proxy stopped.\n");
  EXPECT_EQ(stop.err, "");
  EXPECT_LT(took, 5s);
  // Status 0: the proxy got SIGTERM and shut down cleanly, it was not killed.
  EXPECT_EQ(proxy->wait(2000ms), 0);
  EXPECT_FALSE(testsupport::port_open(port));

  ReservedPort keep(port);
  ASSERT_TRUE(keep.held());
  auto again = run({"stop"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Nothing to stop: no proxy was listening on 127.0.0.1:" + std::to_string(port) +
                           " and no core API on 127.0.0.1:9.\n")
      << "nothing was running: no \"Proxy stopped.\"";

  status = run({"status"});
  EXPECT_EQ(status.out, status_report("stopped  (nothing on port " + std::to_string(port) + ")"));
}

// The core line follows `[tessary] core_url` (a core on another port than
// 8000 is found there).
TEST_F(CliCommands, StatusNamesTheCoreAtTheConfiguredAddress) {
  testsupport::ApiProcess core;
  const auto port = testsupport::free_loopback_port();
  const std::string core_url = "http://127.0.0.1:" + std::to_string(core.port());
  testsupport::UserHome::write(config_file(), "[harness]\nlisten_port = " + std::to_string(port) +
                                                  "\n[tessary]\ncore_url = \"" + core_url + "/\"\n");
  auto r = run({"status"}, {}, {"QS_TEST_CORE_URL="});
  EXPECT_EQ(r.status, 0) << r.err;
  // That core was started with another home: it left its key there.
  EXPECT_EQ(r.out, status_report("stopped  (nothing on port " + std::to_string(port) + ")",
                                 "running at " + core_url + "  (core API v" + std::string(core::version) + ")",
                                 "n/a (your core runs on port " + std::to_string(core.port()) +
                                     " but no key of it can be read from " +
                                     (home.config_dir() / "page-keys" / ("core-" + std::to_string(core.port()))).string() +
                                     " (the core's log says why))"));
}

// Another user listening on the core's port while the core is down hears
// nothing of the probe, and the line says who holds the address.
TEST_F(CliCommands, StatusSendsNothingToACoreAddressAnotherUserHolds) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  testsupport::OtherUserServer other("127.0.0.1", 0, testsupport::json_reply(R"({"status":"alive","version":"9"})"));
  const auto port = testsupport::free_loopback_port();
  const std::string core_url = "http://127.0.0.1:" + std::to_string(other.port());
  configure_port(port);
  auto r = run({"status"}, {}, {"QS_TEST_CORE_URL=" + core_url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, status_report("stopped  (nothing on port " + std::to_string(port) + ")",
                                 "held by another local user at " + core_url +
                                     "  (nothing sent; start your own with `quillmere-scrivan api`)",
                                 "port " + std::to_string(other.port()) +
                                     " is held by user nobody (uid 65534), not by your core: no dashboard of yours "
                                     "is there (stop that program, or start your core on another port)"));
  EXPECT_EQ(other.received(), "");
}

TEST_F(CliCommands, StopWithAPortOptionLeavesOtherPortsAlone) {
  auto proxy_port = testsupport::free_loopback_port();
  configure_port(proxy_port);
  auto proxy = start_proxy(proxy_port);
  // Another port stops nothing; --port 0 means the configured port.
  ReservedPort closed;
  ASSERT_TRUE(closed.held());
  auto r = run({"stop", "--port", std::to_string(closed.port)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::port_open(proxy_port));
  r = run({"stop", "--port", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proxy->wait(2000ms), 0);
}

TEST_F(CliCommands, AProxyThatIgnoresSigtermIsKilledAfterTheFirstWait) {
  auto port = testsupport::free_loopback_port();
  configure_port(port);
  // A blocked signal stays blocked across exec: this proxy never sees SIGTERM.
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &saved);
  auto proxy = start_proxy(port);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  // Seen from outside every 10 ms: when SIGTERM became pending in the proxy
  // and when the proxy died. The command's own start and its first scan of
  // /proc stay out of that span; a slow, loaded machine makes them long.
  std::optional<std::chrono::steady_clock::time_point> term_seen, death_seen;
  std::atomic<bool> done{false};  // the command has ended: a few more looks at most
  std::thread watcher([&, pid = proxy->pid()] {
    std::optional<std::chrono::steady_clock::time_point> give_up;
    while (!death_seen && (!give_up || std::chrono::steady_clock::now() < *give_up)) {
      if (done && !give_up) give_up = std::chrono::steady_clock::now() + 5s;
      const auto now = std::chrono::steady_clock::now();
      const auto stat = testsupport::proc_stat_fields(pid);
      if (stat.empty() || stat[0] == "Z") death_seen = now;
      else if (!term_seen && (shared_pending_signals(pid) & (1ull << (SIGTERM - 1)))) term_seen = now;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto started = std::chrono::steady_clock::now();
  auto stop = run({"stop"});
  auto took = std::chrono::steady_clock::now() - started;
  done = true;
  watcher.join();
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out.rfind("Proxy stopped.\n", 0), 0u);
  // It waited the first 5 s, and SIGKILL came after that wait, not after a
  // second one.
  EXPECT_GE(took, 5s);
  ASSERT_TRUE(term_seen && death_seen) << "the signals were not seen";
  EXPECT_LT(*death_seen - *term_seen, 10s);
  EXPECT_EQ(proxy->wait(2000ms), 128 + SIGKILL);
}

TEST_F(CliCommands, AnUnrelatedServerIsReportedNotStopped) {
  PythonServer python(home.path() / "python.log");
  ASSERT_NE(python.port, 0);
  const std::string port = std::to_string(python.port);

  auto stop = run({"stop", "--port", port});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err.rfind("Proxy stop refused: 127.0.0.1:" + port + " is held by another program (pid " +
                               std::to_string(python.process.pid()) + " ",
                           0),
            0u)
      << stop.err;
  EXPECT_NE(stop.err.find("python"), std::string::npos) << stop.err;
  EXPECT_NE(stop.err.find("not the proxy; it was left running.\n"), std::string::npos) << stop.err;
  EXPECT_TRUE(testsupport::port_open(python.port));
  EXPECT_EQ(python.process.wait(100ms), -1);  // still running

  configure_port(python.port);
  auto status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, status_report("port " + port + " held by another program  (not the proxy)"));
}

// `stop` ends what `status` shows running: the proxy and the core API on
// this machine. A core port held by another program is named and left
// running (status 1), and the proxy is stopped all the same.
TEST_F(CliCommands, StopEndsTheCoreAsWellAsTheProxy) {
  struct Case {
    const char* name;
    bool proxy_runs;
    bool core_is_ours;
  };
  for (const auto& c : {Case{"both running", true, true}, Case{"only the core", false, true},
                        Case{"another program on the core's port", true, false}}) {
    SCOPED_TRACE(c.name);
    const auto proxy_port = testsupport::free_loopback_port();
    configure_port(proxy_port);
    std::unique_ptr<testsupport::ChildProcess> proxy;
    if (c.proxy_runs) proxy = start_proxy(proxy_port);
    std::unique_ptr<testsupport::ApiProcess> core;
    std::unique_ptr<LivenessImpostor> impostor;
    std::uint16_t core_port = 0;
    if (c.core_is_ours) {
      core = std::make_unique<testsupport::ApiProcess>();
      core_port = core->port();
    } else {
      impostor = std::make_unique<LivenessImpostor>(home.path() / "impostor.log");
      core_port = impostor->port;
    }
    const std::string core_url = "QS_TEST_CORE_URL=http://127.0.0.1:" + std::to_string(core_port);

    auto stop = run({"stop"}, {}, {core_url});
    const std::string core_text = std::to_string(core_port);
    if (c.core_is_ours) {
      EXPECT_EQ(stop.status, 0) << stop.err;
      EXPECT_EQ(stop.out, std::string(c.proxy_runs ? "Proxy stopped.\n" : "") + "Core API stopped (127.0.0.1:" +
                              core_text + ").\n");
      EXPECT_EQ(stop.err, "");
      EXPECT_EQ(core->wait(5000ms), 0) << "SIGTERM, a clean shutdown";
      auto status = run({"status"}, {}, {core_url});
      EXPECT_EQ(status.out, status_report("stopped  (nothing on port " + std::to_string(proxy_port) + ")",
                                          "stopped  (nothing at http://127.0.0.1:" + core_text +
                                              "; start it with `quillmere-scrivan api`)"));
    } else {
      EXPECT_EQ(stop.status, 1);
      EXPECT_EQ(stop.out, "Proxy stopped.\n");
      EXPECT_EQ(stop.err.rfind("Core API stop refused: 127.0.0.1:" + core_text + " is held by another program (pid " +
                                   std::to_string(impostor->process.pid()) + " ",
                               0),
                0u)
          << stop.err;
      EXPECT_NE(stop.err.find("not the core; it was left running.\n"), std::string::npos) << stop.err;
      EXPECT_EQ(impostor->process.wait(0ms), -1);  // still running
    }
    if (proxy) {
      EXPECT_EQ(proxy->wait(2000ms), 0);
    }
  }
  // A core on another machine is not this command's to end: it says so and
  // sends it nothing.
  const auto proxy_port = testsupport::free_loopback_port();
  configure_port(proxy_port);
  auto proxy = start_proxy(proxy_port);
  auto stop = run({"stop"}, {}, {"QS_TEST_CORE_URL=http://192.0.2.1:8000"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Proxy stopped.\nThe core at http://192.0.2.1:8000 is not on this machine: this command "
                      "leaves it alone.\n");
  EXPECT_EQ(proxy->wait(2000ms), 0);
}

// Each guard alone refuses: a program answering "/" as the proxy does but
// running another executable, and this very executable answering "/" in
// another way (the core API), are both left running.
TEST_F(CliCommands, StopRefusesWhenEitherTheExecutableOrTheAnswerIsNotTheProxys) {
  LivenessImpostor impostor(home.path() / "impostor.log");
  ASSERT_NE(impostor.port, 0);
  testsupport::ApiProcess core;
  struct Case {
    const char* name;
    std::uint16_t port;
    int pid;
    bool answers_as_proxy;
  };
  for (const auto& c : {Case{"another program answering as the proxy", impostor.port, impostor.process.pid(), true},
                        Case{"this executable serving the core API", core.port(), core.pid(), false}}) {
    const auto answer = programs::cli::probe_harness(c.port, "127.0.0.1");
    ASSERT_EQ(answer.kind, programs::cli::HarnessAnswer::Kind::json_object) << c.name;
    ASSERT_EQ(answer.is_liveness, c.answers_as_proxy) << c.name;

    const std::string port = std::to_string(c.port);
    auto stop = run({"stop", "--port", port});
    EXPECT_EQ(stop.status, 1) << c.name << ": " << stop.out;
    EXPECT_EQ(stop.err.rfind("Proxy stop refused: 127.0.0.1:" + port + " is held by another program (pid " +
                                 std::to_string(c.pid) + " ",
                             0),
              0u)
        << c.name << ": " << stop.err;
    EXPECT_TRUE(testsupport::port_open(c.port)) << c.name;
  }
  EXPECT_EQ(impostor.process.wait(0ms), -1);  // still running
  EXPECT_EQ(core.wait(std::chrono::milliseconds(0)), -1);
}

TEST_F(CliCommands, StopEndsAProxyThatAcceptsButNeverAnswers) {
  // This executable holds the port but never serves it (it serves another
  // one), as a hung proxy would.
  InheritedListener hung;
  ASSERT_NE(hung.port, 0);
  auto proxy = start_proxy(testsupport::free_loopback_port());
  hung.release_parent_copy();
  ASSERT_TRUE(testsupport::port_open(hung.port));

  auto stop = run({"stop", "--port", std::to_string(hung.port)});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out.rfind("Proxy stopped.\n", 0), 0u) << stop.out;
  EXPECT_EQ(proxy->wait(2000ms), 0);  // SIGTERM, a clean shutdown
  EXPECT_FALSE(testsupport::port_open(hung.port));
}

// --- logs ------------------------------------------------------------------------

TEST_F(CliCommands, LogsWithoutAServiceEntrySaysWhereTheLogsGo) {
  const fs::path dir = home.path() / ".quillmere-orvo";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"logs"}, {"logs", "-n", "5"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "No proxy service is registered and no server was started in the background, so there is no log "
              "to show yet.\n"
              "A server started in the background (by the setup, the tray or with --detached) writes its output to\n" +
                  (dir / "core.log").string() + " (the core) and " + (dir / "proxy.log").string() +
                  " (the proxy); run `quillmere-scrivan start`\n"
                  "and `quillmere-scrivan api` in a terminal to see it there.\n"
                  "The tray writes its log to " +
                  (dir / "tray.log").string() + "\n");
  }
}

// The logs of servers started in the background are shown, each with the
// last N lines (a last line without its newline included).
TEST_F(CliCommands, LogsShowsTheLogsOfServersStartedInTheBackground) {
  const fs::path dir = home.path() / ".quillmere-orvo";
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "core line " + std::to_string(i) + "\n";
  testsupport::UserHome::write(dir / "proxy.log", "");
  struct Case {
    std::string core_log;
    std::vector<std::string> args;
    std::string lines;
    std::string shown;
  };
  for (const auto& c : {Case{sixty, {"logs", "-n", "2"}, "2", "core line 59\ncore line 60\n"},
                        Case{sixty, {"logs"}, "50", sixty.substr(sixty.find("core line 11\n"))},
                        Case{"one\ntwo", {"logs", "-n", "1"}, "1", "two\n"}}) {
    SCOPED_TRACE(c.lines);
    testsupport::UserHome::write(dir / "core.log", c.core_log);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Core API log (" + (dir / "core.log").string() + "), last " + c.lines + " lines:\n" + c.shown +
                         "\nProxy log (" + (dir / "proxy.log").string() + "), last " + c.lines +
                         " lines:\n(empty)\n");
  }
}

// A core run in a terminal (as tools/run.sh runs it after `stop`) writes
// only there: `logs` says so, and shows no earlier background run's lines
// as its output. The proxy, not running, is shown from its log as before.
TEST_F(CliCommands, LogsSaysWhereARunningServersOutputGoes) {
  const fs::path dir = home.path() / ".quillmere-orvo";
  testsupport::UserHome::write(dir / "core.log", "INFO:     Finished server process [41]\n");
  testsupport::UserHome::write(dir / "proxy.log", "proxy line\n");
  testsupport::record_consent_in(home.path());
  const std::uint16_t port = testsupport::free_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  testsupport::PtyProcess core({testsupport::binary_path().string(), "api", "--port", std::to_string(port)},
                               {"QS_TEST_CORE_URL=" + url, "TY_OLLAMA_URL=" + kNoCore});
  ASSERT_TRUE(core.wait_for("Press Ctrl+C to stop.", 30s)) << core.output();
  const auto r = run({"logs"}, {}, {"QS_TEST_CORE_URL=" + url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Finished server process"), std::string::npos) << r.out;
  const std::string said = "The core API (port " + std::to_string(port) + ", pid ";
  const auto at = r.out.find(said);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") runs in the foreground of the terminal /dev/pts/", at), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": its output is in that terminal, not in " + (dir / "core.log").string() +
                       " (the lines of an earlier run in the background).\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nProxy log (" + (dir / "proxy.log").string() + "), last 50 lines:\nproxy line\n"),
            std::string::npos)
      << r.out;
  core.interrupt();
  EXPECT_NE(core.wait(), -1) << core.output();
}

TEST_F(CliCommands, LogsFailsWhenTheServiceJournalCannotBeRead) {
  testsupport::UserHome::write(home.path() / ".config/systemd/user/quillmere-scrivan.service", "[Unit]\n");
  const fs::path bin = home.path() / "bin";
  testsupport::UserHome::write(bin / "journalctl", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "journalctl", fs::perms::owner_all);
  auto r = run({"logs"}, {}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quillmere-scrivan logs: the service's journal could not be read (journalctl --user --unit "
            "quillmere-scrivan.service).\n");
}

TEST_F(CliCommands, LogsTailsTheServiceJournal) {
  // The autostart entry's unit, and a journalctl that records how it was
  // asked and answers with the last N of 100 numbered lines.
  testsupport::UserHome::write(home.path() / ".config/systemd/user/quillmere-scrivan.service", "[Unit]\n");
  const fs::path bin = home.path() / "bin";
  testsupport::UserHome::write(bin / "journalctl",
                               "#!/bin/sh\n"
                               "echo \"$@\" > \"$HOME/journalctl-args\"\n"
                               "n=50\n"
                               "while [ $# -gt 0 ]; do [ \"$1\" = --lines ] && n=$2; shift; done\n"
                               "seq 1 100 | tail -n \"$n\"\n");
  fs::permissions(bin / "journalctl", fs::perms::owner_all);
  const std::string path = "PATH=" + bin.string() + ":" + std::getenv("PATH");

  auto r = run({"logs", "-n", "20"}, {}, {path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (int i = 81; i <= 100; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::UserHome::read(home.path() / "journalctl-args"),
            "--user --unit quillmere-scrivan.service --lines 20 --no-pager\n");
}

TEST_F(CliCommands, ToolsStartedByTheCommandLineKeepTheDefaultSigpipe) {
  // The command line itself survives a closed pipe, but a tool it starts
  // must not inherit that: `logs | head` would make it complain of EPIPE.
  testsupport::UserHome::write(home.path() / ".config/systemd/user/quillmere-scrivan.service", "[Unit]\n");
  const fs::path bin = home.path() / "bin";
  testsupport::UserHome::write(bin / "journalctl", "#!/bin/sh\ngrep SigIgn /proc/$$/status > \"$HOME/sigign\"\n");
  fs::permissions(bin / "journalctl", fs::perms::owner_all);
  auto r = run({"logs"}, {}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line = testsupport::UserHome::read(home.path() / "sigign");
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1u, 0u) << line;
}

// --- config ----------------------------------------------------------------------

TEST_F(CliCommands, ConfigGetReadsEveryKeyWithDefaults) {
  struct Case {
    std::string key, out;
  };
  for (const auto& c : std::vector<Case>{{"harness.listen_port", "8080\n"},
                                         {"harness.log_level", "info\n"},
                                         {"tessary.core_url", "http://127.0.0.1:8000\n"},
                                         {"tessary.api_key", "<not configured>\n"},
                                         {"telemetry.write_path", "v4_core\n"},
                                         {"telemetry.estimated_token_threshold_pct", "5\n"}}) {
    auto r = run({"config", "get", c.key});
    EXPECT_EQ(r.status, 0) << c.key << r.err;
    EXPECT_EQ(r.out, c.out) << c.key;
  }
}

TEST_F(CliCommands, ConfigGetRefusesWhatIsNotReadable) {
  const std::string known =
      ". Known keys: harness.listen_port, harness.log_level, tessary.core_url, tessary.api_key, "
      "telemetry.write_path, telemetry.estimated_token_threshold_pct\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"config", "get"}, "Usage: quillmere-scrivan config get <key>\n"},
           {{"config", "get", ""}, "Usage: quillmere-scrivan config get <key>\n"},
           {{"config", "get", "Harness.listen_port"}, "Unknown config key: 'Harness.listen_port'" + known},
           {{"config", "get", "harness"}, "Unknown config key: 'harness'" + known},
           {{"config", "get", "harness.listen_port.x"}, "Unknown config key: 'harness.listen_port.x'" + known},
           {{"config", "get", "counterfactual.sample_rate"}, "Unknown config key: 'counterfactual.sample_rate'" + known},
           {{"config", "get", "provider.openai.upstream_url"},
            "Unknown config key: 'provider.openai.upstream_url'" + known},
           {{"config", "get", "it's"}, "Unknown config key: \"it's\"" + known},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CliCommands, ConfigSetEveryWritableKeyAndReadItBack) {
  struct Case {
    std::string key, value, shown, read_back;
  };
  for (const auto& c : std::vector<Case>{
           {"harness.listen_port", "9000", "9000", "9000"},
           {"harness.log_level", " DEBUG ", "debug", "debug"},
           {"tessary.core_url", "http://127.0.0.1:8001", "http://127.0.0.1:8001", "http://127.0.0.1:8001"},
           {"telemetry.write_path", "v5_core", "v5_core", "v5_core"},
           {"telemetry.estimated_token_threshold_pct", "0", "0", "0"},
       }) {
    auto r = run({"config", "set", c.key, c.value});
    EXPECT_EQ(r.status, 0) << c.key << r.err;
    EXPECT_EQ(r.out, "Updated " + c.key + "=" + c.shown + ".\n") << "nothing runs: nothing to restart";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({"config", "get", c.key}).out, c.read_back + "\n") << c.key;
  }
  // One file holding all five, written in place.
  EXPECT_EQ(testsupport::UserHome::read(config_file()),
            "[harness]\nlisten_port = 9000\nlog_level = \"debug\"\n\n[tessary]\ncore_url = \"http://127.0.0.1:8001\"\n"
            "\n[telemetry]\nwrite_path = \"v5_core\"\nestimated_token_threshold_pct = 0\n");
}

// The setup reads its answers from standard input: input that ends before
// an answer ends it with that said, and nothing is recorded.
TEST_F(CliCommands, InitAtTheEndOfInputSaysItNeedsAnswers) {
  auto r = run({"init"}, "", {"TY_OLLAMA_URL=http://127.0.0.1:9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quillmere-scrivan init: the setup needs an answer to the question above on standard input, and the "
            "input ended. Run `quillmere-scrivan init` in a terminal, or give one answer per line.\n");
  EXPECT_TRUE(r.out.ends_with("confirm age 18+? [y/N]: \n")) << r.out;
  EXPECT_FALSE(fs::exists(home.config_dir() / "consent.json"));
}

// A proxy or core that runs read the file at its start: the change needs a
// restart only then.
TEST_F(CliCommands, ConfigSetAsksForARestartOnlyWhenSomethingRuns) {
  testsupport::HeldPort proxy;
  testsupport::HeldPort core;
  const std::uint16_t free_port = testsupport::free_loopback_port();
  struct Case {
    const char* name;
    std::uint16_t listen_port;
    std::string core_url;
    std::string tail;
  } cases[] = {
      {"nothing runs", free_port, kNoCore, ""},
      {"the proxy runs", proxy.port(), kNoCore, " Restart Quillmere Scrivan to apply it."},
      {"the core runs", free_port, "http://127.0.0.1:" + std::to_string(core.port()),
       " Restart Quillmere Scrivan to apply it."},
  };
  for (const auto& c : cases) {
    configure_port(c.listen_port);
    auto r = run({"config", "set", "harness.log_level", "debug"}, {}, {"QS_TEST_CORE_URL=" + c.core_url});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "Updated harness.log_level=debug." + c.tail + "\n") << c.name;
  }
}

TEST_F(CliCommands, ConfigSetRejectionsLeaveTheFileAlone) {
  const std::string prefix = "quillmere-scrivan config: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"config", "set"}, "Usage: quillmere-scrivan config set <key> [<value>]\n"},
           {{"config", "set", "harness.listen_port"}, prefix + "harness.listen_port requires a value\n"},
           {{"config", "set", "harness.listen_port", ""}, prefix + "harness.listen_port requires a value\n"},
           {{"config", "set", "tessary.core_url"}, prefix + "tessary.core_url requires a value\n"},
           {{"config", "set", "harness.listen_port", "0"}, prefix + "harness.listen_port must be between 1 and 65535\n"},
           {{"config", "set", "harness.listen_port", "80a"}, prefix + "harness.listen_port must be an integer\n"},
           {{"config", "set", "telemetry.estimated_token_threshold_pct", "101"},
            prefix + "telemetry.estimated_token_threshold_pct must be between 0 and 100\n"},
           {{"config", "set", "harness.log_level", "verbose"},
            prefix + "harness.log_level must be debug, info, warning, error, or critical\n"},
           {{"config", "set", "harness.port", "1"},
            prefix + "unknown or read-only configuration key: harness.port. Keys you can set: harness.listen_port, "
                     "harness.log_level, tessary.core_url, tessary.api_key, telemetry.write_path, "
                     "telemetry.estimated_token_threshold_pct\n"},
           {{"config", "set", "harness.port"},
            prefix + "unknown or read-only configuration key: harness.port. Keys you can set: harness.listen_port, "
                     "harness.log_level, tessary.core_url, tessary.api_key, telemetry.write_path, "
                     "telemetry.estimated_token_threshold_pct\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(config_file())) << c.err;
  }
}

TEST_F(CliCommands, ApiKeyIsPromptedAndNeverShown) {
  const std::string secret = "sk-test-0123456789abcdef";
  const std::string refused = "quillmere-scrivan config: OS keychain storage failed; refusing to write the API key to disk\n";
  const std::string warning =
      "Warning: a key given on the command line is visible to other processes and may be kept in your shell "
      "history. Run `quillmere-scrivan config set tessary.api_key` without a value to type it at a hidden prompt.\n";
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text, err;
  };
  for (const auto& c : std::vector<Case>{
           {{"config", "set", "tessary.api_key"}, "\n", "Tessary API key: \n" + std::string(
                "quillmere-scrivan config: tessary.api_key must not be empty\n")},
           {{"config", "set", "tessary.api_key"}, secret + "\n", "Tessary API key: \n" + refused},
           {{"config", "set", "tessary.api_key", ""}, secret + "\n", "Tessary API key: \n" + refused},
           {{"config", "set", "tessary.api_key", secret}, "", warning + refused},
       }) {
    auto r = run(c.args, c.stdin_text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(config_file()));
  }
  // From a terminal, the typed key is not echoed and echo is back afterwards.
  auto typed = run_on_terminal({"config", "set", "tessary.api_key"},
                               {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "DISPLAY="},
                               "Tessary API key: ", secret + "\n");
  EXPECT_EQ(typed.status, 1) << typed.screen;
  EXPECT_EQ(typed.screen.find(secret), std::string::npos) << typed.screen;
  EXPECT_EQ(typed.screen, "Tessary API key: \r\n" + refused.substr(0, refused.size() - 1) + "\r\n");
  EXPECT_TRUE(typed.echo_after);
  EXPECT_FALSE(fs::exists(config_file()));

  // Standard input closed before an answer: the prompt ends the command.
  auto eof = run({"config", "set", "tessary.api_key"});
  EXPECT_EQ(eof.status, 1);
  EXPECT_FALSE(fs::exists(config_file()));

  // The marker with an unreachable credential store reads as not configured.
  testsupport::UserHome::write(config_file(), "[tessary]\napi_key = \"quillmere-keychain\"\n");
  auto get = run({"config", "get", "tessary.api_key"});
  EXPECT_EQ(get.out, "<not configured>\n");
}

// --- product ---------------------------------------------------------------------

// `product set` says what it changes (the marker) and what it cannot (the
// profile this executable runs as).
static std::string product_set_text(const std::string& id, const fs::path& config_dir) {
  return "Recorded the product profile " + id + " in " + (config_dir / "product-profile").string() +
         ".\nThe commands, servers and tray of this program always run as scrivan, so nothing of theirs "
         "changes; only a program started without a pinned profile reads the recorded one.\n";
}

TEST_F(CliCommands, ProductStatusAndSet) {
  const auto product_set_text = [&](const std::string& id) { return ::product_set_text(id, home.config_dir()); };
  auto status = run({"product", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "scrivan\n");

  auto set = run({"product", "set", "lattis"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, product_set_text("lattis"));
  EXPECT_EQ(testsupport::UserHome::read(home.config_dir() / "product-profile"), "lattis\n");
  // The launcher pins the profile of this executable; the marker waits for
  // processes that do not.
  EXPECT_EQ(run({"product", "status"}).out, "scrivan\n");

  set = run({"product", "set", "basal"});
  EXPECT_EQ(set.out, product_set_text("basal"));
  EXPECT_EQ(testsupport::UserHome::read(home.config_dir() / "product-profile"), "basal\n");
}

// --- the key's success path, in-process with a credential store in memory ------

namespace {

struct InProcessRun {
  int status = 0;
  std::string out, err;
};

InProcessRun run_in_process(const std::vector<std::string>& words) {
  std::ostringstream parse_out, parse_err;
  auto outcome = programs::cli::_build_parser().parse(words, parse_out, parse_err, 80);
  EXPECT_TRUE(outcome.args) << parse_err.str();
  InProcessRun r;
  if (!outcome.args) return r;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::ostringstream handler_err;
  r.status = programs::cli::run_handler(*outcome.args, handler_err);
  std::cout.flush();
  std::cerr.flush();
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr() + handler_err.str();
  return r;
}

}  // namespace

TEST(ConfigApiKey, StoredInTheCredentialStoreAndOnlyTheMarkerWritten) {
  testsupport::UserHome home;
  testsupport::ScopedKeyStore store;
  const std::string secret = "sk-live-abcdef0123456789";

  auto set = run_in_process({"config", "set", "tessary.api_key", "  " + secret + "  "});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out.rfind("Updated tessary.api_key=<stored in OS keychain>.", 0), 0u) << set.out;
  EXPECT_NE(set.err.find("visible to other processes"), std::string::npos) << set.err;
  EXPECT_EQ(store->get_secret("quillmere", "api_key:tessary-core"), secret);
  const std::string file = testsupport::UserHome::read(home.config_dir() / "harness.toml");
  EXPECT_EQ(file, "[tessary]\napi_key = \"quillmere-keychain\"\n");

  auto get = run_in_process({"config", "get", "tessary.api_key"});
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "<configured>\n");
  for (const auto& text : {set.out, set.err, get.out, get.err}) EXPECT_EQ(text.find(secret), std::string::npos);

  // A store that fails leaves the file as it was.
  store->set_failure("locked");
  auto refused = run_in_process({"config", "set", "tessary.api_key", "other-key"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("quillmere-scrivan config: OS keychain storage failed; refusing to write the API key "
                             "to disk\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(testsupport::UserHome::read(home.config_dir() / "harness.toml"), file);
  // And a key that cannot be read back reads as not configured.
  store->set_failure(std::nullopt);
  store->set_read_override(std::optional<std::string>(""));
  EXPECT_EQ(run_in_process({"config", "get", "tessary.api_key"}).out, "<not configured>\n");
}
