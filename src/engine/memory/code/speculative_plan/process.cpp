/*
 * Starts child processes with their output on pipes, in two ways. _git runs a command to its end
 * on the calling thread and keeps all of its output. _bounded_process puts the child in its own
 * process group, lets two detached threads collect output under a common budget, and meanwhile
 * polls for exit, budget and deadline. In both, the parent closes its write ends right after the
 * start, because a reader sees end of file only when no writer is left.
 */
#include "engine/memory/code/speculative_plan/process.hpp"

#include "common/pytext.hpp"
#include "engine/memory/code/runtime_test_index/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace engine::memory::speculative_plan {

namespace {

using Clock = std::chrono::steady_clock;

// Sets how late an exit, a spent budget or the deadline may be noticed.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
constexpr auto KILL_WAIT = std::chrono::seconds(2);
// Applies to each of the two readers in turn, so collecting the output can take up to 4 seconds
// after the child's end.
constexpr auto READER_WAIT = std::chrono::seconds(2);

[[noreturn]] void throw_os(int err, const std::string& what) {
  throw std::system_error(std::error_code(err, std::generic_category()), what);
}

// Owns both ends; -1 marks one that is closed or handed on, so closing twice does nothing and the
// destructor also covers an exception from spawn.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of children that other threads start meanwhile; a
    // stray copy of a write end would delay end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os(errno, "pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  int release_read() { return std::exchange(read, -1); }
  void close_read() {
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void close_write() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
};

// Starts argv[0] (found on the search path) with standard output and error
// on the given descriptors and nothing else of this process open besides
// standard input. `own_group` makes the child its process group's leader.
pid_t spawn(const std::vector<std::string>& command, int out_fd, int err_fd, const fs::path* cwd, bool own_group) {
  if (command.empty()) throw std::invalid_argument("empty command");
  std::vector<char*> argv;
  // posix_spawnp takes non-const pointers, so they point into this copy, which must not change
  // until the call is done.
  std::vector<std::string> args = command;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // File actions run in the order they are added: both copies must exist before everything from 3
  // up is closed, the original pipe ends included.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string dir = cwd ? cwd->string() : std::string();
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child's own pid becomes the group id, which _kill_tree relies on when it
    // signals the negated pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // Blocked signals and an ignored SIGPIPE would otherwise be inherited across exec and change how
  // the child reacts.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno, and is thrown only after both spawn
  // objects are destroyed.
  const int err = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) throw_os(err, command[0]);
  return pid;
}

std::string decoded_text(std::string_view bytes) {
  std::string text = common::decode_utf8_replace(bytes);
  if (text.find('\r') == std::string::npos) return text;
  // Pairs go first; replacing single CRs first would turn "a\r\n" into "a\n\n".
  text = common::replace_all(text, "\r\n", "\n");
  return common::replace_all(text, "\r", "\n");
}

// State shared by the two readers of one run. A reader left behind after
// the final wait keeps it alive on its own.
struct Shared {
  // Guards the buffers, the budget and the done flags; limited is atomic because the polling loop
  // reads it without the lock.
  std::mutex lock;
  std::string buffers[2];
  // One budget for both streams together: what standard output uses up is no longer there for
  // standard error.
  std::size_t remaining = MAX_OUTPUT_BYTES;
  std::atomic<bool> limited{false};
  std::condition_variable finished;
  bool done[2] = {false, false};
};

// Takes over fd and closes it. The shared_ptr is passed by value so that a detached reader has its
// own hold on the state.
void drain(std::shared_ptr<Shared> shared, int index, int fd) {
  std::unique_ptr<char[]> block(new char[READ_BLOCK_BYTES]);
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), READ_BLOCK_BYTES);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    std::lock_guard guard(shared->lock);
    // With 100 bytes left, a read of 300 keeps the first 100 and drops the rest.
    const std::size_t take = std::min(got, shared->remaining);
    shared->buffers[index].append(block.get(), take);
    shared->remaining -= take;
    // Output that exactly fills the budget counts as limited too, since nothing remains then.
    if (take < got || shared->remaining == 0) {
      shared->limited = true;
      break;
    }
  }
  ::close(fd);
  {
    std::lock_guard guard(shared->lock);
    // Set under the lock, so the waiting thread cannot test the flag and then miss the
    // notification.
    shared->done[index] = true;
  }
  shared->finished.notify_all();
}

}  // namespace

