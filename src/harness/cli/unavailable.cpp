// Placeholders for the commands whose modules are not in this build yet.
// Each ends with status 1 and "<command>: not available in this build" on
// standard error. To implement a command, delete its block here and define
// the handler in the command's own module file.
#include <iostream>

#include "harness/cli/entry.hpp"
#include "harness/cli/handlers.hpp"

namespace harness::cli {

namespace {
[[noreturn]] void unavailable(const ParsedArgs& args) {
  std::cerr << args.command << ": not available in this build" << std::endl;
  exit_with(1);
}
}  // namespace

void _cmd_tray(const ParsedArgs& args) { unavailable(args); }

}  // namespace harness::cli
