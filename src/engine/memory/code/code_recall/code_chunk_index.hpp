// Code scopes: the chunkers that cut a source file into (name, body) scopes,
// the scope hash that tells whether a scope's text changed, and the symbols
// a Python scope defines, calls and references.
//
// All functions are pure and may be called from any thread at once.
#pragma once

#include "engine/memory/code/code_recall/python_syntax.hpp"
#include "engine/memory/code/code_recall/treesitter_chunk.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::code_recall {

/// The six JavaScript node types that open a scope for chunk_javascript.
extern const std::set<std::string, std::less<>> JS_SCOPES;

/// The first 12 lower-case hex digits of the SHA-1 of the body's bytes.
std::string scope_hash(std::string_view body);

/// The names of the definitions in `body` and the identifiers of all its
/// plain name expressions; empty when the body is not valid Python. Never
/// throws for a bad body.
std::set<std::string> extract_symbols(std::string_view body);

/// One Python scope with where it sits in its file.
struct ScopeSite {
  std::string name;      // the bare name, as chunk_python gives it
  std::string qualname;  // the enclosing definitions' names and its own, dotted
  std::string body;
  /// Which of the file's scopes with this qualified name it is, in source
  /// order from 0 (a property's getter 0, its setter 1; overloads).
  int ordinal = 0;
  /// 1-based lines of the body's first and last characters; a line ends at
  /// LF, CR LF or a lone CR.
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;

  bool operator==(const ScopeSite&) const = default;
};

/// The scopes of chunk_python, in its order, with their qualified names,
/// ordinals and lines. Throws python::SyntaxError as chunk_python does.
std::vector<ScopeSite> python_scope_sites(std::string_view source);

/// Every function, method and class of a Python source, breadth-first
/// (lower nesting levels first, each level in source order), each body from
/// its `def`/`async`/`class` keyword to the end of its last statement.
/// Throws python::SyntaxError when the source is not valid Python.
std::vector<Scope> chunk_python(std::string_view source);

/// The scopes of a JavaScript source by the JavaScript grammar, with a
/// parser built for this call alone; empty when the grammar cannot be
/// loaded. Error-tolerant: whatever the parser recovers is chunked.
std::vector<Scope> chunk_javascript(std::string_view source);

/// "python" goes to chunk_python (a syntax error gives an empty list); any
/// other key, with "js" and "ts" read as "javascript" and "typescript", to
/// the tree-sitter chunker. Keys are case-sensitive.
std::vector<Scope> chunk_source(std::string_view source, std::string_view lang = "python");

}  // namespace engine::memory::code_recall
