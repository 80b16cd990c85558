/*
 * Cuts source text into named scopes and offers two helpers over a scope's body, a short change
 * hash and a symbol set. chunk_source picks the route by language key: Python goes through the
 * syntax tree, everything else to the shared tree-sitter `chunk`. chunk_javascript is a separate
 * route with its own node list, which chunk_source does not take. Nothing here keeps state between
 * calls.
 */
#include "engine/memory/code_recall/code_chunk_index.hpp"

#include "common/grammars.hpp"
#include "common/hashing.hpp"

namespace engine::memory::code_recall {

const std::set<std::string, std::less<>> JS_SCOPES{"class_declaration",
                                                   "method_definition",
                                                   "function",
                                                   "generator_function_declaration",
                                                   "function_declaration",
                                                   "arrow_function"};

// Twelve hex digits keep 48 of the 160 bits, so equal hashes suggest an unchanged body but do not
// prove it.
std::string scope_hash(std::string_view body) { return common::sha1_hex(body).substr(0, 12); }

std::set<std::string> extract_symbols(std::string_view body) {
  try {
    return python::parse(body).symbols();
  } catch (const python::SyntaxError&) {
    return {};
  }
}

std::vector<Scope> chunk_python(std::string_view source) {
  const python::Module module = python::parse(source);
  std::vector<Scope> out;
  for (const auto& def : module.definitions()) {
    const std::string_view body = module.segment(def);
    if (body.empty()) continue;
    // Copied into an owned string, since the result outlives `module`.
    out.emplace_back(def.name, std::string(body));
  }
  return out;
}

std::vector<Scope> chunk_javascript(std::string_view source) {
  const auto grammar = common::load_grammar("javascript");
  if (!grammar.language) return {};
  // Declared before the tree, so the tree is released first; the deleter also runs on the early
  // return and the throw.
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  if (!parser || !ts_parser_set_language(parser.get(), grammar.language)) return {};
  TreePtr tree = parse_bytes(parser.get(), source);
  if (!tree) throw std::runtime_error("the JavaScript parse failed");
  std::vector<Scope> out;
  walk_preorder(ts_tree_root_node(tree.get()), [&](TSNode node) {
    if (JS_SCOPES.contains(ts_node_type(node))) {
      // The 4 is the byte length of "name". Arrow functions have no such field, so `const f = ()
      // => 1` yields "<anon>", not "f".
      TSNode name = ts_node_child_by_field_name(node, "name", 4);
      out.emplace_back(ts_node_is_null(name) ? std::string("<anon>") : node_text(name, source), node_text(node, source));
    }
    return true;
  });
  return out;
}

std::vector<Scope> chunk_source(std::string_view source, std::string_view lang) {
  if (lang == "python") {
    try {
      return chunk_python(source);
    } catch (const python::SyntaxError&) {
      return {};
    }
  }
  if (lang == "js") return chunk(source, "javascript");
  if (lang == "ts") return chunk(source, "typescript");
  return chunk(source, lang);
}

}  // namespace engine::memory::code_recall
