// Code scopes: the chunkers that cut a source file into (name, body) scopes,
// the scope hash that tells whether a scope's text changed, and the symbols
// a Python scope defines, calls and references.
//
// All functions are pure and may be called from any thread at once.
#pragma once

#include "engine/memory/code_recall/python_syntax.hpp"
#include "engine/memory/code_recall/treesitter_chunk.hpp"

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
