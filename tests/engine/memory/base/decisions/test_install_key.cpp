// The installation's decision key: made 0600 on first use, shared by later
// loads and by processes that start together, replaced when damaged, and its
// absence reported where the decision counters are shown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/log_capture.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"
#include "engine/memory/base/decisions/install_key.hpp"

namespace {

namespace d = engine::memory::decisions;
namespace bridges = engine::memory::bridges;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(InstallKey, FirstUseMakesAPrivateKeyThatLaterLoadsShare) {
  testsupport::UserHome home;
  const fs::path dir = home.config_dir();
  const auto first = d::load_or_create_install_key(dir);
  ASSERT_TRUE(first.key) << first.problem;
  EXPECT_EQ(first.key->seed.size(), 32U);
  EXPECT_EQ(first.key->public_b64.size(), 44U);
  const fs::path file = dir / "decision-engine.key";
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(mode_of(dir), 0700U);
  const std::string pem = testsupport::UserHome::read(file);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0U) << "PKCS#8";
  const auto second = d::load_or_create_install_key(dir);
  ASSERT_TRUE(second.key);
  EXPECT_EQ(second.key->public_b64, first.key->public_b64);
  EXPECT_EQ(testsupport::UserHome::read(file), pem);
  // Only the key: no temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(InstallKey, ProcessesStartedTogetherEndWithOneKey) {
  testsupport::UserHome home;
  const fs::path dir = home.config_dir();
  constexpr int kProcesses = 6;
  int go[2];
  int answers[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answers), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      // All wait for the same signal, then race for the file.
      if (::read(go[0], &byte, 1) != 0) ::_exit(3);
      const auto state = d::load_or_create_install_key(dir);
      const std::string line = (state.key ? state.key->public_b64 : "failed:" + state.problem) + "\n";
      const bool ok = ::write(answers[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::_exit(ok ? 0 : 2);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file starts them all at once
  ::close(answers[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buffer[4096];
  for (ssize_t got; (got = ::read(answers[0], buffer, sizeof buffer)) > 0;) all.append(buffer, got);
  ::close(answers[0]);
  std::set<std::string> keys;
  std::size_t lines = 0;
  for (std::size_t at = 0, next; (next = all.find('\n', at)) != std::string::npos; at = next + 1, ++lines)
    keys.insert(all.substr(at, next - at));
  EXPECT_EQ(lines, static_cast<std::size_t>(kProcesses));
  ASSERT_EQ(keys.size(), 1U) << all;
  const auto after = d::load_or_create_install_key(dir);
  ASSERT_TRUE(after.key);
  EXPECT_EQ(after.key->public_b64, *keys.begin());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(InstallKey, ADamagedFileIsReplacedWithAWarning) {
  testsupport::UserHome home;
  const fs::path file = home.config_dir() / "decision-engine.key";
  for (const std::string& damaged : {std::string("not a key"), std::string(""),
                                    std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    testsupport::UserHome::write(file, damaged);
    testsupport::LogCapture log{"tessary_orvo.memory.decisions"};
    const auto state = d::load_or_create_install_key(home.config_dir());
    ASSERT_TRUE(state.key) << state.problem;
    EXPECT_EQ(log.count("damaged"), 1);
    EXPECT_EQ(log.text().find(state.key->public_b64), std::string::npos);  // the key is never logged
    EXPECT_EQ(d::load_or_create_install_key(home.config_dir()).key->public_b64, state.key->public_b64);
    EXPECT_EQ(mode_of(file), 0600U);
  }
}

TEST(InstallKey, AnUnusableConfigurationDirectoryProvisionsNothing) {
  testsupport::UserHome home;
  // Root may write anywhere, so the directory is made unusable by its shape.
  testsupport::UserHome::write(home.path() / "plain-file", "x");
  const auto blocked = d::load_or_create_install_key(home.path() / "plain-file" / "config");
  EXPECT_FALSE(blocked.key);
  EXPECT_EQ(blocked.problem, "configuration directory cannot be created");
  fs::create_directories(home.config_dir() / "decision-engine.key");
  const auto unreadable = d::load_or_create_install_key(home.config_dir());
  EXPECT_FALSE(unreadable.key);
  EXPECT_EQ(unreadable.problem, "key file is not readable");
}

TEST(InstallKey, WithoutAKeyTheBridgesFallBackAndTheCountersSayWhy) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::UserHome::write(home.config_dir(), "a file where the configuration directory belongs");
  d::reset_process_install_key();
  bridges::reset_decision_counters();
  const auto decision = bridges::route_gate("preflight", bridges::Json{{"exact_duplicate", true}});
  EXPECT_EQ(decision.action, "quarantined");
  EXPECT_EQ(decision.reason_code, "decision_service_unavailable");
  const auto snapshot = bridges::decisions_snapshot();
  EXPECT_EQ(snapshot["transport"], "none");
  EXPECT_EQ(snapshot["transport_problem"],
            "decision-engine key is not provisioned: configuration directory cannot be created");
  EXPECT_EQ(snapshot["operations"]["gate.route.v1"]["fallbacks"]["PrivateEngineUnavailable"], 1);
  EXPECT_EQ(snapshot["operations"]["gate.route.v1"]["last_fallback"],
            "PrivateEngineUnavailable: private-engine response key is not provisioned");
  d::reset_process_install_key();
  bridges::reset_decision_counters();
}

}  // namespace
