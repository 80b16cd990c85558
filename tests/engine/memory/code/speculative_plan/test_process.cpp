// The sandbox command, git calls and the bounded process runner.
#include "engine/memory/code/speculative_plan/process.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
namespace sp = engine::memory::speculative_plan;

namespace {

// Checks the sandbox's argument list, the way git results are returned, and the limits of the
// process runner. The command is compared as data without being started, while git and the runner
// are exercised with real processes. Small shell and Python scripts make children that write exact
// amounts, hang or list their descriptors, and the tests read the outcome from the returned
// fields. The checks on processes and descriptors rely on Linux's /proc.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Python writes exact byte counts to either stream without a shell's quirks.
std::vector<std::string> emit(std::size_t out, std::size_t err) {
  // os.write may take fewer bytes than offered when writing to a pipe, so the loop goes on with
  // the rest. Standard output is written in full before standard error starts.
  return {"/usr/bin/python3", "-c",
          "import os\n"
          "def put(fd, n):\n"
          "    b = b'y' * n\n"
          "    while b:\n"
          "        b = b[os.write(fd, b):]\n"
          "put(1, " + std::to_string(out) + ")\nput(2, " + std::to_string(err) + ")\n"};
}

TEST(SpeculativeCommand, BwrapCommandForTwoNodesAndForNone) {
  testsupport::TempDir temp;
  // Resolved up front, so the expected strings still match when the temporary directory itself
  // lies behind a link.
  const fs::path work = fs::canonical(temp.path());
  fs::create_directory(work / "real-venv");
  fs::create_directory_symlink(work / "real-venv", work / "venv");
  const std::vector<std::string> fixed{
      "/usr/bin/bwrap", "--unshare-user", "--unshare-all", "--die-with-parent", "--new-session", "--clearenv",
      "--setenv", "PATH", "/venv/bin:/usr/bin", "--setenv", "HOME", "/tmp", "--setenv", "LANG", "C.UTF-8",
      "--setenv", "PYTHONDONTWRITEBYTECODE", "1", "--setenv", "PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1",
      "--setenv", "QUILLMERE_R389_FIXTURE", "1", "--ro-bind", "/usr", "/usr", "--ro-bind-try", "/lib", "/lib",
      "--ro-bind-try", "/lib64", "/lib64", "--ro-bind", (work / "real-venv").string(), "/venv",
      "--ro-bind", (work / "ws").string(), "/workspace", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
      "--dir", "/home", "--chdir", "/workspace", "--cap-drop", "ALL", "--uid", "65534", "--gid", "65534",
      "--disable-userns", "--", "/venv/bin/python", "-m", "pytest"};
  const std::vector<std::string> options{"-q", "--disable-warnings", "--maxfail=1"};
  auto expected = fixed;
  expected.insert(expected.end(), options.begin(), options.end());
  // Bound by their resolved paths: the venv's link is followed.
  EXPECT_EQ(sp::_bwrap_command("/usr/bin/bwrap", work / "ws", work / "venv", {}), expected);
  // 60 fixed arguments and 3 pytest options.
  EXPECT_EQ(expected.size(), 63u);
  expected = fixed;
  // Nodes go between "pytest" and the options in the order given: b.py stays ahead of a.py.
  expected.insert(expected.end(), {"tests/b.py::t2", "tests/a.py::t1"});
  expected.insert(expected.end(), options.begin(), options.end());
  EXPECT_EQ(sp::_bwrap_command("/usr/bin/bwrap", work / "ws", work / "venv", {"tests/b.py::t2", "tests/a.py::t1"}),
            expected);
}

TEST(SpeculativeCommand, GitReportsFailureWithoutThrowing) {
  testsupport::TempDir temp;
  ASSERT_EQ(sp::_git(temp.path(), {"init", "-q"}).returncode, 0);
  // A well-formed id that an empty repository cannot hold, so git itself fails and the failure
  // comes back as a return code with text.
  const auto run = sp::_git(temp.path(), {"rev-parse", "--verify", std::string(40, 'a') + "^{commit}"});
  EXPECT_NE(run.returncode, 0);
  EXPECT_NE(run.stderr_text.find("fatal"), std::string::npos) << run.stderr_text;
}

TEST(SpeculativeCommand, GitTextIsDecodedWithReplacementAndNewlines) {
  testsupport::TempDir temp;
  ASSERT_EQ(sp::_git(temp.path(), {"init", "-q"}).returncode, 0);
  // A config value carrying an invalid byte and both kinds of line end.
  ASSERT_EQ(sp::_git(temp.path(), {"config", "x.y", "a\xff\r\nb\rc"}).returncode, 0);
  // The invalid byte becomes U+FFFD (EF BF BD), and CR LF and the lone CR each become one LF. The
  // last LF is the one git prints after the value.
  EXPECT_EQ(sp::_git(temp.path(), {"config", "x.y"}).stdout_text, "a\xEF\xBF\xBD\nb\nc\n");
}

TEST(SpeculativeCommand, MissingProgramRaisesBeforeAnything) {
  // A program that cannot be started is an exception, not a result with a return code.
  EXPECT_THROW(sp::_bounded_process({"/nonexistent/quillmere-no-such-program"}, 1.0), std::system_error);
}

struct BudgetCase {
  std::size_t out, err;
  bool limited;
};

TEST(SpeculativeBoundedProcess, OutputBudgetTable) {
  // Both streams share one budget, and reaching it already counts: 524288 + 524287 = 1048575
  // passes, one byte more is limited.
  const std::vector<BudgetCase> cases = {
      {0, 0, false},
      {1048575, 0, false},
      {524288, 524287, false},
      {1048576, 0, true},
      {524288, 524288, true},
      {0, 1048576, true},
      {5 * 1048576, 0, true},
  };
  for (const auto& c : cases) {
    const auto run = sp::_bounded_process(emit(c.out, c.err), 20.0);
    SCOPED_TRACE(std::to_string(c.out) + "+" + std::to_string(c.err));
    EXPECT_EQ(run.output_limited, c.limited);
    EXPECT_FALSE(run.timed_out);
    // Output past the budget is dropped, so the 5 MiB row keeps 1048576 bytes.
    EXPECT_EQ(run.stdout_bytes.size() + run.stderr_bytes.size(), std::min<std::size_t>(c.out + c.err, sp::MAX_OUTPUT_BYTES));
    // A limited child may be ended while still writing, so its return code is left unchecked.
    if (!c.limited) {
      ASSERT_TRUE(run.returncode.has_value());
      EXPECT_EQ(*run.returncode, 0);
      EXPECT_EQ(run.stdout_bytes, std::string(c.out, 'y'));
    }
  }
}

TEST(SpeculativeBoundedProcess, TimeoutEndsTheWholeGroup) {
  testsupport::TempDir temp;
  const fs::path pidfile = temp.path() / "grandchild";
  const auto started = std::chrono::steady_clock::now();
  // The shell starts sleep in the background, notes its pid and waits. Killing the shell alone
  // would leave that sleep running, which is what the rest of the test looks for.
  const auto run = sp::_bounded_process(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"), 0.5);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.output_limited);
  EXPECT_LT(took, 3.0);
  ASSERT_TRUE(run.returncode.has_value());
  // Death by a signal is reported as the negative signal number, here -9.
  EXPECT_EQ(*run.returncode, -SIGKILL);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  // Guards the calls below: kill with pid 0 would address the test's own process group.
  ASSERT_GT(grandchild, 0);
  // The grandchild was reparented; once killed it is reaped by init, so
  // only a zombie or nothing may remain.
  for (int i = 0; i < 200 && ::kill(grandchild, 0) == 0; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    if (!stat || state == "Z") {
      break;
    }
    ::usleep(10000);
  }
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid, comm, state;
  // If the process is already gone, nothing can be read and the test passes.
  if (stat >> pid >> comm >> state) {
    EXPECT_EQ(state, "Z");
  }
}

TEST(SpeculativeBoundedProcess, LimitIsReportedOverTimeout) {
  // Fills the budget at once, then hangs: the limit ends it long before the
  // deadline (which a loaded machine's slow start must not reach first).
  const auto started = std::chrono::steady_clock::now();
  // Writes exactly the budget and then stays silent, so the limit has to act on the last byte
  // itself, without further output to trigger it.
  const auto run = sp::_bounded_process(sh("head -c 1048576 /dev/zero; exec sleep 30"), 10.0);
  EXPECT_TRUE(run.output_limited);
  EXPECT_FALSE(run.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(run.stdout_bytes.size(), sp::MAX_OUTPUT_BYTES);
}

TEST(SpeculativeBoundedProcess, ChildHoldsOnlyItsStandardDescriptors) {
  // A child would inherit this descriptor unless the runner closes it, and ls would then list an
  // extra number.
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  const auto run = sp::_bounded_process(sh("ls /proc/self/fd"), 5.0);
  ::close(leaked);
  // ls itself opens the directory it lists: one descriptor beyond 0-2.
  EXPECT_EQ(run.stdout_bytes, "0\n1\n2\n3\n");
}

TEST(SpeculativeBoundedProcess, KillTreeOnAnEndedChildStartsNothing) {
  sp::Child child;
  child.pid = 999999999;  // never a live process: any signal would fail
  // A return code that is already set marks the child as ended; the call must leave it as it is.
  child.returncode = 0;
  sp::_kill_tree(child);
  EXPECT_EQ(child.returncode, 0);
}

}  // namespace
