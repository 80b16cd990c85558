// The coding product's wiring boundary: an embedding program reaches the
// exact test-context lookup, the authenticated edit with witness tests and
// the sandboxed speculative test run through one ScrivanProduct, which
// passes the scrivan profile's switch for each mechanism as that
// mechanism's `enabled` argument. A switch that is off is no refusal here:
// the mechanism is still called and answers its inert result. The facade
// adds no check of its own beyond the profile check at construction, and
// catches nothing.
//
// Nothing in the executable constructs it. It holds only `config`; calls may
// run concurrently as far as the mechanisms allow (the edit assumes one
// writer per repository).
#pragma once

#include "engine/memory/config.hpp"
#include "engine/memory/code/runtime_test_index/records.hpp"
#include "engine/memory/code/speculative_plan/plan.hpp"
#include "engine/memory/code/witness/edit.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::coding {

/// The edit's arguments passed by name (no default for any of them).
struct ScrivanEditArgs {
  std::string expected_before_sha256;
  std::string event_id;
  std::string actor_principal_id;
  std::string_view authentication_key;  // owned by the caller; never kept
};

/// The speculative run's arguments, all by name; only `timeout` has a default.
struct ScrivanSpeculativeArgs {
  std::filesystem::path repo_root;
  std::string base_commit;
  const memory::runtime_test_index::RuntimeTestIndex* index = nullptr;
  memory::speculative_plan::EditPlan edits;
  std::filesystem::path sandbox_venv_root;
  double timeout = memory::speculative_plan::DEFAULT_TIMEOUT;  // 30.0
};

class ScrivanProduct {
 public:
  /// Uses `config`, or the scrivan profile's defaults when none is given.
  /// Throws ValueError "ScrivanProduct requires the scrivan product
  /// profile" when the configuration's product_profile is anything else.
  explicit ScrivanProduct(std::optional<memory::V6Config> config = std::nullopt);

  /// Read at every call: a switch changed here takes effect at the next one.
  memory::V6Config config;

  /// resolve_runtime_context_for_test_key under scrivan_exact_test_context_on.
  memory::runtime_test_index::RuntimeTestContextDecision resolve_test_context(
      const memory::runtime_test_index::RuntimeTestIndex& index, const std::string& test_id,
      const std::filesystem::path& source_root) const;

  /// apply_edit_with_witness_tests under scrivan_witness_edits_on.
  memory::witness::WitnessEditResult apply_edit_with_witnesses(const std::filesystem::path& repo_root,
                                                               std::string_view relative_path,
                                                               std::string_view new_source,
                                                               const std::vector<memory::witness::WitnessFact>& facts,
                                                               const ScrivanEditArgs& args) const;

  /// execute_speculative_plan under scrivan_speculative_tests_on.
  memory::speculative_plan::SpeculativePlanResult execute_speculative_tests(const ScrivanSpeculativeArgs& args) const;
};

}  // namespace engine::coding
