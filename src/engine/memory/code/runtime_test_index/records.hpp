// The runtime test index: a fail-closed map from the function scopes and
// files of a Python code base to the pytest tests that ran (or read) them,
// pinned to the exact source bytes by one SHA-256 per file and a manifest
// fingerprint over all of them. Built on the CI side from the per-test
// dynamic contexts of a Coverage.py run; inside the system it is only
// handed in by callers, never stored.
//
// Records are immutable values: operations that "change" an index return a
// new one and leave the given one as it was. Every mapping is ordered by key
// and every list is sorted in code-point order (the byte order of UTF-8,
// which is std::string's), without repeats unless a field says otherwise.
//
// Identifiers: a relative path is POSIX-style, relative to the code base's
// root; a scope id is "<relative path>::<dotted qualified name>"; a test id
// is a pytest node id whose path part lies under "tests/" or
// "harness/tests/"; a digest is 64 lowercase hex characters of SHA-256.
//
// All functions here are pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::runtime_test_index {

using TestList = std::vector<std::string>;
using TestMap = std::map<std::string, TestList>;
using DigestMap = std::map<std::string, std::string>;

inline const std::vector<std::string> DEFAULT_PACKAGE_ROOTS = {"tessary_orvo", "harness", "billing"};
inline const std::vector<std::string> TEST_ID_PREFIXES = {"tests/", "harness/tests/"};
inline constexpr std::string_view DEFAULT_CONTEXT_PREFIX = "test|";
inline constexpr std::size_t SCOPE_CAP = 5;
inline constexpr std::size_t PAYLOAD_CAP = 16384;

struct RuntimeTestIndex {
  TestMap scope_tests;                   // scope id -> tests that ran one of its lines
  TestMap file_tests;                    // relative path -> tests that ran any of its lines
  DigestMap source_sha256;               // relative path -> digest of its bytes
  std::string source_fingerprint;        // _fingerprint(source_sha256)
  std::vector<std::string> parse_errors; // files unreadable, not UTF-8 or not parsable (repeats kept)
  std::vector<std::string> invalid_test_contexts;  // whole context names with a bad test id
  TestMap source_read_tests;             // relative path -> tests that read it as data
  TestMap test_scopes;                   // test id -> scopes it ran (inverse of scope_tests)

  bool operator==(const RuntimeTestIndex&) const = default;
};

struct RuntimeScopeChange {
  std::string status;
  std::vector<std::string> changed_scopes;
  std::vector<std::string> changed_files;
  std::string reason;
  bool operator==(const RuntimeScopeChange&) const = default;
};

struct RuntimeTestDecision {
  std::string status;
  std::vector<std::string> pytest_nodes;
  std::vector<std::string> changed_scopes;
  std::string reason;
  bool operator==(const RuntimeTestDecision&) const = default;
};

struct RuntimeTestKeyDecision {
  std::string status;
  std::string test_id;
  std::vector<std::string> scopes;
  std::string reason;
  std::string source_fingerprint;
  bool operator==(const RuntimeTestKeyDecision&) const = default;
};

struct RuntimeTestContextPayload {
  std::string scope;
  std::string source;  // the function's exact source text
  std::string sha256;  // digest of `source`
  bool operator==(const RuntimeTestContextPayload&) const = default;
};

struct RuntimeTestContextDecision {
  std::string status;
  std::string test_id;
  std::vector<RuntimeTestContextPayload> payloads;
  std::string reason;
  std::string source_fingerprint;
  bool operator==(const RuntimeTestContextDecision&) const = default;
};

/// The narrow read-only view of a Coverage.py data file recorded with
/// dynamic contexts. Implementations may throw on a broken data file; the
/// builder lets such errors end the build.
class CoverageContexts {
 public:
  virtual ~CoverageContexts() = default;
  /// Every file name recorded, exactly as the tool stored it.
  virtual std::vector<std::string> measured_files() const = 0;
  /// Line (1-based) -> the context names under which it ran; lines that
  /// never ran are absent. An unknown file name gives an empty mapping.
  virtual std::map<long long, std::vector<std::string>> contexts_by_lineno(const std::string& filename) const = 0;
};

/// The pure POSIX form of `value` with every backslash turned into "/":
/// "" -> ".", "." components and repeated or trailing slashes dropped, ".."
/// kept, exactly two leading slashes kept, three or more become one.
/// Lexical only.
std::string _path(std::string_view value);

/// Whether `value` is "<path>::<node>" with a non-empty node part and a
/// path part whose _path form starts with "tests/" or "harness/tests/".
bool _valid_test_id(std::string_view value);

/// Return a stable source manifest digest: SHA-256 over
/// "<path>\0<digest>\n" for each entry in path order.
std::string _fingerprint(const DigestMap& source_sha256);

/// Whether `path` starts with one of `prefixes` (each a root text + "/").
bool has_prefix(std::string_view path, const std::vector<std::string>& prefixes);
/// Each package root followed by "/", in order, as given.
std::vector<std::string> root_prefixes(const std::vector<std::string>& package_roots);

/// Sorted copy of `items` without repeats.
std::vector<std::string> sorted_unique(std::vector<std::string> items);

}  // namespace engine::memory::runtime_test_index