std::vector<std::string> _bwrap_command(const std::string& bwrap, const fs::path& workspace, const fs::path& venv_root,
                                        const std::vector<std::string>& pytest_nodes) {
  const std::string venv = runtime_test_index::resolve_loose(venv_root).string();
  const std::string work = runtime_test_index::resolve_loose(workspace).string();
  // bwrap handles its environment options in order, so --clearenv must precede each --setenv.
  // --disable-userns requires --unshare-user, as --unshare-all by itself only tries to get a user
  // namespace. The -try binds skip a directory the host does not have.
  std::vector<std::string> command{bwrap,
                                   "--unshare-user", "--unshare-all", "--die-with-parent", "--new-session",
                                   "--clearenv",
                                   "--setenv", "PATH", "/venv/bin:/usr/bin",
                                   "--setenv", "HOME", "/tmp",
                                   "--setenv", "LANG", "C.UTF-8",
                                   "--setenv", "PYTHONDONTWRITEBYTECODE", "1",
                                   "--setenv", "PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1",
                                   "--setenv", "QUILLMERE_R389_FIXTURE", "1",
                                   "--ro-bind", "/usr", "/usr",
                                   "--ro-bind-try", "/lib", "/lib",
                                   "--ro-bind-try", "/lib64", "/lib64",
                                   "--ro-bind", venv, "/venv",
                                   "--ro-bind", work, "/workspace",
                                   "--proc", "/proc",
                                   "--dev", "/dev",
                                   "--tmpfs", "/tmp",
                                   "--dir", "/home",
                                   "--chdir", "/workspace",
                                   "--cap-drop", "ALL",
                                   "--uid", "65534", "--gid", "65534",
                                   "--disable-userns",
                                   "--",
                                   "/venv/bin/python", "-m", "pytest"};
  command.insert(command.end(), pytest_nodes.begin(), pytest_nodes.end());
  // Stops at the first failure, so the output of a failed run need not show each failing test.
  command.insert(command.end(), {"-q", "--disable-warnings", "--maxfail=1"});
  return command;
}

GitRun _git(const fs::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> command{"git"};
  command.insert(command.end(), args.begin(), args.end());
  Pipe out, err;
  const pid_t pid = spawn(command, out.write, err.write, &root, false);
  out.close_write();
  err.close_write();
  std::string captured[2];
  // Both pipes are watched at once; reading one to its end first could leave git blocked on the
  // other when that one is full.
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  char block[READ_BLOCK_BYTES];
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        captured[i].append(block, static_cast<std::size_t>(n));
      } else {
        // End of file or an error: poll ignores negative descriptors, while the Pipe object still
        // owns the real one and closes it on return.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  GitRun run;
  // An exit status is kept as it is, say 128, and death by a signal becomes its negated number,
  // say -9 for SIGKILL.
  run.returncode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  run.stdout_text = decoded_text(captured[0]);
  run.stderr_text = decoded_text(captured[1]);
  return run;
}

bool Child::poll() {
  // A reaped pid may be given to another process, so it is not waited for again once a code is
  // known.
  if (returncode) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  if (r == pid) {
    if (WIFEXITED(status)) returncode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) returncode = -WTERMSIG(status);
    else return false;  // stopped or continued: still running
  }
  return true;  // reaped elsewhere (ECHILD): ended without a status we can see
}

void _kill_tree(Child& child) {
  // Also reaps a child that has just ended, in which case no signal is sent to a number that may
  // have a new owner.
  if (child.poll()) return;
  ::kill(-child.pid, SIGKILL);
  const auto until = Clock::now() + KILL_WAIT;
  while (Clock::now() < until) {
    if (child.poll()) return;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  ::kill(child.pid, SIGKILL);
}

BoundedRun _bounded_process(const std::vector<std::string>& command, double timeout) {
  // A deadline that is not a finite number would never be reached.
  if (!std::isfinite(timeout)) throw std::invalid_argument("timeout must be a finite number of seconds");
  Pipe out, err;
  Child child;
  child.pid = spawn(command, out.write, err.write, nullptr, true);
  out.close_write();
  err.close_write();

  auto shared = std::make_shared<Shared>();
  // Detached instead of joined, because a descendant that keeps the pipe open could hold a reader,
  // and so a join, indefinitely.
  std::thread(drain, shared, 0, out.release_read()).detach();
  std::thread(drain, shared, 1, err.release_read()).detach();

  // The cap avoids overflow in the clock's count: 1e9 seconds are 1e18 nanoseconds, below the
  // 64-bit limit of about 9.2e18. A timeout of zero or less gives a deadline that has already
  // passed.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(timeout, 1e9)));
  bool timed_out = false;
  // Exit is tested first, so a child already seen to have ended is not reported as timed out.
  while (!child.poll()) {
    if (shared->limited) {
      _kill_tree(child);
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      _kill_tree(child);
      break;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }

  BoundedRun run;
  {
    std::unique_lock guard(shared->lock);
    for (int i = 0; i < 2; ++i) {
      // Waiting releases the lock, which the readers need to append their last blocks.
      shared->finished.wait_for(guard, READER_WAIT, [&] { return shared->done[i]; });
    }
    // Copied, not moved out, as a reader that outlasted the wait may still append to these
    // buffers.
    run.stdout_bytes = shared->buffers[0];
    run.stderr_bytes = shared->buffers[1];
  }
  // Stays empty if poll never obtained a status; sandbox_phase then has its own reason for that
  // case.
  run.returncode = child.returncode;
  // Read after the wait, so a budget used up by output drained after the child's exit is still
  // reported.
  run.output_limited = shared->limited;
  run.timed_out = timed_out;
  return run;
}

}  // namespace engine::memory::speculative_plan
