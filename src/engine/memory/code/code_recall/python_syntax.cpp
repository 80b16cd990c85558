/*
 * Turns Python source into a flat array of syntax nodes shaped like those of Python's `ast`
 * module, with tree-sitter supplying the first parse. `parse` checks the bytes, obtains a tree,
 * reparses where the word `type` was misread, runs the nesting check and only then lets the
 * builder recurse, since that check is what bounds the recursion and turns away trees with error
 * nodes. Nodes refer to one another by index into one growing vector: children are pushed before
 * their parents, and a reference into the vector does not survive a push. The finished Module is
 * read by walks that use explicit stacks or queues, and source it cannot accept surfaces as a
 * SyntaxError with a byte offset.
 */
#include "engine/memory/code/code_recall/python_syntax.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/code/code_recall/treesitter_chunk.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdlib>
#include <utility>

namespace engine::memory::code_recall::python {

namespace {

using Ctx = std::string_view;  // "Load", "Store", "Del"

// --- tree-sitter helpers ---------------------------------------------------------

std::string_view type_of(TSNode n) { return ts_node_type(n); }

// Gives a null node when the field is absent, so optional parts are tested with is_null before
// use. For a field that occurs several times it gives the first one.
TSNode field_of(TSNode n, std::string_view name) {
  return ts_node_child_by_field_name(n, name.data(), static_cast<std::uint32_t>(name.size()));
}

bool is_null(TSNode n) { return ts_node_is_null(n); }

// Steps from sibling to sibling with a cursor; looking up each child by index would start again
// from the parent every time.
std::vector<TSNode> all_children(TSNode n) {
  std::vector<TSNode> out;
  const std::uint32_t count = ts_node_child_count(n);
  out.reserve(count);
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do out.push_back(ts_tree_cursor_current_node(&cursor));
    while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  // The cursor owns memory of its own and has to be released by hand.
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Comments and line continuations: named nodes that are not syntax.
bool is_extra(TSNode n) {
  const auto t = type_of(n);
  return t == "comment" || t == "line_continuation";
}

// Named children without comments and line continuations.
std::vector<TSNode> named_children(TSNode n) {
  std::vector<TSNode> out;
  for (TSNode c : all_children(n)) {
    if (ts_node_is_named(c) && !is_extra(c)) out.push_back(c);
  }
  return out;
}

// Named children held in the field `name`, in order.
std::vector<TSNode> field_children(TSNode n, std::string_view name) {
  // Needed where a field repeats, as the imported names do in `import a, b`.
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* f = ts_tree_cursor_current_field_name(&cursor);
      TSNode current = ts_tree_cursor_current_node(&cursor);
      // The field name is null for a child outside any field, and tokens that carry the field are
      // left out.
      if (f && name == f && ts_node_is_named(current)) out.push_back(current);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Looks at direct children only, so a comma inside a nested call does not make the outer node look
// like a tuple.
bool has_token(TSNode n, std::string_view token) {
  for (TSNode c : all_children(n)) {
    if (!ts_node_is_named(c) && type_of(c) == token) return true;
  }
  return false;
}

// Words that can never be identifiers. The soft keywords `match`, `case` and `type` are absent
// because they are valid names.
const std::set<std::string, std::less<>> HARD_KEYWORDS{
    "False", "None",   "True",    "and",      "as",   "assert", "async",  "await", "break",
    "class", "continue", "def",   "del",      "elif", "else",   "except", "finally", "for",
    "from",  "global", "if",      "import",   "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",  "while",  "with",   "yield"};

// Canonical integer text: decimal digits without leading zeros.
std::string to_decimal(std::string_view digits, int base) {
  // The number is kept as groups of nine decimal digits, lowest first, so literals of any length
  // convert without overflow. Each new digit multiplies the whole number by the base and adds
  // itself: "ff" in base 16 goes 15, then 15 * 16 + 15 = 255. Leading zeros vanish because they
  // leave the value at 0.
  std::vector<std::uint32_t> limbs{0};  // little-endian, base 1e9
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    std::uint64_t carry = static_cast<std::uint64_t>(d);
    for (auto& limb : limbs) {
      // At most 999999999 * 16 + 15, far inside 64 bits, so the carry into the next group stays
      // below 16.
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * static_cast<std::uint64_t>(base) + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000ULL);
      carry = v / 1000000000ULL;
    }
    while (carry) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000ULL));
      carry /= 1000000000ULL;
    }
  }
  std::string out = std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    // Groups below the highest are padded to nine digits: the groups 5 and 1, lowest first, print
    // as 1000000005 and not as 15.
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

bool digit_in_base(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 2) return c == '0' || c == '1';
  return c >= '0' && c <= '9';
}

// Digits with single underscores between them; returns the digits alone,
// or nullopt when the form is wrong. `lead_underscore` allows "0x_1f".
std::optional<std::string> digits_with_underscores(std::string_view s, int base, bool lead_underscore) {
  std::string out;
  // Holds whether an underscore may come next. "1_000" passes as "1000", while "_1", "1__0" and
  // "1_" are refused; with `lead_underscore` the text after `0x` may be "_1f".
  bool prev_digit = lead_underscore;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c == '_') {
      if (!prev_digit) return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (!digit_in_base(c, base)) return std::nullopt;
    out += c;
    prev_digit = true;
  }
  if (!prev_digit || out.empty()) return std::nullopt;
  return out;
}

bool valid_float_text(std::string_view s) {
  // digitpart ("." digitpart?)? exponent? | "." digitpart exponent?
  std::size_t i = 0;
  // Moves `i` over one run of digits and underscores, and fails when an underscore leads, doubles
  // or trails: in "1_.5" the run "1_" is refused.
  auto digitpart = [&]() {
    const std::size_t begin = i;
    bool prev_digit = false;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
      if (s[i] == '_' && !prev_digit) return false;
      prev_digit = s[i] != '_';
      ++i;
    }
    return i > begin && prev_digit;
  };
  bool int_part = false;
  if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    if (!digitpart()) return false;
    int_part = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // "1." is complete because it has an integer part; a lone "." is not.
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (!digitpart()) return false;
    } else if (!int_part) {
      return false;
    }
  } else if (!int_part) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digitpart()) return false;
  }
  // Whatever is left over makes the text invalid. Plain digits pass as well, which `5j` relies on
  // once its suffix is cut, while the "0x1" of `0x1j` stops at the x.
  return i == s.size();
}

std::string strip_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// --- the builder ------------------------------------------------------------------

class Builder {
 public:
  // Walks the tree by recursive descent, one method per construct. A method that builds a node
  // returns its index, and -1 stands for an absent child. The source and the node vector are
  // borrowed and must outlive the builder, and the tree's byte offsets must fit this source even
  // when the tree was parsed from a respelled copy.
  Builder(std::string_view source, std::vector<Node>& nodes) : src_(source), nodes_(nodes) {}

  int module(TSNode root) {
    for (TSNode c : named_children(root)) {
      const std::uint32_t start = ts_node_start_byte(c);
      const std::uint32_t column = ts_node_start_point(c).column;
      // The column counts bytes, so start minus column is the beginning of the line. For `  x = 1`
      // the text before is two spaces and is refused; for `a; b` the text before `b` is "a; " and
      // passes.
      const std::string_view before = src_.substr(start - column, column);
      // A statement that begins its line must begin it; one after a
      // semicolon need not.
      if (column != 0 && before.find_first_not_of(" \t\f") == std::string_view::npos) fail("unexpected indent", c);
    }
    std::vector<int> body = statements(root);
    Node n{"Module", {list("body", body), list("type_ignores", {})}, ts_node_start_byte(root), ts_node_end_byte(root)};
    return push(std::move(n));
  }

 private:
  std::string_view src_;
  std::vector<Node>& nodes_;

  // --- nodes and fields ---
  int push(Node n) {
    // May move the whole vector. References and pointers into `nodes_` are dead after it, so code
    // that goes on building holds indexes instead.
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
  }
  // The range comes from `at`, which need not be the node the kind was read from: an assignment
  // takes the range of its whole statement.
  int make(std::string_view kind, TSNode at, std::vector<Field> fields) {
    return push(Node{kind, std::move(fields), ts_node_start_byte(at), ts_node_end_byte(at)});
  }
  // Operators have no position of their own and carry the range 0 to 0.
  int make_op(std::string_view kind) { return push(Node{kind, {}, 0, 0}); }
  static Field none(std::string_view name) { return Field{name, FieldKind::None}; }
  // A negative index becomes an explicit None field, so the field still appears in the dump and
  // nodes of one kind keep the same shape.
  static Field node(std::string_view name, int idx) {
    if (idx < 0) return none(name);
    Field f{name, FieldKind::Node};
    f.node = idx;
    return f;
  }
  // Items may be -1 where an entry has to exist but has no node, as for a `**` key in a dict
  // display; the dump writes None for them.
  static Field list(std::string_view name, std::vector<int> items) {
    Field f{name, FieldKind::List};
    f.list = std::move(items);
    return f;
  }
  static Field ident(std::string_view name, std::string text) {
    Field f{name, FieldKind::Ident};
    f.text = std::move(text);
    return f;
  }
  static Field idents(std::string_view name, std::vector<std::string> items) {
    Field f{name, FieldKind::Idents};
    f.idents = std::move(items);
    return f;
  }
  // The dump writes this text as it stands, while an `ident` is quoted there. The caller therefore
  // does its own quoting, as in `str:'a'`.
  static Field konst(std::string_view name, std::string text) {
    Field f{name, FieldKind::Const};
    f.text = std::move(text);
    return f;
  }
  static Field integer(std::string_view name, long long v) {
    Field f{name, FieldKind::Int};
    f.number = v;
    return f;
  }

  // Marked noreturn so that methods returning an index can end in it.
  [[noreturn]] void fail(const std::string& message, TSNode at) const {
    throw SyntaxError(message, ts_node_start_byte(at));
  }

  std::string_view raw(TSNode n) const { return node_bytes(n, src_); }

  std::string name_text(TSNode n) const {
    const auto text = raw(n);
    // Tested on the text as written, before normalisation.
    if (HARD_KEYWORDS.contains(text)) fail("invalid syntax", n);
    // Python compares identifiers in NFKC form, so two spellings of one name, such as a ligature
    // and its plain letters, have to become the same text.
    return common::nfkc(text);
  }

