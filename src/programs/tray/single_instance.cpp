/*
 * Picks the lock file's path, then takes an exclusive flock on it and parks the descriptor in one
 * process-wide variable, because the lock lasts only while that descriptor stays open.
 */
#include "programs/tray/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "settings/paths.hpp"

namespace programs::tray {

namespace fs = std::filesystem;

namespace {
int g_lock_fd = -1;  // kept open for the process's life
}

fs::path single_instance_lock_path() {
  const char* product = std::getenv("QUILLMERE_PRODUCT");
  const std::string name = std::string("Quillmere-") + (product ? product : "basal") + "-Tray.lock";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return fs::path(runtime) / name;
  return settings::paths_detail::new_cache_dir() / name;
}

bool _acquire_single_instance(const std::optional<fs::path>& path) {
  const fs::path lock_path = path ? *path : single_instance_lock_path();
  // A failure here is left to show in the open below, which then lets the tray run unguarded.
  std::error_code ignored;
  fs::create_directories(lock_path.parent_path(), ignored);
  // O_CLOEXEC keeps the descriptor out of programs started by exec; one that outlived the tray
  // would otherwise go on holding the lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no guard to be had: run unguarded
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close, which may change errno.
    const bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return !held_elsewhere;
  }
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  return true;
}

void _release_single_instance() {
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = -1;
}

}  // namespace programs::tray
