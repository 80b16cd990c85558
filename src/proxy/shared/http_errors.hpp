// Errors with which the proxy refuses a request itself, and their rendering:
// a JSON body whose only member "detail" holds the error's detail.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/net/http_exception.hpp"

namespace proxy::shared {

using common::net::HTTPException;

/// The proxy's own refusal: detail {"error": {"message": message, "type":
/// "invalid_request_error"}} whatever the status. Returned, not thrown.
HTTPException _openai_http_error(int status, const std::string& message);

/// A JSON reply (compact, non-ASCII kept) with content-type application/json.
common::net::Response json_response(int status, const nlohmann::ordered_json& body);

/// The reply for an HTTPException: {"detail": ...} plus its headers.
common::net::Response render_http_exception(const HTTPException& error);

}  // namespace proxy::shared
