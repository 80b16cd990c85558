/*
 * Spots revert commits by their message and checks whether an edit between two versions of a
 * Python source gave a top-level name a certain value. For the check, _top_level_values parses
 * each version and hands the right-hand sides of simple assignments to Literal, which turns syntax
 * nodes into PyValue objects without running any code. ast_confirms then compares the two results
 * by name. NotLiteral is the internal signal for an expression outside the literal subset; it is
 * caught per statement, so one computed value does not stop the rest.
 */
#include "engine/memory/code/change_awareness/signals.hpp"

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"

namespace engine::memory::change_awareness {

namespace python = code_recall::python;

namespace {

// (*LF): "^" follows line feeds only, whatever PCRE2's build default.
const common::Regex& revert_re() {
  // The line-start anchor belongs to the first alternative only; the second matches anywhere in
  // the message.
  static const common::Regex re{R"((*LF)^Revert "|This reverts commit [0-9a-f]{7,40})",
                                common::Regex::Options{.multiline = true}};
  return re;
}

const common::Regex& reverted_sha_re() {
  // Needs the hash, so a message with just a Revert title counts as a revert but yields nothing
  // here.
  static const common::Regex re{"This reverts commit ([0-9a-f]{7,40})"};
  return re;
}

// A node that is not a literal: the statement is skipped.
struct NotLiteral {};

// The text a string or bytes constant carries (its repr) back to its value.
// A \udcXX escape (XX >= 80) stands for a byte that is not part of a UTF-8
// sequence; every other escape for a code point.
std::string unrepr(std::string_view quoted) {
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    std::size_t digits = 0;
    switch (e) {
      case 't': out += '\t'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: out += e; continue;  // \\ \' \"
    }
    // i is on the escape letter; adding the digit count puts it on the last digit, and the loop's
    // increment moves past that.
    const auto cp = static_cast<char32_t>(std::stoul(std::string(body.substr(i + 1, digits)), nullptr, 16));
    i += digits;
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out += static_cast<char>(cp - 0xDC00);
    } else {
      common::append_utf8(out, cp);
    }
  }
  return out;
}

PyValue constant(std::string_view text) {
  if (text == "True") return PyValue::boolean(true);
  if (text == "False") return PyValue::boolean(false);
  if (text == "None") return PyValue::none();
  if (text == "Ellipsis") return PyValue::ellipsis();
  // Other constants carry a type tag before the first colon, as in int:5; later colons belong to
  // the value.
  const std::size_t colon = text.find(':');
  const std::string_view tag = text.substr(0, colon), rest = text.substr(colon + 1);
  if (tag == "int") return PyValue::integer(rest);
  if (tag == "float") return PyValue::floating(std::strtod(std::string(rest).c_str(), nullptr));
  if (tag == "complex") return PyValue::complex(0.0, std::strtod(std::string(rest).c_str(), nullptr));
  if (tag == "str") return PyValue::str(unrepr(rest));
  if (tag == "bytes") return PyValue::bytes(unrepr(rest));
  throw NotLiteral{};
}

// float(int): correctly rounded; too large raises as the language does.
double int_to_double(const PyValue& v) {
  // strtod does not reset errno on success, so an old value must be cleared. ERANGE can also mean
  // underflow, which the size check below lets through.
  errno = 0;
  const double d = std::strtod(v.text().c_str(), nullptr);
  if (errno == ERANGE && std::abs(d) > 1.0) throw OverflowError("int too large to convert to float");
  return d;
}

// Both parts of a complex number are negated, so -2j gets the real part -0.0 and displays as
// "(-0-2j)".
PyValue negate(const PyValue& v) {
  switch (v.kind()) {
    case PyValue::Kind::Int:
      if (v.text() == "0") return v;
      return PyValue::integer(v.text()[0] == '-' ? v.text().substr(1) : "-" + v.text());
    case PyValue::Kind::Float: return PyValue::floating(-v.real());
    default: return PyValue::complex(-v.real(), -v.imag());
  }
}

// The language's safe literal evaluation over the syntax tree.
class Literal {
 public:
  explicit Literal(const python::Module& m) : m_(m) {}