  // A compound statement ends with its last token, as the language counts
  // positions: a trailing semicolon counts, comments and layout do not.
  void end_at_token(int idx, TSNode at) {
    // Children are pushed in source order and popped from the back, so the first leaf that has any
    // width is the last token of the construct.
    std::vector<TSNode> stack{at};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      if (type_of(n) == "comment") continue;
      const std::uint32_t count = ts_node_child_count(n);
      if (count == 0) {
        // Leaves without width are layout markers and cannot be the end.
        if (ts_node_end_byte(n) > ts_node_start_byte(n)) {
          nodes_[static_cast<std::size_t>(idx)].end = ts_node_end_byte(n);
          return;
        }
        continue;
      }
      for (TSNode c : all_children(n)) stack.push_back(c);
    }
  }

  // --- statements ---
  std::vector<int> statements(TSNode block) {
    std::vector<int> out;
    for (TSNode c : named_children(block)) out.push_back(statement(c));
    return out;
  }

  std::vector<int> body_of(TSNode block) {
    // A null block gives an empty list, as does one holding nothing but comments. Callers that
    // need a body check for emptiness themselves.
    if (is_null(block)) return {};
    return statements(block);
  }

  // Picks the builder by the grammar's node type. A type not listed ends in a SyntaxError, so a
  // construct new to the grammar is refused and not silently dropped from the tree.
  int statement(TSNode n) {
    const auto t = type_of(n);
    if (t == "expression_statement") return expression_statement(n);
    if (t == "function_definition") return function_def(n, {});
    if (t == "class_definition") return class_def(n, {});
    if (t == "decorated_definition") return decorated(n);
    if (t == "if_statement") return if_statement(n, n, named_alternatives(n), 0, n);
    if (t == "for_statement") return for_statement(n);
    if (t == "while_statement") return while_statement(n);
    if (t == "try_statement") return try_statement(n);
    if (t == "with_statement") return with_statement(n);
    if (t == "match_statement") return match_statement(n);
    if (t == "return_statement") {
      auto kids = named_children(n);
      // `return` alone gives value None, and `return 1, 2` gives a tuple.
      return make("Return", n, {node("value", kids.empty() ? -1 : tuple_or_expr(kids, n))});
    }
    if (t == "pass_statement") return make("Pass", n, {});
    if (t == "break_statement") return make("Break", n, {});
    if (t == "continue_statement") return make("Continue", n, {});
    if (t == "delete_statement") return delete_statement(n);
    if (t == "raise_statement") return raise_statement(n);
    if (t == "global_statement" || t == "nonlocal_statement") {
      std::vector<std::string> names;
      for (TSNode c : named_children(n)) names.push_back(name_text(c));
      return make(t == "global_statement" ? "Global" : "Nonlocal", n, {idents("names", names)});
    }
    if (t == "assert_statement") {
      auto kids = named_children(n);
      // One operand is the test, and a second is the message.
      if (kids.empty() || kids.size() > 2) fail("invalid syntax", n);
      return make("Assert", n, {node("test", expr(kids[0])), node("msg", kids.size() > 1 ? expr(kids[1]) : -1)});
    }
    if (t == "import_statement") return import_statement(n);
    if (t == "import_from_statement" || t == "future_import_statement") return import_from(n);
    if (t == "type_alias_statement") return type_alias(n);
    // The grammar also knows Python 2's print statement; one form of it is valid Python 3 and is
    // rebuilt as an expression.
    if (t == "print_statement") return print_chevron(n);
    if (t == "exec_statement") fail("Missing parentheses in call to 'exec'", n);
    fail("invalid syntax", n);
  }

  int expression_statement(TSNode n) {
    auto kids = named_children(n);
    if (kids.empty()) fail("invalid syntax", n);
    // Assignments arrive wrapped in an expression statement as its only child. They take the
    // wrapper along, because the finished node covers the whole statement.
    if (kids.size() == 1) {
      const auto t = type_of(kids[0]);
      if (t == "assignment") return assignment(kids[0], n);
      if (t == "augmented_assignment") return aug_assignment(kids[0], n);
    }
    // `a, b` has two children and `a,` has one child plus a comma; both become a tuple.
    return make("Expr", n, {node("value", tuple_or_expr(kids, n))});
  }

  int assignment(TSNode a, TSNode stmt) {
    TSNode left = field_of(a, "left"), right = field_of(a, "right"), type = field_of(a, "type");
    if (!is_null(type)) {
      // Brackets around the target leave no node behind, so they are noted here: `x: int` has
      // simple = 1 and `(x): int` has simple = 0.
      const bool parenthesized = type_of(left) == "tuple_pattern" || type_of(left) == "parenthesized_expression";
      const int target = assign_target(left, "Store");
      // A copy: reading the value below grows `nodes_`, which moves its nodes.
      const std::string_view kind = nodes_[static_cast<std::size_t>(target)].kind;
      if (kind != "Name" && kind != "Attribute" && kind != "Subscript") {
        fail("only single target (not tuple) can be annotated", left);
      }
      // `x: int` declares without assigning and has no value.
      const int value = is_null(right) ? -1 : rhs(right);
      const bool simple = kind == "Name" && !parenthesized;
      return make("AnnAssign", stmt,
                  {node("target", target), node("annotation", expr(type)), node("value", value),
                   integer("simple", simple ? 1 : 0)});
    }
    // The grammar nests a chained assignment to the right: `a = b = 1` is `a = (b = 1)`. The loop
    // unrolls it into targets a, b in source order and stops at the value 1.
    std::vector<int> targets{assign_target(left, "Store")};
    while (type_of(right) == "assignment") {
      // An annotation is allowed on a single target only, so `a = b: int = 1` is refused.
      if (!is_null(field_of(right, "type"))) fail("invalid syntax", right);
      targets.push_back(assign_target(field_of(right, "left"), "Store"));
      right = field_of(right, "right");
    }
    if (is_null(right)) fail("invalid syntax", a);
    if (type_of(right) == "augmented_assignment") fail("invalid syntax", right);
    const int value = rhs(right);
    // Type comments are not read; the empty field keeps the shape of the dump.
    return make("Assign", stmt, {list("targets", targets), node("value", value), none("type_comment")});
  }

  // A right-hand side: an expression, a tuple without brackets or a yield.
  // `print >>f, x` is a valid Python 3 expression: a tuple whose first item
  // shifts the name print. Any other print statement is Python 2.
  int print_chevron(TSNode n) {
    auto kids = named_children(n);
    if (kids.empty() || type_of(kids[0]) != "chevron") fail("Missing parentheses in call to 'print'", n);
    auto target = named_children(kids[0]);
    if (target.size() != 1) fail("invalid syntax", kids[0]);
    // The first child is the `print` word itself, which gives the name its position.
    TSNode print_kw = ts_node_child(n, 0);
    const int name = make("Name", print_kw, {ident("id", "print"), ident("ctx", "Load")});
    const int shift = make("BinOp", n, {node("left", name), node("op", make_op("RShift")), node("right", expr(target[0]))});
    // The shift was made with the range of the whole statement; it really ends where `>>f` ends,
    // ahead of the further items.
    nodes_[static_cast<std::size_t>(shift)].end = ts_node_end_byte(kids[0]);
    // `print >>f` is just the shift, while `print >>f,` is a tuple of one item.
    if (kids.size() == 1 && !has_token(n, ",")) return make("Expr", n, {node("value", shift)});
    std::vector<int> elts{shift};
    for (std::size_t i = 1; i < kids.size(); ++i) elts.push_back(expr(kids[i]));
    const int tuple = make("Tuple", n, {list("elts", elts), ident("ctx", "Load")});
    return make("Expr", n, {node("value", tuple)});
  }

  int rhs(TSNode n) {
    if (type_of(n) == "yield" || type_of(n) == "assignment") return expr(n);
    return expr(n);
  }

  int aug_assignment(TSNode a, TSNode stmt) {
    TSNode left = field_of(a, "left"), op = field_of(a, "operator"), right = field_of(a, "right");
    // Built as a value first, since the node's kind is only known afterwards. The test is narrower
    // than the one for plain assignment: `(a, b) += x` is refused although `(a, b) = x` is fine.
    const int target = expr(left);
    const auto kind = nodes_[static_cast<std::size_t>(target)].kind;
    if (kind != "Name" && kind != "Attribute" && kind != "Subscript") {
      fail("'" + std::string(kind) + "' is an illegal expression for augmented assignment", left);
    }
    set_ctx(target, "Store");
    std::string_view optext = raw(op);
    // Cuts the "=", so "//=" becomes "//" and shares the table of the binary operators.
    optext.remove_suffix(1);
    return make("AugAssign", stmt, {node("target", target), node("op", make_op(binop_kind(optext, op))),
                                    node("value", rhs(right))});
  }

  int delete_statement(TSNode n) {
    auto kids = named_children(n);
    std::vector<int> targets;
    std::vector<TSNode> items;
    // `del a, b` holds a list and yields two targets, while `del (a, b)` yields one tuple target.
    if (kids.size() == 1 && type_of(kids[0]) == "expression_list") items = named_children(kids[0]);
    else items = kids;
    for (TSNode item : items) {
      const int t = expr(item);
      // The expression was built with the context Load; this turns it into Del, or throws when it
      // cannot be deleted.
      check_target(t, item, "Del");
      targets.push_back(t);
    }
    return make("Delete", n, {list("targets", targets)});
  }

  int raise_statement(TSNode n) {
    TSNode cause = field_of(n, "cause");
    int exc = -1;
    for (TSNode c : named_children(n)) {
      // In `raise E from c` the cause is a named child as well and would otherwise be taken for a
      // second exception.
      if (!is_null(cause) && ts_node_eq(c, cause)) continue;
      if (exc >= 0) fail("invalid syntax", c);
      exc = type_of(c) == "expression_list" ? expr(c) : expr(c);
    }
    return make("Raise", n, {node("exc", exc), node("cause", is_null(cause) ? -1 : expr(cause))});
  }

  // Joins the parts with single dots, each one normalised, so blanks written around the dots do
  // not change the name.
  std::string dotted(TSNode n) {
    std::string out;
    for (TSNode c : named_children(n)) {
      if (!out.empty()) out += '.';
      out += name_text(c);
    }
    return out;
  }

  // One entry of an import list: `a.b as c` has the name "a.b" and the asname "c"; `*` becomes an
  // alias named "*".
  int alias_of(TSNode n) {
    if (type_of(n) == "aliased_import") {
      return make("alias", n, {ident("name", dotted(field_of(n, "name"))),
                               ident("asname", name_text(field_of(n, "alias")))});
    }
    if (type_of(n) == "wildcard_import") return make("alias", n, {ident("name", "*"), none("asname")});
    return make("alias", n, {ident("name", dotted(n)), none("asname")});
  }

  int import_statement(TSNode n) {
    std::vector<int> names;
    for (TSNode c : field_children(n, "name")) names.push_back(alias_of(c));
    return make("Import", n, {list("names", names)});
  }

  int import_from(TSNode n) {
    std::vector<int> names;
    std::optional<std::string> module;
    long long level = 0;
    // `from __future__ import x` has a node type of its own without a module field, so the name is
    // supplied here.
    if (type_of(n) == "future_import_statement") {
      module = "__future__";
    } else {
      TSNode m = field_of(n, "module_name");
      if (type_of(m) == "relative_import") {
        for (TSNode c : named_children(m)) {
          // The level is the length of the dots: `from ..a import b` gives level 2 and module "a",
          // and `from . import b` gives level 1 and no module.
          if (type_of(c) == "import_prefix") level = static_cast<long long>(raw(c).size());
          else module = dotted(c);
        }
      } else {
        module = dotted(m);
      }
    }
    for (TSNode c : field_children(n, "name")) names.push_back(alias_of(c));
    // The star is not held in the `name` field and has to be looked for separately.
    for (TSNode c : named_children(n)) {
      if (type_of(c) == "wildcard_import") names.push_back(alias_of(c));
    }
    if (names.empty()) fail("invalid syntax", n);
    return make("ImportFrom", n,
                {module ? ident("module", *module) : none("module"), list("names", names), integer("level", level)});
  }

  int type_alias(TSNode n) {
    TSNode left = field_of(n, "left"), right = field_of(n, "right");
    // left: (type (identifier)) or (type (generic_type (identifier) (type_parameter ...)))
    auto inner = named_children(left);
    if (inner.empty()) fail("invalid syntax", left);
    TSNode head = inner[0];
    std::vector<int> params;
    // `type A[T] = ...` wraps the name together with its parameters; `head` ends up as the bare
    // name in both forms.
    if (type_of(head) == "generic_type") {
      auto parts = named_children(head);
      if (parts.size() != 2) fail("invalid syntax", head);
      params = type_params(parts[1]);
      head = parts[0];
    }
    if (type_of(head) != "identifier") fail("invalid syntax", head);
    const int name = make("Name", head, {ident("id", name_text(head)), ident("ctx", "Store")});
    return make("TypeAlias", n, {node("name", name), list("type_params", params), node("value", expr(right))});
  }

  std::vector<TSNode> named_alternatives(TSNode n) { return field_children(n, "alternative"); }

  // An `if` with its elif/else chain starting at alternative `from`.
  int if_statement(TSNode at, TSNode clause, const std::vector<TSNode>& alternatives, std::size_t from, TSNode whole) {
    const int test = expr(field_of(clause, "condition"));
    std::vector<int> body = body_of(field_of(clause, "consequence"));
    std::vector<int> orelse;
    if (from < alternatives.size()) {
      TSNode alt = alternatives[from];
      if (type_of(alt) == "elif_clause") orelse.push_back(if_statement(alt, alt, alternatives, from + 1, whole));
      else orelse = body_of(field_of(alt, "body"));
    }
    const int idx = make("If", at, {node("test", test), list("body", body), list("orelse", orelse)});
    // The nested If nodes also end where the whole statement ends, which is why `whole` is handed
    // down the chain.
    end_at_token(idx, whole);
    return idx;
  }

  int for_statement(TSNode n) {
    // `async` is a plain token among the children, not a node type of its own; the same test
    // serves `with` and `def`.
    const bool is_async = has_token(n, "async");
    const int target = assign_target(field_of(n, "left"), "Store");
    const int iter = expr(field_of(n, "right"));
    std::vector<int> body = body_of(field_of(n, "body"));
    TSNode alt = field_of(n, "alternative");
    // The alternative is the else clause, and its body sits one level further down.
    std::vector<int> orelse = is_null(alt) ? std::vector<int>{} : body_of(field_of(alt, "body"));
    const int idx = make(is_async ? "AsyncFor" : "For", n,
                         {node("target", target), node("iter", iter), list("body", body), list("orelse", orelse),
                          none("type_comment")});
    end_at_token(idx, n);
    return idx;
  }

  int while_statement(TSNode n) {
    const int test = expr(field_of(n, "condition"));
    std::vector<int> body = body_of(field_of(n, "body"));
    TSNode alt = field_of(n, "alternative");
    std::vector<int> orelse = is_null(alt) ? std::vector<int>{} : body_of(field_of(alt, "body"));
    const int idx = make("While", n, {node("test", test), list("body", body), list("orelse", orelse)});
    end_at_token(idx, n);
    return idx;
  }

  int try_statement(TSNode n) {
    std::vector<int> body = body_of(field_of(n, "body"));
    std::vector<int> handlers, orelse, finalbody;
    int star = -1;  // -1 unknown, 0 plain except, 1 except*
    for (TSNode c : named_children(n)) {
      const auto t = type_of(c);
      if (t == "except_clause" || t == "except_group_clause") {
        // `except*` may show up as its own clause type or as a token inside an ordinary clause;
        // both count as starred.
        const int this_star = (t == "except_group_clause" || has_token(c, "except*") || has_token(c, "*")) ? 1 : 0;
        // `star` remembers the first handler's form, and a later handler of the other form is
        // refused.
        if (star >= 0 && star != this_star) fail("cannot have both 'except' and 'except*' on the same 'try'", c);
        star = this_star;
        handlers.push_back(except_handler(c, this_star == 1));
      } else if (t == "else_clause") {
        orelse = body_of(field_of(c, "body"));
      } else if (t == "finally_clause") {
        // The block is found by its type among the clause's children and not through a field.
        for (TSNode b : named_children(c)) {
          if (type_of(b) == "block") finalbody = statements(b);
        }
      }
    }
    // A try needs a handler or a finally body.
    if (handlers.empty() && finalbody.empty()) fail("expected 'except' or 'finally' block", n);
    // An `else` needs a handler, even when a `finally` is present.
    if (handlers.empty() && !orelse.empty()) fail("invalid syntax", n);
    const int idx = make(star == 1 ? "TryStar" : "Try", n,
                         {list("body", body), list("handlers", handlers), list("orelse", orelse),
                          list("finalbody", finalbody)});
    end_at_token(idx, n);
    return idx;
  }

  int except_handler(TSNode c, bool star) {
    std::vector<TSNode> values = field_children(c, "value");
    // A zeroed node counts as null, so body_of gives an empty list if no block turns up.
    TSNode block{};
    for (TSNode k : named_children(c)) {
      if (type_of(k) == "block") block = k;
    }
    // `except A, B:` is refused; a bracketed `except (A, B):` is one value, a tuple.
    if (values.size() > 1) fail("multiple exception types must be parenthesized", values[1]);
    if (star && values.empty()) fail("expected one or more exception types", c);
    int type = -1;
    std::optional<std::string> name;
    if (!values.empty()) {
      TSNode v = values[0];
      // `except E as e` is a pattern of two parts, the type and a wrapper around the name. The
      // target must be a plain name, unlike in a `with` statement.
      if (type_of(v) == "as_pattern") {
        auto parts = named_children(v);
        if (parts.size() != 2) fail("invalid syntax", v);
        type = expr(parts[0]);
        auto target = named_children(parts[1]);
        if (target.size() != 1 || type_of(target[0]) != "identifier") fail("invalid syntax", parts[1]);
        name = name_text(target[0]);
      } else {
        type = expr(v);
      }
    }
    std::vector<int> body = body_of(block);
    const int idx = make("ExceptHandler", c,
                         {node("type", type), name ? ident("name", *name) : none("name"), list("body", body)});
    end_at_token(idx, c);
    return idx;
  }

  int with_statement(TSNode n) {
    const bool is_async = has_token(n, "async");
    std::vector<int> items;
    for (TSNode c : named_children(n)) {
      if (type_of(c) != "with_clause") continue;
      for (TSNode item : named_children(c)) {
        TSNode value = field_of(item, "value");
        // `with (a as b):` is one item in brackets, not a bracketed expression.
        if (type_of(value) == "parenthesized_expression") {
          auto inner = named_children(value);
          if (inner.size() == 1 && type_of(inner[0]) == "as_pattern") value = inner[0];
        }
        // The second part wraps the target, which may be any assignable expression, for example
        // `with f() as (a, b):`.
        if (type_of(value) == "as_pattern") {
          auto parts = named_children(value);
          if (parts.size() != 2) fail("invalid syntax", value);
          auto target = named_children(parts[1]);
          if (target.size() != 1) fail("invalid syntax", parts[1]);
          items.push_back(make("withitem", item,
                               {node("context_expr", expr(parts[0])),
                                node("optional_vars", assign_target(target[0], "Store"))}));
        } else {
          items.push_back(make("withitem", item, {node("context_expr", expr(value)), none("optional_vars")}));
        }
      }
    }
    std::vector<int> body = body_of(field_of(n, "body"));
    const int idx = make(is_async ? "AsyncWith" : "With", n,
                         {list("items", items), list("body", body), none("type_comment")});
    end_at_token(idx, n);
    return idx;
  }

  int match_statement(TSNode n) {
    auto subjects = field_children(n, "subject");
    if (subjects.empty()) fail("invalid syntax", n);
    // `match a, b:` matches against a tuple of the subjects.
    const int subject = subjects.size() == 1 ? expr(subjects[0]) : tuple_of(subjects, n, "Load");
    std::vector<int> cases;
    TSNode body = field_of(n, "body");
    for (TSNode c : named_children(body)) {
      if (type_of(c) != "case_clause") fail("invalid syntax", c);
      auto patterns = named_children(c);
      std::vector<TSNode> pats;
      // The guard and the body are named children too, so the patterns are filtered out by type.
      for (TSNode p : patterns) {
        if (type_of(p) == "case_pattern") pats.push_back(p);
      }
      if (pats.empty()) fail("invalid syntax", c);
      // `case 1, 2:` is a sequence pattern written without brackets.
      const int pattern = pats.size() == 1 ? case_pattern(pats[0]) : sequence_pattern(pats, c);
      TSNode guard = field_of(c, "guard");
      int guard_expr = -1;
      if (!is_null(guard)) {
        // The guard clause wraps exactly one expression, the condition after `if`.
        auto g = named_children(guard);
        if (g.size() != 1) fail("invalid syntax", guard);
        guard_expr = expr(g[0]);
      }
      std::vector<int> stmts = body_of(field_of(c, "consequence"));
      const int idx = make("match_case", c, {node("pattern", pattern), node("guard", guard_expr), list("body", stmts)});
      end_at_token(idx, c);
      cases.push_back(idx);
    }
    if (cases.empty()) fail("invalid syntax", n);
    const int idx = make("Match", n, {node("subject", subject), list("cases", cases)});
    end_at_token(idx, n);
    return idx;
  }

  // --- patterns ---
  int sequence_pattern(const std::vector<TSNode>& items, TSNode at) {
    std::vector<int> pats;
    for (TSNode p : items) pats.push_back(case_pattern(p));
    return make("MatchSequence", at, {list("patterns", pats)});
  }

  int case_pattern(TSNode n) {
    auto t = type_of(n);
    if (t == "case_pattern") {
      auto kids = named_children(n);
      if (kids.empty()) {
        // The wildcard is a bare token and leaves no named child. It is represented as a MatchAs
        // with neither pattern nor name.
        if (has_token(n, "_")) return make("MatchAs", n, {none("pattern"), none("name")});
        fail("invalid syntax", n);
      }
      // In `case -1` the minus is a token beside the literal, so the literal alone would lose its
      // sign.
      if (has_token(n, "-") && !kids.empty()) return make("MatchValue", n, {node("value", negative(kids[0], n))});
      return pattern(kids[0]);
    }
    return pattern(n);
  }

  // A negative number is a unary minus applied to a positive constant, as in ordinary expressions;
  // there are no negative constants in the tree.
  int negative(TSNode literal, TSNode at) {
    const int operand = expr(literal);
    return make("UnaryOp", at, {node("op", make_op("USub")), node("operand", operand)});
  }

  // Translates one pattern by node type. Names are the case to watch: a single name captures the
  // subject, whereas a dotted one is a value to compare with.
  int pattern(TSNode n) {
    const auto t = type_of(n);
    if (t == "case_pattern") return case_pattern(n);
    if (t == "dotted_name") {
      auto parts = named_children(n);
      // `case x:` binds x and `case Color.RED:` compares with the attribute.
      if (parts.size() == 1) {
        const std::string name = name_text(parts[0]);
        if (name == "_") return make("MatchAs", n, {none("pattern"), none("name")});
        return make("MatchAs", n, {none("pattern"), ident("name", name)});
      }
      return make("MatchValue", n, {node("value", dotted_expr(parts))});
    }
    if (t == "none" || t == "true" || t == "false") {
      return make("MatchSingleton", n, {konst("value", t == "none" ? "None" : t == "true" ? "True" : "False")});
    }
    if (t == "integer" || t == "float" || t == "string" || t == "concatenated_string") {
      // Handles a literal whose minus sign stands before it as a sibling token and is not part of
      // the node.
      if (has_prev_minus(n)) return make("MatchValue", n, {node("value", negative(n, n))});
      return make("MatchValue", n, {node("value", expr(n))});
    }
    if (t == "complex_pattern") {
      // real +/- imaginary, optionally negated
      auto kids = all_children(n);
      std::vector<TSNode> nums;
      std::vector<std::string_view> ops;
      for (TSNode k : kids) {
        if (is_extra(k)) continue;
        if (ts_node_is_named(k)) nums.push_back(k);
        else ops.push_back(raw(k));
      }
      if (nums.size() != 2) fail("invalid syntax", n);
      int left = expr(nums[0]);
      std::size_t op_index = 0;
      // Two operators mean that the first is the sign of the real part: `-1 + 2j` collects "-" and
      // "+", so the left side is negated and operator 1 joins the halves. `1 - 2j` collects one
      // operator, and index 0 is used.
      if (ops.size() == 2) {
        left = make("UnaryOp", nums[0], {node("op", make_op("USub")), node("operand", left)});
        op_index = 1;
      }
      if (ops.size() <= op_index) fail("invalid syntax", n);
      const int right = expr(nums[1]);
      const int value = make("BinOp", n, {node("left", left), node("op", make_op(ops[op_index] == "+" ? "Add" : "Sub")),
                                          node("right", right)});
      return make("MatchValue", n, {node("value", value)});
    }
    // Alternatives stay in one flat list, so `1 | 2 | 3` is a MatchOr of three patterns.
    if (t == "union_pattern") {
      std::vector<int> pats;
      for (TSNode k : all_children(n)) {
        if (!ts_node_is_named(k)) continue;
        if (is_extra(k)) continue;
        pats.push_back(pattern(k));
      }
      return make("MatchOr", n, {list("patterns", pats)});
    }
    if (t == "as_pattern") {
      auto kids = named_children(n);
      if (kids.size() != 2) fail("invalid syntax", n);
      const int inner = pattern(kids[0]);
      TSNode name = kids[1];
      if (type_of(name) != "identifier") fail("invalid pattern target", name);
      const std::string text = name_text(name);
      // `case P as _` is refused because the wildcard binds nothing.
      if (text == "_") fail("cannot use '_' as a target", name);
      return make("MatchAs", n, {node("pattern", inner), ident("name", text)});
    }
    if (t == "list_pattern" || t == "tuple_pattern") {
      auto kids = named_children(n);
      // `(p)` only groups, while `(p,)` is a sequence of one; the comma tells them apart.
      if (t == "tuple_pattern" && kids.size() == 1 && !has_token(n, ",")) return pattern(kids[0]);
      std::vector<int> pats;
      for (TSNode k : kids) pats.push_back(pattern(k));
      return make("MatchSequence", n, {list("patterns", pats)});
    }
    if (t == "splat_pattern") {
      auto kids = named_children(n);
      // `*_` may come with the underscore as a token or, below, as an ordinary name. Both give a
      // star pattern without a name.
      if (kids.empty() && has_token(n, "_")) return make("MatchStar", n, {none("name")});
      if (kids.size() != 1) fail("invalid syntax", n);
      const std::string name = name_text(kids[0]);
      if (name == "_") return make("MatchStar", n, {none("name")});
      return make("MatchStar", n, {ident("name", name)});
    }
    if (t == "dict_pattern") {
      std::vector<int> keys, pats;
      std::optional<std::string> rest;
      auto key_nodes = field_children(n, "key");
      auto value_nodes = field_children(n, "value");
      // Keys and values are collected separately and paired by position, so unequal counts cannot
      // be matched up.
      if (key_nodes.size() != value_nodes.size()) fail("invalid syntax", n);
      for (std::size_t i = 0; i < key_nodes.size(); ++i) {
        TSNode k = key_nodes[i];
        if (type_of(k) == "complex_pattern") {
          // Reuses the pattern builder and takes the number out of its MatchValue, since a mapping
          // key is an expression. The wrapper stays in `nodes_` without a parent, where the dump
          // does not reach it.
          const int value_pattern = pattern(k);
          keys.push_back(nodes_[static_cast<std::size_t>(value_pattern)].field("value")->node);
        } else {
          keys.push_back(type_of(k) == "dotted_name" ? dotted_expr(named_children(k))
                         : has_prev_minus(k)         ? negative(k, k)
                                                     : expr(k));
        }
        pats.push_back(pattern(value_nodes[i]));
      }
      for (TSNode k : named_children(n)) {
        if (type_of(k) == "splat_pattern") {
          auto kids = named_children(k);
          if (kids.size() != 1) fail("invalid syntax", k);
          // `**rest` captures the remaining items under a plain name.
          rest = name_text(kids[0]);
        }
      }
      return make("MatchMapping", n, {list("keys", keys), list("patterns", pats), rest ? ident("rest", *rest) : none("rest")});
    }
    if (t == "class_pattern") {
      auto kids = named_children(n);
      if (kids.empty() || type_of(kids[0]) != "dotted_name") fail("invalid syntax", n);
      const int cls = dotted_expr(named_children(kids[0]));
      std::vector<int> pats, kwd_pats;
      std::vector<std::string> kwd_attrs;
      for (std::size_t i = 1; i < kids.size(); ++i) {
        TSNode k = kids[i];
        TSNode inner = k;
        // An argument can be wrapped in a case_pattern; a keyword inside is unwrapped, and
        // anything else stays positional.
        if (type_of(k) == "case_pattern") {
          auto ik = named_children(k);
          if (ik.size() == 1 && type_of(ik[0]) == "keyword_pattern") inner = ik[0];
        }
        if (type_of(inner) == "keyword_pattern") {
          auto kp = named_children(inner);
          if (kp.size() != 2) fail("invalid syntax", inner);
          // Attribute names and their patterns are two parallel lists: `P(x=0, y=1)` gives the
          // names x, y and the patterns 0, 1.
          kwd_attrs.push_back(name_text(kp[0]));
          kwd_pats.push_back(pattern(kp[1]));
        } else {
          // Positional arguments come first, so `P(x=0, 1)` is refused.
          if (!kwd_attrs.empty()) fail("positional patterns follow keyword patterns", k);
          pats.push_back(case_pattern(k));
        }
      }
      return make("MatchClass", n, {node("cls", cls), list("patterns", pats), idents("kwd_attrs", kwd_attrs),
                                    list("kwd_patterns", kwd_pats)});
    }
    if (t == "keyword_pattern") fail("invalid syntax", n);
    fail("invalid pattern", n);
  }

  bool has_prev_minus(TSNode n) const {
    TSNode prev = ts_node_prev_sibling(n);
    return !is_null(prev) && !ts_node_is_named(prev) && type_of(prev) == "-";
  }

  // Nests from the left: `a.b.c` is the attribute c of the attribute b of the name a. Each node
  // starts at the first part and ends at its own.
  int dotted_expr(const std::vector<TSNode>& parts) {
    // There is no node to take a position from, so the error points at the start of the source.
    if (parts.empty()) throw SyntaxError("invalid syntax", 0);
    int value = make("Name", parts[0], {ident("id", name_text(parts[0])), ident("ctx", "Load")});
    for (std::size_t i = 1; i < parts.size(); ++i) {
      Node n{"Attribute", {node("value", value), ident("attr", name_text(parts[i])), ident("ctx", "Load")},
             ts_node_start_byte(parts[0]), ts_node_end_byte(parts[i])};
      value = push(std::move(n));
    }
    return value;
  }

  // --- definitions ---
  int decorated(TSNode n) {
    std::vector<int> decorators;
    for (TSNode c : named_children(n)) {
      if (type_of(c) != "decorator") continue;
      auto kids = named_children(c);
      if (kids.size() != 1) fail("invalid syntax", c);
      decorators.push_back(expr(kids[0]));
    }
    // The definition is built from its own node, so its range starts at `def`, `async` or `class`
    // and leaves the decorators out; a segment cut from the source therefore does not include
    // them.
    TSNode def = field_of(n, "definition");
    if (type_of(def) == "function_definition") return function_def(def, decorators);
    if (type_of(def) == "class_definition") return class_def(def, decorators);
    fail("invalid syntax", def);
  }

  int function_def(TSNode n, std::vector<int> decorators) {
    const bool is_async = has_token(n, "async");
    const std::string name = name_text(field_of(n, "name"));
    TSNode tp = field_of(n, "type_parameters");
    std::vector<int> params = is_null(tp) ? std::vector<int>{} : type_params(tp);
    const int args = arguments(field_of(n, "parameters"), false);
    TSNode ret = field_of(n, "return_type");
    const int returns = is_null(ret) ? -1 : expr(ret);
    std::vector<int> body = body_of(field_of(n, "body"));
    // A body holding only comments yields no statements and is refused here.
    if (body.empty()) fail("expected an indented block", n);
    const int idx = make(is_async ? "AsyncFunctionDef" : "FunctionDef", n,
                         {ident("name", name), node("args", args), list("body", body), list("decorator_list", decorators),
                          node("returns", returns), none("type_comment"), list("type_params", params)});
    // The grammar's node may reach past the last statement; the end is pulled back to the last
    // token so that comments after the body do not belong to the function.
    end_at_token(idx, n);
    return idx;
  }

  int class_def(TSNode n, std::vector<int> decorators) {
    const std::string name = name_text(field_of(n, "name"));
    TSNode tp = field_of(n, "type_parameters");
    std::vector<int> params = is_null(tp) ? std::vector<int>{} : type_params(tp);
    std::vector<int> bases, keywords;
    TSNode supers = field_of(n, "superclasses");
    // The bases have the syntax of call arguments, so `class C(B, metaclass=M)` puts B into
    // `bases` and the metaclass into `keywords`.
    if (!is_null(supers)) call_arguments(supers, bases, keywords);
    std::vector<int> body = body_of(field_of(n, "body"));
    if (body.empty()) fail("expected an indented block", n);
    const int idx = make("ClassDef", n,
                         {ident("name", name), list("bases", bases), list("keywords", keywords), list("body", body),
                          list("decorator_list", decorators), list("type_params", params)});
    end_at_token(idx, n);
    return idx;
  }

  // Maps `[T, U: int, *Ts, **P]` to a TypeVar, a TypeVar with a bound, a TypeVarTuple and a
  // ParamSpec.
  std::vector<int> type_params(TSNode n) {
    std::vector<int> out;
    for (TSNode t : named_children(n)) {
      auto kids = named_children(t);
      if (kids.size() != 1) fail("invalid syntax", t);
      TSNode k = kids[0];
      const auto kt = type_of(k);
      if (kt == "identifier") {
        out.push_back(make("TypeVar", t, {ident("name", name_text(k)), none("bound")}));
      } else if (kt == "constrained_type") {
        auto parts = named_children(k);
        if (parts.size() != 2) fail("invalid syntax", k);
        // The name before the colon is wrapped in a node of its own and must be a plain
        // identifier.
        auto name = named_children(parts[0]);
        if (name.size() != 1 || type_of(name[0]) != "identifier") fail("invalid syntax", parts[0]);
        out.push_back(make("TypeVar", t, {ident("name", name_text(name[0])), node("bound", expr(parts[1]))}));
      } else if (kt == "splat_type") {
        auto name = named_children(k);
        if (name.size() != 1 || type_of(name[0]) != "identifier") fail("invalid syntax", k);
        const bool two = has_token(k, "**");
        out.push_back(make(two ? "ParamSpec" : "TypeVarTuple", t, {ident("name", name_text(name[0]))}));
      } else {
        fail("invalid syntax", k);
      }
    }
    return out;
  }

  int arg_node(TSNode name, TSNode annotation, TSNode at) {
    if (type_of(name) != "identifier") fail("invalid syntax", name);
    return make("arg", at, {ident("arg", name_text(name)), node("annotation", is_null(annotation) ? -1 : expr(annotation)),
                            none("type_comment")});
  }

  // Sorts the parameters into the lists of an `arguments` node while moving from left to right.
  // For `a, b, /, c, *, d=1` the result is posonly a, b; args c; kwonly d; kw_defaults 1. The
  // flags record which markers have gone by, as the same spelling means different things before
  // and after a star.
  int arguments(TSNode params, bool is_lambda) {
    std::vector<int> posonly, args, kwonly, kw_defaults, defaults;
    int vararg = -1, kwarg = -1;
    bool star_seen = false, slash_seen = false, bare_star = false, kwonly_after_bare = false;
    TSNode at = params;
    // Reached for a lambda without parameters; the empty node still lists every field.
    if (is_null(params)) {
      return push(Node{"arguments",
                       {list("posonlyargs", {}), list("args", {}), none("vararg"), list("kwonlyargs", {}),
                        list("kw_defaults", {}), none("kwarg"), list("defaults", {})},
                       0, 0});
    }
    for (TSNode p : named_children(params)) {
      // Nothing may follow `**kwargs`.
      if (kwarg >= 0) fail("arguments cannot follow var-keyword argument", p);
      const auto t = type_of(p);
      // Zeroed nodes count as null, so a parameter without annotation or default needs no further
      // handling.
      TSNode name{}, annotation{}, value{};
      bool is_splat = false, is_kwsplat = false;
      if (t == "identifier") {
        name = p;
      } else if (t == "default_parameter" || t == "typed_default_parameter") {
        name = field_of(p, "name");
        value = field_of(p, "value");
        if (t == "typed_default_parameter") annotation = field_of(p, "type");
      } else if (t == "typed_parameter") {
        annotation = field_of(p, "type");
        auto kids = named_children(p);
        if (kids.empty()) fail("invalid syntax", p);
        TSNode inner = kids[0];
        if (type_of(inner) == "identifier") name = inner;
        else if (type_of(inner) == "list_splat_pattern") is_splat = true, name = named_children(inner).at(0);
        else if (type_of(inner) == "dictionary_splat_pattern") is_kwsplat = true, name = named_children(inner).at(0);
        else fail("invalid syntax", inner);
        // A lambda cannot have annotations, because the colon would end its parameter list.
        if (is_lambda) fail("invalid syntax", p);
      } else if (t == "list_splat_pattern") {
        is_splat = true;
        auto kids = named_children(p);
        if (kids.size() != 1) fail("invalid syntax", p);
        name = kids[0];
      } else if (t == "dictionary_splat_pattern") {
        is_kwsplat = true;
        auto kids = named_children(p);
        if (kids.size() != 1) fail("invalid syntax", p);
        name = kids[0];
      } else if (t == "keyword_separator") {
        if (star_seen) fail("* argument may appear only once", p);
        // A bare `*` binds nothing but makes the parameters after it keyword-only; `bare_star`
        // lets the end of the method check that at least one follows.
        star_seen = bare_star = true;
        continue;
      } else if (t == "positional_separator") {
        if (slash_seen) fail("/ may appear only once", p);
        if (star_seen) fail("/ must be ahead of *", p);
        if (args.empty()) fail("at least one argument must precede /", p);
        slash_seen = true;
        // What was collected so far turns out to be positional-only and moves over. `defaults`
        // stays as it is, since both lists share it.
        posonly.insert(posonly.end(), args.begin(), args.end());
        args.clear();
        continue;
      } else {
        fail("invalid syntax", p);
      }
      if (is_splat) {
        if (star_seen) fail("* argument may appear only once", p);
        star_seen = true;
        vararg = arg_node(name, annotation, p);
        continue;
      }
      if (is_kwsplat) {
        kwarg = arg_node(name, annotation, p);
        continue;
      }
      const int a = arg_node(name, annotation, p);
      if (star_seen) {
        kwonly.push_back(a);
        // Each keyword-only parameter gets an entry, -1 where it has no default, so the two lists
        // stay parallel.
        kw_defaults.push_back(is_null(value) ? -1 : expr(value));
        if (bare_star) kwonly_after_bare = true;
      } else {
        if (!is_null(value)) {
          // The shared list is aligned to the end of the positional parameters: for `a, b=1, /,
          // c=2` it holds 1 and 2, belonging to b and c.
          defaults.push_back(expr(value));
        } else if (!defaults.empty()) {
          // That alignment works only without gaps, so `a=1, b` is refused, also across a `/`.
          fail("parameter without a default follows parameter with a default", p);
        }
        args.push_back(a);
      }
    }
    // `def f(*, **kw)` is refused as well, because `**kw` is not a named argument.
    if (bare_star && !kwonly_after_bare) fail("named arguments must follow bare *", params);
    return make("arguments", at,
                {list("posonlyargs", posonly), list("args", args), node("vararg", vararg), list("kwonlyargs", kwonly),
                 list("kw_defaults", kw_defaults), node("kwarg", kwarg), list("defaults", defaults)});
  }

  // --- expressions ---
  int tuple_of(const std::vector<TSNode>& items, TSNode at, Ctx ctx) {
    // Elements are built as values; when the tuple turns out to be a target, check_target changes
    // the contexts afterwards.
    std::vector<int> elts;
    for (TSNode i : items) elts.push_back(expr(i));
    return make("Tuple", at, {list("elts", elts), ident("ctx", std::string(ctx))});
  }

  int tuple_or_expr(const std::vector<TSNode>& items, TSNode at) {
    // A single item with a trailing comma is still a tuple.
    if (items.size() == 1 && !has_token(at, ",")) return expr(items[0]);
    return tuple_of(items, at, "Load");
  }

  // Appends to the two lists, for calls and for class bases alike. The order rules follow Python:
  // `f(a=1, *b)` is allowed, `f(a=1, 2)` and `f(**k, *b)` are not.
  void call_arguments(TSNode arglist, std::vector<int>& args, std::vector<int>& keywords) {
    bool seen_keyword = false, seen_kwsplat = false;
    auto kids = named_children(arglist);
    for (TSNode k : kids) {
      const auto t = type_of(k);
      if (t == "keyword_argument") {
        TSNode name = field_of(k, "name");
        if (type_of(name) != "identifier") fail("expression cannot contain assignment, perhaps you meant \"==\"?", k);
        keywords.push_back(make("keyword", k, {ident("arg", name_text(name)), node("value", expr(field_of(k, "value")))}));
        seen_keyword = true;
      } else if (t == "dictionary_splat") {
        auto inner = named_children(k);
        if (inner.size() != 1) fail("invalid syntax", k);
        // `**k` is stored as a keyword without a name.
        keywords.push_back(make("keyword", k, {none("arg"), node("value", expr(inner[0]))}));
        seen_kwsplat = true;
      } else if (t == "list_splat") {
        if (seen_kwsplat) fail("iterable argument unpacking follows keyword argument unpacking", k);
        args.push_back(expr(k));
      } else {
        if (seen_kwsplat) fail("positional argument follows keyword argument unpacking", k);
        if (seen_keyword) fail("positional argument follows keyword argument", k);
        // `f(x for x in y)` may drop the generator's brackets only when it is the sole argument,
        // so `f(x for x in y, 1)` is refused.
        if (t == "generator_expression" && (kids.size() > 1 || has_token(arglist, ",")) && !parenthesized_generator(k)) {
          fail("Generator expression must be parenthesized", k);
        }
        args.push_back(expr(k));
      }
    }
  }

  bool parenthesized_generator(TSNode g) const { return raw(g).starts_with("("); }

  // Builds one expression with the context Load; methods that need a target change it afterwards.
  // The node types that occur only in annotations are mapped to the same nodes as ordinary
  // expressions, so `int | None` has one form wherever it stands.
  int expr(TSNode n) {
    const auto t = type_of(n);
    if (t == "identifier") return make("Name", n, {ident("id", name_text(n)), ident("ctx", "Load")});
    if (t == "integer" || t == "float") return number(n);
    if (t == "string") return string_literal({n}, n);
    if (t == "concatenated_string") return string_literal(named_children(n), n);
    if (t == "true") return make("Constant", n, {konst("value", "True"), none("kind")});
    if (t == "false") return make("Constant", n, {konst("value", "False"), none("kind")});
    if (t == "none") return make("Constant", n, {konst("value", "None"), none("kind")});
    if (t == "ellipsis") return make("Constant", n, {konst("value", "Ellipsis"), none("kind")});
    // Brackets leave no trace: `(a)` and `a` give the same node, with the range of the inner
    // expression.
    if (t == "parenthesized_expression") {
      auto kids = named_children(n);
      if (kids.size() != 1) fail("invalid syntax", n);
      return expr(kids[0]);
    }
    if (t == "type") {
      auto kids = named_children(n);
      if (kids.size() != 1) fail("invalid syntax", n);
      return expr(kids[0]);
    }
    if (t == "tuple" || t == "expression_list" || t == "pattern_list") return tuple_of(named_children(n), n, "Load");
    // On the left of an assignment `(a)` is just a, while `(a,)` is a tuple of one.
    if (t == "tuple_pattern") {
      auto kids = named_children(n);
      if (kids.size() == 1 && !has_token(n, ",")) return expr(kids[0]);
      return tuple_of(kids, n, "Load");
    }
    if (t == "list" || t == "list_pattern") {
      std::vector<int> elts;
      for (TSNode k : named_children(n)) elts.push_back(expr(k));
      return make("List", n, {list("elts", elts), ident("ctx", "Load")});
    }
    if (t == "set") {
      std::vector<int> elts;
      for (TSNode k : named_children(n)) elts.push_back(expr(k));
      return make("Set", n, {list("elts", elts)});
    }
    if (t == "dictionary") return dictionary(n);
    if (t == "list_splat" || t == "list_splat_pattern" || t == "parenthesized_list_splat") {
      auto kids = named_children(n);
      if (kids.size() != 1) fail("invalid syntax", n);
      if (t == "parenthesized_list_splat") return expr(kids[0]);
      return make("Starred", n, {node("value", expr(kids[0])), ident("ctx", "Load")});
    }
    if (t == "attribute") {
      const int value = expr(field_of(n, "object"));
      return make("Attribute", n, {node("value", value), ident("attr", name_text(field_of(n, "attribute"))),
                                   ident("ctx", "Load")});
    }
    if (t == "subscript") return subscript(n);
    if (t == "slice") return slice(n);
    if (t == "call") return call(n);
    if (t == "binary_operator") return binary_chain(n);
    if (t == "unary_operator") {
      TSNode op = field_of(n, "operator");
      const auto o = raw(op);
      // An empty kind marks an operator outside the table.
      std::string_view kind = o == "-" ? "USub" : o == "+" ? "UAdd" : o == "~" ? "Invert" : "";
      if (kind.empty()) fail("invalid syntax", op);
      return make("UnaryOp", n, {node("op", make_op(kind)), node("operand", expr(field_of(n, "argument")))});
    }
    if (t == "not_operator") {
      return make("UnaryOp", n, {node("op", make_op("Not")), node("operand", expr(field_of(n, "argument")))});
    }
    if (t == "boolean_operator") return boolean(n);
    if (t == "comparison_operator") return compare(n);
    if (t == "conditional_expression") {
      auto kids = named_children(n);
      if (kids.size() != 3) fail("invalid syntax", n);
      // The source order is value, condition, alternative: `a if c else b` yields a, c, b. The
      // fields are stored with the test first.
      const int body = expr(kids[0]), test = expr(kids[1]), orelse = expr(kids[2]);
      return make("IfExp", n, {node("test", test), node("body", body), node("orelse", orelse)});
    }
    if (t == "named_expression") {
      TSNode name = field_of(n, "name");
      // `:=` binds plain names only, so it needs no target check and its Name is made with Store
      // at once.
      if (type_of(name) != "identifier") fail("cannot use assignment expressions with this target", name);
      const int target = make("Name", name, {ident("id", name_text(name)), ident("ctx", "Store")});
      return make("NamedExpr", n, {node("target", target), node("value", expr(field_of(n, "value")))});
    }
    if (t == "lambda") {
      const int args = arguments(field_of(n, "parameters"), true);
      return make("Lambda", n, {node("args", args), node("body", expr(field_of(n, "body")))});
    }
    if (t == "await") {
      auto kids = named_children(n);
      if (kids.size() != 1) fail("invalid syntax", n);
      return make("Await", n, {node("value", expr(kids[0]))});
    }
    if (t == "yield") {
      auto kids = named_children(n);
      // `yield from` requires an operand, while a plain `yield` may stand alone with value None.
      if (has_token(n, "from")) {
        if (kids.size() != 1) fail("invalid syntax", n);
        return make("YieldFrom", n, {node("value", expr(kids[0]))});
      }
      if (kids.empty()) return make("Yield", n, {none("value")});
      if (kids.size() != 1) fail("invalid syntax", n);
      return make("Yield", n, {node("value", expr(kids[0]))});
    }
    if (t == "list_comprehension" || t == "set_comprehension" || t == "generator_expression" ||
        t == "dictionary_comprehension") {
      return comprehension(n);
    }
    // `dict[str, int]` read as a type becomes a Subscript whose index is a tuple; `list[int]` has
    // the single index itself.
    if (t == "generic_type") {
      auto kids = named_children(n);
      if (kids.size() != 2) fail("invalid syntax", n);
      const int value = expr(kids[0]);
      auto items = named_children(kids[1]);
      int slice_expr = items.size() == 1 ? expr(items[0]) : tuple_of(items, kids[1], "Load");
      return make("Subscript", n, {node("value", value), node("slice", slice_expr), ident("ctx", "Load")});
    }
    if (t == "union_type") {
      auto kids = named_children(n);
      if (kids.size() != 2) fail("invalid syntax", n);
      const int left = expr(kids[0]), right = expr(kids[1]);
      return make("BinOp", n, {node("left", left), node("op", make_op("BitOr")), node("right", right)});
    }
    if (t == "member_type") {
      auto kids = named_children(n);
      if (kids.size() != 2) fail("invalid syntax", n);
      const int value = expr(kids[0]);
      return make("Attribute", n, {node("value", value), ident("attr", name_text(kids[1])), ident("ctx", "Load")});
    }
    if (t == "splat_type") {
      // `**P` is valid in a parameter list of types but not as an expression.
      auto kids = named_children(n);
      if (kids.size() != 1 || has_token(n, "**")) fail("invalid syntax", n);
      return make("Starred", n, {node("value", expr(kids[0])), ident("ctx", "Load")});
    }
    if (t == "keyword_argument" || t == "dictionary_splat") fail("invalid syntax", n);
    if (t == "assignment" || t == "augmented_assignment") fail("invalid syntax", n);
    fail("invalid syntax", n);
  }

  // A left-associative chain (a + b - c ...) nests along its left operands;
  // it is built bottom-up in a loop, so a long chain costs no stack.
  int binary_chain(TSNode top) {
    // Collects the operators from the outermost inwards: for `a + b - c` first the minus, then the
    // plus. A bracketed left side has another node type and ends the spine.
    std::vector<TSNode> spine{top};
    for (TSNode left = field_of(top, "left"); type_of(left) == "binary_operator"; left = field_of(left, "left")) {
      spine.push_back(left);
    }
    // Begins with the innermost left operand and wraps it from the inside out: a, then a + b, then
    // the difference with c. The nesting check does not count these links, so the loop must not
    // become a recursion along the left side.
    int current = expr(field_of(spine.back(), "left"));
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
      TSNode op = field_of(*it, "operator");
      const int right = expr(field_of(*it, "right"));
      current = make("BinOp", *it, {node("left", current), node("op", make_op(binop_kind(raw(op), op))), node("right", right)});
    }
    return current;
  }

  // Shared by binary operators and augmented assignment, which hands over its operator without the
  // "=". `at` serves the error position alone.
  std::string_view binop_kind(std::string_view op, TSNode at) const {
    static const std::vector<std::pair<std::string_view, std::string_view>> ops{
        {"+", "Add"},     {"-", "Sub"},      {"*", "Mult"},   {"@", "MatMult"}, {"/", "Div"},
        {"%", "Mod"},     {"**", "Pow"},     {"<<", "LShift"}, {">>", "RShift"}, {"|", "BitOr"},
        {"^", "BitXor"},  {"&", "BitAnd"},   {"//", "FloorDiv"}};
    for (const auto& [text, kind] : ops) {
      if (text == op) return kind;
    }
    fail("invalid syntax", at);
  }

  int boolean(TSNode n) {
    const auto op = raw(field_of(n, "operator"));
    std::vector<int> values;
    // Flatten a chain of the same operator, as written without brackets.
    std::vector<TSNode> stack{field_of(n, "right"), field_of(n, "left")};
    while (!stack.empty()) {
      TSNode c = stack.back();
      stack.pop_back();
      if (type_of(c) == "boolean_operator" && raw(field_of(c, "operator")) == op) {
        stack.push_back(field_of(c, "right"));
        stack.push_back(field_of(c, "left"));
        continue;
      }
      values.push_back(expr(c));
    }
    return make("BoolOp", n, {node("op", make_op(op == "and" ? "And" : "Or")), list("values", values)});
  }

  int compare(TSNode n) {
    std::vector<int> operands;
    std::vector<int> ops;
    // Collects the operator's tokens until the next operand arrives, because `not in` and `is not`
    // may come as two tokens; they are joined with one blank to match the table.
    std::string pending;
    auto flush = [&](TSNode at) {
      // Nothing is pending in front of the first operand.
      if (pending.empty()) return;
      static const std::vector<std::pair<std::string_view, std::string_view>> table{
          {"==", "Eq"}, {"!=", "NotEq"}, {"<", "Lt"},   {"<=", "LtE"},    {">", "Gt"},
          {">=", "GtE"}, {"is", "Is"},   {"is not", "IsNot"}, {"in", "In"}, {"not in", "NotIn"}};
      std::string_view kind;
      for (const auto& [text, k] : table) {
        if (text == pending) kind = k;
      }
      if (kind.empty()) fail(pending == "<>" ? "invalid syntax" : "invalid comparison", at);
      ops.push_back(make_op(kind));
      pending.clear();
    };
    for (TSNode c : all_children(n)) {
      if (ts_node_is_named(c)) {
        if (is_extra(c)) continue;
        flush(c);
        operands.push_back(expr(c));
      } else {
        if (!pending.empty()) pending += ' ';
        pending += raw(c);
      }
    }
    // n operands need n - 1 operators. `a < b <= c` has left a, the operators Lt and LtE, and the
    // comparators b and c.
    if (operands.size() < 2 || ops.size() != operands.size() - 1) fail("invalid syntax", n);
    const int left = operands.front();
    operands.erase(operands.begin());
    return make("Compare", n, {node("left", left), list("ops", ops), list("comparators", operands)});
  }

  int dictionary(TSNode n) {
    std::vector<int> keys, values;
    for (TSNode k : named_children(n)) {
      if (type_of(k) == "pair") {
        keys.push_back(expr(field_of(k, "key")));
        values.push_back(expr(field_of(k, "value")));
      } else if (type_of(k) == "dictionary_splat") {
        auto inner = named_children(k);
        if (inner.size() != 1) fail("invalid syntax", k);
        // `{**d}` has no key, and the -1 keeps the keys and values the same length.
        keys.push_back(-1);
        values.push_back(expr(inner[0]));
      } else {
        fail("invalid syntax", k);
      }
    }
    return make("Dict", n, {list("keys", keys), list("values", values)});
  }

  int subscript(TSNode n) {
    const int value = expr(field_of(n, "value"));
    auto items = field_children(n, "subscript");
    if (items.empty()) fail("invalid syntax", n);
    int slice_expr;
    // A comma anywhere between the brackets makes the index a tuple.
    bool comma = false;
    for (TSNode c : all_children(n)) {
      if (!ts_node_is_named(c) && raw(c) == ",") comma = true;
    }
    // `x[1]` has the index 1 and `x[1,]` a tuple of one.
    if (items.size() == 1 && !comma) {
      slice_expr = expr(items[0]);
    } else {
      std::vector<int> elts;
      for (TSNode i : items) elts.push_back(expr(i));
      slice_expr = make("Tuple", n, {list("elts", elts), ident("ctx", "Load")});
    }
    return make("Subscript", n, {node("value", value), node("slice", slice_expr), ident("ctx", "Load")});
  }

  int slice(TSNode n) {
    std::array<int, 3> parts{-1, -1, -1};
    std::size_t part = 0;
    for (TSNode c : all_children(n)) {
      if (!ts_node_is_named(c)) {
        // The colons count the position: in `1::2` the 1 goes to lower, two colons follow, and the
        // 2 goes to step while upper stays absent.
        if (raw(c) == ":") ++part;
        continue;
      }
      if (is_extra(c)) continue;
      // Guards the array, which has three places.
      if (part > 2) fail("invalid syntax", c);
      parts[part] = expr(c);
    }
    return make("Slice", n, {node("lower", parts[0]), node("upper", parts[1]), node("step", parts[2])});
  }

  int call(TSNode n) {
    const int func = expr(field_of(n, "function"));
    TSNode arguments = field_of(n, "arguments");
    std::vector<int> args, keywords;
    // In `sum(x for x in y)` the generator stands where the argument list would be, so there is no
    // list to walk.
    if (type_of(arguments) == "generator_expression") {
      if (has_token(arguments, ",")) fail("Generator expression must be parenthesized", arguments);
      args.push_back(comprehension(arguments));
    }
    else call_arguments(arguments, args, keywords);
    return make("Call", n, {node("func", func), list("args", args), list("keywords", keywords)});
  }

  int comprehension(TSNode n) {
    const auto t = type_of(n);
    TSNode body = field_of(n, "body");
    std::vector<int> generators;
    for (TSNode c : named_children(n)) {
      const auto ct = type_of(c);
      if (ct == "for_in_clause") {
        auto rights = field_children(c, "right");
        // `for x in a, b` is a valid loop but not a valid comprehension clause.
        if (rights.size() != 1 || has_token(c, ",")) fail("invalid syntax", c);
        const bool is_async = has_token(c, "async");
        const int target = assign_target(field_of(c, "left"), "Store");
        const int iter = expr(rights[0]);
        // The condition list starts empty; `if` clauses that follow are added to the most recent
        // `for`, as each belongs to the clause before it.
        generators.push_back(make("comprehension", c, {node("target", target), node("iter", iter), list("ifs", {}),
                                                       integer("is_async", is_async ? 1 : 0)}));
      } else if (ct == "if_clause") {
        if (generators.empty()) fail("invalid syntax", c);
        auto kids = named_children(c);
        if (kids.size() != 1) fail("invalid syntax", c);
        // Has to be built before the generator's field is looked up, because building may move
        // `nodes_` and leave the pointer dangling.
        const int cond = expr(kids[0]);
        Field* ifs = nullptr;
        for (auto& f : nodes_[static_cast<std::size_t>(generators.back())].fields) {
          if (f.name == "ifs") ifs = &f;
        }
        ifs->list.push_back(cond);
      }
    }
    if (generators.empty()) fail("invalid syntax", n);
    if (t == "dictionary_comprehension") {
      if (type_of(body) != "pair") fail("invalid syntax", body);
      const int key = expr(field_of(body, "key")), value = expr(field_of(body, "value"));
      return make("DictComp", n, {node("key", key), node("value", value), list("generators", generators)});
    }
    const int elt = expr(body);
    // `[*a for a in b]` is refused here, since the grammar lets the star through.
    if (nodes_[static_cast<std::size_t>(elt)].kind == "Starred") fail("iterable unpacking cannot be used in comprehension", body);
    std::string_view kind = t == "list_comprehension" ? "ListComp" : t == "set_comprehension" ? "SetComp" : "GeneratorExp";
    return make(kind, n, {node("elt", elt), list("generators", generators)});
  }

  // --- targets ---
  int assign_target(TSNode n, Ctx ctx) {
    // The expression is built first and judged afterwards, so targets and values share one
    // builder.
    const int idx = expr(n);
    check_target(idx, n, ctx);
    return idx;
  }

  // Checks that the expression can be assigned to (or deleted) and sets its
  // context, iteratively.
  void check_target(int root, TSNode at, Ctx ctx) {
    std::vector<std::pair<int, bool>> stack{{root, false}};  // (node, inside a tuple or list)
    while (!stack.empty()) {
      auto [idx, nested] = stack.back();
      stack.pop_back();
      // Stays valid through the pass, as nothing is pushed to `nodes_` inside this loop.
      Node& node_ref = nodes_[static_cast<std::size_t>(idx)];
      const auto kind = node_ref.kind;
      if (kind == "Name" || kind == "Attribute" || kind == "Subscript") {
        set_ctx(idx, ctx);
        continue;
      }
      if ((kind == "Tuple" || kind == "List")) {
        set_ctx(idx, ctx);
        // Every element must be a target itself: `a, (b, c)` is fine, and `a, 1` throws for the
        // constant.
        for (int e : node_ref.field("elts")->list) stack.emplace_back(e, true);
        continue;
      }
      // A starred target alone is refused by the compiler, not the parser.
      if (kind == "Starred" && ctx == "Store") {
        set_ctx(idx, ctx);
        stack.emplace_back(node_ref.field("value")->node, nested);
        continue;
      }
      // What is left cannot be a target. Operators aside, a start of 0 is ambiguous, so the
      // message below falls back to the position of the whole target.
      if (kind == "Starred") throw SyntaxError("cannot delete starred", node_ref.start);
      throw SyntaxError(std::string("cannot ") + (ctx == "Del" ? "delete " : "assign to ") + std::string(kind),
                        node_ref.start ? node_ref.start : ts_node_start_byte(at));
    }
  }

  // Changes this node alone; nested elements are reached through the caller's stack. A node
  // without a `ctx` field is left as it is.
  void set_ctx(int idx, Ctx ctx) {
    for (auto& f : nodes_[static_cast<std::size_t>(idx)].fields) {
      if (f.name == "ctx") f.text = std::string(ctx);
    }
  }

  // --- literals ---
  int number(TSNode n) {
    std::string_view text = raw(n);
    bool imaginary = false;
    if (!text.empty() && (text.back() == 'j' || text.back() == 'J')) {
      imaginary = true;
      text.remove_suffix(1);
    }
    auto bad = [&]() { fail("invalid decimal literal", n); };
    if (text.empty()) bad();
    std::string value;
    const bool prefixed = text.size() > 1 && text[0] == '0' && std::isalpha(static_cast<unsigned char>(text[1]));
    // Tested ahead of the search for "e", which is also a hexadecimal digit: `0xE5` is an integer
    // and not a float.
    if (prefixed && !imaginary) {
      const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
      const int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
      if (!base) bad();
      auto digits = digits_with_underscores(text.substr(2), base, true);
      if (!digits) bad();
      value = "int:" + to_decimal(*digits, base);
    } else if (!imaginary && text.find_first_of(".eE") == std::string_view::npos) {
      auto digits = digits_with_underscores(text, 10, false);
      if (!digits) bad();
      // `007` is refused, but a literal of zeros alone such as `00` is valid and gives 0.
      if (digits->size() > 1 && (*digits)[0] == '0' && digits->find_first_not_of('0') != std::string::npos) {
        fail("leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers", n);
      }
      value = "int:" + to_decimal(*digits, 10);
    } else {
      if (!valid_float_text(text)) bad();
      // strtod would stop at the first underscore and return only the digits before it.
      const std::string plain = strip_underscores(text);
      const double d = std::strtod(plain.c_str(), nullptr);
      value = (imaginary ? "complex:" : "float:") + common::float_repr(d);
    }
    return make("Constant", n, {konst("value", value), none("kind")});
  }

  // One stretch of a string: either decoded text or the index of an interpolation's node. String
  // literals become a row of these before the adjoining texts are merged.
  struct Piece {
    bool is_expr = false;
    std::string text;  // literal value
    int node = -1;     // FormattedValue
  };

  // Takes one or more adjacent literals and yields a single node: a Constant, or a JoinedStr as
  // soon as one of them is an f-string.
  int string_literal(const std::vector<TSNode>& strings, TSNode at) {
    bool any_bytes = false, any_text = false, any_f = false;
    bool first_u = false;
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      TSNode s = strings[i];
      if (type_of(s) != "string") fail("invalid syntax", s);
      auto kids = all_children(s);
      if (kids.size() < 2 || type_of(kids.front()) != "string_start" || type_of(kids.back()) != "string_end") {
        fail("unterminated string literal", s);
      }
      std::string_view start = raw(kids.front());
      // The opening token holds the prefix and the quotes; `Rb"` gives the prefix "rb".
      const std::size_t quote = start.find_first_of("'\"");
      std::string prefix = common::ascii_lower(start.substr(0, quote));
      static const std::set<std::string, std::less<>> valid{"", "r", "u", "b", "br", "rb", "f", "fr", "rf"};
      if (!valid.contains(prefix)) fail("invalid syntax", s);
      const bool is_bytes = prefix.find('b') != std::string::npos;
      const bool is_raw = prefix.find('r') != std::string::npos;
      const bool is_f = prefix.find('f') != std::string::npos;
      // Only the first literal decides the kind: `u"a" "b"` is marked 'u' and `"a" u"b"` is not.
      if (i == 0) first_u = prefix == "u";
      (is_bytes ? any_bytes : any_text) = true;
      any_f = any_f || is_f;
      // The content is cut from the source between the two quote tokens and not taken from the
      // child nodes, so nothing between them is lost.
      const std::uint32_t content_start = ts_node_end_byte(kids.front());
      const std::uint32_t content_end = ts_node_start_byte(kids.back());
      if (!is_f) {
        std::string_view content = src_.substr(content_start, content_end - content_start);
        if (is_bytes) {
          for (char c : content) {
            if (static_cast<unsigned char>(c) >= 0x80) fail("bytes can only contain ASCII literal characters", s);
          }
        }
        pieces.push_back({false, decode(content, is_raw, is_bytes, s), -1});
        continue;
      }
      // f-string: literal runs between the interpolations.
      std::uint32_t pos = content_start;
      // Skips the opening and closing tokens, which are the first and last children.
      for (std::size_t k = 1; k + 1 < kids.size(); ++k) {
        if (type_of(kids[k]) != "interpolation") continue;
        const std::uint32_t istart = ts_node_start_byte(kids[k]);
        pieces.push_back({false, fstring_literal(src_.substr(pos, istart - pos), is_raw, s), -1});
        interpolation(kids[k], is_raw, pieces);
        pos = ts_node_end_byte(kids[k]);
      }
      // The text after the last interpolation, or the whole content if there was none. It may be
      // empty, and empty text is dropped when the pieces are joined.
      pieces.push_back({false, fstring_literal(src_.substr(pos, content_end - pos), is_raw, s), -1});
    }
    // An f-string counts as text here, so `b"a" f"b"` is refused too.
    if (any_bytes && any_text) fail("cannot mix bytes and nonbytes literals", at);
    if (!any_f) {
      std::string value;
      for (const auto& p : pieces) value += p.text;
      // The tag keeps `b"a"` and `"a"` apart, whose decoded bytes are equal.
      return make("Constant", at,
                  {konst("value", (any_bytes ? "bytes:" : "str:") + common::py_repr(value)),
                   first_u ? konst("kind", "'u'") : none("kind")});
    }
    return joined(pieces, at);
  }

  int joined(const std::vector<Piece>& pieces, TSNode at) {
    std::vector<int> values;
    std::string run;
    auto flush = [&]() {
      // Text gathers in `run` across literals and is written out only before an interpolation and
      // at the end: `"a" f"b{x}"` gives the constant "ab" and one formatted value. No empty
      // constants arise, and `f""` has no values at all.
      if (run.empty()) return;
      values.push_back(make("Constant", at, {konst("value", "str:" + common::py_repr(run)), none("kind")}));
      run.clear();
    };
    for (const auto& p : pieces) {
      if (p.is_expr) {
        flush();
        values.push_back(p.node);
      } else {
        run += p.text;
      }
    }
    flush();
    return make("JoinedStr", at, {list("values", values)});
  }

  std::string fstring_literal(std::string_view text, bool is_raw, TSNode at) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
      plain += text[i];
      // A doubled brace stands for one: the first is kept and the second skipped. Single braces,
      // as in a `\N{...}` escape, stay for the decoder.
      if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) ++i;
    }
    return decode(plain, is_raw, false, at);
  }

  void interpolation(TSNode n, bool is_raw, std::vector<Piece>& pieces) {
    TSNode expression = field_of(n, "expression");
    if (is_null(expression)) fail("f-string: valid expression required before '}'", n);
    auto exprs = field_children(n, "expression");
    // `{a, b}` formats a tuple; the comma is looked for among the direct children, so `{f(a, b)}`
    // is one expression.
    const int value = exprs.size() == 1 && !has_expr_comma(n) ? expr(exprs[0]) : tuple_of(exprs, n, "Load");
    // -1 means no conversion; otherwise the character's code is stored, for example 114 for `!r`.
    long long conversion = -1;
    TSNode conv = field_of(n, "type_conversion");
    if (!is_null(conv)) {
      const auto c = raw(conv);
      if (c == "!s") conversion = 's';
      else if (c == "!r") conversion = 'r';
      else if (c == "!a") conversion = 'a';
      else fail("f-string: invalid conversion character", conv);
    }
    TSNode spec = field_of(n, "format_specifier");
    if (has_token(n, "=")) {
      // `{x=}`: the expression's text and "=" come first; repr is the default.
      const std::uint32_t from = ts_node_start_byte(n) + 1;
      // Moves to the end of the last "=" token among the direct children; one inside the
      // expression lies deeper and is not seen. `{x=}` yields the text "x=" ahead of the value.
      std::uint32_t to = from;
      for (TSNode c : all_children(n)) {
        if (!ts_node_is_named(c) && raw(c) == "=") to = ts_node_end_byte(c);
      }
      pieces.push_back({false, std::string(src_.substr(from, to - from)), -1});
      // The default repr applies only when neither a conversion nor a format is written, so
      // `{x=:>5}` keeps -1.
      if (conversion < 0 && is_null(spec)) conversion = 'r';
    }
    int format_spec = -1;
    if (!is_null(spec)) {
      // A format may hold interpolations itself: `{v:>{w}}` has the text ">" followed by the value
      // w. It becomes a JoinedStr of its own.
      std::vector<Piece> spec_pieces;
      std::uint32_t pos = ts_node_start_byte(spec) + 1;  // after ':'
      for (TSNode c : named_children(spec)) {
        if (type_of(c) != "format_expression") continue;
        spec_pieces.push_back({false, fstring_literal(src_.substr(pos, ts_node_start_byte(c) - pos), is_raw, c), -1});
        TSNode inner = field_of(c, "expression");
        if (is_null(inner)) fail("f-string: valid expression required before '}'", c);
        const int v = expr(inner);
        spec_pieces.push_back({true, {}, make("FormattedValue", c, {node("value", v), integer("conversion", -1), none("format_spec")})});
        pos = ts_node_end_byte(c);
      }
      spec_pieces.push_back({false, fstring_literal(src_.substr(pos, ts_node_end_byte(spec) - pos), is_raw, spec), -1});
      format_spec = joined(spec_pieces, spec);
    }
    pieces.push_back({true, {},
                      make("FormattedValue", n,
                           {node("value", value), integer("conversion", conversion), node("format_spec", format_spec)})});
  }

  bool has_expr_comma(TSNode n) const {
    for (TSNode c : all_children(n)) {
      if (!ts_node_is_named(c) && raw(c) == ",") return true;
    }
    return false;
  }

  // The value of a literal's body: newlines made LF, escapes decoded.
  std::string decode(std::string_view content, bool is_raw, bool is_bytes, TSNode at) const {
    std::string text;
    text.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
      // Done before the escapes are read, so a backslash in front of CRLF counts as one continued
      // line.
      if (content[i] == '\r') {
        text += '\n';
        if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
      } else {
        text += content[i];
      }
    }
    // A raw literal keeps its backslashes but has its line ends normalised all the same.
    if (is_raw) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // A backslash at the very end has nothing to escape and is kept.
      if (c != '\\' || i + 1 >= text.size()) {
        out += c;
        continue;
      }
      const char e = text[++i];
      switch (e) {
        // A backslash before a line end joins the two lines and adds nothing.
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': {
          if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            fail("truncated \\xXX escape", at);
          }
          const auto v = static_cast<char32_t>(std::stoul(std::string(text.substr(i + 1, 2)), nullptr, 16));
          // `\xe9` is one byte in a bytes literal, but the character U+00E9 in text, which takes
          // two bytes in UTF-8.
          if (is_bytes) out += static_cast<char>(v);
          else common::append_utf8(out, v);
          // Leaves the index on the last digit; the loop's own step moves past it.
          i += 2;
          break;
        }
        case 'u':
        case 'U': {
          // Bytes literals have no Unicode escapes, so the backslash and the letter stay as
          // written.
          if (is_bytes) {
            out += '\\';
            out += e;
            break;
          }
          const std::size_t len = e == 'u' ? 4 : 8;
          // Four or eight digits must all be present; the check comes before the digits are read,
          // so the loop below stays inside the text.
          if (i + len >= text.size()) fail("truncated escape", at);
          for (std::size_t k = 1; k <= len; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(text[i + k]))) fail("truncated escape", at);
          }
          const auto v = static_cast<char32_t>(std::stoul(std::string(text.substr(i + 1, len)), nullptr, 16));
          // The last code point is U+10FFFF, and eight digits can express more.
          if (v > 0x10FFFF) fail("illegal Unicode character", at);
          common::append_utf8(out, v);
          i += len;
          break;
        }
        case 'N': {
          if (is_bytes) {
            out += "\\N";
            break;
          }
          if (i + 1 >= text.size() || text[i + 1] != '{') fail("malformed \\N character escape", at);
          const std::size_t close = text.find('}', i + 2);
          if (close == std::string::npos) fail("malformed \\N character escape", at);
          const std::string name(text.substr(i + 2, close - i - 2));
          UErrorCode status = U_ZERO_ERROR;
          // Tries the character names first and then the formal aliases.
          UChar32 cp = u_charFromName(U_EXTENDED_CHAR_NAME, name.c_str(), &status);
          if (U_FAILURE(status) || cp < 0) {
            // ICU functions return at once when the status already holds an error, so it has to be
            // cleared before the second lookup.
            status = U_ZERO_ERROR;
            cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
          }
          if (U_FAILURE(status) || cp < 0 || name.empty()) fail("unknown Unicode character name", at);
          common::append_utf8(out, static_cast<char32_t>(cp));
          i = close;
          break;
        }
        default:
          // Up to three octal digits: `\101` is 65, the letter A. Three digits can reach 511, so
          // bytes keep the low eight bits, whereas text takes the value as a code point.
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            std::size_t k = 1;
            while (k < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') {
              v = v * 8 + static_cast<unsigned>(text[++i] - '0');
              ++k;
            }
            if (is_bytes) out += static_cast<char>(v & 0xFF);
            else common::append_utf8(out, v);
          } else {
            // An unknown escape such as `\d` keeps its backslash, as Python does.
            out += '\\';
            out += e;
          }
      }
    }
    return out;
  }
};

