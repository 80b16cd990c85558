// The strict Python front-end: Python 3.12 source becomes a small syntax
// tree in the shape of the language's abstract grammar (node kinds and
// fields in the grammar's order), with exact source positions.
//
// It reads the pinned tree-sitter Python grammar and then holds the tree to
// the language's own rules: any error or missing node, and what the grammar
// accepts but Python 3.12 rejects (Python 2 print and exec statements, `<>`,
// a parameter without default after one with a default, `f(**a, *b)`, an
// unparenthesised generator beside other arguments, invalid targets, bad
// literals, a leading U+FEFF, ...), is a SyntaxError.
//
// Positions are UTF-8 byte offsets into the source, always on code point
// boundaries, so a segment never splits or shifts a non-ASCII character.
// Identifiers are NFKC-normalised, as the language defines them.
//
// Every walk over the finished tree is iterative. Building the tree recurses
// along the grammar's nesting, so sources nested deeper than
// MAX_NESTING grammar levels are refused with a SyntaxError instead (Python
// itself stops at 100 indentation levels and 200 open brackets).
//
// Thread safety: parse() uses the calling thread's parser; the resulting
// Module is immutable and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::code_recall::python {

/// The source is not valid Python 3.12. `offset` is the byte offset where
/// the problem was found.
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(const std::string& message, std::uint32_t offset)
      : std::runtime_error(message), offset_(offset) {}
  std::uint32_t offset() const { return offset_; }

 private:
  std::uint32_t offset_;
};

inline constexpr std::size_t MAX_NESTING = 1000;

enum class FieldKind {
  None,    // an absent optional value
  Node,    // one child node
  List,    // a list of child nodes (an absent entry, as in Dict.keys, is -1)
  Ident,   // an identifier
  Idents,  // a list of identifiers
  Const,   // a constant, as its canonical text (type tag and value)
  Int,     // a plain integer (ImportFrom.level, AnnAssign.simple, ...)
};

struct Field {
  std::string_view name;
  FieldKind kind = FieldKind::None;
  int node = -1;
  std::vector<int> list;
  std::string text;
  std::vector<std::string> idents;
  long long number = 0;
};

struct Node {
  std::string_view kind;  // "FunctionDef", "Name", "Add", ...
  std::vector<Field> fields;
  std::uint32_t start = 0;  // byte offsets; statements end at their last statement
  std::uint32_t end = 0;

  /// The field called `name`, or null.
  const Field* field(std::string_view name) const;
};

/// Stands, in a rewritten list, for a bare `Pass` statement that the tree
/// does not hold.
inline constexpr int PASS_STATEMENT = -2;

/// A rewrite applied while dumping: it may change the items of any list
/// field of `owner` (drop them, reorder them, put PASS_STATEMENT in). The
/// tree itself is never changed, so a rewritten dump is the dump of a
/// rewritten deep copy.
using ListRewrite = std::function<void(const Node& owner, const Field& field, std::vector<int>& items)>;

/// One function (plain or async) or class definition.
struct Definition {
  int node = -1;
  std::string name;
  /// The names of the enclosing definitions and its own, joined by dots
  /// ("Store.save", "outer.inner"); the name alone at the top level.
  std::string qualname;
  std::size_t level = 0;  // depth in the tree; a top-level definition is 1
  std::uint32_t start = 0;  // the `def`, `async` or `class` keyword
  std::uint32_t end = 0;    // the end of its last statement
};

class Module {
 public:
  const std::vector<Node>& nodes() const { return nodes_; }
  const Node& node(int index) const { return nodes_.at(static_cast<std::size_t>(index)); }
  int root() const { return root_; }
  const std::string& source() const { return source_; }

  /// Every definition, breadth-first: lower levels first, each level in
  /// source order.
  std::vector<Definition> definitions() const;
  /// The definition's exact source text.
  std::string_view segment(const Definition& def) const;
  /// The names of all definitions and the identifiers of all Name nodes.
  std::set<std::string> symbols() const;
  /// The canonical dump: node kinds and fields in the grammar's order, no
  /// positions.
  std::string dump() const;
  /// The canonical dump of the subtree at `node`, with every list field
  /// passed through `rewrite` (when given) before it is written.
  std::string dump(int node, const ListRewrite& rewrite = {}) const;

 private:
  friend Module parse(std::string_view source);
  std::string source_;
  std::vector<Node> nodes_;
  int root_ = -1;
};

/// Parses a whole module. Throws SyntaxError for anything Python 3.12 would
/// refuse to parse.
Module parse(std::string_view source);

}  // namespace engine::memory::code_recall::python
