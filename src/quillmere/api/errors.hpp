// The core API's answers: JSON objects, the {"detail": ...} form of a
// refusal, and the error a handler raises to refuse a request.
//
// The core API is the loopback server of the memory (routes grouped by area
// in this folder): see app.hpp for the application and its route table.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"

namespace quillmere::api {

/// Raised by a handler to end its request with `status_code` and the body
/// {"detail": detail}. Extra `headers` go on the reply.
class HTTPException : public std::runtime_error {
 public:
  HTTPException(int status_code, nlohmann::ordered_json detail, common::net::Headers headers = {});
  int status_code() const { return status_code_; }
  const nlohmann::ordered_json& detail() const { return detail_; }
  const common::net::Headers& headers() const { return headers_; }

 private:
  int status_code_;
  nlohmann::ordered_json detail_;
  common::net::Headers headers_;
};

/// A JSON reply: compact, non-ASCII kept, content-type application/json.
/// Throws common::JsonEncodeError for NaN or infinite numbers (the request
/// then ends with 500, as a handler error does).
common::net::Response json_reply(int status, const nlohmann::ordered_json& body);

/// {"detail": detail} with that status.
common::net::Response detail_reply(int status, const nlohmann::ordered_json& detail);

/// The reply for an HTTPException.
common::net::Response render(const HTTPException& error);

/// "Internal Server Error" as text/plain, status 500.
common::net::Response internal_error_reply();

}  // namespace quillmere::api
