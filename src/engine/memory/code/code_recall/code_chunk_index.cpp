/*
 * Cuts source text into named scopes, each with its body. For Python, python_scope_sites does the
 * work and chunk_python keeps only the names and bodies; chunk_javascript walks a tree-sitter tree
 * itself, while chunk_source picks a chunker by language key. Invalid Python makes
 * python_scope_sites and chunk_python throw, but chunk_source and extract_symbols turn that error
 * into an empty result.
 */
#include "engine/memory/code/code_recall/code_chunk_index.hpp"

#include "common/grammars.hpp"
#include "common/hashing.hpp"

#include <algorithm>
#include <map>

namespace engine::memory::code_recall {

// The transparent comparator lets `contains` take the node type's C string without building a
// std::string.
const std::set<std::string, std::less<>> JS_SCOPES{"class_declaration",
                                                   "method_definition",
                                                   "function",
                                                   "generator_function_declaration",
                                                   "function_declaration",
                                                   "arrow_function"};

std::string scope_hash(std::string_view body) { return common::sha1_hex(body).substr(0, 12); }

std::set<std::string> extract_symbols(std::string_view body) {
  try {
    return python::parse(body).symbols();
  } catch (const python::SyntaxError&) {
    return {};
  }
}

namespace {

// The byte offsets where the source's lines begin (after LF, CR LF or a
// lone CR), for finding a line by binary search.
std::vector<std::uint32_t> line_starts(std::string_view source) {
  std::vector<std::uint32_t> out{0};
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') ++i;
    if (source[i] == '\n' || source[i] == '\r') out.push_back(static_cast<std::uint32_t>(i + 1));
  }
  return out;
}

std::int64_t line_of(const std::vector<std::uint32_t>& starts, std::uint32_t offset) {
  return std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin();
}

}  // namespace

std::vector<ScopeSite> python_scope_sites(std::string_view source) {
  const python::Module module = python::parse(source);
  const std::vector<std::uint32_t> starts = line_starts(module.source());
  std::vector<ScopeSite> out;
  std::vector<std::uint32_t> offsets;
  for (const auto& def : module.definitions()) {
    const std::string_view body = module.segment(def);
    if (body.empty()) continue;
    // `end` lies one past the body, so its last character is at `end - 1`.
    out.push_back({def.name, def.qualname, std::string(body), 0, line_of(starts, def.start), line_of(starts, def.end - 1)});
    offsets.push_back(def.start);
  }
  // Ordinals follow the source order, which the breadth-first order is not.
  std::vector<std::size_t> by_place(out.size());
  for (std::size_t i = 0; i < by_place.size(); ++i) by_place[i] = i;
  // Sorts positions, not `out`, so the result keeps its breadth-first order. Two scopes named C.x
  // at offsets 40 and 90 get ordinals 0 and 1 wherever they stand in `out`.
  std::sort(by_place.begin(), by_place.end(), [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
  std::map<std::string_view, int> seen;
  for (const std::size_t i : by_place) out[i].ordinal = seen[out[i].qualname]++;
  return out;
}

std::vector<Scope> chunk_python(std::string_view source) {
  std::vector<Scope> out;
  for (auto& site : python_scope_sites(source)) out.emplace_back(std::move(site.name), std::move(site.body));
  return out;
}

std::vector<Scope> chunk_javascript(std::string_view source) {
  const auto grammar = common::load_grammar("javascript");
  if (!grammar.language) return {};
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  if (!parser || !ts_parser_set_language(parser.get(), grammar.language)) return {};
  TreePtr tree = parse_bytes(parser.get(), source);
  if (!tree) throw std::runtime_error("the JavaScript parse failed");
  std::vector<Scope> out;
  walk_preorder(ts_tree_root_node(tree.get()), [&](TSNode node) {
    if (JS_SCOPES.contains(ts_node_type(node))) {
      // 4 is the length of "name"; a node without that field, such as an arrow function, becomes
      // "<anon>".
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
  // Both short keys go to the general `chunk`, not to chunk_javascript.
  if (lang == "js") return chunk(source, "javascript");
  if (lang == "ts") return chunk(source, "typescript");
  return chunk(source, lang);
}

}  // namespace engine::memory::code_recall
