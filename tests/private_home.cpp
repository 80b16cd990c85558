// Every test program runs with HOME pointing at a fresh private folder made
// before the first test, so that no test, and no process a test starts,
// reads or writes the user's real configuration, keys or core database
// (a helper that falls back to the default location by mistake then lands
// in the throwaway folder). Tests that need a home of their own still set it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct PrivateHome {
  PrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qs-test-home-XXXXXX").string();
    if (const char* dir = ::mkdtemp(pattern.data())) {
      path = dir;
      ::setenv("HOME", dir, 1);
    }
  }
  ~PrivateHome() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const PrivateHome g_private_home;

}  // namespace
