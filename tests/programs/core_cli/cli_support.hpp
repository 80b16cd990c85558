// Running the `quillmere` program of the build in a private home.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace quillmere_cli_test {

/// build/quillmere, beside the main executable.
inline std::filesystem::path quillmere_binary() { return testsupport::binary_path().parent_path() / "quillmere"; }

/// Runs `quillmere args...` with HOME = `home` (plus `env`) and no variable
/// that would move the database elsewhere.
inline testsupport::RunResult run_quillmere(const std::filesystem::path& home, const std::vector<std::string>& args,
                                            std::vector<std::string> env = {}, const std::string& input = {}) {
  env.insert(env.begin(), {"HOME=" + home.string(), "TY_DB_PATH=", "TY_DATA_DIR=", "QUILLMERE_DISABLE_PRICING_SYNC=1"});
  return testsupport::run_program(quillmere_binary(), args, env, input);
}

}  // namespace quillmere_cli_test
