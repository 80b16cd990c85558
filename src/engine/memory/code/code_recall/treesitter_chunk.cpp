/*
 * Turns source text into named scopes: a tree-sitter grammar parses it, and the nodes whose type
 * the language's registry entry lists become scopes. A key leads to its entry, its loader and then
 * a grammar, and that outcome, null included, is cached in the registry under a mutex. The parser
 * comes from a table private to the calling thread. A cursor walks the tree, a matching node is
 * named from its own fields, its declarator chain or its parent, and its text is cut out by byte
 * offsets. The naming and text functions therefore need the very bytes that were parsed.
 */
#include "engine/memory/code/code_recall/treesitter_chunk.hpp"

#include "common/grammars.hpp"
#include "common/pytext.hpp"

#include <limits>
#include <stdexcept>

namespace engine::memory::code_recall {

namespace {

using TypeSet = std::set<std::string, std::less<>>;

// Parent node types that bind an anonymous function to a name, with the
// parent's field that holds the name.
const std::map<std::string, std::string, std::less<>> BOUND_NAME_FIELD{
    {"variable_declarator", "name"},  {"field_definition", "property"}, {"public_field_definition", "name"},
    {"pair", "key"},                  {"assignment_expression", "left"}};

// The grammar name behind a package and its language function.
std::string grammar_name(std::string_view mod, std::string_view attr) {
  constexpr std::string_view prefix = "tree_sitter_";
  // An empty result means no such entry, which the loader turns into an exception.
  // "tree_sitter_c_sharp" with "language" gives "c_sharp"; "tree_sitter_php" with "language" gives
  // nothing.
  if (!mod.starts_with(prefix)) return {};
  const std::string_view package = mod.substr(prefix.size());
  if (attr == "language") {
    if (package == "typescript" || package == "php") return {};  // these packages have no plain entry
    return std::string(package);
  }
  if (package == "typescript" && attr == "language_typescript") return "typescript";
  if (package == "typescript" && attr == "language_tsx") return "tsx";
  if (package == "php" && attr == "language_php") return "php";
  return {};
}

// One parser per thread and language. Languages are static grammar tables,
// so their addresses are stable keys for the life of the process.
struct ThreadParsers {
  // Owned here and deleted when the thread ends, so a parser pointer must not be kept beyond its
  // thread.
  std::map<const TSLanguage*, TSParser*> parsers;
  ~ThreadParsers() {
    for (auto& [language, parser] : parsers) ts_parser_delete(parser);
  }
};

// Keyed by grammar address rather than language key, so keys and registries whose loaders return
// the same address share one parser on a thread.
TSParser* thread_parser(const TSLanguage* language) {
  thread_local ThreadParsers local;
  if (auto it = local.parsers.find(language); it != local.parsers.end()) return it->second;
  TSParser* parser = ts_parser_new();
  if (!parser) return nullptr;
  // The runtime refuses a grammar built for an incompatible ABI. Nothing is stored in that case,
  // so the next call on this thread tries again.
  if (!ts_parser_set_language(parser, language)) {
    ts_parser_delete(parser);
    return nullptr;
  }
  local.parsers.emplace(language, parser);
  return parser;
}

std::string text_of(TSNode node, std::string_view bytes) { return node_text(node, bytes); }

// The first child of `node` whose type counts as a name, or a null node.
TSNode first_name_child(TSNode node) {
  // Looks at direct children alone, unnamed tokens included; a name nested deeper is not found.
  const std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(node, i);
    if (NAME_NODE_TYPES.contains(ts_node_type(child))) return child;
  }
  return TSNode{};
}

TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

}  // namespace

const TypeSet NAME_NODE_TYPES{"destructor_name",       "field_identifier", "identifier",     "operator_name",
                              "qualified_identifier", "scoped_identifier", "type_identifier"};
// `const f = () => 1` is kept, since its parent supplies the name "f", while an arrow function
// passed straight as an argument stays "<anon>" and is dropped.
const TypeSet SKIP_IF_ANON{"arrow_function", "function", "function_expression"};

Loader _load(std::string_view mod, std::string_view attr) {
  // The names are copied into the closure because it outlives the views passed in.
  return [mod = std::string(mod), attr = std::string(attr)]() -> const TSLanguage* {
    const std::string name = grammar_name(mod, attr);
    if (name.empty()) throw std::runtime_error("no grammar entry " + mod + "." + attr);
    auto loaded = common::load_grammar(name);
    if (!loaded.language) throw std::runtime_error(loaded.error);
    return loaded.language;
  };
}

TreeSitterRegistry::TreeSitterRegistry(std::vector<std::pair<std::string, RegistryEntry>> entries)
    : entries_(std::move(entries)) {}

