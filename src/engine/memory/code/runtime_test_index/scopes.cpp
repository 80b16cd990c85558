/*
 * Parses one Python source and derives two things from the same walk: the line spans of its
 * functions, and hashes that show whether a function or the code around the functions changed.
 * Both name a function through walk_definitions and scope_id, so their ids agree for the same
 * path. The rewrites never edit the parsed tree: they are chained inside a TreeView and take
 * effect when canonical_dump serialises it, so the module must outlive its views.
 */
#include "engine/memory/code/runtime_test_index/scopes.hpp"

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"

#include <algorithm>

namespace engine::memory::runtime_test_index {

python::Module parse_source(std::string_view source, std::string_view relpath) {
  try {
    return python::parse(source);
  } catch (const python::SyntaxError& e) {
    // The error is rebuilt with the path in front and the same offset, so a caller that parses
    // many files can tell which one failed.
    throw python::SyntaxError(std::string(relpath) + ": " + e.what(), e.offset());
  }
}

LineTable::LineTable(std::string_view source) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\n') {
      starts_.push_back(static_cast<std::uint32_t>(i + 1));
    } else if (source[i] == '\r') {
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      starts_.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }
}

long long LineTable::line_of(std::uint32_t offset) const {
  // The number of line starts at or before the offset is already the 1-based line. For "a\r\nb"
  // the starts are 0 and 3, so offset 1 gives 1 and offset 3 gives 2.
  return std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin();
}

bool is_function_kind(std::string_view kind) { return kind == "FunctionDef" || kind == "AsyncFunctionDef"; }

void walk_definitions(const python::Module& module,
                      const std::function<void(int node, const std::string& qualname)>& visit) {
  // Iterative pre-order in field order; each item carries the index of its
  // name prefix, so the prefixes are built once per definition.
  std::vector<std::string> prefixes{""};
  std::vector<std::pair<int, std::size_t>> stack{{module.root(), 0}};
  std::vector<int> children;
  while (!stack.empty()) {
    const auto [idx, prefix] = stack.back();
    stack.pop_back();
    const python::Node& n = module.node(idx);
    std::size_t inner = prefix;
    if (is_function_kind(n.kind) || n.kind == "ClassDef") {
      // This reference points into prefixes, so the name must be complete before push_back, which
      // may reallocate the vector. The visitor likewise runs before the string is moved away.
      const std::string& head = prefixes[prefix];
      std::string qualname = head.empty() ? n.field("name")->text : head + "." + n.field("name")->text;
      visit(idx, qualname);
      prefixes.push_back(std::move(qualname));
      inner = prefixes.size() - 1;
    }
    children.clear();
    for (const auto& f : n.fields) {
      if (f.kind == python::FieldKind::Node && f.node >= 0) children.push_back(f.node);
      if (f.kind == python::FieldKind::List) {
        for (int c : f.list) {
          if (c >= 0) children.push_back(c);
        }
      }
    }
    // Pushed in reverse because the stack pops its last entry first; this keeps siblings in source
    // order, on which "later definition wins" depends.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, inner);
  }
}

namespace {

std::string scope_id(std::string_view relpath, const std::string& qualname) {
  return std::string(relpath) + "::" + qualname;
}

bool is_docstring(const python::Module& m, int statement) {
  if (statement < 0) return false;
  const python::Node& s = m.node(statement);
  if (s.kind != "Expr") return false;
  const python::Field* value = s.field("value");
  if (!value || value->kind != python::FieldKind::Node || value->node < 0) return false;
  const python::Node& c = m.node(value->node);
  return c.kind == "Constant" && c.field("value")->text.starts_with("str:");
}

python::ListRewrite then(python::ListRewrite first, python::ListRewrite second) {
  // An empty rewrite cannot be called, so the other one then stands alone. When both exist, the
  // second sees the list as the first left it.
  if (!first) return second;
  return [first = std::move(first), second = std::move(second)](const python::Node& owner, const python::Field& f,
                                                                std::vector<int>& items) {
    first(owner, f, items);
    second(owner, f, items);
  };
}

}  // namespace

std::vector<ScopeRow> _qual_scopes(std::string_view source, std::string_view relpath) {
  const python::Module module = parse_source(source, relpath);
  const LineTable lines(module.source());
  std::vector<ScopeRow> rows;
  walk_definitions(module, [&](int idx, const std::string& qualname) {
    const python::Node& n = module.node(idx);
    if (!is_function_kind(n.kind)) return;
    long long start = lines.line_of(n.start);
    for (int d : n.field("decorator_list")->list) start = std::min(start, lines.line_of(module.node(d).start));
    // A node's end is exclusive, so the last byte it owns is at end - 1; an empty node falls back
    // to its start.
    const long long end = n.end > n.start ? lines.line_of(n.end - 1) : lines.line_of(n.start);
    rows.push_back({start, end, scope_id(relpath, qualname)});
  });
  return rows;
}

TreeView _strip_docstrings(const TreeView& tree) {
  const python::Module* m = tree.module;
  return {m, tree.node,
          then(tree.rewrite, [m](const python::Node&, const python::Field& f, std::vector<int>& items) {
            if (f.name == "body" && !items.empty() && is_docstring(*m, items.front())) items.erase(items.begin());
          })};
}

TreeView _shell(const TreeView& tree) {
  const python::Module* m = tree.module;
  return {m, tree.node,
          then(tree.rewrite, [m](const python::Node& owner, const python::Field& f, std::vector<int>& items) {
            // Outside a class body the Pass keeps a function's place, so [x = 1, def f] becomes [x
            // = 1, Pass] and adding a function changes the shell. In a class body the same list
            // becomes [x = 1], so adding a method beside it does not.
            const bool class_body = owner.kind == "ClassDef" && f.name == "body";
            std::vector<int> out;
            out.reserve(items.size());
            for (int i : items) {
              // Negative entries are absent items; they are tested first because they index no
              // node, and are kept as they are.
              if (i < 0 || !is_function_kind(m->node(i).kind)) out.push_back(i);
              else if (!class_body) out.push_back(python::PASS_STATEMENT);
            }
            if (class_body && out.empty()) out.push_back(python::PASS_STATEMENT);
            items = std::move(out);
          })};
}

std::string canonical_dump(const TreeView& tree) { return tree.module->dump(tree.node, tree.rewrite); }

ScopeDigests _scope_digests(std::string_view source, std::string_view relpath) {
  const python::Module module = parse_source(source, relpath);
  ScopeDigests out;
  walk_definitions(module, [&](int idx, const std::string& qualname) {
    if (!is_function_kind(module.node(idx).kind)) return;
    // Nested functions stay in the dump, so an edit inside A.f.g changes the digest of A.f as
    // well.
    const std::string text = canonical_dump(_strip_docstrings(TreeView{&module, idx, {}}));
    out.scopes[scope_id(relpath, qualname)] = common::sha256_hex(text);
  });
  out.shell = common::sha256_hex(canonical_dump(_strip_docstrings(_shell(TreeView{&module, module.root(), {}}))));
  return out;
}

const std::string& _source_bytes(const std::string& source) { return source; }

const std::string& _source_text(const std::string& source) {
  if (!common::valid_utf8(source)) throw engine::UnicodeDecodeError("'utf-8' codec can't decode the source");
  return source;
}

}  // namespace engine::memory::runtime_test_index
