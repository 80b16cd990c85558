// The tree-sitter grammars linked into the program, by grammar name.
//
// Both code chunkers (the core's ingestion chunker and the engine's scope
// chunker) load their languages here; each keeps its own parsers and its own
// rules for what a chunk is.
//
// Thread safety: pure, callable from any thread.
#pragma once

#include <string>
#include <string_view>

struct TSLanguage;

namespace common {

/// A grammar load: the language handle, or the reason it cannot be used.
struct GrammarLoad {
  const TSLanguage* language = nullptr;  // set exactly when `error` is empty
  std::string error;
};

/// Loads the grammar `name`: one of "python", "javascript", "typescript",
/// "tsx", "java", "go", "rust", "c", "cpp", "c_sharp", "ruby", "php", "bash".
/// An unknown name, or a grammar whose ABI version this tree-sitter runtime
/// cannot read, gives an error text and no language. Never throws.
GrammarLoad load_grammar(std::string_view name);

}  // namespace common
