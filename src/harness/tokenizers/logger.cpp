/*
 * Finds or creates a spdlog logger by name, both under one lock.
 */
#include "harness/tokenizers/logger.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace harness::tokenizers {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  static std::mutex mutex;
  // Without the lock, two threads could both miss, and spdlog throws on a duplicate name.
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  return spdlog::stderr_color_mt(name);
}

}  // namespace harness::tokenizers
