/*
 * Formats a refusal's status and detail into the exception text and keeps both with the reply
 * headers.
 */
#include "common/net/http_exception.hpp"

namespace common::net {
namespace {

std::string what_of(int status, const nlohmann::ordered_json& detail) {
  if (detail.is_string()) return std::to_string(status) + ": " + detail.get<std::string>();
  // The replace handler keeps invalid UTF-8 in detail from throwing here.
  return std::to_string(status) + ": " + detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// The base is initialised first, so what_of reads detail before the move.
HTTPException::HTTPException(int status_code, nlohmann::ordered_json detail, Headers headers)
    : std::runtime_error(what_of(status_code, detail)),
      status_code_(status_code),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

}  // namespace common::net