  // Throws NotLiteral for unsupported nodes. The TypeError of an unhashable member and the
  // OverflowError of int_to_double are not caught in _top_level_values and reach its caller.
  PyValue convert(int idx) const {
    const python::Node& n = m_.node(idx);
    if (n.kind == "Constant") return constant(n.field("value")->text);
    if (n.kind == "Tuple" || n.kind == "List") {
      std::vector<PyValue> items;
      for (const int e : n.field("elts")->list) items.push_back(convert(e));
      return n.kind == "Tuple" ? PyValue::tuple(std::move(items)) : PyValue::list(std::move(items));
    }
    if (n.kind == "Set") {
      // Each member is hashed as it comes: an unhashable one raises before
      // a later member is looked at.
      PyValue set = PyValue::empty_set();
      for (const int e : n.field("elts")->list) set.add(convert(e));
      return set;
    }
    if (n.kind == "Call" && is_bare_set_call(n)) return PyValue::empty_set();
    if (n.kind == "Dict") {
      PyValue dict = PyValue::empty_dict();
      const auto& keys = n.field("keys")->list;
      const auto& values = n.field("values")->list;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] < 0) throw NotLiteral{};  // **mapping
        PyValue key = convert(keys[i]);
        // The value is converted before put hashes the key, so a non-literal value raises
        // NotLiteral even when the key is unhashable.
        dict.put(std::move(key), convert(values[i]));
      }
      return dict;
    }
    if (n.kind == "BinOp") {
      // Accepts a real number, signed or not, then + or - and an unsigned complex: 3-2j gives
      // complex(3.0, -2.0). Other sums, such as 1+2, fall through to signed_number, which throws
      // NotLiteral.
      const std::string_view op = m_.node(n.field("op")->node).kind;
      if (op == "Add" || op == "Sub") {
        const PyValue left = signed_number(n.field("left")->node);
        const PyValue right = number(n.field("right")->node);
        if ((left.kind() == PyValue::Kind::Int || left.kind() == PyValue::Kind::Float) &&
            right.kind() == PyValue::Kind::Complex) {
          const double x = left.kind() == PyValue::Kind::Int ? int_to_double(left) : left.real();
          // complex(x, 0.0) +/- right, part by part.
          return op == "Add" ? PyValue::complex(x + right.real(), 0.0 + right.imag())
                             : PyValue::complex(x - right.real(), 0.0 - right.imag());
        }
      }
    }
    return signed_number(idx);
  }

 private:
  bool is_bare_set_call(const python::Node& n) const {
    const python::Node& func = m_.node(n.field("func")->node);
    return func.kind == "Name" && func.field("id")->text == "set" && n.field("args")->list.empty() &&
           n.field("keywords")->list.empty();
  }

  // An int, float or complex constant (not a bool).
  PyValue number(int idx) const {
    const python::Node& n = m_.node(idx);
    if (n.kind != "Constant") throw NotLiteral{};
    // constant() also accepts strings, booleans and None; rejecting them here makes -True a
    // non-literal, while a bare True is handled at the top of convert.
    PyValue v = constant(n.field("value")->text);
    const auto k = v.kind();
    if (k != PyValue::Kind::Int && k != PyValue::Kind::Float && k != PyValue::Kind::Complex) throw NotLiteral{};
    return v;
  }

  // A number with at most one unary sign.
  PyValue signed_number(int idx) const {
    const python::Node& n = m_.node(idx);
    if (n.kind == "UnaryOp") {
      const std::string_view op = m_.node(n.field("op")->node).kind;
      // The operand goes to number(), not back here, so a doubled sign throws NotLiteral.
      if (op == "UAdd") return number(n.field("operand")->node);
      if (op == "USub") return negate(number(n.field("operand")->node));
    }
    return number(idx);
  }

  const python::Module& m_;
};

}  // namespace

bool is_revert_commit(std::optional<std::string_view> commit_message) {
  if (!commit_message || commit_message->empty()) return false;
  return revert_re().contains(*commit_message);
}

std::optional<std::string> reverted_sha(std::optional<std::string_view> commit_message) {
  const auto m = reverted_sha_re().search(commit_message.value_or(""));
  if (!m) return std::nullopt;
  return std::string(m->str(1));
}

ValueMap _top_level_values(std::string_view src) {
  ValueMap out;
  std::optional<python::Module> module;
  try {
    module.emplace(python::parse(src));
  } catch (const python::SyntaxError&) {
    // An empty result on either side makes ast_confirms return false.
    return out;
  }
  const Literal literal(*module);
  std::unordered_map<std::string, std::size_t> position;
  // Only the module's own statements are visited; assignments inside functions, classes or if
  // blocks are not seen.
  for (const int stmt : module->node(module->root()).field("body")->list) {
    const python::Node& n = module->node(stmt);
    if (n.kind != "Assign") continue;
    const auto& targets = n.field("targets")->list;
    // Skips a = b = 1, which has two targets, and a, b = 1, 2, whose target is a tuple.
    if (targets.size() != 1 || module->node(targets[0]).kind != "Name") continue;
    const std::string name = module->node(targets[0]).field("id")->text;
    try {
      // Converted before position is touched, so a throw leaves no entry pointing past the end of
      // out. X = 1, Y = 2, X = 3 gives X with 3, then Y with 2.
      PyValue value = literal.convert(n.field("value")->node);
      const auto [it, fresh] = position.emplace(name, out.size());
      if (fresh) {
        out.emplace_back(name, std::move(value));
      } else {
        out[it->second].second = std::move(value);  // keeps the name's place
      }
    } catch (const NotLiteral&) {
      // not a literal: the name keeps any earlier literal value
    }
  }
  return out;
}

bool ast_confirms(std::string_view pre_src, std::string_view post_src, const PyValue& value) {
  const ValueMap pre = _top_level_values(pre_src);
  const ValueMap post = _top_level_values(post_src);
  std::unordered_map<std::string_view, const PyValue*> before;
  // Keys and pointers refer into pre, which must stay alive and unchanged while before is in use.
  for (const auto& [name, v] : pre) before.emplace(name, &v);
  const std::string target = py_display(value);
  for (const auto& [name, post_value] : post) {
    const auto it = before.find(name);
    // Names missing from the old source do not count, nor do equal values: 30 to 30.0 is no
    // change.
    if (it == before.end() || *it->second == post_value) continue;
    // Compares display text, so an edit from 30 to 60 is confirmed by the string "60" as well as
    // by the integer 60.
    if (py_display(post_value) == target) return true;
  }
  return false;
}

bool ast_confirms(std::string_view pre_src, std::string_view post_src, std::string_view value) {
  return ast_confirms(pre_src, post_src, PyValue::str(std::string(value)));
}

}  // namespace engine::memory::change_awareness
