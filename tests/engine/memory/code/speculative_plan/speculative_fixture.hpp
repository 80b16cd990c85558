// The speculative run fixture, built once per test program by
// make_speculative_fixture.py: a committed git repository with
// tessary_orvo/calc.py and tests/test_calc.py, its coverage data recorded
// with one context per test, and a venv over Debian's python3 and pytest.
// Tests that change the repository work on their own copy.
#pragma once

#include "support/test_env.hpp"
#include "engine/memory/code/runtime_test_index/builder.hpp"
#include "engine/memory/code/runtime_test_index/coverage_data.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace speculative_fixture {

struct Fixture {
  std::filesystem::path dir;
  std::string commit;
  std::string error;
};

inline const Fixture& base() {
  static std::unique_ptr<testsupport::TempDir> temp;
  static Fixture fixture;
  if (!temp) {
    temp = std::make_unique<testsupport::TempDir>();
    const auto script =
        testsupport::source_dir() / "tests/engine/memory/code/speculative_plan/make_speculative_fixture.py";
    const auto run = testsupport::run_program("/usr/bin/python3", {script.string(), temp->path().string()});
    fixture.dir = std::filesystem::canonical(temp->path());
    if (run.status == 0) {
      fixture.commit = run.out.substr(0, 40);
    } else {
      fixture.error = run.err;
    }
  }
  return fixture;
}

/// A private copy of the repository (links copied as links) and the paths
/// of the shared coverage data and venv.
struct Copy {
  testsupport::TempDir temp;
  std::filesystem::path repo;
  std::filesystem::path data;
  std::filesystem::path venv;
  std::string commit;
  Copy() {
    repo = std::filesystem::canonical(temp.path()) / "repo";
    std::filesystem::copy(base().dir / "repo", repo,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    data = base().dir / "coverage.data";
    venv = base().dir / "venv";
    commit = base().commit;
  }
  /// The index of the repository as recorded (its files pinned as committed).
  engine::memory::runtime_test_index::RuntimeTestIndex index() const {
    engine::memory::runtime_test_index::BuildOptions options;
    options.coverage_root = base().dir / "repo";
    return engine::memory::runtime_test_index::build_runtime_test_index(
        engine::memory::runtime_test_index::CoverageDataFile(data.string()), options);
  }
};

}  // namespace speculative_fixture
