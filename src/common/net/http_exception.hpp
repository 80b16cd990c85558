// The error a request handler raises to refuse its request with a status and
// a {"detail": ...} body; the proxy and the core render it the same way.
#pragma once

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"

namespace common::net {

/// Raised by a handler to end its request with `status_code` and the body
/// {"detail": detail}. Extra `headers` go on the reply. what() reads
/// "<status>: <detail>" (a string detail as is, other JSON compact).
class HTTPException : public std::runtime_error {
 public:
  HTTPException(int status_code, nlohmann::ordered_json detail, Headers headers = {});
  int status_code() const { return status_code_; }
  const nlohmann::ordered_json& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_code_;
  nlohmann::ordered_json detail_;
  Headers headers_;
};

}  // namespace common::net
