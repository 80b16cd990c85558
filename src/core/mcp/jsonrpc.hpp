// JSON-RPC 2.0 as the MCP transports carry it: telling requests,
// notifications and responses apart, and building answers and error
// objects. One message per call (no batches).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "core/mcp/tool.hpp"

namespace core::mcp::jsonrpc {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

enum class Kind {
  request,       ///< "method" and an "id" (see is_valid_id)
  notification,  ///< "method" without "id"
  response,      ///< "id" with "result" or "error", no "method"
  invalid,       ///< anything else, "jsonrpc" other than "2.0" included
};

Kind classify(const Json& message);

/// An id a message may carry: a string or a finite number (NaN and the
/// infinities cannot be written back as JSON). A message with any other id
/// is invalid, and its refusal carries "id": null.
bool is_valid_id(const Json& id);

/// The message a request body holds, or nullopt when it is no JSON. A body
/// larger than common::net::INLINE_DECODE_BYTES is decoded on the worker
/// pool.
common::net::Task<std::optional<Json>> parse_message(std::string body);

/// {"jsonrpc": "2.0", "id": id, "result": result}.
Json result(const Json& id, Json result);
/// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}.
Json error(const Json& id, int code, std::string_view message);

/// The wire form of a message: compact JSON with non-ASCII kept.
std::string to_text(const Json& message);

/// Whether a Content-Type header names JSON ("application/json", any
/// parameters, letter case ignored).
bool is_json_content_type(std::string_view content_type);

}  // namespace core::mcp::jsonrpc
