// The proxy's logger, "harness.server": background-task failures, operator
// warnings and handler errors go there (standard error).
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace proxy::shared {

/// The shared "harness.server" logger; created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> server_logger();

}  // namespace proxy::shared