// Depth and indentation checks before building: both are iterative.
void check_nesting(TSNode root) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // What has to be undone when the walk leaves a node: only blocks and counted nodes lower their
  // counters again.
  struct Level {
    std::string_view type;  // of the node whose children are being visited
    bool block;
    bool counted;
  };
  std::size_t depth = 0, blocks = 0, nesting = 0, brackets = 0;
  std::vector<Level> levels;
  for (;;) {
    TSNode current = ts_tree_cursor_current_node(&cursor);
    // tree-sitter yields a tree even for broken source and marks the damage with error or missing
    // nodes. One of them anywhere makes the source invalid.
    if (ts_node_is_error(current) || ts_node_is_missing(current)) {
      ts_tree_cursor_delete(&cursor);
      throw SyntaxError("invalid syntax", ts_node_start_byte(current));
    }
    // The left operand of a binary operator that is itself one continues a
    // chain the builder walks in a loop: it adds no nesting level.
    if (ts_node_child_count(current) == 0 && !ts_node_is_named(current)) {
      // Brackets nest at most 200 deep, as the language's tokenizer allows.
      const std::string_view token = ts_node_type(current);
      if (token == "(" || token == "[" || token == "{") {
        // The 201st open bracket is refused.
        if (++brackets > 200) {
          ts_tree_cursor_delete(&cursor);
          throw SyntaxError("too many nested parentheses", ts_node_start_byte(current));
        }
      } else if ((token == ")" || token == "]" || token == "}") && brackets > 0) {
        --brackets;
      }
    }
    // Read before the cursor moves down, since it describes the node the cursor stands on.
    const char* field = ts_tree_cursor_current_field_name(&cursor);
    const std::string_view type = ts_node_type(current);
    const bool chain_link = field && std::string_view(field) == "left" && type == "binary_operator" &&
                            !levels.empty() && levels.back().type == "binary_operator";
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      const bool is_block = type == "block";
      levels.push_back({type, is_block, !chain_link});
      ++depth;
      // The limit is reached with the hundredth nested block, so 99 pass.
      if (is_block && ++blocks >= 100) {
        ts_tree_cursor_delete(&cursor);
        throw SyntaxError("too many levels of indentation", ts_node_start_byte(current));
      }
      // Bounds the builder's recursion and with it the stack it uses.
      if (!chain_link && ++nesting > MAX_NESTING) {
        ts_tree_cursor_delete(&cursor);
        throw SyntaxError("too many nested levels", ts_node_start_byte(current));
      }
      continue;
    }
    // Climbs until a node with a next sibling is found, taking back each level's counts on the
    // way. Being back at depth 0 means the root is done.
    for (;;) {
      if (depth == 0) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
      if (ts_tree_cursor_goto_next_sibling(&cursor)) break;
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
      if (levels.back().block) --blocks;
      if (levels.back().counted) --nesting;
      levels.pop_back();
    }
  }
}

