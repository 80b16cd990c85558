/*
 * Reduces a scope's body to a canonical form and hashes that, so that edits which leave the form
 * alone keep the hash. Python uses the dump of its syntax tree, other languages the sequence of
 * their leaf tokens. A body that yields no such form is hashed as its own text, where even a
 * whitespace edit changes the result.
 */
#include "engine/memory/code/code_recall/logic_hash.hpp"

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"
#include "engine/memory/code/code_recall/treesitter_chunk.hpp"

namespace engine::memory::code_recall {

const std::set<std::string, std::less<>> COMMENT_NODE_TYPES{"block_comment", "comment", "comment_block",
                                                            "line_comment"};

std::string _sha(std::string_view s) { return common::sha1_hex(common::drop_invalid_utf8(s)).substr(0, 16); }

std::string _python_canonical(std::string_view body) { return python::parse(body).dump(); }

std::optional<std::string> _treesitter_canonical(std::string_view body, std::string_view lang) {
  TSParser* parser = _parser(lang);
  if (!parser) return std::nullopt;
  const std::string bytes = common::drop_invalid_utf8(body);
  TreePtr tree = parse_bytes(parser, bytes);
  if (!tree) return std::nullopt;
  std::string out;
  walk_preorder(ts_tree_root_node(tree.get()), [&](TSNode node) {
    // Skips the comment with its whole subtree, so its text never reaches the form.
    if (COMMENT_NODE_TYPES.contains(ts_node_type(node))) return false;
    if (ts_node_child_count(node) == 0) {
      const std::string text = node_text(node, bytes);
      const std::string_view token = common::strip(text);
      if (!token.empty()) {
        // One space between tokens replaces the source layout: leaves `a`, `=` and `1` give "a =
        // 1" however they were spaced.
        if (!out.empty()) out += ' ';
        out += token;
      }
    }
    return true;
  });
  return out;
}

std::string canonical_logic_hash(std::string_view body, std::string_view lang) {
  if (lang == "python") {
    try {
      return _sha(_python_canonical(body));
    } catch (const python::SyntaxError&) {
      return _sha(body);
    }
  }
  if (auto form = _treesitter_canonical(body, lang)) return _sha(*form);
  return _sha(body);
}

}  // namespace engine::memory::code_recall
