/*
 * Turns YAML text into ordered JSON and back. Reading loads every document, insists on at most
 * one, then walks the node tree recursively, with tags deciding how each scalar and collection is
 * taken. Writing walks the JSON value the same way into an emitter. Both directions share one set
 * of plain-scalar rules: the writer quotes a string exactly when the reader would resolve it to
 * something else, so a change to those rules also changes which texts get quoted.
 */
#include "engine/yaml_data.hpp"

#include <yaml-cpp/yaml.h>

#include <set>

#include "common/json_text.hpp"
#include "common/regex.hpp"

namespace engine {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kStdTag = "tag:yaml.org,2002:";

// YAML 1.1 plain-scalar resolution of the safe loaders.
Json resolve_plain(const std::string& v) {
  static const std::set<std::string> nulls = {"", "~", "null", "Null", "NULL"};
  static const std::set<std::string> trues = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::set<std::string> falses = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  if (nulls.count(v)) return nullptr;
  if (trues.count(v)) return true;
  if (falses.count(v)) return false;
  // A leading zero is allowed only for zero itself, so "007" fits neither pattern and stays text.
  // A float needs a dot, and its exponent needs a sign: "1.5e+3" is 1500.0, while "1e5" and
  // "1.5e3" stay text.
  static const common::Regex integer(R"(^[-+]?(0|[1-9][0-9_]*)$)");
  static const common::Regex floating(R"(^[-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?$)");
  // Underscores are digit separators that the number parsers would stop at, so "1_000" is parsed
  // as "1000".
  std::string digits;
  for (char c : v)
    if (c != '_') digits += c;
  if (integer.full_match(v)) {
    try {
      return std::stoll(digits);
    } catch (const std::out_of_range&) {
      // Integers beyond 64 bits keep all their digits instead of failing; the leading plus, which
      // stoll accepts, is taken off first.
      return common::make_big_integer(digits[0] == '+' ? digits.substr(1) : digits);
    }
  }
  // A lone "." fits the float pattern without a digit, and stod would throw on it, so it is left
  // as text.
  if (v != "." && floating.full_match(v)) return std::stod(digits);
  return v;
}

Json scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& v = node.Scalar();
  if (tag == "!") return v;  // quoted
  if (tag == "?" || tag.empty()) return resolve_plain(v);
  if (tag.rfind(kStdTag, 0) == 0) {
    const std::string kind = tag.substr(kStdTag.size());
    if (kind == "str") return v;
    // An explicit tag must agree with what the text resolves to: !!int 12 gives 12, !!int abc
    // falls through to the throw, and !!float 3 is widened to 3.0.
    const Json typed = resolve_plain(v);
    if ((kind == "null" && typed.is_null()) || (kind == "bool" && typed.is_boolean()) ||
        (kind == "int" && (typed.is_number_integer() || common::is_big_integer(typed))) ||
        (kind == "float" && typed.is_number()))
      return kind == "float" ? Json(typed.get<double>()) : typed;
  }
  throw YamlDataError("could not determine a constructor for the tag '" + tag + "'");
}

// Accepts an untagged collection or the standard tag of its own kind, so !!seq on a mapping
// throws. It runs before any child is converted.
void check_collection_tag(const YAML::Node& node, std::string_view kind) {
  const std::string& tag = node.Tag();
  if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kStdTag) + std::string(kind)) return;
  throw YamlDataError("could not determine a constructor for the tag '" + tag + "'");
}

bool reads_back_as_text(const std::string& text) { return resolve_plain(text).is_string(); }

void emit(YAML::Emitter& out, const Json& value) {
  if (value.is_object()) {
    if (value.empty()) {
      // Block style has no notation for an empty collection, hence the flow forms {} here and []
      // below.
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    out << YAML::BeginMap;
    for (const auto& [key, item] : value.items()) {
      out << YAML::Key;
      // Keys need the same test as values: an unquoted key such as 012 is text either way, but 12
      // or yes would be read back as a number or a boolean.
      if (reads_back_as_text(key))
        out << key;
      else
        out << YAML::DoubleQuoted << key;
      out << YAML::Value;
      emit(out, item);
    }
    out << YAML::EndMap;
  } else if (value.is_array()) {
    if (value.empty()) {
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out << YAML::BeginSeq;
    for (const auto& item : value) emit(out, item);
    out << YAML::EndSeq;
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (reads_back_as_text(text))
      out << text;
    else
      out << YAML::DoubleQuoted << text;
  } else if (value.is_null()) {
    out << YAML::Null;
  } else if (value.is_boolean()) {
    out << (value.get<bool>() ? "true" : "false");
  } else if (value.is_number_float()) {
    std::string text = common::float_repr(value.get<double>());
    if (text == "nan") text = ".nan";
    else if (text == "inf") text = ".inf";
    else if (text == "-inf") text = "-.inf";
    else if (text.find('.') == std::string::npos) text.insert(text.find('e'), ".0");
    // A repr such as "1e+16" has become "1.0e+16" by now; without the dot it would read back as
    // text.
    out << text;
  } else {
    out << common::dumps(value);  // integers, big integers included
  }
}

}  // namespace

Json yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return scalar(node);
    case YAML::NodeType::Sequence: {
      check_collection_tag(node, "seq");
      Json out = Json::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      check_collection_tag(node, "map");
      Json out = Json::object();
      for (const auto& kv : node) {
        const Json key = yaml_to_json(kv.first);
        // JSON keys must be strings, so other keys become their JSON text: 1 turns into "1" and
        // true into "true". When two keys end up equal, the later value replaces the earlier one
        // at the earlier position.
        out[key.is_string() ? key.get<std::string>() : common::dumps(key)] = yaml_to_json(kv.second);
      }
      return out;
    }
  }
  return nullptr;
}

Json parse_yaml_document(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw YamlDataError(e.what());
  }
  // Checked before any conversion, so a second document is refused even if the first has a bad
  // tag.
  if (docs.size() > 1) throw YamlDataError("expected a single document in the stream, but found another document");
  return docs.empty() ? Json(nullptr) : yaml_to_json(docs.front());
}

std::string dump_yaml(const Json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, value);
  std::string text = out.c_str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace engine
