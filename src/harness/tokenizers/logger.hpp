// Named loggers of the tokenizer package (spdlog; created on first use).
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace harness::tokenizers {

/// The logger with that name, created (to stderr) when it does not exist yet.
/// Thread-safe.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

}  // namespace harness::tokenizers
