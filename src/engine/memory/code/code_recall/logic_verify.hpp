// The property-test oracle: decides, without any model, whether one Python
// function is a pure, typed computation that gives equal results on repeated
// calls. `testability` inspects the source statically; `verify_function`
// runs an accepted function twice on each of `n` argument lists drawn with
// a fixed seed from its parameter types, in a child interpreter.
//
// The child runs the user's code, so it is fenced in: the interpreter is a
// fixed path (the engine setting `oracle_python`, default /usr/bin/python3)
// run isolated (-I), with an environment holding nothing of this process
// (no keys), in a fresh private working directory, from a script created
// 0600 under a unique name; limits on CPU time, memory, file size, open
// files and processes; in its own process group, killed whole at the time
// limit; and without network where a new network namespace may be made.
// Directory and script are removed before the call returns.
//
// Stateless; calls may run at the same time on any threads.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace engine::memory::code_recall {

struct VerifyResult {
  std::string status;  // "verified", "failed" or "not_testable"
  std::string reason;
  std::int64_t n_checked = 0;
  bool operator==(const VerifyResult&) const = default;
};

extern const std::set<std::string, std::less<>> _SUPPORTED_TYPES;
extern const std::set<std::string, std::less<>> _IMPURE_CALLS;
extern const std::set<std::string, std::less<>> _IMPURE_ATTRS;
/// The property-test script with the placeholders {SOURCE}, {PARAMS}, {N}
/// and {FN}.
extern const std::string_view _HARNESS;

struct Testability {
  bool testable = false;
  std::string reason;
  std::vector<std::string> param_types;
  bool operator==(const Testability&) const = default;
};

/// (testable, reason, parameter type names); every refusal has no names.
Testability testability(std::string_view body);

/// How the child is run; the defaults are the production ones.
struct OracleOptions {
  /// Empty: the engine configuration's `oracle_python`.
  std::string python;
  /// Where the private working directory is made; empty: the system's
  /// temporary directory.
  std::string temp_dir;
};

/// Runs the property test of a testable body; statuses and reasons as
/// described above ("harness error: TimeoutExpired" when the time limit
/// fires, "harness error: JSONDecodeError" without a verdict line). Throws
/// when the script cannot be written or the interpreter cannot be started.
VerifyResult verify_function(std::string_view body, std::int64_t n = 30, double timeout = 8.0,
                             const OracleOptions& options = {});

}  // namespace engine::memory::code_recall
