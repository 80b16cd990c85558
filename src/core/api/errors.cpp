/*
 * Builds the core API's responses. json_reply is the base for all JSON answers: detail_reply wraps
 * its argument and calls it, and both render and unavailable_reply go through detail_reply.
 * internal_error_reply uses plain text and no JSON encoder, so it also works after encoding has
 * failed.
 */
#include "core/api/errors.hpp"

#include <sqlite3.h>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"

namespace core::api {

common::net::Response json_reply(int status, const nlohmann::ordered_json& body) {
  static constexpr common::JsonStyle kStyle{.compact = true, .ensure_ascii = false, .allow_nan = false};
  common::net::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = common::dumps(body, kStyle);
  return r;
}

common::net::Response detail_reply(int status, const nlohmann::ordered_json& detail) {
  nlohmann::ordered_json body;
  body["detail"] = detail;
  return json_reply(status, body);
}

common::net::Response render(const HTTPException& error) {
  auto r = detail_reply(error.status_code(), error.detail());
  // Set last, after json_reply has put its content-type in place.
  for (const auto& [name, value] : error.headers()) r.headers.set(name, value);
  return r;
}

std::optional<common::net::Response> unavailable_reply(const std::exception& error) {
  const auto* db = dynamic_cast<const core::Error*>(&error);
  if (db == nullptr) return std::nullopt;
  const char* reason = nullptr;
  // Extended SQLite codes such as SQLITE_BUSY_SNAPSHOT share the primary code SQLITE_BUSY, so they
  // need no case of their own.
  switch (db->primary_code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      reason = "database is locked";
      break;
    case SQLITE_FULL:
      reason = "disk is full";
      break;
    default:
      return std::nullopt;
  }
  return detail_reply(503, reason);
}

common::net::Response internal_error_reply() {
  common::net::Response r;
  r.status = 500;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = "Internal Server Error";
  return r;
}

}  // namespace core::api
