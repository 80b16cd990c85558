/*
 * Runs a child on a pseudo-terminal and collects what it prints. All output passes through
 * read_available into output_, and only wait_for and wait call it, so output() does not grow
 * between those calls.
 */
#include "support/pty_process.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/test_env.hpp"

namespace testsupport {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with(extra_env);
  // The pointers refer to the strings in args and env, so both vectors must stay unchanged until
  // the child has called exec.
  auto arg_ptrs = c_pointers(args);
  auto env_ptrs = c_pointers(env);
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
}

PtyProcess::~PtyProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void PtyProcess::read_available(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
}

bool PtyProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search covers everything read so far, so text from before this call matches at once.
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    read_available(50);
  }
  return true;
}

void PtyProcess::type(const std::string& text) {
  if (::write(master_, text.data(), text.size()) < 0) throw std::runtime_error("write to pty failed");
}

void PtyProcess::interrupt() {
  termios t = settings();
  type(std::string(1, static_cast<char>(t.c_cc[VINTR])));
}

termios PtyProcess::settings() const {
  termios t{};
  ::tcgetattr(master_, &t);
  return t;
}

int PtyProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    // Reading while waiting keeps a child with much output from blocking on a full terminal
    // buffer.
    read_available(50);
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
  }
  // Output can remain in the terminal after the exit; this collects up to five more chunks of 4096
  // bytes.
  for (int i = 0; i < 5; ++i) read_available(10);
  return status_;
}

}  // namespace testsupport
