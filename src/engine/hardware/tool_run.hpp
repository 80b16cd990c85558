// Runs an outside tool (no shell; the arguments go to the program as they
// are) and collects its standard output and, on request, its standard error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace engine::hardware {

struct ToolRun {
  int exit_status = -1;      // -1 when it was ended by a signal
  std::string output;        // standard output
  std::string error_output;  // standard error (empty unless captured)
};

/// A run, or why there is none.
struct ToolOutcome {
  std::optional<ToolRun> run;
  /// Set exactly when `run` is not: "could not start <program>: <reason>"
  /// or "timed out after <n> seconds".
  std::string failure;
};

/// Starts `argv[0]` (a path, or a name looked up on PATH) with standard
/// input on /dev/null, reading its standard output (and standard error when
/// `capture_error`, else /dev/null) until it ends. With `own_group` the tool
/// runs in a process group of its own, and at `timeout` the whole group is
/// killed (else the tool alone); the child is reaped before the call
/// returns. Never throws for anything the tool does.
ToolOutcome run_tool_checked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                             bool capture_error = true, bool own_group = true);

/// run_tool_checked without standard error nor a group of its own (what a
/// launcher such as xdg-open starts must outlive it): nullopt when the tool
/// could not be started or ran past `timeout`.
std::optional<ToolRun> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace engine::hardware
