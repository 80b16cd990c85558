// Named loggers: one per dotted module name ("quillmere.layer3.retrieval"),
// all writing to standard error through the spdlog registry, so the
// process-wide level and pattern apply to each of them.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace common {

/// The registered logger of that name, created (to stderr) on first use.
/// A logger a test registers under the name beforehand is returned as is.
/// Thread-safe; never throws for a name another thread registers meanwhile.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

}  // namespace common