std::vector<std::string> TreeSitterRegistry::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, entry] : entries_) out.push_back(key);
  return out;
}

const RegistryEntry* TreeSitterRegistry::entry(std::string_view lang) const {
  // The first of two equal keys wins. The pointer stays valid as long as the registry, because the
  // entries do not change after construction.
  for (const auto& [key, e] : entries_) {
    if (key == lang) return &e;
  }
  return nullptr;
}

const TSLanguage* TreeSitterRegistry::language(std::string_view lang) const {
  const RegistryEntry* e = entry(lang);
  if (!e) return nullptr;
  // Held while the loader runs, so two threads cannot load the same key twice. A loader must not
  // call back into this registry, as the mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (auto it = languages_.find(lang); it != languages_.end()) return it->second;
  const TSLanguage* language = nullptr;
  try {
    // An empty loader counts as unavailable. The trial parser built next is not wasted: it stays
    // in this thread's table for later parses.
    language = e->loader ? e->loader() : nullptr;
    // A language the runtime refuses is as unavailable as a missing one.
    if (language && !thread_parser(language)) language = nullptr;
  } catch (...) {
    language = nullptr;
  }
  // Null is stored as well, which is what keeps a failed key from being loaded again.
  languages_.emplace(std::string(lang), language);
  return language;
}

TSParser* TreeSitterRegistry::parser(std::string_view lang) const {
  // The registry lock is already released when the parser is looked up or built. Another thread
  // may have loaded the language, so this thread can still need a parser of its own.
  const TSLanguage* language = this->language(lang);
  return language ? thread_parser(language) : nullptr;
}

std::vector<Scope> TreeSitterRegistry::chunk(std::string_view source, std::string_view lang) const {
  TSParser* p = parser(lang);
  if (!p) return {};
  // A non-null parser implies a registered key, so the entry can be dereferenced without a check.
  const auto& scopes = entry(lang)->scopes;
  TreePtr tree = parse_bytes(p, source);
  if (!tree) return {};
  std::vector<Scope> out;
  // The visitor always descends, so nested scopes are found too: a Python class with one method
  // yields the class first, then the method, whose text appears in both bodies.
  walk_preorder(ts_tree_root_node(tree.get()), [&](TSNode node) {
    const char* type = ts_node_type(node);
    if (scopes.contains(type)) {
      std::string name = _name_of(node, source);
      // Other node types are kept under "<anon>", for example a C struct without a tag.
      if (!(name == "<anon>" && SKIP_IF_ANON.contains(type))) out.emplace_back(std::move(name), node_text(node, source));
    }
    return true;
  });
  return out;
}

std::set<std::string> TreeSitterRegistry::supported() const {
  std::set<std::string> out;
  for (const auto& [key, e] : entries_) {
    // Asking for the parser loads the grammar, so the first call loads every registered language
    // and leaves the calling thread with their parsers.
    if (parser(key)) out.insert(key);
  }
  return out;
}

const TreeSitterRegistry& registry() {
  // Built on first use; the language guarantees one initialisation even when threads race here. No
  // grammar is loaded at this point, only loaders are stored.
  static const TreeSitterRegistry instance([] {
    const TypeSet js{"arrow_function",       "class_declaration",
                     "function_declaration", "function_expression",
                     "generator_function_declaration", "method_definition"};
    // Shares the JavaScript grammar but not the whole list: a generator function declaration is a
    // scope under "javascript" and not under "jsx". Likewise "tsx" leaves out abstract classes,
    // which "typescript" includes.
    const TypeSet jsx{"arrow_function", "class_declaration", "function_declaration", "function_expression",
                      "method_definition"};
    const TypeSet ts{"abstract_class_declaration", "arrow_function",        "class_declaration",
                     "enum_declaration",           "function_declaration",  "function_expression",
                     "interface_declaration",      "method_definition"};
    const TypeSet tsx{"arrow_function",       "class_declaration",     "enum_declaration", "function_declaration",
                      "function_expression", "interface_declaration", "method_definition"};
    std::vector<std::pair<std::string, RegistryEntry>> entries;
    auto add = [&](std::string key, Loader loader, TypeSet scopes) {
      entries.emplace_back(std::move(key), RegistryEntry{std::move(loader), std::move(scopes)});
    };
    add("python", _load("tree_sitter_python"), {"class_definition", "function_definition"});
    add("javascript", _load("tree_sitter_javascript"), js);
    add("jsx", _load("tree_sitter_javascript"), jsx);
    add("typescript", _load("tree_sitter_typescript", "language_typescript"), ts);
    add("tsx", _load("tree_sitter_typescript", "language_tsx"), tsx);
    add("java", _load("tree_sitter_java"),
        {"class_declaration", "constructor_declaration", "enum_declaration", "interface_declaration",
         "method_declaration"});
    add("go", _load("tree_sitter_go"), {"function_declaration", "method_declaration", "type_declaration"});
    add("rust", _load("tree_sitter_rust"),
        {"enum_item", "function_item", "impl_item", "mod_item", "struct_item", "trait_item"});
    add("c", _load("tree_sitter_c"), {"function_definition", "struct_specifier"});
    add("cpp", _load("tree_sitter_cpp"), {"class_specifier", "function_definition", "struct_specifier"});
    add("c_sharp", _load("tree_sitter_c_sharp"),
        {"class_declaration", "constructor_declaration", "interface_declaration", "method_declaration",
         "struct_declaration"});
    add("ruby", _load("tree_sitter_ruby"), {"class", "method", "module", "singleton_method"});
    add("php", _load("tree_sitter_php", "language_php"),
        {"class_declaration", "function_definition", "interface_declaration", "method_declaration"});
    add("bash", _load("tree_sitter_bash"), {"function_definition"});
    return entries;
  }());
  return instance;
}

