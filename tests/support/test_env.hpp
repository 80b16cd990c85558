// Helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

/// Path of the built executable (from QS_TEST_BINARY, set by CTest).
std::filesystem::path binary_path();
/// Root of the source tree (from QS_SOURCE_DIR).
std::filesystem::path source_dir();
/// The whole content of a file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// A fresh private directory that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

/// This process's environment with `extra_env` ("NAME=value" entries) added,
/// each replacing any entry of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra_env);

/// Null-terminated pointers into `words`, as exec and posix_spawn take them;
/// valid while `words` lives unchanged.
std::vector<char*> c_pointers(std::vector<std::string>& words);

/// Runs the executable with `args` (no shell) and the given extra environment
/// ("NAME=value" entries, added to the current one), waiting for it to end.
RunResult run_binary(const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {},
                     const std::string& stdin_text = {});

/// The same for any program (the engine probe, a helper script).
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {}, const std::string& stdin_text = {});

}  // namespace testsupport
