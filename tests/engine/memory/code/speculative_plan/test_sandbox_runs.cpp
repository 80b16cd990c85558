// Whole speculative runs through engine-probe on the fixture repository:
// the tests really run in the bubblewrap sandbox. What a run reports, what it
// leaves of the user's tree, and what the tests find from inside the sandbox
// (a read-only copy, no network, the nobody user, only the command's
// variables). Probes that the replacement of calc.py switches on make the
// fixture's test_sandbox sleep, flood the output or report what it found.
#include "common/json_text.hpp"
#include "speculative_fixture.hpp"
#include "support/engine_probe.hpp"
#include "support/proxy_process.hpp"
#include "support/scoped_env.hpp"
#include "engine/memory/code/speculative_plan/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace fs = std::filesystem;
namespace sp = engine::memory::speculative_plan;
using Json = nlohmann::ordered_json;

namespace {

// The tests that ran add(), selected for a change inside it; a change at
// module level (the probe switches) selects every test of the file.
const std::vector<std::string> CALC_NODES = {"tests/test_calc.py::test_add", "tests/test_calc.py::test_sandbox"};
const std::vector<std::string> FILE_NODES = {"tests/test_calc.py::test_add", "tests/test_calc.py::test_mul",
                                             "tests/test_calc.py::test_sandbox"};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file of the tree by relative path (links as their target), .git
// included: a run must leave all of it byte-identical.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) out[rel] = "link:" + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file()) out[rel] = read(entry.path());
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The JSON report that test_sandbox fails with ("PROBE-REPORT {...}").
Json probe_report(const Json& result) {
  const std::string out = result["stdout"].get<std::string>();
  const auto at = out.find("PROBE-REPORT {");
  if (at == std::string::npos) return nullptr;
  const auto start = at + 13;
  const auto end = out.find('\n', start);
  try {
    return common::parse_json(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A listening socket of this process on 127.0.0.1.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SpeculativeSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(speculative_fixture::base().error, "");
    calc_ = read(copy_.repo / "tessary_orvo/calc.py");
  }
  static std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  }
  // calc.py with the fixture's probe dictionary filled (a Python literal).
  std::string with_probe(const std::string& probe) const { return replaced(calc_, "PROBE = {}", "PROBE = " + probe); }
  Json call(const std::string& calc, const Json& timeout = 30.0) const {
    return {{"fn", "execute_speculative_plan"},
            {"repo_root", copy_.repo.string()},
            {"base_commit", copy_.commit},
            {"data_file", copy_.data.string()},
            {"coverage_root", (speculative_fixture::base().dir / "repo").string()},
            {"edits", Json::array({Json::array({"tessary_orvo/calc.py", calc})})},
            {"sandbox_venv_root", copy_.venv.string()},
            {"enabled", true},
            {"timeout", timeout}};
  }
  // Without optional locks: status would otherwise refresh the index file.
  std::string git_status() const {
    return sp::_git(copy_.repo, {"--no-optional-locks", "status", "--porcelain"}).stdout_text;
  }

  speculative_fixture::Copy copy_;
  std::string calc_;
};

TEST_F(SpeculativeSandbox, PassingAndBreakingReplacementsLeaveTheUserTreeAlone) {
  const auto before = snapshot(copy_.repo);
  const std::string status = git_status();
  // The runs' private copies go to a temporary folder of this test alone.
  const fs::path tmp = copy_.temp.path() / "tmp";
  fs::create_directory(tmp);
  testsupport::ScopedEnv env;
  env.set("TMPDIR", tmp.string());
  const auto results = testsupport::run_engine_probe({
      call(replaced(calc_, "return a + b", "return b + a")),
      call(replaced(calc_, "return a + b", "return a - b")),
  });
  const Json& kept = results[0];
  EXPECT_EQ(kept["status"], "executed") << kept;
  EXPECT_EQ(kept["reason"], "tests-passed") << kept;
  EXPECT_EQ(kept["tests_passed"], true);
  EXPECT_EQ(kept["returncode"], 0);
  EXPECT_EQ(kept["pytest_nodes"], Json(CALC_NODES));
  EXPECT_EQ(kept["user_tree_unchanged"], true);
  EXPECT_EQ(kept["output_truncated"], false);
  EXPECT_NE(kept["stdout"].get<std::string>().find("2 passed"), std::string::npos) << kept["stdout"];
  EXPECT_GT(kept["elapsed_s"].get<double>(), 0.0);

  const Json& broken = results[1];
  EXPECT_EQ(broken["status"], "executed") << broken;
  EXPECT_EQ(broken["reason"], "tests-failed");
  EXPECT_EQ(broken["tests_passed"], false);
  EXPECT_NE(broken["returncode"], 0);
  EXPECT_FALSE(broken["returncode"].is_null());
  EXPECT_EQ(broken["pytest_nodes"], Json(CALC_NODES));
  const std::string out = broken["stdout"];
  EXPECT_NE(out.find("FAILED tests/test_calc.py::test_add"), std::string::npos) << out;
  EXPECT_NE(out.find("assert -1 == 5"), std::string::npos) << out;

  // Neither run wrote to the user's tree, its index or its history.
  EXPECT_EQ(snapshot(copy_.repo), before);
  EXPECT_EQ(git_status(), status);
  // Nothing of either run's private copy is left behind.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(SpeculativeSandbox, TestsFindTheSandboxClosed) {
  testsupport::ScopedEnv env;
  env.set("QS_SPECULATIVE_CALLER_MARKER", "caller-secret");
  Listener listener;
  const auto result = testsupport::probe_call(call(with_probe(
      R"({"report": True, "write": "/workspace/tessary_orvo/planted.py", "port": )" + std::to_string(listener.port()) +
      "}")));
  ASSERT_EQ(result["reason"], "tests-failed") << result;
  const Json report = probe_report(result);
  ASSERT_TRUE(report.is_object()) << result["stdout"];
  EXPECT_NE(report["write"], "ok") << report;
  EXPECT_NE(report["connect"], "ok") << report;
  EXPECT_EQ(report["uid"], 65534);
  // The command's six variables; besides them only PWD, which bubblewrap
  // sets for --chdir, and pytest's own PYTEST_CURRENT_TEST.
  Json env_seen = report["env"];
  EXPECT_EQ(env_seen["PWD"], "/workspace");
  EXPECT_TRUE(env_seen.contains("PYTEST_CURRENT_TEST"));
  env_seen.erase("PWD");
  env_seen.erase("PYTEST_CURRENT_TEST");
  EXPECT_EQ(env_seen, Json::parse(R"({"HOME": "/tmp", "LANG": "C.UTF-8", "PATH": "/venv/bin:/usr/bin",
      "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1", "PYTHONDONTWRITEBYTECODE": "1", "QUILLMERE_R389_FIXTURE": "1"})"))
      << report;
  EXPECT_EQ(result["stdout"].get<std::string>().find("caller-secret"), std::string::npos);
  EXPECT_FALSE(fs::exists(copy_.repo / "tessary_orvo/planted.py"));
}

TEST_F(SpeculativeSandbox, TimeLimitEndsEveryProcessOfTheRun) {
  // A duration no other process uses, to find the sandbox's sleep in /proc.
  const std::string duration = "30." + std::to_string(::getpid() % 100000 + 100000);
  const auto started = std::chrono::steady_clock::now();
  const auto result = testsupport::probe_call(call(with_probe(R"({"sleep": ")" + duration + R"("})"), 1.0));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(result["status"], "blocked") << result;
  EXPECT_EQ(result["reason"], "timeout");
  EXPECT_EQ(result["tests_passed"], nullptr);
  EXPECT_EQ(result["output_truncated"], false);
  EXPECT_EQ(result["pytest_nodes"], Json(FILE_NODES));
  EXPECT_LT(result["elapsed_s"].get<double>(), 3.5);
  EXPECT_LT(wall, 10.0);  // the probe's own start and the index build besides
  // The sandbox's own namespace goes with it; give the kernel a moment.
  std::vector<std::pair<int, std::string>> left;
  EXPECT_TRUE(wait_until(
      [&] {
        left = testsupport::processes_with("sleep " + duration);
        return left.empty();
      },
      std::chrono::seconds(2)))
      << left.front().second;
}

TEST_F(SpeculativeSandbox, OutputBudgetIsOneMebibyteOverBothStreams) {
  const auto results = testsupport::run_engine_probe({
      call(with_probe(R"({"flood": 5 * 1024 * 1024})")),
      // Over both budgets: the flood fills the output, then the test sleeps
      // past the deadline.
      call(with_probe(R"({"flood": 5 * 1024 * 1024, "sleep": "20"})"), 6.0),
  });
  for (const Json& result : results) {
    EXPECT_EQ(result["status"], "blocked") << result["reason"];
    EXPECT_EQ(result["reason"], "output-limit") << result["stdout"] << result["stderr"];
    EXPECT_EQ(result["output_truncated"], true);
    EXPECT_EQ(result["tests_passed"], nullptr);
    EXPECT_EQ(result["pytest_nodes"], Json(FILE_NODES));
    // The flood is ASCII, so the kept bytes are the decoded texts' bytes.
    EXPECT_EQ(result["stdout"].get<std::string>().size() + result["stderr"].get<std::string>().size(),
              sp::MAX_OUTPUT_BYTES);
    EXPECT_LT(result["elapsed_s"].get<double>(), 5.0);
  }
}

TEST_F(SpeculativeSandbox, ChangingAReplacedFileDuringTheRunIsReported) {
  const std::string duration = "2." + std::to_string(::getpid() % 100000 + 100000);
  auto run = std::async(std::launch::async, [&] {
    return testsupport::probe_call(call(with_probe(R"({"sleep": ")" + duration + R"("})")));
  });
  // Once the tests run, the user saves calc.py.
  ASSERT_TRUE(wait_until(
      [&] {
        return !testsupport::processes_with("sleep " + duration).empty() ||
               run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(20)));
  ASSERT_NE(run.wait_for(std::chrono::seconds(0)), std::future_status::ready) << run.get();
  std::ofstream(copy_.repo / "tessary_orvo/calc.py", std::ios::binary | std::ios::app) << "# saved meanwhile\n";
  const Json result = run.get();
  EXPECT_EQ(result["status"], "blocked") << result;
  EXPECT_EQ(result["reason"], "user-tree-changed");
  EXPECT_EQ(result["user_tree_unchanged"], false);
  // The run's own outcome is kept.
  EXPECT_EQ(result["tests_passed"], true);
  EXPECT_EQ(result["returncode"], 0);
  EXPECT_EQ(result["pytest_nodes"], Json(FILE_NODES));
  EXPECT_NE(result["stdout"].get<std::string>().find("3 passed"), std::string::npos) << result["stdout"];
  EXPECT_EQ(result["output_truncated"], false);
}

}  // namespace
