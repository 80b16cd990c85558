// Runs an outside tool found on the search path (no shell; the arguments go
// to the program as they are) and collects its standard output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessary_orvo::hardware {

struct ToolRun {
  int exit_status = -1;  // -1 when it was ended by a signal
  std::string output;    // standard output
};

/// Starts `argv[0]` (looked up on PATH) with standard input and error on
/// /dev/null, reads its standard output and waits for it. After `timeout`
/// the tool is killed and nullopt returned; nullopt also when it cannot be
/// started.
std::optional<ToolRun> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace tessary_orvo::hardware
