// The multi-language scope chunker: one source file of a registered language
// becomes its named scopes (functions, methods, classes and the other
// declaration kinds of each language), each with its exact source text.
//
// The module also lends its registry, its parsers and its naming rule to the
// logic hash and the change classifier.
//
// Parsers: a language is loaded at most once per process per registry; a key
// whose grammar failed once stays unavailable for the process. Each thread
// gets its own parser per language, so a parser never serves two parses at
// once and no parse takes a lock. Every function is thread-safe.
#pragma once

#include <tree_sitter/api.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::memory::code_recall {

/// One scope: its bare name ("<anon>" where none is found), then its body.
using Scope = std::pair<std::string, std::string>;

/// A grammar loader: returns the language handle; throws when the grammar
/// cannot be loaded.
using Loader = std::function<const TSLanguage*()>;

struct RegistryEntry {
  Loader loader;
  std::set<std::string, std::less<>> scopes;  // node types that open a scope
};

/// A loader for the grammar package `mod` and its language function `attr`
/// (for example "tree_sitter_typescript", "language_tsx"). Loads nothing
/// until called.
Loader _load(std::string_view mod, std::string_view attr = "language");

/// Node types that count as a name in a declarator chain.
extern const std::set<std::string, std::less<>> NAME_NODE_TYPES;
/// Types of scope nodes left out when they get no name.
extern const std::set<std::string, std::less<>> SKIP_IF_ANON;

/// A language registry with its cache of loaded languages. The process uses
/// one (`registry()`); tests build their own to see a grammar fail.
class TreeSitterRegistry {
 public:
  explicit TreeSitterRegistry(std::vector<std::pair<std::string, RegistryEntry>> entries);
  TreeSitterRegistry(const TreeSitterRegistry&) = delete;
  TreeSitterRegistry& operator=(const TreeSitterRegistry&) = delete;

  /// The keys, in registry order.
  std::vector<std::string> keys() const;
  /// The entry of `lang`, or null for a key that is not registered.
  const RegistryEntry* entry(std::string_view lang) const;
  /// This thread's parser for `lang`, or null when the key is not registered
  /// or its grammar failed to load (then it stays null for this registry).
  /// The parser belongs to the calling thread: never hand it to another.
  TSParser* parser(std::string_view lang) const;
  /// The scopes of `source` (see `chunk`).
  std::vector<Scope> chunk(std::string_view source, std::string_view lang) const;
  /// The keys whose parser can be built.
  std::set<std::string> supported() const;

 private:
  const TSLanguage* language(std::string_view lang) const;

  std::vector<std::pair<std::string, RegistryEntry>> entries_;
  mutable std::mutex mutex_;
  // key -> loaded language, or null for a key that failed to load.
  mutable std::map<std::string, const TSLanguage*, std::less<>> languages_;
};

/// The process-wide registry of the 14 language keys.
const TreeSitterRegistry& registry();

/// This thread's parser of the process-wide registry, or null.
TSParser* _parser(std::string_view lang);

/// The name of a scope node, or "<anon>". `bytes` is the parsed text.
std::string _name_of(TSNode node, std::string_view bytes);

/// The scopes of `source` in depth-first pre-order; empty when the key is not
/// registered, its grammar is unavailable or parsing fails. Never throws for
/// those.
std::vector<Scope> chunk(std::string_view source, std::string_view lang);

/// The keys of the process-wide registry whose parser can be built.
std::set<std::string> supported();

// --- shared with the logic hash and the change classifier ---------------------

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

/// Parses `bytes` with `parser`; null when the parse fails (or the text is
/// too long for the runtime).
TreePtr parse_bytes(TSParser* parser, std::string_view bytes);

/// The node's text, decoded as UTF-8 with invalid sequences dropped.
std::string node_text(TSNode node, std::string_view bytes);

/// The node's raw byte span of `bytes`.
std::string_view node_bytes(TSNode node, std::string_view bytes);

/// Visits every node under `root` (itself included) depth-first in
/// pre-order, children in source order, without recursion. `visit` returns
/// false to skip the node's children.
void walk_preorder(TSNode root, const std::function<bool(TSNode)>& visit);

}  // namespace engine::memory::code_recall