bool is_definition(std::string_view kind) {
  return kind == "FunctionDef" || kind == "AsyncFunctionDef" || kind == "ClassDef";
}

// True when some line (or statement after a semicolon) begins with the
// word `type`: only then can the grammar have misread it.
bool may_start_with_type(std::string_view src) {
  // A cheap filter ahead of a walk over the tree. It also accepts words that merely begin with
  // `type`, such as `typed = 1`, which costs a needless walk and nothing else.
  for (std::size_t at = src.find("type"); at != std::string_view::npos; at = src.find("type", at + 1)) {
    std::size_t i = at;
    while (i > 0 && (src[i - 1] == ' ' || src[i - 1] == '\t' || src[i - 1] == '\f')) --i;
    if (i == 0 || src[i - 1] == '\n' || src[i - 1] == '\r' || src[i - 1] == ';') return true;
  }
  return false;
}

// Where the grammar read a plain name `type` as the soft keyword: a type
// alias statement whose target is no name (`type(x).y = 1`). Returns the
// keywords' byte offsets.
std::vector<std::uint32_t> misread_type_keywords(TSNode root) {
  std::vector<std::uint32_t> out;
  walk_preorder(root, [&](TSNode n) {
    if (type_of(n) != "type_alias_statement") return true;
    TSNode left = field_of(n, "left");
    auto inner = is_null(left) ? std::vector<TSNode>{} : named_children(left);
    // A genuine alias has a plain name on its left, either bare or with type parameters as in
    // `type A[T] = ...`.
    bool name = inner.size() == 1 && type_of(inner[0]) == "identifier";
    if (inner.size() == 1 && type_of(inner[0]) == "generic_type") {
      auto parts = named_children(inner[0]);
      name = !parts.empty() && type_of(parts[0]) == "identifier";
    }
    if (!name) out.push_back(ts_node_start_byte(n));
    return true;
  });
  return out;
}

}  // namespace

