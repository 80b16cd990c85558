// The canonical logic hash: a fingerprint of a scope's body that ignores
// comments and layout and changes with any change of structure. Python
// bodies are hashed over a dump of their syntax tree, other languages over
// their leaf tokens. Whatever cannot be normalised is hashed raw, which is
// never more lenient than the scope hash.
//
// Logic hashes are compared only within one process and never stored.
// All functions are thread-safe (each thread parses with its own parser).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace engine::memory::code_recall {

/// Node types that are comments for the token form.
extern const std::set<std::string, std::less<>> COMMENT_NODE_TYPES;

/// The first 16 lower-case hex digits of the SHA-1 of `s` (invalid UTF-8
/// dropped first).
std::string _sha(std::string_view s);

/// The Python form: a dump of the body's syntax tree. Throws
/// python::SyntaxError when the body is not valid Python.
std::string _python_canonical(std::string_view body);

/// The token form: the body's leaf tokens (comments skipped, each stripped
/// of surrounding white space, empty ones dropped) joined by one space; none
/// when the language has no parser or the parse fails.
std::optional<std::string> _treesitter_canonical(std::string_view body, std::string_view lang);

/// The logic hash of `body` in language `lang` ("python" exactly takes the
/// Python form); the raw hash when the body cannot be normalised. Never
/// throws for a bad body or an unknown language.
std::string canonical_logic_hash(std::string_view body, std::string_view lang = "python");

}  // namespace engine::memory::code_recall
