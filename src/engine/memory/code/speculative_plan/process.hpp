// The process-level pieces of a speculative run: the bubblewrap command that
// runs the selected pytest nodes in the sandbox, git calls in the user's
// repository, and a child process run under a wall-clock limit and one
// output budget shared by both of its streams.
//
// Children are started with posix_spawn, holding only their three standard
// descriptors (the service's sockets and database never leak into them), as
// leaders of their own process group so that the group can be ended whole.
// Thread-safe: each call owns its child, pipes and reader threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace engine::memory::speculative_plan {

/// Combined budget of captured standard output and standard error.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 1048576;
inline constexpr std::size_t READ_BLOCK_BYTES = 65536;

/// The sandboxed pytest command: `bwrap` (the full path found on the search
/// path), its fixed options, the resolved `venv_root` bound at /venv and the
/// resolved `workspace` at /workspace (both read-only; the venv is resolved
/// first), "--", /venv/bin/python -m pytest, every node as given, then
/// "-q", "--disable-warnings", "--maxfail=1". 63 fixed texts plus one per
/// node.
std::vector<std::string> _bwrap_command(const std::string& bwrap, const std::filesystem::path& workspace,
                                        const std::filesystem::path& venv_root,
                                        const std::vector<std::string>& pytest_nodes);

struct GitRun {
  int returncode = 0;
  std::string stdout_text;  // UTF-8 with U+FFFD, "\r\n" and "\r" as "\n"
  std::string stderr_text;
};

/// Runs "git" (found on the search path) with `args` in `root`, capturing
/// both streams whole. No time limit. A non-zero exit is returned, never
/// thrown; throws std::system_error only when git cannot be started.
GitRun _git(const std::filesystem::path& root, const std::vector<std::string>& args);

struct BoundedRun {
  std::optional<int> returncode;  // negative signal number when killed; absent when never seen to end
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool output_limited = false;
  bool timed_out = false;
};

/// Runs `command` (command[0] looked up on the search path) with its output
/// drained by two reader threads into one budget of MAX_OUTPUT_BYTES. The
/// child's process group is ended when the budget is reached (exactly
/// reaching it counts) or, failing that, when `timeout` seconds have passed
/// on a steady clock. Throws std::system_error when the child cannot be
/// started, before any thread exists.
BoundedRun _bounded_process(const std::vector<std::string>& command, double timeout);

/// A started child and its last observed exit status.
struct Child {
  pid_t pid = -1;
  std::optional<int> returncode;
  /// Reaps without waiting; true when the child has ended.
  bool poll();
};

/// Ends `child`'s process group (it was started as the group's leader),
/// waits up to 2 s for it, then kills the child itself and returns without
/// waiting again. Nothing happens when the child has already ended.
void _kill_tree(Child& child);

}  // namespace engine::memory::speculative_plan
