// Errors with which the proxy refuses a request itself, and their rendering:
// a JSON body whose only member "detail" holds the error's detail.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"

namespace harness::server {

/// An HTTP error a handler throws to end its request with `status_code` and
/// the body {"detail": detail}. Extra `headers` go on the reply.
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

/// The proxy's own refusal: detail {"error": {"message": message, "type":
/// "invalid_request_error"}} whatever the status. Returned, not thrown.
HTTPException _openai_http_error(int status, const std::string& message);

/// A JSON reply (compact, non-ASCII kept) with content-type application/json.
common::net::Response json_response(int status, const nlohmann::ordered_json& body);

/// The reply for an HTTPException: {"detail": ...} plus its headers.
common::net::Response render_http_exception(const HTTPException& error);

}  // namespace harness::server
