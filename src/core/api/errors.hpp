// The core API's answers: JSON objects, the {"detail": ...} form of a
// refusal, and the error a handler raises to refuse a request.
//
// The core API is the loopback server of the memory (routes grouped by area
// in this folder): see app.hpp for the application and its route table.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/net/http_exception.hpp"

namespace core::api {

using common::net::HTTPException;

/// A JSON reply: compact, non-ASCII kept, content-type application/json.
/// Throws common::JsonEncodeError for NaN or infinite numbers (the request
/// then ends with 500, as a handler error does).
common::net::Response json_reply(int status, const nlohmann::ordered_json& body);

/// {"detail": detail} with that status.
common::net::Response detail_reply(int status, const nlohmann::ordered_json& detail);

/// The reply for an HTTPException.
common::net::Response render(const HTTPException& error);

/// "Internal Server Error" as text/plain, status 500.
/// 503 {"detail": "database is locked"} or {"detail": "disk is full"} for a
/// database error that the user can clear by waiting or freeing space; none
/// for any other error (which stays a 500).
std::optional<common::net::Response> unavailable_reply(const std::exception& error);
common::net::Response internal_error_reply();

}  // namespace core::api
