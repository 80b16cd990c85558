/*
 * Looks the home directory up afresh on each call, HOME before the password database, and caches
 * nothing.
 */
#include "common/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace common {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  // A missing user also returns 0, with `result` null; an entry too big for `buf` returns an error
  // and ends in the throw.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::filesystem::path(result->pw_dir);
  throw std::runtime_error("cannot determine the home directory (HOME is not set)");
}

}  // namespace common
