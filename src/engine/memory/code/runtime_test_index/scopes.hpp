// Two views of one Python source file for the runtime test index: the
// scope table (every function and async function with its scope id and line
// span) and the scope digests (one per function, one "shell" digest for
// everything outside the functions), plus the conversions of a source to
// bytes and to text.
//
// Sources are byte strings. Lines are counted as Python counts them (a new
// line at LF, CR LF or a lone CR); a scope spans from the smallest of its
// `def` line and its decorators' lines to its last statement's line.
//
// Digests are SHA-256 over the front-end's canonical dump (kinds, fields in
// grammar order, typed constants, no positions) of a subtree seen through
// the docstring and Shell rewrites. They are compared within one call and
// never stored.
//
// Pure functions; thread-safe.
#pragma once

#include "engine/memory/code/code_recall/python_syntax.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::runtime_test_index {

namespace python = code_recall::python;

struct ScopeRow {
  long long start = 0;  // first decorator's line, or the `def` line
  long long end = 0;    // last statement's line
  std::string scope_id;
  bool operator==(const ScopeRow&) const = default;
};

/// A syntax (sub)tree seen through rewrites: equivalent to a rewritten deep
/// copy, while the parsed module stays untouched (and shareable).
struct TreeView {
  const python::Module* module = nullptr;
  int node = -1;
  python::ListRewrite rewrite;
};

/// Parses `source` with `relpath` as the file name its errors name. Throws
/// python::SyntaxError.
python::Module parse_source(std::string_view source, std::string_view relpath);

/// 1-based line of a byte offset, with Python's line ends.
class LineTable {
 public:
  explicit LineTable(std::string_view source);
  long long line_of(std::uint32_t offset) const;

 private:
  std::vector<std::uint32_t> starts_;
};

/// Visits every function, async function and class of `module` in source
/// order, a definition before the ones nested in it, with its dotted name
/// (enclosing classes and functions, then its own name).
void walk_definitions(const python::Module& module,
                      const std::function<void(int node, const std::string& qualname)>& visit);

bool is_function_kind(std::string_view kind);

/// The scope table: one row per function in walk order; two definitions of
/// one dotted name give two rows. Throws python::SyntaxError.
std::vector<ScopeRow> _qual_scopes(std::string_view source, std::string_view relpath);

/// The tree without docstrings: in every `body` statement list, a first
/// statement that is an expression of a text constant is dropped (one per
/// body).
TreeView _strip_docstrings(const TreeView& tree);

/// The Shell rewrite: every function becomes a bare Pass, except functions
/// standing directly in a class body, which are dropped (an emptied class
/// body holds one Pass).
TreeView _shell(const TreeView& tree);

/// The canonical serialisation of a view.
std::string canonical_dump(const TreeView& tree);

struct ScopeDigests {
  std::map<std::string, std::string> scopes;  // scope id -> digest (later definition wins)
  std::string shell;
};

/// Scope digests and shell digest of one file. Throws python::SyntaxError.
ScopeDigests _scope_digests(std::string_view source, std::string_view relpath);

/// The bytes of a source: unchanged.
const std::string& _source_bytes(const std::string& source);
/// The text of a source: the bytes when they are valid UTF-8, else throws
/// engine::UnicodeDecodeError. A leading byte-order mark stays.
const std::string& _source_text(const std::string& source);

}  // namespace engine::memory::runtime_test_index
