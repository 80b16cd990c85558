/*
 * Changes environment variables and puts the old values back on destruction. set and unset both
 * call remember first, while the old value is still there.
 */
#include "support/scoped_env.hpp"

#include <algorithm>
#include <cstdlib>

namespace testsupport {

void ScopedEnv::remember(const std::string& name) {
  bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  // Only the first change saves a value: after two calls of set, the destructor restores what was
  // there before both.
  if (known) return;
  const char* v = std::getenv(name.c_str());
  // nullopt marks a variable that was not set, as distinct from an empty one.
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

}  // namespace testsupport
