// The property-test oracle: the static testability rules as a table, the
// verdicts of real child runs, and the fence around the child (no keys, no
// network, private files, limits, nothing left behind).
#include "engine/memory/code/code_recall/logic_verify.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/memory/code/code_recall/oracle_sandbox.hpp"

using namespace engine::memory::code_recall;

namespace {

// The expected value holds the verdict, its reason and the base types of the positional
// parameters, which stay empty on each rejection.
struct TestabilityCase {
  const char* body;
  Testability expected;
};

// Annotations must be plain names or a subscripted list: list[int] counts as "list", while a
// quoted, dotted, optional or dict type is refused. A keyword-only parameter passes without adding
// a type. Where a body breaks two rules, the first one met decides: the nested global before
// open(x) gives "global/nonlocal", the reverse order gives "impure call open". Defaults are
// searched too, as time.time() shows. Reading x.time without a call passes, as do bare random()
// and obj.open().
const std::vector<TestabilityCase> kTestability = {
    {"def f(x: int): return 2 * x", {true, "pure+typed", {"int"}}},
    {"import os\nLIMIT = 3\ndef f(a: str, b: float, c: bool, d: list[int]): return a", {true, "pure+typed", {"str", "float", "bool", "list"}}},
    {"def f(x, /, y: int): return x", {false, "param 'x' type unsupported", {}}},
    {"def f(x): return x", {false, "param 'x' type unsupported", {}}},
    {"def f(x: Optional[int]): return x", {false, "param 'x' type unsupported", {}}},
    {"def f(x: int | None): return x", {false, "param 'x' type unsupported", {}}},
    {"def f(x: typing.List[int]): return x", {false, "param 'x' type unsupported", {}}},
    {"def f(x: 'int'): return x", {false, "param 'x' type unsupported", {}}},
    {"def f(x: dict[str, int]): return x", {false, "param 'x' type unsupported", {}}},
    {"def save(self, x: int):\n    return x", {false, "param 'self' type unsupported", {}}},
    {"    def save(self, x: int):\n        return x", {false, "unparseable", {}}},
    {"def f(:", {false, "unparseable", {}}},
    {"def f(): return 1", {false, "no/variadic params", {}}},
    {"def f(x: int, *args): return x", {false, "no/variadic params", {}}},
    {"def f(x: int, **kw): return x", {false, "no/variadic params", {}}},
    {"def f(x: int, *, y: int): return x", {true, "pure+typed", {"int"}}},
    {"async def f(x: int): return x", {false, "async", {}}},
    {"class C:\n    def f(self, x: int): return x", {false, "not a function", {}}},
    {"def f(x: int = time.time()): return x", {false, "impure attr time", {}}},
    {"def f(x: int):\n    return d.get(x)", {false, "impure attr get", {}}},
    {"def f(p: str):\n    return open(p)", {false, "impure call open", {}}},
    {"def f(x: int):\n    def g():\n        global y\n    return x", {false, "global/nonlocal", {}}},
    {"def f(x: int):\n    def g():\n        global y\n    return open(x)", {false, "global/nonlocal", {}}},
    {"def f(x: int):\n    open(x)\n    def g():\n        global y", {false, "impure call open", {}}},
    {"def f(x: int):\n    t = x.time\n    return random() + sleep(1) + obj.open()", {true, "pure+typed", {"int"}}},
    {"def f(x: int):\n    return (lambda: print(x))", {false, "impure call print", {}}},
};

}  // namespace

TEST(OracleTestability, TheStaticRules) {
  for (const auto& c : kTestability) EXPECT_EQ(testability(c.body), c.expected) << c.body;
}

