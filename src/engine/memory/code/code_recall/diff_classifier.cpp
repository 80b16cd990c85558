/*
 * Compares two versions of a scope in two steps: equal logic hashes settle the edit as cosmetic,
 * and otherwise the interfaces taken from both versions decide between signature and body logic.
 * Python bodies go through the `python::` syntax tree, other languages through tree-sitter. The
 * two routes treat a missing interface differently: for Python, one that appears or vanishes
 * counts as a signature change, while the tree-sitter route needs an interface on both sides.
 */
#include "engine/memory/code/code_recall/diff_classifier.hpp"

#include "common/pytext.hpp"
#include "engine/memory/code/code_recall/logic_hash.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"
#include "engine/memory/code/code_recall/treesitter_chunk.hpp"

namespace engine::memory::code_recall {

namespace {

std::vector<std::string> arg_names(const python::Module& m, const python::Field* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (int a : list->list) out.push_back(m.node(a).field("arg")->text);
  return out;
}

std::optional<std::string> optional_arg(const python::Module& m, const python::Field* f) {
  if (!f || f->kind != python::FieldKind::Node) return std::nullopt;
  return m.node(f->node).field("arg")->text;
}

}  // namespace

std::string_view to_text(ChangeClass c) {
  switch (c) {
    case ChangeClass::COSMETIC: return "cosmetic";
    case ChangeClass::SIGNATURE: return "signature";
    case ChangeClass::BODY_LOGIC: return "body_logic";
  }
  return "body_logic";
}

std::optional<ChangeClass> change_class_from_text(std::string_view text) {
  for (ChangeClass c : CHANGE_CLASSES) {
    if (to_text(c) == text) return c;
  }
  return std::nullopt;
}

std::optional<PythonSignature> _python_signature(std::string_view body) {
  const python::Module m = python::parse(body);
  for (int stmt : m.node(m.root()).field("body")->list) {
    const python::Node& n = m.node(stmt);
    if (n.kind == "FunctionDef" || n.kind == "AsyncFunctionDef") {
      const python::Node& args = m.node(n.field("args")->node);
      PythonFunctionSignature sig;
      sig.name = n.field("name")->text;
      // The groups are joined into one list in this order, without defaults or annotations:
      // editing `f(a=1)` to `f(a=2)` leaves {a} on both sides and ends as BODY_LOGIC, while `f(a,
      // b)` gives {a, b} and so SIGNATURE.
      for (std::string_view group : {"posonlyargs", "args", "kwonlyargs"}) {
        auto names = arg_names(m, args.field(group));
        sig.params.insert(sig.params.end(), names.begin(), names.end());
      }
      sig.vararg = optional_arg(m, args.field("vararg"));
      sig.kwarg = optional_arg(m, args.field("kwarg"));
      return sig;
    }
    if (n.kind == "ClassDef") {
      PythonClassSignature sig;
      sig.name = n.field("name")->text;
      for (int base : n.field("bases")->list) {
        const python::Node& b = m.node(base);
        // Bases written as other expressions, such as `pkg.Base`, are skipped, so swapping one for
        // another leaves the signature equal.
        if (b.kind == "Name") sig.bases.push_back(b.field("id")->text);
      }
      return sig;
    }
  }
  return std::nullopt;
}

std::optional<TreeSitterSignature> _treesitter_signature(std::string_view body, std::string_view lang) {
  try {
    TSParser* parser = _parser(lang);
    if (!parser) return std::nullopt;
    const RegistryEntry* entry = registry().entry(lang);
    // Node offsets refer to the parsed text, so names and parameters must be cut from this same
    // cleaned string, not from `body`.
    const std::string bytes = common::drop_invalid_utf8(body);
    TreePtr tree = parse_bytes(parser, bytes);
    if (!tree) return std::nullopt;
    std::optional<TreeSitterSignature> found;
    walk_preorder(ts_tree_root_node(tree.get()), [&](TSNode node) {
      // Returning false only keeps the walk out of a node's children; this test makes the first
      // scope in preorder win over later siblings.
      if (found) return false;
      if (!entry->scopes.contains(ts_node_type(node))) return true;
      TSNode params = ts_node_child_by_field_name(node, "parameters", 10);
      found = TreeSitterSignature{_name_of(node, bytes),
                                  ts_node_is_null(params) ? std::nullopt
                                                          : std::optional<std::string>(node_text(params, bytes))};
      return false;
    });
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ChangeClass classify_change(std::string_view old_body, std::string_view new_body, std::string_view lang) {
  if (canonical_logic_hash(old_body, lang) == canonical_logic_hash(new_body, lang)) return ChangeClass::COSMETIC;
  if (lang == "python") {
    std::optional<PythonSignature> before, after;
    try {
      before = _python_signature(old_body);
      after = _python_signature(new_body);
    } catch (const python::SyntaxError&) {
      return ChangeClass::BODY_LOGIC;
    }
    // Two missing interfaces compare equal and give BODY_LOGIC; a function turned into a class
    // differs by variant alternative and gives SIGNATURE.
    return before == after ? ChangeClass::BODY_LOGIC : ChangeClass::SIGNATURE;
  }
  auto before = _treesitter_signature(old_body, lang);
  auto after = _treesitter_signature(new_body, lang);
  if (before && after && *before != *after) return ChangeClass::SIGNATURE;
  return ChangeClass::BODY_LOGIC;
}

}  // namespace engine::memory::code_recall
