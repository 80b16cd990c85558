// Listener discovery over a fabricated proc tree and the live one, and the
// text of the status report's service and process lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "programs/cli/servers/ports.hpp"
#include "programs/cli/servers/status.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using programs::cli::HarnessAnswer;
using programs::cli::ServiceState;
using programs::cli::ServiceStatus;

namespace {

// Checks how the program finds the processes that listen on a port and how it words the result for
// a status report. The discovery tests build a small proc tree in which a socket's inode links a
// table row to a descriptor of a process, then compare the process ids found. Real loopback
// servers serve the tests for open and closed ports, for the wait until a port closes and for the
// classification of an answer. The tests of the text lines need no server: they pass filled
// structs to the formatting functions and compare whole strings.
constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string tcp_row(const std::string& local, const std::string& state, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
         inode + " 1 0000000000000000 100 0 0 10 0\n";
}

// A proc root with the two socket tables and processes whose fd entries are
// links to the given targets.
struct FakeProc {
  testsupport::TempDir dir;
  // A second call with the same name replaces the table. The stream is a temporary that closes
  // with its statement, so the rows are on disk when the function returns.
  void table(const std::string& name, const std::string& rows) {
    fs::create_directories(dir.path() / "net");
    std::ofstream(dir.path() / "net" / name) << kTcpHeader << rows;
  }
  // Descriptors are numbered from 0 in the order given. A target such as socket:[1111] names no
  // file, so these links dangle, and a reader has to take the link's text instead of following it.
  void process(const std::string& pid, const std::vector<std::string>& fd_targets) {
    fs::create_directories(dir.path() / pid / "fd");
    int n = 0;
    for (const auto& target : fd_targets) fs::create_symlink(target, dir.path() / pid / "fd" / std::to_string(n++));
  }
};

}  // namespace

TEST(ListenerDiscovery, ProcTablesAndDescriptors) {
  // Port 8080 is 1F90, port 808 is 0328.
  FakeProc proc;
  // The second row has the right port but the wrong state, so process 200 must not be found. The
  // last two rows are a short one and one whose port is not hex; both have to be skipped without
  // losing the good rows or the other table.
  proc.table("tcp", tcp_row("0100007F:1F90", "0A", "1111") +   // listening on 127.0.0.1:8080
                        tcp_row("0100007F:1F90", "01", "2222") +  // an established connection on 8080
                        tcp_row("0100007F:0328", "0A", "3333") +  // listening on 808
                        "   9: short row 0A\n" + tcp_row("0100007F:ZZZZ", "0A", "4444"));
  // Results from both tables are merged: for port 8080 this row adds process 500 to process 100.
  proc.table("tcp6", tcp_row("00000000000000000000000001000000:1F90", "0A", "5555"));  // [::1]:8080
  proc.process("100", {"/dev/null", "socket:[1111]"});
  proc.process("200", {"socket:[2222]"});
  proc.process("300", {"socket:[3333]"});
  // Two near misses: a pipe with the number of a listening socket, and inode 55555, which only
  // begins with the listed 5555. The whole link text has to match.
  proc.process("400", {"pipe:[1111]", "socket:[55555]"});
  proc.process("500", {"socket:[5555]"});
  proc.process("self", {"socket:[1111]"});  // not a process id
  fs::create_directories(proc.dir.path() / "600");  // no fd directory (another user's process)

  struct Case {
    std::int64_t port;
    std::optional<std::set<int>> among;  // none: every process
    std::set<int> expected;
  };
  // Ports 80 and 0x1F9 catch comparisons by partial text: 80 is the start of 808 and 8080 in
  // decimal, and 1F9 is the start of 1F90 in hex. Neither may match.
  const std::vector<Case> cases = {
      {8080, std::nullopt, {100, 500}},
      {808, std::nullopt, {300}},
      {80, std::nullopt, {}},
      {0x1F9, std::nullopt, {}},
      // Only the processes asked about, and of them only the listeners
      // (700 does not exist, 600 cannot be read).
      {8080, std::set<int>{100, 200, 300, 600, 700}, {100}},
      {8080, std::set<int>{500}, {500}},
      {8080, std::set<int>{}, {}},
      {808, std::set<int>{100, 300}, {300}},
      {80, std::set<int>{100}, {}},
  };
  for (const auto& c : cases) {
    // The pointer keeps "no filter" apart from an empty filter: null looks at every process, while
    // a pointer to an empty set asks about none and finds none.
    const std::set<int>* among = c.among ? &*c.among : nullptr;
    EXPECT_EQ(programs::cli::_linux_listener_pids(c.port, proc.dir.path(), among), c.expected)
        << c.port << (among ? " among some" : "");
  }
}