TEST(OracleVerdicts, RealChildRuns) {
  struct Case {
    const char* body;
    const char* status;
    const char* reason;  // a regular expression
    // The ValueError case needs this, because its count depends on how many generated inputs are
    // negative.
    std::int64_t n_checked;  // -1: not compared
  };
  // A value that differs between two calls on the same input fails: nan is unequal to itself, each
  // object() is a new one, and xs.append lengthens the list so the next call returns a larger
  // number. ValueError is counted as a domain rejection instead of a failure. The function with a
  // required keyword y raises on each positional call, so no clean input is left. SystemExit ends
  // the script before it prints its result, so there is no JSON to decode.
  const std::vector<Case> cases = {
      {"def f(x: int): return 2 * x", "verified", R"(deterministic over 30 inputs \(0 domain rejections\))", 30},
      {"def f(x: int):\n    if x < 0:\n        raise ValueError(x)\n    return x", "verified",
       R"(deterministic over \d+ inputs \([1-9]\d* domain rejections\))", -1},
      {"def f(x: float): return float('nan')", "failed", R"(nondeterministic \(30\))", 30},
      {"def f(x: int): return object()", "failed", R"(nondeterministic \(30\))", 30},
      {"def f(xs: list):\n    xs.append(1)\n    return len(xs)", "failed", R"(nondeterministic \(30\))", 30},
      {"def f(x: int, *, y: int): return x + y", "failed", R"(no clean inputs in typed domain)", 0},
      {"def f(x: int):\n    raise SystemExit(0)", "failed", R"(harness error: JSONDecodeError)", 0},
      {"def f(x): return x", "not_testable", R"(param 'x' type unsupported)", 0},
  };
  for (const auto& c : cases) {
    const VerifyResult r = verify_function(c.body, 30, 8.0, {.python = "/usr/bin/python3"});
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.reason;
    // regex_match must cover the whole reason, so extra text before or after the pattern fails the
    // case.
    EXPECT_TRUE(std::regex_match(r.reason, std::regex(c.reason))) << c.body << " " << r.reason;
    if (c.n_checked >= 0) {
      EXPECT_EQ(r.n_checked, c.n_checked) << c.body;
    }
  }
}

namespace {

// Whether process `pid` is dead or dying: gone, a zombie, exiting, or with
// a SIGKILL pending (sent, not yet acted on: a loaded machine may not have
// run the process since).
bool dead_or_dying(int pid) {
  const std::vector<std::string> stat = testsupport::proc_stat_fields(pid);
  // The fields start at the state letter, after the pid and the command name, so a process that is
  // gone yields fewer than the seven needed here, and index 6 holds the kernel's flags word.
  if (stat.size() < 7 || stat[0] == "Z" || stat[0] == "X") return true;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if (std::stoul(stat[6]) & kExiting) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    // SigPnd lists signals pending for the thread and ShdPnd those for the whole process; both
    // labels are seven characters long, hence substr(7). The mask is hexadecimal with signal n at
    // bit n - 1, so SIGKILL, number 9, is 0x100.
    if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
  }
  return false;
}

}  // namespace

// The script starts a grandchild that would sleep for half a minute, then
// spins until the time limit. The call returns about the limit after the
// interpreter started: no later than the same start, a quick run's length
// and a wide margin allow (never waiting for the grandchild, which holds the
// output pipe open, nor for the CPU limit), and the grandchild has its
// SIGKILL by then.
TEST(OracleVerdicts, TheTimeLimitKillsTheWholeGroupAndLeavesNoFile) {
  testsupport::TempDir tmp;
  // A directory of its own makes the emptiness check at the end meaningful, since no other process
  // writes there.
  const OracleOptions options{.python = "/usr/bin/python3", .temp_dir = tmp.path().string()};
  auto t0 = std::chrono::steady_clock::now();
  // Measures what starting the interpreter and checking a trivial function cost on this machine,
  // which the upper bound below is scaled by.
  ASSERT_EQ(verify_function("def f(x: int): return x", 30, 8.0, options).status, "verified");
  const auto quick_run = std::chrono::steady_clock::now() - t0;

  // Unique to this run: the same test may run in another build beside it.
  const std::string marker = "31." + std::to_string(::getpid()) + "4159";
  // The clock restarts here so that the quick run does not count. The marker is a valid fractional
  // number of seconds for sleep: process 1234 gives 31.12344159, which later finds the grandchild
  // by its command line.
  t0 = std::chrono::steady_clock::now();
  // Popen stands at module level, so the grandchild already exists when f is first called and
  // starts to spin.
  const VerifyResult r = verify_function(
      "import subprocess\nCHILD = subprocess.Popen(['/bin/sleep', '" + marker + "'])\n"
      "def f(x: int):\n    while True:\n        pass",
      30, 1.5, options);
  // Read before the scan of processes, whose own duration must not count against the limit.
  const auto took = std::chrono::steady_clock::now() - t0;
  std::vector<int> alive;
  for (const auto& found : testsupport::processes_with(marker))
    if (!dead_or_dying(found.first)) alive.push_back(found.first);
  // Comparing lists instead of a count makes a failure print the surviving process ids.
  EXPECT_EQ(alive, std::vector<int>{}) << "outlived the time limit";
  EXPECT_EQ(r, (VerifyResult{"failed", "harness error: TimeoutExpired", 0}));
  // The lower bound proves that the limit itself ended the run, and not an early error reported
  // under the same reason.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  // With a quick run of 0.3 s the bound is 1.5 + 0.6 + 2 = 4.1 s, far below the 31 s that waiting
  // for the grandchild would take.
  EXPECT_LT(took, std::chrono::milliseconds(1500) + 2 * quick_run + std::chrono::seconds(2))
      << "a quick run took " << std::chrono::duration_cast<std::chrono::milliseconds>(quick_run).count() << " ms";
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(OracleVerdicts, TheInterpreterIsASettingNeverLookedUp) {
  testsupport::UserHome home;
  // With PATH pointing nowhere, an interpreter found by searching it could not run, so the success
  // at the end must come from the configured path.
  home.env.set("PATH", "/nonexistent");
  testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml", "[flags]\noracle_python = \"/nonexistent/python3\"\n");
  // An interpreter that cannot be started is an exception, not a "failed" verdict on the function.
  EXPECT_THROW(verify_function("def f(x: int): return x"), std::runtime_error);
  testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml", "[flags]\noracle_python = \"/usr/bin/python3\"\n");
  // The rewritten file takes effect within the same process, so the setting must not be cached
  // across calls.
  EXPECT_EQ(verify_function("def f(x: int): return x").status, "verified");
}

