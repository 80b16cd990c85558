/*
 * Wraps toml++ so that callers get typed errors from parsing and Python-like truth and text for
 * the parsed values. Text conversion is a pair of mutually recursive functions: text_form handles
 * a value at the top, and repr_form handles what sits inside an array or table.
 */
#include "settings/toml_values.hpp"

#include <sstream>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace settings {

toml::table parse_toml_document(std::string_view text, std::string_view source) {
  // Checked before parsing, so bad bytes get their own error type instead of a syntax error.
  if (!common::valid_utf8(text))
    throw common::UnicodeDecodeError(std::string(source) + " is not valid UTF-8 text");
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " (" << source << ", line " << e.source().begin.line << ", column "
        << e.source().begin.column << ")";
    throw common::TOMLDecodeError(msg.str());
  }
}

// The text "false" is true because it is not empty, while 0.0 and -0.0 are false and NaN is true.
bool toml_truthy(const toml::node& node) {
  if (auto b = node.as_boolean()) return b->get();
  if (auto i = node.as_integer()) return i->get() != 0;
  if (auto f = node.as_floating_point()) return f->get() != 0.0;
  if (auto s = node.as_string()) return !s->get().empty();
  if (auto a = node.as_array()) return !a->empty();
  if (auto t = node.as_table()) return !t->empty();
  return true;
}

namespace {

// Declared ahead because text_form calls it for nested values and it calls text_form back.
std::string repr_form(const toml::node& node);

std::string text_form(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto f = node.as_floating_point()) return common::float_repr(f->get());
  if (auto b = node.as_boolean()) return b->get() ? "True" : "False";
  if (auto a = node.as_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : *a) {
      if (!first) out += ", ";
      first = false;
      out += repr_form(item);
    }
    return out + "]";
  }
  if (auto t = node.as_table()) {
    std::string out = "{";
    bool first = true;
    // A toml++ table iterates in key order, so two tables with the same content give the same text
    // however they were laid out.
    for (const auto& [key, value] : *t) {
      if (!first) out += ", ";
      first = false;
      out += common::py_repr(key.str()) + ": " + repr_form(value);
    }
    return out + "}";
  }
  std::ostringstream os;  // dates and times
  // The visitor is instantiated for every node type, so the compile-time test limits the streaming
  // to dates and times.
  node.visit([&](const auto& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                  toml::is_date_time<decltype(v)>)
      os << v;
  });
  return os.str();
}

std::string repr_form(const toml::node& node) {
  // Only strings differ from text_form: `a` stays bare at the top but is quoted inside an array,
  // so ["a", 1] becomes ['a', 1].
  if (auto s = node.as_string()) return common::py_repr(s->get());
  return text_form(node);
}

}  // namespace

std::string toml_text_form(const toml::node& node) { return text_form(node); }

// A value that is set but false, such as 0, "" or an empty array, gives nullopt just like a
// missing node.
std::optional<std::string> toml_configured_text(const toml::node* node) {
  if (!node || !toml_truthy(*node)) return std::nullopt;
  return toml_text_form(*node);
}

}  // namespace settings
