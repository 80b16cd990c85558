// Witness tests: explicit code-memory facts about Python files of the
// package folder become one deterministic pytest module that re-derives
// each fact from the file's syntax tree (a top-level function's parameter
// list, the names a top-level function calls, the number of top-level
// definitions) and compares it with the recorded value. The module only
// parses source text; it never imports or runs repository code. Modules
// are written under tests/_quillmere_witness of a repository, named by the
// SHA-256 of their own bytes.
//
// Inert unless the caller enables it. Rendering is pure; writing touches
// only the witness folder. No shared state; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::witness {

/// The fact kinds (`_KINDS`).
inline constexpr std::string_view KIND_SIGNATURE = "signature";
inline constexpr std::string_view KIND_CALLS = "calls";
inline constexpr std::string_view KIND_DEF_COUNT = "def_count";

/// The folder of every generated module, relative to the repository root
/// (`_NAMESPACE`); the module relies on lying two levels down.
inline constexpr std::string_view NAMESPACE = "tests/_quillmere_witness";
inline constexpr std::string_view MODULE_PREFIX = "test_memory_facts_";
inline constexpr std::string_view MODULE_SUFFIX = ".py";

/// One checkable fact about one source file. Immutable by convention.
struct WitnessFact {
  std::string fact_id;                // test id of its case; safe alphabet, unique per rendering
  std::string kind;                   // one of the three kinds
  std::string path;                   // "tessary_orvo/....py", "/"-separated
  nlohmann::ordered_json expected;    // the value the test must re-derive (not checked here)
  std::optional<std::string> scope;   // top-level function; required unless def_count

  /// {"fact_id", "kind", "path", "expected", "scope"} (an absent scope as null).
  nlohmann::ordered_json to_dict() const;
};

struct WitnessWriteReceipt {
  bool enabled = false;
  std::optional<std::string> relative_path;   // "tests/_quillmere_witness/test_memory_facts_<16 hex>.py"
  std::size_t fact_n = 0;
  std::optional<std::string> content_sha256;  // of the written bytes
  std::string namespace_ = std::string(NAMESPACE);  // "namespace"

  /// The five fields in order, absent values as null.
  nlohmann::ordered_json to_dict() const;
};

/// Checks one fact; the first broken rule throws engine::ValueError:
/// "fact path must be relative and non-traversing", "fact path must name a
/// Python file under tessary_orvo", "unsupported witness kind: <kind>",
/// "<kind> requires a scope", "fact_id must be a non-empty safe identifier".
void _validate_fact(const WitnessFact& fact);

/// The module text for `facts` in the given order: 52 LF-ended lines, pure
/// ASCII. Throws ValueError ("at least one witness fact is required", "fact
/// ids must be unique", then the first fact rule broken) and
/// engine::TypeError for a value JSON cannot represent.
std::string render_witness_test(const std::vector<WitnessFact>& facts);

/// Checks `repo_root` (whether enabled or not): a missing root throws
/// std::filesystem::filesystem_error (not found), a file or a file-system
/// root ValueError "repo_root must be a non-root directory". Disabled, it
/// returns the inert receipt and reads nothing more. Enabled, it renders
/// the facts (its errors pass through), refuses a target that resolves
/// outside the root (ValueError, nothing created), creates the witness
/// folder and writes the module with one direct write, replacing a file of
/// that name. Errors of the file system pass through.
WitnessWriteReceipt write_witness_tests(const std::filesystem::path& repo_root, const std::vector<WitnessFact>& facts,
                                        bool enabled = false);

/// The resolved repository root: must exist, be a directory and not be a
/// file-system root (the errors of write_witness_tests).
std::filesystem::path resolve_repo_root(const std::filesystem::path& repo_root);

}  // namespace engine::memory::witness