// Null when the kind has no such field. Callers in this file follow the pointer without a test
// where the node's kind guarantees it.
const Field* Node::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The level counts steps through statement lists from the module at 0: a top-level function is at
// 1, and a method of a top-level class at 2. A function inside an `if` is also at 2, but its
// qualified name does not mention the `if`.
std::vector<Definition> Module::definitions() const {
  std::vector<Definition> out;
  // Breadth-first over the whole tree. Definitions sit only in statement
  // lists, so the walk follows those alone: the levels and the order are
  // the same as over every node.
  // Each item: the node, its level and the position in `out` of the
  // nearest enclosing definition (-1 at the top), for the qualified names.
  struct Item {
    int node;
    std::size_t level;
    std::ptrdiff_t owner;
  };
  std::vector<Item> queue{{root_, 0, -1}};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // A copy, because the queue grows below and may move its items.
    const Item item = queue[head];
    const Node& n = node(item.node);
    std::ptrdiff_t owner = item.owner;
    if (is_definition(n.kind)) {
      const std::string& name = n.field("name")->text;
      // `def m` inside `class C` becomes "C.m". The owner is already in `out`, as enclosing
      // definitions are visited before those inside them.
      std::string qualname = owner < 0 ? name : out[static_cast<std::size_t>(owner)].qualname + "." + name;
      out.push_back({item.node, name, std::move(qualname), item.level, n.start, n.end});
      owner = static_cast<std::ptrdiff_t>(out.size() - 1);
    }
    for (const auto& f : n.fields) {
      if (f.kind != FieldKind::List) continue;
      // `handlers` and `cases` hold no statements themselves, but their nodes have bodies that may
      // contain definitions.
      if (f.name != "body" && f.name != "orelse" && f.name != "handlers" && f.name != "finalbody" && f.name != "cases") {
        continue;
      }
      for (int c : f.list) queue.push_back({c, item.level + 1, owner});
    }
  }
  return out;
}

