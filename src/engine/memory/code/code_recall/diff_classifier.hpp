// The change classifier: what kind of edit one scope went through, decided
// from syntax alone. COSMETIC only when the logic hashes prove the bodies
// equal; SIGNATURE when the interface (name, parameters, plain bases)
// changed; BODY_LOGIC otherwise, and whenever the interface cannot be
// determined.
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine::memory::code_recall {

enum class ChangeClass { COSMETIC, SIGNATURE, BODY_LOGIC };

/// The text value: "cosmetic", "signature" or "body_logic".
std::string_view to_text(ChangeClass c);
/// The member for a text value, or none.
std::optional<ChangeClass> change_class_from_text(std::string_view text);
/// The members in their declared order.
inline constexpr ChangeClass CHANGE_CLASSES[] = {ChangeClass::COSMETIC, ChangeClass::SIGNATURE,
                                                 ChangeClass::BODY_LOGIC};

/// The interface of a Python function: ("func", name, parameter names,
/// (* name or none, ** name or none)).
struct PythonFunctionSignature {
  std::string name;
  std::vector<std::string> params;  // positional-only, ordinary, keyword-only
  std::optional<std::string> vararg;
  std::optional<std::string> kwarg;
  bool operator==(const PythonFunctionSignature&) const = default;
};

/// The interface of a Python class: ("class", name, plain-identifier bases).
struct PythonClassSignature {
  std::string name;
  std::vector<std::string> bases;
  bool operator==(const PythonClassSignature&) const = default;
};

using PythonSignature = std::variant<PythonFunctionSignature, PythonClassSignature>;

/// The interface of another language's first scope: its name and the raw
/// text of its `parameters` field (none when it has none).
struct TreeSitterSignature {
  std::string name;
  std::optional<std::string> parameters;
  bool operator==(const TreeSitterSignature&) const = default;
};

/// The interface of the first top-level function or class of `body`, or
/// none. Throws python::SyntaxError when the body is not valid Python.
std::optional<PythonSignature> _python_signature(std::string_view body);

/// The interface of the first scope node of `body`, or none (no parser, a
/// failed parse, no scope). Never throws.
std::optional<TreeSitterSignature> _treesitter_signature(std::string_view body, std::string_view lang);

/// Classifies the edit from `old_body` to `new_body` of one scope.
ChangeClass classify_change(std::string_view old_body, std::string_view new_body, std::string_view lang = "python");

}  // namespace engine::memory::code_recall
