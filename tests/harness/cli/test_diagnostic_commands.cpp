// `doctor`, `diagnose` and `support-bundle` as the executable runs them, in
// a temporary home with nothing of this system running (every address it
// probes is a closed loopback port) and with loopback fakes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

class DiagnosticCommands : public ::testing::Test {
 protected:
  DiagnosticCommands() {
    UserHome::write(home / ".quillmere-orvo" / "harness.toml",
                    "[harness]\nlisten_port = " + std::to_string(harness_port) + "\n");
  }
  /// The executable with the closed ports, no `code` on PATH and no data
  /// folder override.
  testsupport::RunResult run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "QS_TEST_CORE_URL=http://127.0.0.1:" + std::to_string(core_port),
                                    "QS_TEST_MCP_URL=http://127.0.0.1:" + std::to_string(core_port) + "/mcp/",
                                    "QS_TEST_HARNESS_PORT=" + std::to_string(harness_port),
                                    "TY_OLLAMA_URL=http://127.0.0.1:" + std::to_string(ollama_port),
                                    "TY_DB_PATH=",
                                    "TY_DATA_DIR=",
                                    "XDG_CONFIG_HOME=",
                                    "XDG_CACHE_HOME=",
                                    "QUILLMERE_PRODUCT=",
                                    "PATH=" + (home / "bin").string() + ":/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return testsupport::run_binary(args, env);
  }
  UserHome user;
  const fs::path home = fs::canonical(user.path());
  const std::uint16_t harness_port = testsupport::free_loopback_port();
  const std::uint16_t core_port = testsupport::free_loopback_port();
  const std::uint16_t ollama_port = testsupport::free_loopback_port();
};

TEST_F(DiagnosticCommands, DoctorWithNothingRunningFailsOnTheProxyRows) {
  auto result = run({"doctor"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("\nQuillmere Scrivan - doctor\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  [FAIL] harness "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  [FAIL] cloud-routing "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  2 check(s) failed.\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(std::to_string(harness_port)), std::string::npos) << "the configured port is probed";
}

}  // namespace
