// `tray`: the tray companion in this process, in the foreground, until the
// user quits it.
#include "harness/cli/entry.hpp"
#include "harness/cli/handlers.hpp"
#include "tessary_orvo/tray/entry.hpp"

namespace harness::cli {

void _cmd_tray(const ParsedArgs&) {
  if (tessary_orvo::tray::main() != 0) exit_with(1);
}

}  // namespace harness::cli
