// Helpers of the core database tests: environment overrides and log capture.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "quillmere/layer3/db.hpp"

namespace qtest {

/// Sets or unsets environment variables for the life of the object.
class EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ~EnvOverride() {
    for (const auto& [k, old] : saved_) {
      if (old) ::setenv(k.c_str(), old->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* cur = std::getenv(name.c_str());
      saved_[name] = cur ? std::optional<std::string>(cur) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Collects what a named logger writes (message text only, one per line).
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : logger_(quillmere::layer3::detail::logger(logger_name)),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    }
  }
  std::string text() {
    logger_->flush();
    return out_.str();
  }
  int count(const std::string& needle) {
    std::string t = text();
    int n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace qtest
