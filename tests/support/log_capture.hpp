// Capturing what a named logger writes during a test.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class CollectingSink;

/// Collects what the named logger (common::named_logger) writes while the
/// object lives: a sink of its own, formatted with `pattern`, is added to the
/// logger, which meanwhile logs from debug up; both are undone on
/// destruction. Reading is thread-safe; creating and destroying the object
/// are not (the logger's sink list is not locked), so do that while no other
/// thread logs to it.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name, const std::string& pattern = "%l %v");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything written so far, each record ending in a line break.
  std::string text() const;
  /// The text split at line breaks (a record with breaks inside gives several).
  std::vector<std::string> lines() const;
  /// How often `needle` occurs in the text (overlaps counted).
  int count(std::string_view needle) const;
  /// Waits until the text holds `needle` at least `times` times (woken by
  /// each record, not by polling); false when it does not within `timeout`.
  bool wait_for(std::string_view needle, int times = 1,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<CollectingSink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace testsupport
