/*
 * Turns a tool's declared parameters into the JSON schema shown to clients and into the check
 * applied to a call's arguments. `input_schema` and `bind_arguments` walk the same `params` list
 * and treat a parameter without a default as required, so what is published and what is enforced
 * agree. A new ParamType needs a case in `type_schema`, `type_word` and `coerce` alike.
 */
#include "core/mcp/tool.hpp"

#include <cmath>
#include <limits>

namespace core::mcp {

namespace {

Json type_schema(ParamType type) {
  switch (type) {
    case ParamType::text:
      return Json{{"type", "string"}};
    case ParamType::optional_text:
      return Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}};
    case ParamType::integer:
      return Json{{"type", "integer"}};
  }
  return Json::object();
}

const char* type_word(ParamType type) {
  switch (type) {
    case ParamType::text:
      return "a string";
    case ParamType::optional_text:
      return "a string or null";
    case ParamType::integer:
      return "an integer";
  }
  return "a value";
}

// The value as the parameter takes it, or nullopt when it does not fit.
std::optional<Json> coerce(ParamType type, const Json& value) {
  switch (type) {
    case ParamType::optional_text:
      if (value.is_null()) return value;
      [[fallthrough]];
    case ParamType::text:
      if (value.is_string()) return value;
      return std::nullopt;
    // Booleans fail both number tests and are refused. The 9.2e18 limit lies just under 2^63
    // (about 9.223e18), so the cast to int64 cannot overflow.
    case ParamType::integer:
      if (value.is_number_integer()) return value;
      if (value.is_number_float()) {
        // 5.0 is the integer 5; 5.5, NaN and values past 64 bits are not.
        double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return Json(static_cast<std::int64_t>(d));
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Json input_schema(const ToolHandler& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : tool.params) {
    Json prop = type_schema(p.type);
    if (!p.description.empty()) prop["description"] = p.description;
    // A default of JSON null is still a default: it is published as null and the parameter stays
    // optional. Only an empty optional makes it required.
    if (p.default_value) prop["default"] = *p.default_value;
    else required.push_back(p.name);
    properties[p.name] = std::move(prop);
  }
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

Json bind_arguments(const ToolHandler& tool, const Json& arguments) {
  if (!arguments.is_null() && !arguments.is_object())
    throw InvalidArguments("arguments must be an object");
  Json bound = Json::object();
  // Stops at the first parameter that does not fit, in declared order. An argument sent as null
  // counts as present, so it does not get the default: it passes for optional_text and is refused
  // for the other types.
  for (const auto& p : tool.params) {
    auto it = arguments.is_object() ? arguments.find(p.name) : arguments.end();
    if (!arguments.is_object() || it == arguments.end()) {
      if (!p.default_value) throw InvalidArguments("missing required argument '" + p.name + "'");
      bound[p.name] = *p.default_value;
      continue;
    }
    auto value = coerce(p.type, *it);
    if (!value) throw InvalidArguments("argument '" + p.name + "' must be " + type_word(p.type));
    bound[p.name] = std::move(*value);
  }
  return bound;
}

}  // namespace core::mcp