// Absent tables, or an absent proc root, give an empty set instead of an error, and one table
// alone is enough.
TEST(ListenerDiscovery, MissingTablesGiveNothing) {
  FakeProc proc;
  proc.process("100", {"socket:[1111]"});
  EXPECT_TRUE(programs::cli::_linux_listener_pids(8080, proc.dir.path()).empty());
  // The address in this row is the IPv6 wildcard, so a listener on all addresses is found as well
  // as one on loopback.
  proc.table("tcp6", tcp_row("00000000000000000000000000000000:1F90", "0A", "1111"));  // IPv6 table only
  EXPECT_EQ(programs::cli::_linux_listener_pids(8080, proc.dir.path()), std::set<int>{100});
  EXPECT_TRUE(programs::cli::_linux_listener_pids(8080, proc.dir.path() / "missing").empty());
}

TEST(ListenerDiscovery, FindsThisProcessOnTheRealProcTree) {
  testsupport::ServerThread server([](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    co_await w.send(common::net::Response{});
  });
  EXPECT_TRUE(programs::cli::_port_open(server.port()));
  // The server runs on a thread of this test, so the listener's process id is the test's own.
  EXPECT_EQ(programs::cli::_listener_pids(server.port()), std::set<int>{::getpid()});
  // Process 1 is among those asked about but does not hold the socket, so it is dropped: the set
  // narrows the search and is not taken as the answer.
  EXPECT_EQ(programs::cli::_listener_pids_among(server.port(), {1, ::getpid()}), std::set<int>{::getpid()});
  EXPECT_EQ(programs::cli::_listener_pids_among(server.port(), {1}), std::set<int>{});
  auto self = programs::cli::current_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(programs::cli::process_executable(::getpid()), self);
  EXPECT_TRUE(programs::cli::same_program(*self, *self));
  EXPECT_FALSE(programs::cli::same_program("/usr/bin/python3", *self));
  // The file name decides here: a path in another directory with the same last part counts as the
  // same program, and python3 does not.
  EXPECT_TRUE(programs::cli::same_program("/opt/other-copy" / self->filename(), *self));
}

