// Setting environment variables for the length of a test.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// Sets or unsets variables and restores their previous values when
/// destroyed. Not thread-safe (the environment is process-wide).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