TSParser* _parser(std::string_view lang) { return registry().parser(lang); }

std::string _name_of(TSNode node, std::string_view bytes) {
  if (TSNode name = field(node, "name"); !ts_node_is_null(name)) return text_of(name, bytes);
  TSNode d = field(node, "declarator");
  // Follows nested declarators down to a name. For C `int *f(void) {}` the steps are
  // pointer_declarator, function_declarator, identifier, giving "f" on the third. A chain with no
  // name within six steps falls through to the parent lookup.
  for (int step = 0; step < 6; ++step) {
    if (ts_node_is_null(d)) break;
    if (NAME_NODE_TYPES.contains(ts_node_type(d))) return text_of(d, bytes);
    TSNode next = field(d, "declarator");
    // The end of the chain may hold its name as a plain child instead of a field. If it does not,
    // `d` becomes null and the next round leaves the loop.
    if (ts_node_is_null(next)) {
      if (TSNode found = first_name_child(d); !ts_node_is_null(found)) return text_of(found, bytes);
    }
    d = next;
  }
  if (TSNode parent = ts_node_parent(node); !ts_node_is_null(parent)) {
    if (auto it = BOUND_NAME_FIELD.find(ts_node_type(parent)); it != BOUND_NAME_FIELD.end()) {
      // The whole field text is the name, whatever its node type: `a.b = function() {}` gives
      // "a.b", and `{save: () => 1}` gives "save".
      if (TSNode bound = field(parent, it->second); !ts_node_is_null(bound)) return text_of(bound, bytes);
    }
  }
  return "<anon>";
}

std::vector<Scope> chunk(std::string_view source, std::string_view lang) { return registry().chunk(source, lang); }

std::set<std::string> supported() { return registry().supported(); }

TreePtr parse_bytes(TSParser* parser, std::string_view bytes) {
  // The runtime takes a 32-bit length; without this check the cast below would cut a longer text
  // short.
  if (!parser || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  TSTree* tree = ts_parser_parse_string(parser, nullptr, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // A parse that stopped early would otherwise be resumed by the next call on this parser, mixing
  // two texts. Syntax errors do not lead here: they still give a tree, with error nodes in it.
  if (!tree) ts_parser_reset(parser);
  return TreePtr(tree);
}

std::string_view node_bytes(TSNode node, std::string_view bytes) {
  std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  // End is clamped before start, so the length cannot wrap and substr cannot throw. With 10 bytes
  // of text, a node at 12 to 15 becomes 10 to 10, an empty view.
  if (end > bytes.size()) end = static_cast<std::uint32_t>(bytes.size());
  if (start > end) start = end;
  return bytes.substr(start, end - start);
}

std::string node_text(TSNode node, std::string_view bytes) { return common::drop_invalid_utf8(node_bytes(node, bytes)); }

void walk_preorder(TSNode root, const std::function<bool(TSNode)>& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // Counts the levels below `root`, so the walk knows when it has climbed back and must stop.
  std::size_t depth = 0;
  bool descend = visit(root);
  for (;;) {
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      descend = visit(ts_tree_cursor_current_node(&cursor));
      continue;
    }
    // Reached from a leaf or when `visit` refused the children. Climbs until some node has a next
    // sibling: with root holding a and c, and a holding b, the walk goes from b up to a, then
    // across to c.
    for (;;) {
      if (depth == 0) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
      if (ts_tree_cursor_goto_next_sibling(&cursor)) break;
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    descend = visit(ts_tree_cursor_current_node(&cursor));
  }
}

}  // namespace engine::memory::code_recall
