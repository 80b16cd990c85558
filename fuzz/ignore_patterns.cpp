// A project's ignore file: the pattern lines (first part of the input) and
// a path to match (after the first NUL byte). Building never throws for
// pattern content; matching gives the same answer twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "core/ingestion/gitignore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string patterns = input.substr(0, nul);
  const std::string path = nul == std::string::npos ? "src/a/b.py" : input.substr(nul + 1);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos <= patterns.size();) {
    const auto eol = patterns.find('\n', pos);
    lines.push_back(patterns.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  const core::ingestion::GitWildMatcher matcher(lines);
  FUZZ_CHECK(matcher.pattern_count() + matcher.skipped_lines().size() <= lines.size(), "each line counted once");
  bool first = false;
  try {
    first = matcher.matches(path);
  } catch (const std::exception&) {
    return 0;  // callers read a failure as "not ignored"
  }
  FUZZ_CHECK(matcher.matches(path) == first, "matching is stable");
  for (const auto& line : lines) (void)core::ingestion::wildmatch_path(line, path);
  return 0;
}
