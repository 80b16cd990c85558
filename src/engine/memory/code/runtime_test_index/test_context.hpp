// The scopes one explicit pytest test exercised, and their verified source:
// the lookup checks the key, the index's integrity and the freshness of
// every file involved; the context resolution reads and hashes each file
// again and hands out the exact text of at most 5 functions, at most 16384
// UTF-8 bytes in all. Both are off unless `enabled`; every refusal is a
// decision with status "fallback_required" (or "disabled") and a fixed
// reason, never an error, and carries no scopes or payloads.
//
// Files are only read; no state; thread-safe.
#pragma once

#include "engine/memory/code/runtime_test_index/records.hpp"

#include <filesystem>
#include <functional>

namespace engine::memory::runtime_test_index {

struct TestKeyOptions {
  std::filesystem::path source_root;
  bool enabled = false;
  /// Test seam: runs between the lookup and the context resolution's reads.
  std::function<void()> after_lookup;
};

/// Reasons: "feature-disabled", "invalid-test-key", "corrupt-runtime-index",
/// "no-observed-scopes", "source-parse-error", "missing-source-root" (also an
/// unsafe root: not a directory, or its own parent), "stale-runtime-index";
/// "exact-test-key" when resolved, with the scopes in stored order.
RuntimeTestKeyDecision lookup_runtime_scopes_for_test_key(const RuntimeTestIndex& index, const std::string& test_id,
                                                          const TestKeyOptions& options);

/// The lookup's refusals, then "scope-cap-exceeded", "stale-runtime-index",
/// "source-body-unavailable", "payload-cap-exceeded";
/// "exact-test-key-context" when resolved, one payload per scope in the
/// lookup's order: the exact bytes from `def` (or `async`) to the end of the
/// function's last statement.
RuntimeTestContextDecision resolve_runtime_context_for_test_key(const RuntimeTestIndex& index,
                                                                const std::string& test_id,
                                                                const TestKeyOptions& options);

}  // namespace engine::memory::runtime_test_index
