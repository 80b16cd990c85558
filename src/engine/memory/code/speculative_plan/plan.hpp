// Speculative test runs: a coding agent's proposed whole-file replacements
// of Python files are checked against the pytest tests that cover them,
// without touching the user's tree. The base commit is exported by git into
// a private temporary copy (0700, removed on every path), the replacements
// are written into it, and exactly the selected nodes run in a bubblewrap
// sandbox: no network, a read-only copy, the nobody user, a cleared
// environment, a time limit and a 1 MiB output budget. The user's edited
// files are digested before and after the run.
//
// Fail-closed: every outcome is a result, "executed" with "tests-passed" or
// "tests-failed", "blocked" with a fixed reason, or "disabled" when the
// caller did not enable the run (nothing is looked at then). Synchronous;
// calls on different threads do not meet (each has its own directory).
#pragma once

#include "engine/memory/code/runtime_test_index/records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::memory::speculative_plan {

inline constexpr std::size_t MAX_EDIT_BYTES = 1048576;
inline constexpr std::size_t MAX_TOTAL_EDIT_BYTES = 4194304;
inline constexpr double DEFAULT_TIMEOUT = 30.0;
inline constexpr double MAX_TIMEOUT = 300.0;
inline constexpr std::string_view TEMP_PREFIX = "quillmere-speculative-";

/// Immutable once built.
struct SpeculativePlanResult {
  std::string status;  // "disabled", "blocked" or "executed"
  std::string reason;
  std::vector<std::string> pytest_nodes;
  std::optional<bool> tests_passed;
  std::optional<int> returncode;
  std::string stdout_text;  // "stdout": UTF-8 with U+FFFD for undecodable bytes
  std::string stderr_text;  // "stderr"
  double elapsed_s = 0.0;
  bool output_truncated = false;
  bool user_tree_unchanged = true;

  /// The ten fields in declaration order ("stdout", "stderr" for the texts;
  /// absent optionals as null).
  nlohmann::ordered_json to_dict() const;
};

/// A plan: (path text as the caller spells it, the complete new bytes) in
/// the caller's order.
using EditPlan = std::vector<std::pair<std::string, std::string>>;

struct SpeculativePlanRequest {
  std::filesystem::path repo_root;
  std::string base_commit;
  const runtime_test_index::RuntimeTestIndex* index = nullptr;
  EditPlan edits;
  std::filesystem::path sandbox_venv_root;
  bool enabled = false;
  double timeout = DEFAULT_TIMEOUT;
};

/// Runs the plan's selected tests in the sandbox and reports the outcome.
/// Returns every outcome; throws only for what cannot be evaluated (no
/// index), for an error of the selector or of hashing, for git that cannot
/// be started at the revision check, and for an unexpected error kind.
SpeculativePlanResult execute_speculative_plan(const SpeculativePlanRequest& request);

/// SHA-256 of the bytes, 64 lowercase hex digits.
std::string _digest(std::string_view payload);

/// Accept only byte identity or Git's CRLF checkout representation.
bool _git_text_identity(std::string_view working, std::string_view archived);

/// The payload with CR LF made LF (lone CRs kept), then every LF made CR LF
/// when the archived file holds at least one CR LF.
std::string _archive_eol(std::string_view payload, std::string_view archived);

}  // namespace engine::memory::speculative_plan
