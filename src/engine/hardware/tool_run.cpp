/*
 * Starts a program with posix_spawnp, gathers what it writes through pipes and gives back either
 * the finished run or a text saying why there is none. run_tool_checked sets up the pipes and the
 * child, drain reads until the pipes end or the time is up, and the child is then killed if it is
 * late and reaped in either case. The two share the read ends: drain sets each one it closes to
 * -1, and run_tool_checked closes those that a time-out left open.
 */
#include "engine/hardware/tool_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace engine::hardware {

namespace {

/// Reads both pipes (an absent one is -1) until both reach their end or the
/// deadline passes; false at the deadline. Each pipe that ends is closed and
/// set to -1.
bool drain(int (&fds)[2], ToolRun& run, std::chrono::steady_clock::time_point deadline) {
  std::string* sinks[2] = {&run.output, &run.error_output};
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = pollfd{fds[i], POLLIN, 0};
        // `p` holds the open pipes only, so `which` leads a slot back to its pipe: once standard
        // output has ended, p[0] is the error pipe, which[0] is 1 and its bytes go to
        // run.error_output.
        which[n++] = i;
      }
    const int ready = ::poll(p, n, static_cast<int>(left.count()));
    if (ready <= 0) continue;  // EINTR or a spurious wake: the deadline decides
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(p[k].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // A hang-up can be reported while bytes are still queued. read hands those out first, and
      // its 0 then marks the real end.
      if (got <= 0) {
        ::close(fds[which[k]]);
        fds[which[k]] = -1;
        continue;
      }
      sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  return true;
}

}  // namespace

ToolOutcome run_tool_checked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                             bool capture_error, bool own_group) {
  ToolOutcome outcome;
  if (argv.empty()) {
    outcome.failure = "could not start: empty command";
    return outcome;
  }
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (capture_error && ::pipe2(err, O_CLOEXEC) != 0)) {
    // errno is read before the close calls below, which could overwrite it.
    outcome.failure = std::string("could not start ") + argv[0] + ": " + std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (capture_error)
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, so that a time-out also ends what the tool started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // While the parent holds a write end, the pipe cannot reach its end, and drain would wait until
  // the deadline even for a finished tool.
  if (capture_error) ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (capture_error) ::close(err[0]);
    outcome.failure = "could not start " + argv[0] + ": " + std::strerror(rc);
    return outcome;
  }
  ToolRun run;
  int reading[2] = {out[0], capture_error ? err[0] : -1};
  const bool finished = drain(reading, run, std::chrono::steady_clock::now() + timeout);
  // A negative pid addresses the whole process group, which the child leads only when `own_group`
  // was set.
  if (!finished) {
    ::kill(own_group ? -pid : pid, SIGKILL);
    for (int fd : reading)
      if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) {
    std::ostringstream seconds;
    // 1500 ms reads "timed out after 1.5 seconds". Output gathered until then is dropped with
    // `run`.
    seconds << static_cast<double>(timeout.count()) / 1000.0;
    outcome.failure = "timed out after " + seconds.str() + " seconds";
    return outcome;
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.run = std::move(run);
  return outcome;
}

std::optional<ToolRun> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return run_tool_checked(argv, timeout, false, false).run;
}

}  // namespace engine::hardware
