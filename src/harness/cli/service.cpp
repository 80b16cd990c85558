/*
 * Both functions ignore their arguments and throw with the same message, so callers must be ready
 * to catch ServiceNotSupported.
 */
#include "harness/cli/service.hpp"

namespace harness::cli {

namespace {
constexpr const char* kNoManager = "autostart service management is not available on this platform";
}

ServiceState query_autostart(std::string_view, std::int64_t) { throw ServiceNotSupported(kNoManager); }

void stop_autostart(std::string_view) { throw ServiceNotSupported(kNoManager); }

}  // namespace harness::cli