TEST(OracleSandbox, TheChildSeesNoKeysNoNetworkAndOnlyItsOwnFiles) {
  testsupport::ScopedEnv env;
  // Neither name may reach the child. The exact list of environment names compared below would
  // reveal these two and any other inherited variable.
  env.set("OPENAI_API_KEY", "sk-secret-value").set("QS_SANDBOX_PROBE", "visible?");
  // A listener in this process's network namespace.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initializer, so the kernel picks a free one, which getsockname
  // then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough: the kernel completes a connection into the backlog without an accept, so
  // a child sharing this network would report "connected".
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  testsupport::TempDir tmp;
  // The port is spliced between two raw literals. Each OSError, a timeout included, counts as
  // "refused", and the 2 s connect timeout leaves room within the 8 s given to the run.
  const std::string script = R"PY(import json, os, resource, socket, sys
try:
    socket.create_connection(("127.0.0.1", )PY" + std::to_string(port) + R"PY(), timeout=2).close()
    net = "connected"
except OSError as e:
    net = "refused"
print(json.dumps({
    "env": sorted(os.environ),
    "net": net,
    "isolated": sys.flags.isolated,
    "mode": oct(os.stat(__file__).st_mode & 0o777),
    "dir_mode": oct(os.stat(os.getcwd()).st_mode & 0o777),
    "cwd_is_script_dir": os.getcwd() == os.path.dirname(__file__),
    "nofile": resource.getrlimit(resource.RLIMIT_NOFILE)[1],
    "fsize": resource.getrlimit(resource.RLIMIT_FSIZE)[1],
    "nproc": resource.getrlimit(resource.RLIMIT_NPROC)[1],
    "cpu": resource.getrlimit(resource.RLIMIT_CPU)[1],
}))
)PY";
  const SandboxRun run = run_sandboxed_python("/usr/bin/python3", script, std::chrono::seconds(8), tmp.path());
  ::close(listener);
  // Must stop the test here, since a run cut off by the limit may have left output that does not
  // parse.
  ASSERT_FALSE(run.timed_out);
  const auto got = nlohmann::json::parse(run.output);
  EXPECT_EQ(got["env"], (nlohmann::json{"HOME", "LANG", "PATH", "TMPDIR"})) << run.output;
  EXPECT_EQ(got["isolated"], 1);
  EXPECT_EQ(got["mode"], "0o600");
  EXPECT_EQ(got["dir_mode"], "0o700");
  EXPECT_EQ(got["cwd_is_script_dir"], true);
  // These are the hard limits, the second value of getrlimit, which an unprivileged child cannot
  // raise again. The file size limit is 16 << 20 = 16777216 bytes.
  EXPECT_EQ(got["nofile"], 64);
  EXPECT_EQ(got["fsize"], 16 << 20);
  EXPECT_EQ(got["nproc"], 0);
  // Ten CPU seconds lie above the 8 s of wall time, so a single spinning thread meets the wall
  // limit first.
  EXPECT_EQ(got["cpu"], 10);
  // Whether a new network namespace may be created depends on the host, so the probe's answer is
  // judged just where one was made.
  if (run.network_isolated) {
    EXPECT_EQ(got["net"], "refused");
  } else {
    std::cout << "[ note ] no new network namespace permitted here: network not checked" << std::endl;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}
