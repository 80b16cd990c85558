// Loading a page in a real browser for tests: Debian's
// chromium-headless-shell prints the DOM after the page's scripts and
// fetches ran (within a virtual time budget) and writes every console
// message to standard error as an "INFO:CONSOLE" line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct BrowserPage {
  /// The browser's exit status (-1 when it did not end in time).
  int status = -1;
  /// The serialized DOM (standard output).
  std::string dom;
  /// Standard error as a whole.
  std::string log;
  /// The console lines of the log ("INFO:CONSOLE..." and "Uncaught ...").
  std::vector<std::string> console;
  /// Whether an uncaught script error was logged.
  bool has_uncaught_error() const;
};

/// The browser program, or empty when it is not installed.
std::string headless_browser_program();

/// Runs chromium-headless-shell --headless --no-sandbox --dump-dom with
/// the given virtual time budget on `url` (a private profile directory per
/// call; killed after 60 s of real time).
BrowserPage dump_dom(const std::string& url, std::chrono::milliseconds budget = std::chrono::milliseconds(5000));

}  // namespace testsupport
