// Runs a generated Python script as a fenced-in child process and captures
// its standard output. The script holds the user's own code, so the child
// gets: the interpreter at a fixed path, isolated mode (-I, -B), an
// environment with nothing of this process in it (no keys), a fresh private
// working directory (0700) holding the script (0600, unique name), limits on
// CPU time, address space, file size, open files and processes, its own
// process group (killed whole at the time limit and after the run), and a
// new network namespace without interfaces where the kernel permits one
// (as root, or through an unprivileged user namespace). The directory and
// everything in it are removed before the call returns.
//
// Thread-safe: each call has its own directory and child.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace engine::memory::code_recall {

struct SandboxRun {
  bool timed_out = false;
  /// Standard output, at most MAX_SANDBOX_OUTPUT bytes (the rest dropped).
  std::string output;
  /// Whether the child ran without network (a new network namespace).
  bool network_isolated = false;
};

inline constexpr std::size_t MAX_SANDBOX_OUTPUT = 1 << 20;

/// Writes `script` into a new private directory under `temp_dir` (empty:
/// the system's temporary directory), runs `python` on it there and waits
/// at most `timeout`. Throws std::runtime_error when the directory or script
/// cannot be made or the interpreter cannot be started.
SandboxRun run_sandboxed_python(const std::string& python, const std::string& script,
                                std::chrono::milliseconds timeout, const std::filesystem::path& temp_dir = {});

}  // namespace engine::memory::code_recall
