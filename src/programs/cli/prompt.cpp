/*
 * Reads answers from descriptor 0 byte by byte and, on a terminal, hides what is typed. The hidden
 * path saves the terminal settings in a global first; after that the EchoOff destructor and the
 * SIGINT handler both restore from that same global, so the save must have succeeded before an
 * EchoOff is built.
 */
#include "programs/cli/prompt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "common/pytext.hpp"

namespace programs::cli {

namespace {

// The terminal settings to restore when Ctrl+C ends the hidden prompt.
termios g_saved_termios;
// Filled by the EchoOff constructor. There is one slot, so only one EchoOff may be alive at a
// time.
struct sigaction g_previous_sigint;

// The earlier disposition goes back before the raise; with this handler still installed, the
// signal would only lead here again.
extern "C" void restore_echo_and_reraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ::sigaction(SIGINT, &g_previous_sigint, nullptr);
  ::raise(sig);
}

// Puts the terminal on standard input into no-echo mode for its lifetime,
// restoring it also when Ctrl+C ends the process meanwhile.
class EchoOff {
 public:
  EchoOff() {
    // The handler goes in before echo is switched off, so Ctrl+C never finds a silent terminal
    // without it.
    struct sigaction restore {};
    restore.sa_handler = restore_echo_and_reraise;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, &g_previous_sigint);
    termios quiet = g_saved_termios;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ICANON;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    ::sigaction(SIGINT, &g_previous_sigint, nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};

}  // namespace

std::string read_line_from_stdin() {
  std::string line;
  for (;;) {
    char c;
    // One byte per read leaves everything after the line feed for the next prompt on a pipe.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Input "abc" that ends without a line feed still returns "abc"; only an empty line at the
      // end throws.
      if (line.empty()) throw EOFError();
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string hidden_prompt(const std::string& prompt, std::ostream& out) {
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0;
  std::optional<EchoOff> echo_off;
  if (terminal) echo_off.emplace();
  out << prompt << std::flush;
  std::string line;
  try {
    line = read_line_from_stdin();
  } catch (...) {
    out << std::endl;
    throw;
  }
  out << std::endl;  // the answer's line feed was not echoed
  return line;
}

std::string console_prompt(const std::string& question) {
  if (common::lower(question).find("api key") != std::string::npos) return hidden_prompt(question, std::cout);
  std::cout << question << std::flush;
  return read_line_from_stdin();
}

}  // namespace programs::cli
