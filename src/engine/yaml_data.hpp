// YAML as plain data: mappings, sequences and scalars read into an
// order-keeping JSON value (plain scalars resolved as the safe loaders of
// YAML 1.1 resolve them: null, booleans, integers, floats, else text; quoted
// scalars stay text), and such a value written back as block-style YAML with
// keys in their order and non-ASCII characters as they are.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace YAML {
class Node;
}

namespace engine {

/// Text that is not one plain-data YAML document (a syntax error, a tag of
/// its own such as "!python/object", a second document).
class YamlDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The node as plain data. Standard tags (!!str, !!int, !!float, !!bool,
/// !!null, !!map, !!seq) are honoured; any other tag throws YamlDataError.
nlohmann::ordered_json yaml_to_json(const YAML::Node& node);

/// One document (null for an empty one or comments only). Throws YamlDataError.
nlohmann::ordered_json parse_yaml_document(std::string_view text);

/// Block-style YAML of `value` ending in one line feed; texts that would read
/// back as another type are quoted.
std::string dump_yaml(const nlohmann::ordered_json& value);

}  // namespace engine
