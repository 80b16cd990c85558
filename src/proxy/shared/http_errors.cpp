/*
 * Builds refusals and turns them into replies: render_http_exception wraps an error's detail, has
 * json_response serialise it, then adds the error's own headers.
 */
#include "proxy/shared/http_errors.hpp"

#include "common/json_text.hpp"

namespace proxy::shared {

HTTPException _openai_http_error(int status, const std::string& message) {
  // ordered_json keeps insertion order, so "message" stays ahead of "type".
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
  // Copied last, after json_response has already set content-type on the reply.
  for (const auto& [name, value] : error.headers()) r.headers.set(name, value);
  return r;
}

}  // namespace proxy::shared
