/*
 * Provides one shared stderr logger, reusing a registered one because spdlog throws when a name is
 * registered twice.
 */
#include "harness/server_log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace harness {

std::shared_ptr<spdlog::logger> server_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("harness.server")) return existing;
    return spdlog::stderr_color_mt("harness.server");
  }();
  return logger;
}

}  // namespace harness
