#include "engine/memory/code/code_recall/oracle_sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace engine::memory::code_recall {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The private directory, removed with whatever the child left in it.
struct PrivateDir {
  fs::path path;
  explicit PrivateDir(const fs::path& parent) {
    std::string pattern = (parent / "oracle-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(errno_text("cannot create the oracle's directory"));
    path = pattern;
  }
  ~PrivateDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path write_script(const fs::path& dir, const std::string& script) {
  std::string name = (dir / "check_XXXXXX.py").string();
  const int fd = ::mkstemps(name.data(), 3);  // mode 0600
  if (fd < 0) throw std::runtime_error(errno_text("cannot create the oracle's script"));
  std::size_t done = 0;
  while (done < script.size()) {
    const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error(errno_text("cannot write the oracle's script"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error(errno_text("cannot write the oracle's script"));
  return name;
}

void limit(int resource, rlim_t value) {
  const rlimit r{value, value};
  ::setrlimit(resource, &r);
}

// Runs in the child between fork and exec: system calls only.
[[noreturn]] void child(const char* dir, char* const argv[], char* const envp[], int out_fd, int report_fd,
                        rlim_t cpu_seconds) {
  ::setpgid(0, 0);
  // No network: a new namespace holds only a loopback interface that is
  // down. Unprivileged, a user namespace makes it possible where allowed.
  char isolated = 1;
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) isolated = 0;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
  if (::chdir(dir) != 0) ::_exit(127);
  limit(RLIMIT_CPU, cpu_seconds);
  limit(RLIMIT_AS, rlim_t{1} << 30);       // 1 GiB of address space
  limit(RLIMIT_FSIZE, rlim_t{16} << 20);   // no file beyond 16 MiB
  limit(RLIMIT_NOFILE, 64);
  limit(RLIMIT_NPROC, 0);                  // no new processes or threads (not enforced for root)
  limit(RLIMIT_CORE, 0);
  // The network verdict goes first; a failed exec then reports its errno.
  ssize_t ignored = ::write(report_fd, &isolated, 1);
  ::execve(argv[0], argv, envp);
  const int err = errno;
  ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

SandboxRun run_sandboxed_python(const std::string& python, const std::string& script,
                                std::chrono::milliseconds timeout, const fs::path& temp_dir) {
  const PrivateDir dir(temp_dir.empty() ? fs::temp_directory_path() : temp_dir);
  ::chmod(dir.path.c_str(), 0700);
  const fs::path script_path = write_script(dir.path, script);

  // Everything the child needs is built before the fork.
  std::vector<std::string> args{python, "-I", "-B", script_path.string()};
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + dir.path.string(),
                               "TMPDIR=" + dir.path.string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir_text = dir.path.string();
  const auto cpu_seconds = static_cast<rlim_t>(timeout.count() / 1000 + 2);

  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe"));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error(errno_text("pipe"));
  }
  const pid_t pid = ::fork();
  if (pid == 0) child(dir_text.c_str(), argv.data(), envp.data(), out[1], report[1], cpu_seconds);
  ::close(out[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(report[0]);
    throw std::runtime_error(errno_text("cannot start the interpreter"));
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill

  SandboxRun run;
  char isolated = 0;
  int exec_errno = 0;
  if (::read(report[0], &isolated, 1) == 1) run.network_isolated = isolated != 0;
  const bool exec_failed = ::read(report[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  ::close(report[0]);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (!exec_failed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check ends the loop
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = MAX_SANDBOX_OUTPUT - std::min(MAX_SANDBOX_OUTPUT, run.output.size());
    run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(out[0]);
  // The whole group goes, also what the script left running.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed) {
    errno = exec_errno;
    throw std::runtime_error(errno_text(("cannot start the interpreter " + python).c_str()));
  }
  return run;
}

}  // namespace engine::memory::code_recall
