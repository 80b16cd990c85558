/*
 * Builds the paths of per-user files under a current and a legacy directory, for configuration and
 * cache alike. Reads go through resolve, which tests the current entry before the legacy one.
 * Writes create the current directory and never look at the legacy one.
 */
#include "settings/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "settings/file_io.hpp"

namespace fs = std::filesystem;

namespace settings {

namespace paths_detail {

fs::path new_config_dir() { return home_dir() / NEW_DIR_NAME; }
fs::path legacy_config_dir() { return home_dir() / LEGACY_DIR_NAME; }
fs::path new_cache_dir() { return home_dir() / ".cache" / NEW_CACHE_NAME; }
fs::path legacy_cache_dir() { return home_dir() / ".cache" / LEGACY_CACHE_NAME; }

}  // namespace paths_detail

namespace {

// Existence as the read rule means it: any kind of entry, symlinks followed
// (a dangling link is absent); failures other than absence are errors.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // errno is copied before other calls can overwrite it.
  int err = errno;
  // ENOTDIR covers a path whose parent is a plain file. A refusal such as EACCES is not in the
  // list, so it throws instead of quietly sending the reader to the legacy file.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return false;
  throw fs::filesystem_error("cannot test", p, std::error_code(err, std::generic_category()));
}

fs::path resolve(const fs::path& current_dir, const fs::path& legacy_dir, std::string_view name) {
  // The name has to be relative: the path operator / drops the directory when its right side is
  // absolute.
  fs::path current = current_dir / name;
  if (entry_exists(current)) return current;
  fs::path legacy = legacy_dir / name;
  if (entry_exists(legacy)) return legacy;
  // With neither entry present the caller gets the current path, which need not exist.
  return current;
}

}  // namespace

fs::path resolve_config(std::string_view name) {
  return resolve(paths_detail::new_config_dir(), paths_detail::legacy_config_dir(), name);
}

fs::path resolve_cache(std::string_view name) {
  return resolve(paths_detail::new_cache_dir(), paths_detail::legacy_cache_dir(), name);
}

fs::path config_write_path(std::string_view name) {
  fs::path dir = paths_detail::new_config_dir();
  create_private_directories(dir);
  return dir / name;
}

fs::path cache_write_path(std::string_view name) {
  fs::path dir = paths_detail::new_cache_dir();
  create_private_directories(dir);
  return dir / name;
}

std::vector<fs::path> all_config_candidates(std::string_view name) {
  return {paths_detail::new_config_dir() / name, paths_detail::legacy_config_dir() / name};
}

std::vector<fs::path> all_cache_candidates(std::string_view name) {
  return {paths_detail::new_cache_dir() / name, paths_detail::legacy_cache_dir() / name};
}

}  // namespace settings
