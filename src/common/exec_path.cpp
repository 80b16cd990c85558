/*
 * Resolves a program name to an executable regular file, testing a name with a slash directly and
 * otherwise trying the PATH directories in order until one matches.
 */
#include "common/exec_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace common {

namespace {

bool is_executable_file(const std::filesystem::path& candidate) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing. The
  // file type check is needed because directories usually carry execute permission too.
  return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::filesystem::path direct{std::string(program)};
    if (is_executable_file(direct)) return direct;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  const std::string entries = env ? env : "/bin:/usr/bin";
  std::size_t start = 0;
  // With "/a::/b" the entries start at 0, 3 and 4; the one at 3 is empty and skipped. After the
  // last entry start becomes size + 1, which ends the loop.
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    if (end > start) {
      std::filesystem::path candidate = std::filesystem::path(entries.substr(start, end - start)) / std::string(program);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace common
