/*
 * Each lookup rebuilds an ordered list of root folders, joins the relative name to each in turn
 * and returns the first candidate of the wanted kind, so an earlier root shadows a later one.
 */
#include "common/resources.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace common {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : exe.parent_path();
}

namespace {

// The roots in search order (see find_resource).
std::vector<std::filesystem::path> resource_roots() {
  std::vector<std::filesystem::path> roots;
  // An empty variable counts as unset: joined to an empty root, the name would be looked up in the
  // current directory instead.
  if (const char* env = std::getenv("QUILLMERE_RESOURCE_DIR"); env && *env) roots.emplace_back(env);
  if (auto dir = executable_dir(); !dir.empty()) roots.push_back(dir / "resources");
  // The resources/ folder of the source tree, so that a build runs in place.
  roots.emplace_back(QS_SOURCE_RESOURCE_DIR);
  roots.emplace_back(QS_DEFAULT_DEPS_DIR);
  return roots;
}

std::optional<std::filesystem::path> find_under_roots(std::string_view relative, bool directory) {
  std::filesystem::path rel{std::string(relative)};
  for (const auto& root : resource_roots()) {
    std::error_code ec;
    auto candidate = root / rel;
    // With an error code passed in, a missing or unreadable root counts as "not here" and the
    // search goes on instead of throwing.
    if (directory ? std::filesystem::is_directory(candidate, ec) : std::filesystem::is_regular_file(candidate, ec))
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_resource(std::string_view relative) {
  return find_under_roots(relative, false);
}

std::optional<std::filesystem::path> find_resource_dir(std::string_view relative) {
  return find_under_roots(relative, true);
}

}  // namespace common
