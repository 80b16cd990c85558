// The recorded fixture repository of the runtime test index tests, built
// once per test program by make_fixture.py (Debian's python3-coverage and
// python3-pytest): the repository, its line and arc coverage data, and two
// hand-made data files with odd contexts.
#pragma once

#include "support/test_env.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace runtime_fixture {

/// The interpreter that has Debian's coverage and pytest.
inline const char* const PYTHON = "/usr/bin/python3";

inline std::filesystem::path here() {
  return testsupport::source_dir() / "tests/engine/memory/code/runtime_test_index";
}

/// The fixture's directory, built on first use (nullptr after a failed
/// build; the reason is in `build_error()`).
inline const std::filesystem::path* dir() {
  static std::unique_ptr<testsupport::TempDir> temp;
  static bool tried = false;
  if (!tried) {
    tried = true;
    temp = std::make_unique<testsupport::TempDir>();
    const auto run =
        testsupport::run_program(PYTHON, {(here() / "make_fixture.py").string(), temp->path().string()});
    if (run.status != 0) {
      temp.reset();
      static std::string error;
      error = run.err;
    }
  }
  return temp ? &temp->path() : nullptr;
}

inline std::string repo() { return (*dir() / "repo").string(); }
inline std::string data(const std::string& name) { return (*dir() / name).string(); }

}  // namespace runtime_fixture
