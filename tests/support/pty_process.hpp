// A child process on a pseudo-terminal, for tests of what a user at a
// terminal sees: prompts, echo and Ctrl+C.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class PtyProcess {
 public:
  /// Starts `argv[0]` (looked up on PATH) on a new pty with this process's
  /// environment plus `extra_env` ("NAME=value"). Throws std::runtime_error.
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  /// Reads until `text` has appeared in the output (true) or `timeout` passed.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Types `text` (as a user would, through the terminal).
  void type(const std::string& text);
  /// Sends the terminal's interrupt character (Ctrl+C).
  void interrupt();
  /// Reads the rest of the output and waits for the exit status (-1 when it
  /// did not end in time or ended by a signal).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Everything read so far.
  const std::string& output() const { return output_; }
  /// The terminal's current settings.
  termios settings() const;

 private:
  void read_available(int timeout_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string output_;
};

}  // namespace testsupport
