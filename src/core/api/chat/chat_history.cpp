/*
 * Serves two GET routes that turn stored chat rows into one readable text. The query binder has
 * already typed, defaulted and bounded the parameters, so each handler reads them directly,
 * chooses a storage lookup by scope and walks the rows backwards into render_transcript.
 * get_context also counts tokens, while context_for_chat returns the single turns beside the text.
 * Nothing is kept between requests except the logger.
 */
#include "core/api/chat/chat_history.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/storage/chat_sessions.hpp"
#include "core/storage/telemetry_timeline.hpp"

namespace core::api::chat {
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

// Shared by both routes. The binder refuses 0 and 101 with a 422, so the handlers see 1 to 100 and
// reading the value as int cannot overflow.
Field limit_param() {
  return {.name = "limit", .type = FieldType::Integer, .default_value = 20, .ge = 1, .le = 100};
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A parameter that was not sent is null here, so the type test must come first: get_ref on a null
// would throw.
bool non_empty(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

Reply get_context(RouteCall& call) {
  const json& q = call.query;
  const std::string project_id = q["project_id"].get<std::string>();
  const int limit = q["limit"].get<int>();
  std::string scope = "project";
  std::vector<storage::HistoryEntry> rows;
  // Both values are needed for session scope; with only one of them the request falls back to the
  // project rows.
  if (non_empty(q["external_session_id"]) && non_empty(q["provider"])) {
    scope = "session";
    const std::string ext_id(common::strip(q["external_session_id"].get_ref<const std::string&>()));
    const std::string prov(common::strip(q["provider"].get_ref<const std::string&>()));
    // Blank text such as "  " passes non_empty but strips to nothing, so the reply keeps scope
    // "session" with no rows instead of switching to the project's history.
    if (!ext_id.empty() && !prov.empty() && storage::is_valid_external_session_id(ext_id)) {
      rows = storage::timeline_chat_history(call.db(), prov, ext_id, limit);
    } else {
      logger()->debug("Skipping invalid external_session_id={} provider={} in /context",
                      common::py_repr(q["external_session_id"]), common::py_repr(q["provider"]));
    }
  } else {
    rows = storage::timeline_project_history(call.db(), project_id, limit);
  }
  std::string text;
  std::int64_t token_count = 0;
  // Without rows the count must stay 0; transcript_token_count would give 1 even for an empty
  // text.
  if (!rows.empty()) {
    std::vector<TranscriptTurn> turns;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) turns.push_back({it->role, it->text});
    text = render_transcript(turns);
    token_count = transcript_token_count(text);
  }
  json out;
  out["text"] = text;
  out["token_count"] = token_count;
  out["project_id"] = project_id;
  out["external_session_id"] = q["external_session_id"];
  out["scope"] = scope;
  return out;
}

Reply context_for_chat(RouteCall& call) {
  const json& q = call.query;
  const std::string chat_session_id = q["chat_session_id"].get<std::string>();
  const std::string scope = q["scope"].get<std::string>();
  const int limit = q["limit"].get<int>();
  std::vector<storage::ChatTurn> rows;
  // Only the exact text "provider" widens the search; any other scope takes the single-session
  // path and is echoed back unchanged.
  if (scope == "provider") {
    auto provider = storage::chat_session_provider(call.db(), chat_session_id);
    if (!provider) throw HTTPException(404, "chat_session_id not found");
    rows = storage::timeline_provider_turns(call.db(), *provider, limit);
  } else {
    rows = storage::timeline_chat_turns(call.db(), chat_session_id, limit);
  }
  json turns = json::array();
  std::vector<TranscriptTurn> oldest_first;
  for (const auto& r : rows) {
    json turn;
    turn["turn_id"] = r.turn_id;
    turn["role"] = opt_json(r.role);
    turn["text"] = opt_json(r.text);
    turn["recorded_at"] = opt_json(r.recorded_at);
    turn["session_id"] = r.session_id;
    turn["chat_session_id"] = opt_json(r.chat_session_id);
    turns.push_back(std::move(turn));
  }
  // A turn without text still gets its "[ROLE] " entry here, with nothing after it, while its
  // record above keeps null.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) oldest_first.push_back({it->role, it->text.value_or("")});
  json out;
  out["chat_session_id"] = chat_session_id;
  out["scope"] = scope;
  out["turns"] = std::move(turns);
  out["text"] = render_transcript(oldest_first);
  out["turn_count"] = rows.size();
  return out;
}

}  // namespace

// An empty role counts as none. Example: {"user", "hi"} and {none, "ok"} give "[USER] hi", a blank
// line, then "[ASSISTANT] ok".
std::string render_transcript(const std::vector<TranscriptTurn>& turns) {
  std::string out;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i) out += "\n\n";
    const auto& role = turns[i].role;
    out += "[" + common::upper(role && !role->empty() ? *role : std::string("assistant")) + "] ";
    out += turns[i].text;
  }
  return out;
}

std::int64_t transcript_token_count(const std::string& transcript) {
  // Integer division: 11 code points give 2, and 3 give 0, which is raised to 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(common::cp_len(transcript) / 4));
}

void register_chat_history_routes(CoreApp& app) {
  // uses_conn is set on both routes because their handlers take the connection from call.db().
  Route context{.method = "GET", .path = "/context", .name = "get_context", .uses_conn = true};
  context.query = {
      {.name = "project_id", .type = FieldType::String, .default_value = "default"},
      {.name = "external_session_id", .type = FieldType::String, .nullable = true},
      {.name = "provider", .type = FieldType::String, .nullable = true},
      limit_param(),
  };
  context.plain = get_context;
  app.add_route(std::move(context));

  Route for_chat{.method = "GET", .path = "/context/for-chat", .name = "context_for_chat", .uses_conn = true};
  for_chat.query = {
      {.name = "chat_session_id", .type = FieldType::String, .required = true},
      {.name = "scope", .type = FieldType::String, .default_value = "session"},
      limit_param(),
  };
  for_chat.plain = context_for_chat;
  app.add_route(std::move(for_chat));
}

}  // namespace core::api::chat
