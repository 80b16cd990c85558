// Commands of the grammar whose work is not built yet: each says so and ends
// with status 1.
#include <stdexcept>

#include "quillmere/cli/main.hpp"

namespace quillmere::cli {

void _cmd_init(const harness::cli::ParsedArgs&) { throw std::runtime_error("init is not available in this build"); }
void _cmd_uninit_cd_hook(const harness::cli::ParsedArgs&) {
  throw std::runtime_error("uninit-cd-hook is not available in this build");
}

}  // namespace quillmere::cli
