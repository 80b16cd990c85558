// Line prompts of the command line: one line from standard input, and a
// prompt for secrets that does not echo what is typed when standard input is
// a terminal (echo is restored on every exit, Ctrl+C included).
#pragma once

#include <exception>
#include <ostream>
#include <string>

namespace programs::cli {

/// Standard input ended before a line was read (not a value or runtime
/// error, so a command lets it end the command).
class EOFError : public std::exception {
 public:
  const char* what() const noexcept override { return "standard input ended before an answer was given"; }
};

/// Reads one line from standard input up to (not including) the line feed;
/// a trailing carriage return is dropped. Throws EOFError when input ends
/// before any character.
std::string read_line_from_stdin();

/// Writes `prompt` to `out` and reads the answer. From a terminal, echo is
/// off before the prompt appears and a line feed is written after the
/// answer; from a pipe one line is read as it comes.
std::string hidden_prompt(const std::string& prompt, std::ostream& out);

/// The console's question: writes `question` to standard output without a
/// line end and reads one line; when the question contains "api key" in any
/// letter case the answer is read through `hidden_prompt`. Throws EOFError.
std::string console_prompt(const std::string& question);

}  // namespace programs::cli
