// Named loggers of the ingestion modules (one per module, named by its dotted
// module name, writing to standard error).
#pragma once

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>

namespace quillmere::layer3::ingestion::detail {

/// The logger registered under `name`, created on first use. Thread-safe.
inline std::shared_ptr<spdlog::logger> module_logger(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  return spdlog::stderr_color_mt(name);
}

}  // namespace quillmere::layer3::ingestion::detail
