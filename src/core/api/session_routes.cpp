/*
 * Two POST handlers that each write one session change through the request's connection, commit
 * it, and then build the answer. Registration takes its start time from the body, while closing
 * takes its time from the clock chosen when the routes are registered.
 */
#include "core/api/session_routes.hpp"

#include "core/storage/chat_sessions.hpp"
#include "core/storage/sessions.hpp"

namespace core::api {
using json = nlohmann::ordered_json;

namespace {

// A JSON null becomes nullopt, so a missing client id or context hash stays distinct from an empty
// string.
std::optional<std::string> opt_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

void register_session_routes(CoreApp& app, const common::Clock* clock) {
  if (clock == nullptr) clock = &common::system_clock();

  Route reg{.method = "POST", .path = "/sessions", .name = "register_session", .uses_conn = true};
  reg.body = std::vector<Field>{
      {.name = "session_id", .type = FieldType::String, .required = true},
      {.name = "project_id", .type = FieldType::String, .required = true},
      {.name = "started_at", .type = FieldType::String, .required = true},
      {.name = "client_id", .type = FieldType::String, .nullable = true},
      {.name = "context_hash", .type = FieldType::String, .nullable = true},
  };
  reg.plain = [](RouteCall& call) -> Reply {
    const auto& body = call.body;
    storage::SessionRecord record{.id = body["session_id"].get<std::string>(),
                                 .project_id = body["project_id"].get<std::string>(),
                                 .started_at = body["started_at"].get<std::string>(),
                                 .client_id = opt_text(body["client_id"]),
                                 .context_hash = opt_text(body["context_hash"])};
    storage::register_session(call.db(), record);
    // The commit comes before the answer is built, so a caller who gets a session id back can rely
    // on the write having been committed.
    call.db().commit();
    json out;
    out["session_id"] = record.id;
    // Made anew on each call and not stored by this handler, so registering the same session twice
    // gives two different watcher ids.
    out["watcher_session_id"] = storage::new_id("ws");
    return out;
  };
  app.add_route(std::move(reg));

  Route close{.method = "POST", .path = "/sessions/{session_id}/close", .name = "close_session",
              .uses_conn = true};
  close.plain = [clock](RouteCall& call) -> Reply {
    const std::string session_id = common::net::find_param(call.path_params, "session_id").value_or("");
    // Read once, so the time stored and the time returned are the same text.
    const std::string closed_at = common::iso_utc_offset(clock->now());
    storage::close_session(call.db(), session_id, closed_at);
    call.db().commit();
    json out;
    out["session_id"] = session_id;
    out["closed_at"] = closed_at;
    return out;
  };
  app.add_route(std::move(close));
}

}  // namespace core::api
