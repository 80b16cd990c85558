// Build an exact observed scope-to-test index from runtime coverage
// contexts: the coverage data of one pytest run recorded with one dynamic
// context per test becomes a RuntimeTestIndex. Reads the source files and
// nothing else; runs no test, writes nothing. Offered to the CI side; the
// system itself never calls it.
#pragma once

#include "engine/memory/code/runtime_test_index/records.hpp"

#include <filesystem>
#include <optional>

namespace engine::memory::runtime_test_index {

struct BuildOptions {
  std::filesystem::path coverage_root;                 // resolves the recorded file names
  std::optional<std::filesystem::path> source_root;    // the sources' snapshot; default coverage_root
  std::vector<std::string> package_roots = DEFAULT_PACKAGE_ROOTS;  // empty: index every file
  std::string context_prefix = std::string(DEFAULT_CONTEXT_PREFIX);
};

/// Files outside the coverage root or the package roots are skipped; a file
/// that cannot be read, is not UTF-8 or does not parse lands in
/// `parse_errors`; a prefixed context with an invalid test id lands in
/// `invalid_test_contexts`. Any other failure (resolving a path, an error of
/// `data`) propagates and no index is returned. Thread-safe as far as `data`
/// is.
RuntimeTestIndex build_runtime_test_index(const CoverageContexts& data, const BuildOptions& options);

}  // namespace engine::memory::runtime_test_index
