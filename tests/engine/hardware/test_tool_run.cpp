// The runner of outside tools: a tool that runs past its limit goes with
// everything it started, and a tool that cannot start says why.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/hardware/tool_run.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

// True once process `pid` has ended: gone, or a zombie nobody reaped yet.
bool ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0;
}

bool ends_within(const std::string& pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ToolRun, ATimedOutToolGoesWithItsWholeGroup) {
  UserHome home;
  const fs::path pid_file = home.path() / "grandchild.pid";
  // The tool starts a grandchild that would outlive it by far, and names it.
  const fs::path tool = home.path() / "slow";
  UserHome::write(tool, "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\necho started\nsleep 30\n");
  ::chmod(tool.c_str(), 0755);
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = engine::hardware::run_tool_checked({tool.string()}, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(outcome.run);
  EXPECT_EQ(outcome.failure, "timed out after 0.3 seconds");
  std::string grandchild;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_FALSE(grandchild.empty()) << "the tool named its grandchild before its limit";
  EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(10))) << "the grandchild went with the group";
}

TEST(ToolRun, AToolThatCannotStartSaysWhy) {
  const auto missing = engine::hardware::run_tool_checked({"/nonexistent/tool"}, std::chrono::seconds(1));
  EXPECT_FALSE(missing.run);
  EXPECT_TRUE(missing.failure.starts_with("could not start /nonexistent/tool: ")) << missing.failure;
}

}  // namespace
