// Whole-file granularity over a runtime test index: selecting every test
// that ran or read a set of changed files, and attaching the source-read
// edges of the recorder to an index.
//
// Pure apart from the attachment's file reads; thread-safe.
#pragma once

#include "engine/memory/code/runtime_test_index/records.hpp"

#include <filesystem>

namespace engine::memory::runtime_test_index {

/// Every observed test of the changed files (their `file_tests` and
/// `source_read_tests` entries), or "fallback_required" with
/// "empty-changed-file", "unknown-runtime-file" or "no-runtime-tests".
/// Paths may use either separator. Trusts the index as given: compares no
/// hashes.
RuntimeTestDecision select_runtime_tests_for_files(const RuntimeTestIndex& index,
                                                   const std::vector<std::string>& changed_files);

struct AttachOptions {
  std::filesystem::path source_root;
  std::vector<std::string> package_roots = DEFAULT_PACKAGE_ROOTS;
};

/// A new index whose `source_read_tests` are the given edges (earlier ones
/// dropped), with each attached file pinned by the SHA-256 of its current
/// bytes and the fingerprint recomputed; every other field is carried over.
/// All or nothing: throws engine::ValueError at the first bad entry in
/// ascending order of the given paths, with "unsupported source-read path:
/// ", "invalid source-read test ids: " or "missing source-read path: " and
/// the normalised path (the last with the underlying error nested).
RuntimeTestIndex attach_source_read_tests(const RuntimeTestIndex& index, const TestMap& source_read_tests,
                                          const AttachOptions& options);

}  // namespace engine::memory::runtime_test_index