std::string_view Module::segment(const Definition& def) const {
  // An empty or unfitting range gives an empty view. The result points into the Module's own
  // source and is valid only as long as that is.
  if (def.end <= def.start || def.end > source_.size()) return {};
  return std::string_view(source_).substr(def.start, def.end - def.start);
}

std::set<std::string> Module::symbols() const {
  std::set<std::string> out;
  // Scans the node array directly, as order does not matter for a set. Names that are read,
  // assigned or deleted count, and so do definitions; parameters, attributes and import aliases
  // are other kinds of field and do not.
  for (const auto& n : nodes_) {
    if (is_definition(n.kind)) out.insert(n.field("name")->text);
    else if (n.kind == "Name") out.insert(n.field("id")->text);
  }
  return out;
}

std::string Module::dump() const { return dump(root_); }

// Writes the tree in the style of `ast.dump`: `return 1` becomes
// `Return(value=Constant(value=int:1, kind=None))`. An explicit stack replaces recursion, so depth
// costs heap memory and not call stack.
std::string Module::dump(int root, const ListRewrite& rewrite) const {
  std::string out;
  // Work items: a node to expand, or literal text to write.
  struct Item {
    int node;
    std::string text;
  };
  std::vector<Item> stack{{root, {}}};
  std::vector<int> items;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // A negative node index marks an item that is finished text.
    if (item.node < 0) {
      out += item.text;
      continue;
    }
    const Node& n = node(item.node);
    out += n.kind;
    out += '(';
    std::vector<Item> parts;
    bool first = true;
    for (const auto& f : n.fields) {
      std::string head = first ? "" : ", ";
      first = false;
      head += f.name;
      head += '=';
      switch (f.kind) {
        case FieldKind::None: parts.push_back({-1, head + "None"}); break;
        case FieldKind::Node:
          parts.push_back({-1, head});
          parts.push_back({f.node, {}});
          break;
        case FieldKind::List: {
          parts.push_back({-1, head + "["});
          // `rewrite` works on a copy, so a caller can drop or replace statements in the output
          // while the tree stays unchanged.
          items = f.list;
          if (rewrite) rewrite(n, f, items);
          for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) parts.push_back({-1, ", "});
            // Tested first, so that this marker is written as a statement and not taken for an
            // absent entry or an index.
            if (items[i] == PASS_STATEMENT) parts.push_back({-1, "Pass()"});
            else if (items[i] < 0) parts.push_back({-1, "None"});
            else parts.push_back({items[i], {}});
          }
          parts.push_back({-1, "]"});
          break;
        }
        case FieldKind::Ident: parts.push_back({-1, head + common::py_repr(f.text)}); break;
        case FieldKind::Idents: {
          std::string s = head + "[";
          for (std::size_t i = 0; i < f.idents.size(); ++i) s += (i ? ", " : "") + common::py_repr(f.idents[i]);
          parts.push_back({-1, s + "]"});
          break;
        }
        case FieldKind::Const: parts.push_back({-1, head + f.text}); break;
        case FieldKind::Int: parts.push_back({-1, head + std::to_string(f.number)}); break;
      }
    }
    parts.push_back({-1, ")"});
    // Pushed in reverse, so the first part is popped first and a child is written out fully before
    // the text after it.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

