/*
 * Keeps one logger in a function-local static, so later calls skip named_logger.
 */
#include "proxy/shared/log.hpp"

#include "common/logging.hpp"

namespace proxy::shared {

std::shared_ptr<spdlog::logger> server_logger() {
  static const std::shared_ptr<spdlog::logger> logger = common::named_logger("harness.server");
  return logger;
}

}  // namespace proxy::shared