TEST(PortProbe, ClosedPortAndWaitDeadline) {
  // Declared outside the block because the port is probed again after the server has been
  // destroyed at the closing brace.
  std::uint16_t port;
  {
    testsupport::ServerThread server(
        [](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
          co_await w.send(common::net::Response{});
        });
    port = server.port();
    auto start = std::chrono::steady_clock::now();
    // With the server still up, the wait has to use its full 300 ms before it gives up with false.
    EXPECT_FALSE(programs::cli::_wait_for_port_closed(port, std::chrono::milliseconds(300)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
  EXPECT_FALSE(programs::cli::_port_open(port));
  // A zero timeout still tests the port once, so a port that is already closed gives true.
  EXPECT_TRUE(programs::cli::_wait_for_port_closed(port, std::chrono::milliseconds(0)));
  // 70000 is above the highest port, 65535. Cut to 16 bits it would become 4464 and probe an
  // unrelated port.
  EXPECT_FALSE(programs::cli::_port_open(70000));
}

TEST(StatusLines, ServiceLine) {
  struct Case {
    std::optional<programs::cli::ServiceState> state;
    std::string expected;
  };
  // Returns an optional so that the table can also hold an empty one, which stands for a platform
  // without autostart support. An empty label is shown as "OS service", and an unknown status
  // reads as not running.
  auto state = [](ServiceStatus s, std::string label) {
    programs::cli::ServiceState st;
    st.status = s;
    st.platform_label = std::move(label);
    return std::optional<programs::cli::ServiceState>(st);
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "n/a (platform not supported for autostart)"},
           {state(programs::cli::ServiceStatus::not_installed, "systemd user service"),
            "not installed  (run `quillmere-scrivan install --yes-start-at-login`)"},
           {state(programs::cli::ServiceStatus::running, "Windows Registry (Run key)"), "installed (Windows Registry (Run key))"},
           {state(programs::cli::ServiceStatus::stopped, "Windows Registry (Run key)"),
            "installed (Windows Registry (Run key)) \u2014 not running"},
           {state(programs::cli::ServiceStatus::unknown, ""), "installed (OS service) \u2014 not running"},
           {state(programs::cli::ServiceStatus::running, ""), "installed (OS service)"},
       })
    EXPECT_EQ(programs::cli::_service_line_text(c.state), c.expected);
}

TEST(StatusLines, ProcessLine) {
  auto answer = [](programs::cli::HarnessAnswer::Kind kind, std::string version = "") {
    programs::cli::HarnessAnswer a;
    a.kind = kind;
    a.version = std::move(version);
    return a;
  };
  programs::cli::ServiceState with_pid;
  with_pid.status = ServiceStatus::running;
  with_pid.pid = 4242;
  // A process id of 0 counts as unknown, so the line leaves out the pid part instead of printing
  // "pid 0".
  programs::cli::ServiceState zero_pid = with_pid;
  zero_pid.pid = 0;
  struct Case {
    programs::cli::HarnessAnswer answer;
    std::optional<programs::cli::ServiceState> state;
    std::string expected;
  };
  using K = programs::cli::HarnessAnswer::Kind;
  // The answer from the port decides the text. In the last two cases the service state says
  // running with pid 4242, yet the line reports a stopped proxy or another program and shows no
  // pid.
  for (const auto& c : std::vector<Case>{
           {answer(K::json_object, "0.6.32"), with_pid, "running on port 8080  (proxy v0.6.32)  pid 4242"},
           {answer(K::json_object, "0.6.32"), zero_pid, "running on port 8080  (proxy v0.6.32)"},
           {answer(K::json_object, "?"), std::nullopt, "running on port 8080  (proxy v?)"},
           {answer(K::nothing), with_pid, "stopped  (nothing on port 8080)"},
           {answer(K::other_program), with_pid, "port 8080 held by another program  (not the proxy)"},
       })
    EXPECT_EQ(programs::cli::_process_line_text(8080, c.answer, c.state), c.expected);
}

TEST(StatusLines, ProbeClassifiesAnswers) {
  struct Case {
    std::string body;
    programs::cli::HarnessAnswer::Kind kind;
    std::string version;
    bool liveness;
  };
  using K = programs::cli::HarnessAnswer::Kind;
  // A JSON object of whatever content passes as the proxy, with "?" for a missing version and a
  // number turned into text. An array is valid JSON but still counts as another program. Liveness
  // needs both the alive status and a version: the rows with just one of them expect false.
  for (const auto& c : std::vector<Case>{
           {R"({"status":"alive","version":"0.6.32"})", K::json_object, "0.6.32", true},
           {R"({"status":"alive"})", K::json_object, "?", false},
           {R"({"version":7})", K::json_object, "7", false},
           {R"([1,2])", K::other_program, "", false},
           {"<html>Directory listing</html>", K::other_program, "", false},
       }) {
    // The handler refers to c, which is fine because the server is destroyed at the end of each
    // pass, before c moves on to the next case.
    testsupport::ServerThread server(
        [&](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
          common::net::Response r;
          r.body = c.body;
          co_await w.send(std::move(r));
        });
    auto got = programs::cli::probe_harness(server.port(), "127.0.0.1");
    EXPECT_EQ(got.kind, c.kind) << c.body;
    EXPECT_EQ(got.version, c.version) << c.body;
    EXPECT_EQ(got.is_liveness, c.liveness) << c.body;
  }
}
