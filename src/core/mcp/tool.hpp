// What an MCP tool is to the server: a handler with named, typed parameters,
// a description, and a function from the bound arguments to one JSON object.
//
// The server publishes a tool's input schema from its parameters and checks
// a call's arguments against them before the function runs: a wrong type or
// a missing required argument is refused with an error naming the argument,
// and arguments the tool does not declare are ignored. Defaults are filled
// in, so the function sees every declared parameter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::mcp {

using Json = nlohmann::ordered_json;

enum class ParamType {
  text,           ///< a JSON string
  optional_text,  ///< a JSON string or null
  integer,        ///< a JSON integer (a float with an integral value too; never a boolean)
};

struct ToolParam {
  std::string name;
  ParamType type = ParamType::text;
  /// The value used when the call does not carry the argument; nullopt makes
  /// the parameter required.
  std::optional<Json> default_value;
  /// Shown in the input schema when not empty.
  std::string description;
};

/// One tool. Identity matters where tools are registered: the same tool is
/// the same object (the same shared_ptr target), not an equal one.
struct ToolHandler {
  std::string description;
  std::vector<ToolParam> params;
  /// Runs on a worker thread with the bound arguments (an object holding
  /// every parameter). Returns the result object; an exception becomes a
  /// failed tool call carrying its text. Must be safe to call concurrently.
  std::function<Json(const Json& arguments)> fn;
};
using ToolHandlerPtr = std::shared_ptr<const ToolHandler>;

/// Arguments that do not fit a tool's parameters; the message names the
/// argument.
class InvalidArguments : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// The tool's input schema: {"type": "object", "properties": {...},
/// "required": [...]} with each parameter's type, default and description,
/// in parameter order ("required" only when some parameter is).
Json input_schema(const ToolHandler& tool);

/// The call's arguments bound to the parameters (an absent `arguments` is an
/// empty object). Throws InvalidArguments for arguments that are not an
/// object, a missing required argument or a value of the wrong type.
Json bind_arguments(const ToolHandler& tool, const Json& arguments);

}  // namespace core::mcp
