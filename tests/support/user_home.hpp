// A private home directory for tests of the per-user files, with the
// variables that steer profile and configuration selection cleared.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace testsupport {

class UserHome {
 public:
  UserHome() {
    env.set("HOME", dir_.path().string())
        .unset("QUILLMERE_PRODUCT")
        .unset("PYTEST_CURRENT_TEST")
        .unset("TY_HARNESS_SKIP_USER_CONFIG");
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path config_dir() const { return path() / ".quillmere-orvo"; }
  std::filesystem::path legacy_config_dir() const { return path() / ".tessary-orvo"; }
  std::filesystem::path cache_dir() const { return path() / ".cache" / "quillmere-orvo"; }
  std::filesystem::path legacy_cache_dir() const { return path() / ".cache" / "tessary-orvo"; }

  static void write(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  ScopedEnv env;
};

}  // namespace testsupport