// The checks on the raw bytes come first, as later steps take valid UTF-8 without null bytes for
// granted. A missing grammar is a runtime_error and not a SyntaxError, because the source is not
// to blame.
Module parse(std::string_view source) {
  if (source.starts_with("\xEF\xBB\xBF")) throw SyntaxError("invalid non-printable character U+FEFF", 0);
  if (source.find('\0') != std::string_view::npos) {
    throw SyntaxError("source code cannot contain null bytes", static_cast<std::uint32_t>(source.find('\0')));
  }
  if (!common::valid_utf8(source)) throw SyntaxError("invalid utf-8 in source", 0);
  TSParser* parser = _parser("python");
  if (!parser) throw std::runtime_error("the Python grammar is not available");
  Module module;
  // The Module owns its copy of the text, which the builder reads while the nodes are made and
  // which segments point into later.
  module.source_ = std::string(source);
  TreePtr tree = parse_bytes(parser, module.source_);
  if (!tree) throw SyntaxError("the source could not be parsed", 0);
  // Parse again with each misread `type` spelled as another name of the
  // same length; offsets stay the same and all text is read from the source.
  std::string respelled;
  // Repeated because a corrected parse can bring further misread words to light; four rounds bound
  // the work.
  for (int round = 0; round < 4 && may_start_with_type(module.source_); ++round) {
    const auto misread = misread_type_keywords(ts_tree_root_node(tree.get()));
    if (misread.empty()) break;
    // Copied on the first correction only; later rounds add to the same copy, so earlier
    // replacements stay in place.
    if (respelled.empty()) respelled = module.source_;
    // `type(x).y = 1` is parsed as `_ype(x).y = 1`, an ordinary assignment. The builder still
    // reads `type` from the source at the same offset.
    for (std::uint32_t offset : misread) respelled[offset] = '_';
    tree = parse_bytes(parser, respelled);
    if (!tree) throw SyntaxError("the source could not be parsed", 0);
  }
  TSNode root = ts_tree_root_node(tree.get());
  // Must come before the builder, which recurses without a limit of its own and expects a tree
  // free of error nodes.
  check_nesting(root);
  Builder builder(module.source_, module.nodes_);
  module.root_ = builder.module(root);
  return module;
}

}  // namespace engine::memory::code_recall::python
