/*
 * Builds the proxy's own JSON error replies. A handler throws an HTTPException, often one made by
 * _openai_http_error, and render_http_exception later turns it into a response through
 * json_response.
 */
#include "harness/server/http_errors.hpp"

#include "common/json_text.hpp"

namespace harness::server {

namespace {
// A string detail is used without JSON quotes, so 400 and "bad" give "400: bad". Other details are
// dumped with invalid UTF-8 replaced, because the default handler would throw while the exception
// is being built.
std::string what_of(int status, const nlohmann::ordered_json& detail) {
  if (detail.is_string()) return std::to_string(status) + ": " + detail.get<std::string>();
  return std::to_string(status) + ": " + detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

// The base class is initialised first, so what_of reads `detail` before it is moved into the
// member.
HTTPException::HTTPException(int status_code, nlohmann::ordered_json detail, common::net::Headers headers)
    : std::runtime_error(what_of(status_code, detail)),
      status_code_(status_code),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

HTTPException _openai_http_error(int status, const std::string& message) {
  nlohmann::ordered_json error;
  error["message"] = message;
  error["type"] = "invalid_request_error";
  nlohmann::ordered_json detail;
  detail["error"] = std::move(error);
  return HTTPException(status, std::move(detail));
}

common::net::Response json_response(int status, const nlohmann::ordered_json& body) {
  common::net::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = common::dumps(body, common::json_style::compact);
  return r;
}

common::net::Response render_http_exception(const HTTPException& error) {
  nlohmann::ordered_json body;
  body["detail"] = error.detail();
  auto r = json_response(error.status_code(), body);
  // Applied last, so an error's own content-type replaces the JSON default.
  for (const auto& [name, value] : error.headers()) r.headers.set(name, value);
  return r;
}

}  // namespace harness::server
