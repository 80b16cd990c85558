/*
 * Sorts parsed JSON-RPC messages into kinds and builds the replies. A body goes through
 * parse_message and then classify, and an object made by result or error becomes text in to_text.
 * No state is kept between calls.
 */
#include "core/mcp/jsonrpc.hpp"

#include <cmath>

#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace core::mcp::jsonrpc {

Kind classify(const Json& message) {
  if (!message.is_object()) return Kind::invalid;
  auto version = message.find("jsonrpc");
  // The comparison is with a string, so a numeric 2.0 is invalid.
  if (version == message.end() || *version != "2.0") return Kind::invalid;
  auto id = message.find("id");
  const bool has_id = id != message.end();
  // An explicit null id is refused here rather than read as a notification, which must lack the
  // key.
  if (has_id && !is_valid_id(*id)) return Kind::invalid;
  if (auto method = message.find("method"); method != message.end()) {
    if (!method->is_string()) return Kind::invalid;
    return has_id ? Kind::request : Kind::notification;
  }
  if (!has_id) return Kind::invalid;
  const bool has_result = message.contains("result");
  const bool has_error = message.contains("error");
  // Exactly one of the two keys must be present; contains looks at the key alone, so a null result
  // still counts.
  return has_result != has_error ? Kind::response : Kind::invalid;
}

bool is_valid_id(const Json& id) {
  // Floats also satisfy is_number, so the finite check has to come first.
  if (id.is_number_float()) return std::isfinite(id.get<double>());
  return id.is_string() || id.is_number();
}

common::net::Task<std::optional<Json>> parse_message(std::string body) {
  std::optional<Json> message;
  auto parse = [&] {
    try {
      message = common::parse_json(body);
    } catch (const std::exception&) {
      message.reset();
    }
  };
  if (body.size() > common::net::INLINE_DECODE_BYTES) {
    co_await common::net::offload(parse);
  } else {
    parse();
  }
  co_return message;
}

Json result(const Json& id, Json result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json error(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

std::string to_text(const Json& message) { return common::dumps(message, common::json_style::compact); }

bool is_json_content_type(std::string_view content_type) {
  // Without a semicolon find gives npos, and substr then takes the whole header.
  auto semi = content_type.find(';');
  return common::ascii_lower(common::strip(content_type.substr(0, semi))) == "application/json";
}

}  // namespace core::mcp::jsonrpc
