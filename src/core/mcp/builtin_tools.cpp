/*
 * Answers five read-only style queries over the recorded chat data and packages them as named
 * tools. builtin_tools pairs a name with a description, a parameter list and a lambda that unpacks
 * the JSON arguments and calls the matching tool function. That function opens its own connection
 * through with_conn, copies what it needs into JSON and returns an object; those that list rows
 * first clamp the caller's limit. Search additionally runs in one transaction and hands a byte
 * budget by reference from match to match, so the order of matches decides which texts are cut.
 */
#include "core/mcp/builtin_tools.hpp"

#include <algorithm>
#include <limits>

#include "common/pytext.hpp"
#include "core/api/dashboard_state.hpp"
#include "core/storage/chat_sessions.hpp"
#include "core/storage/db.hpp"
#include "core/storage/telemetry_timeline.hpp"

namespace core::mcp {

namespace {

// Expects lo <= hi; with lo above hi the result is hi. For a range of 1 to 100, a limit of 0 or -5
// becomes 1 and 500 becomes 100, so a bad limit is adjusted instead of refused.
std::int64_t clamp(std::int64_t value, std::int64_t lo, std::int64_t hi) { return std::min(std::max(value, lo), hi); }

// A column value as the database returned it.
Json json_of(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      return nullptr;
    case Value::Type::integer:
      return v.as_int();
    case Value::Type::real:
      return v.as_double();
    case Value::Type::text:
      return v.as_text();
    case Value::Type::blob:
      return v.as_blob().bytes;
  }
  return nullptr;
}

// Each name is both the column read and the key written, so renaming a column in the storage query
// also changes the reply the tool's caller sees.
Json object_of(const Row& row, std::initializer_list<const char*> columns) {
  Json out = Json::object();
  for (const char* c : columns) out[c] = json_of(row[c]);
  return out;
}

// Closes the connection on every path, also when a statement throws.
template <class Fn>
auto with_conn(Fn&& fn) {
  Connection conn = _open_conn();
  // Declared after conn, so it is destroyed first, while the connection it refers to still exists.
  // The return value is already built by then, so fn may read rows until it returns but must not
  // hand back anything that still points into the connection.
  struct Closer {
    Connection& c;
    ~Closer() { c.close(); }
  } closer{conn};
  return fn(conn);
}

}  // namespace

// Resolves the database path anew on each call and leaves closing to the caller; the tools here
// get that from with_conn.
Connection _open_conn() { return storage::open_core_file(storage::get_db_path()); }

Json tool_get_context(const std::string& project_id, std::int64_t limit) {
  limit = clamp(limit, 1, 100);
  Json turns = Json::array();
  with_conn([&](Connection& conn) {
    for (const Row& row : storage::timeline_recent_distinct_turns(conn, project_id, limit))
      turns.push_back(object_of(row, {"role", "text", "recorded_at"}));
    return 0;
  });
  // Taken before the braces below, because their elements are evaluated left to right and turns
  // would already be moved from when count is reached. The other list replies do the same.
  const auto count = turns.size();
  return Json{{"project_id", project_id}, {"turns", std::move(turns)}, {"count", count}};
}

Json tool_list_chat_sessions(std::int64_t limit) {
  limit = clamp(limit, 1, 200);
  Json sessions = Json::array();
  with_conn([&](Connection& conn) {
    for (const Row& row : storage::timeline_chat_session_summaries(conn, limit)) {
      Json s = object_of(row, {"chat_session_id", "provider_id", "external_session_id", "title", "first_seen",
                               "last_seen"});
      // Null counts and token totals become 0, so a client can do arithmetic on them without a
      // null check; the descriptive columns above keep their nulls.
      for (const char* c : {"turn_count", "total_input_tokens", "total_output_tokens"})
        s[c] = row[c].is_null() ? Json(0) : json_of(row[c]);
      double saved = 0.0;
      for (const char* c : {"input_saved_usd", "cache_saved_usd", "output_saved_usd"})
        saved += row[c].opt_double().value_or(0.0);
      // Rounded once, after the sum, so small parts are not lost: three savings of 0.00004 give
      // 0.00012 and are reported as 0.0001, while rounding each one first would give 0. A null
      // saving counts as 0.
      s["saved_usd"] = common::py_round(saved, 4);
      sessions.push_back(std::move(s));
    }
    return 0;
  });
  const auto count = sessions.size();
  return Json{{"sessions", std::move(sessions)}, {"count", count}};
}

Json tool_get_chat_history(const std::string& chat_session_id, std::int64_t limit) {
  limit = clamp(limit, 1, 500);
  return with_conn([&](Connection& conn) -> Json {
    auto head = storage::chat_session_head(conn, chat_session_id);
    // An unknown id is an ordinary reply, not an exception. It carries the same keys as a found
    // session plus "error", so a client can read both shapes alike.
    if (!head)
      return Json{{"chat_session_id", chat_session_id}, {"provider_id", nullptr}, {"title", nullptr},
                  {"turns", Json::array()}, {"count", 0}, {"error", "chat_session_id not found"}};
    Json turns = Json::array();
    for (const Row& row : storage::timeline_chat_session_turns(conn, chat_session_id, limit))
      turns.push_back(object_of(row, {"turn_id", "role", "text", "recorded_at"}));
    const auto count = turns.size();
    return Json{{"chat_session_id", chat_session_id}, {"provider_id", json_of((*head)["provider_id"])},
                {"title", json_of((*head)["title"])}, {"turns", std::move(turns)}, {"count", count}};
  });
}

namespace {

constexpr std::int64_t SNIPPET_RADIUS = 60;

// One match's "text" within what is left of the reply's byte budget:
// whole while it fits, else cut at a character boundary. `start` holds at
// least the text's first min(`bytes`, `budget` + 4) bytes, enough for
// the cut to see a whole sequence.
void put_text(Json& match, std::string_view start, std::size_t bytes, std::size_t& budget, bool& truncated) {
  // When bytes fits the budget, start holds the entire text by the precondition, so nothing is
  // lost here. Otherwise it may hold up to four bytes past the budget, and the cut below removes
  // them.
  std::string_view text = start.substr(0, std::min(start.size(), bytes));
  if (bytes > budget) {
    text = common::utf8_safe_prefix(text, budget);
    truncated = true;
  }
  match["text"] = std::string(text);
  // Cannot wrap below zero, since text is at most budget bytes in both cases. With a budget of 5
  // and a two-byte character at bytes 5 and 6, the cut keeps 4 bytes and leaves 1 for the next
  // match; once the budget is 0, later non-empty texts become "".
  budget -= text.size();
}

// The match's text and snippet read from only the slices they need. When
// everything before the first match is single-byte and the query is ASCII,
// the case-mapped text agrees with the database's ASCII folding up to the
// match, so the snippet's window is found where the database found it; the
// window is then read with enough bytes past the match for the radius in
// characters (four bytes each at most) and one character more, which tells
// whether the text goes on. Otherwise the whole text is read. Texts are
// written from JSON bodies, so they are valid UTF-8.
void put_text_and_snippet(Connection& conn, std::int64_t id, const std::string& q, Json& match, std::size_t& budget,
                          bool& truncated) {
  // For a 5-byte query this is 5 + 4 * 62 = 253 bytes counted from the start of the match. Four
  // more are requested from storage, so that the cut to before + after bytes can see a character
  // that straddles the end.
  const auto after = static_cast<std::int64_t>(q.size()) + 4 * (SNIPPET_RADIUS + 2);
  const auto head = static_cast<std::int64_t>(budget) + 4;
  const auto slices =
      storage::timeline_turn_text_slices(conn, id, q, common::all_ascii(q), head, SNIPPET_RADIUS, after + 4);
  if (slices && !slices->whole) {
    put_text(match, slices->head, static_cast<std::size_t>(slices->bytes), budget, truncated);
    // match_byte counts from 1, so match_byte - 1 is the number of bytes before the match. In the
    // sliced case these are single-byte characters, which lets the radius in characters be used as
    // a byte count.
    const std::int64_t before = std::min(slices->match_byte - 1, SNIPPET_RADIUS);
    const std::string_view window =
        common::utf8_safe_prefix(slices->around, static_cast<std::size_t>(before + after));
    // The leading ellipsis has to be added here: for match_byte 101 the window starts 60 bytes
    // before the match, so _make_snippet finds the match at index 60, starts at 0 and cannot tell
    // that text was dropped. The trailing one comes from _make_snippet, which sees the extra
    // character.
    match["snippet"] = (slices->match_byte - 1 > SNIPPET_RADIUS ? "\u2026" : "") +
                       _make_snippet(window, q, SNIPPET_RADIUS);
    return;
  }
  // Without slices the value is null: "text" stays null, the snippet is empty and the budget is
  // untouched. Otherwise the snippet is made from the uncut text, so it can show a match that lies
  // beyond the part kept in "text".
  const Value value = slices ? *slices->whole : Value();
  match["text"] = json_of(value);
  const std::string text = value.opt_text().value_or("");
  match["snippet"] = _make_snippet(text, q, SNIPPET_RADIUS);
  if (!value.is_null()) put_text(match, text, text.size(), budget, truncated);
}

}  // namespace

Json tool_search_memory(const std::string& query, const std::optional<std::string>& project_id,
                        std::int64_t limit) {
  const std::string q(common::strip(query));
  // A query of nothing but whitespace ends here, before the database is opened. Other replies echo
  // the trimmed query, not the one sent.
  if (q.empty()) return Json{{"query", ""}, {"matches", Json::array()}, {"count", 0}, {"error", "empty_query"}};
  limit = clamp(limit, 1, 50);
  std::optional<std::string> scope;
  // An empty project id is treated like a missing one and leaves the search without a project
  // scope.
  if (project_id && !project_id->empty()) scope = project_id;
  Json matches = Json::array();
  // Shared by all matches in result order, so early long texts can use it up. Later matches are
  // still listed with their snippets, and "truncated" appears in the reply only if some text was
  // cut.
  std::size_t budget = SEARCH_MEMORY_TEXT_BYTES;
  bool truncated = false;
  with_conn([&](Connection& conn) {
    // One snapshot for the search and the texts it reads afterwards.
    Transaction snapshot(conn);
    for (const Row& row : storage::timeline_search_turns(conn, q, scope, limit)) {
      Json m = object_of(row, {"chat_session_id", "provider", "role"});
      m["text"] = nullptr;
      m["recorded_at"] = json_of(row["recorded_at"]);
      put_text_and_snippet(conn, row["id"].as_int(), q, m, budget, truncated);
      matches.push_back(std::move(m));
    }
    return 0;
  });
  const auto count = matches.size();
  Json out{{"query", q}, {"matches", std::move(matches)}, {"count", count}};
  if (truncated) out["truncated"] = true;
  return out;
}

// Copies a fixed set of keys, so other entries of the state never reach the client. A missing key
// takes its fallback, whose 0 or 0.0 also keeps the number's JSON type; a key present with null is
// passed on as null.
Json _dashboard_stats_from(const Json& state) {
  static const std::pair<const char*, Json> keys[] = {
      {"sessions", 0},           {"turns", 0},           {"injected_turns", 0},
      {"cache_hit_turns", 0},    {"injection_rate_pct", 0.0}, {"cache_hit_rate_pct", 0.0},
      {"savings_pct", 0.0},      {"total_saved_usd", 0.0},    {"chat_saved_usd", 0.0},
      {"coding_saved_usd", 0.0}};
  Json out = Json::object();
  for (const auto& [key, fallback] : keys) {
    auto it = state.find(key);
    out[key] = it == state.end() ? fallback : *it;
  }
  return out;
}

Json tool_get_dashboard_stats() {
  Json state = with_conn([](Connection& conn) { return api::_compute_dashboard_state(conn); });
  return _dashboard_stats_from(state);
}

// Works on code points, so the radius counts characters and no multi-byte sequence is split. With
// radius 60, a 5-character query found at index 100 of a 200-character text gives characters 40 to
// 164 with an ellipsis at both ends. Without a match the first 120 characters are returned, with
// no ellipsis.
std::string _make_snippet(std::string_view text, std::string_view query, std::int64_t radius) {
  if (text.empty()) return "";
  const std::u32string chars = common::to_u32(text);
  const std::u32string lowered = common::to_u32(common::lower(text));
  const std::u32string needle = common::to_u32(common::lower(query));
  const auto n = static_cast<std::int64_t>(chars.size());
  // Slices clamp at both ends, as text[a:b] does.
  auto slice = [&](std::int64_t a, std::int64_t b) {
    a = clamp(a, 0, n);
    // The lower bound is the already clamped a, so the length passed to substr cannot become
    // negative.
    b = clamp(b, a, n);
    return common::from_u32(std::u32string_view(chars).substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)));
  };
  const auto found = lowered.find(needle);
  if (found == std::u32string::npos) return std::string(common::strip(slice(0, 2 * radius)));
  const auto idx = static_cast<std::int64_t>(found);
  const std::int64_t start = std::max<std::int64_t>(0, idx - radius);
  const std::int64_t end = std::min<std::int64_t>(n, idx + static_cast<std::int64_t>(common::cp_len(query)) + radius);
  std::string out = start > 0 ? "\u2026" : "";
  out += common::strip(slice(start, end));
  if (end < n) out += "\u2026";
  return out;
}

namespace {

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // No newline goes before the first text, while an empty part further on still adds one: "A",
    // "", "B" becomes "A", a blank line, then "B".
    if (!out.empty()) out += "\n";
    out += p;
  }
  return out;
}

// A limit as the caller sent it: an integer beyond 64 bits signed only
// arrives as an unsigned value, and clamps to the top like any large one.
std::int64_t limit_arg(const Json& args) {
  const Json& v = args.at("limit");
  // Tested before the signed read, which would turn 18446744073709551615 into -1 and so clamp to
  // the smallest limit instead of the largest.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return v.get<std::int64_t>();
}

ToolHandlerPtr make(std::string description, std::vector<ToolParam> params, std::function<Json(const Json&)> fn) {
  return std::make_shared<const ToolHandler>(ToolHandler{std::move(description), std::move(params), std::move(fn)});
}

}  // namespace

// The handlers read arguments with at(), which throws on an absent key, so the defaults declared
// here must be filled in before a handler runs. std::nullopt declares no default, whereas
// Json(nullptr) declares a default of null. The default limits lie inside the ranges the tool
// functions clamp to.
std::vector<std::pair<std::string, ToolHandlerPtr>> builtin_tools() {
  std::vector<std::pair<std::string, ToolHandlerPtr>> out;
  out.emplace_back(
      "get_context",
      make(lines({"Return the most recent Quillmere turns for a project.", "",
                  "Use this to recall what the user has been working on without scanning",
                  "every chat thread. Turns are deduped by text and ordered newest-first."}),
           {{"project_id", ParamType::text, Json("default"), ""}, {"limit", ParamType::integer, Json(20), ""}},
           [](const Json& a) { return tool_get_context(a.at("project_id").get<std::string>(), limit_arg(a)); }));
  out.emplace_back(
      "list_chat_sessions",
      make(lines({"Browse the user's chat sessions across all AI providers.", "",
                  "Returns sessions in last-seen-first order with a summary of activity.",
                  "Useful when the user asks \"what have I been working on\" or \"find my",
                  "chat about X\" \u2014 call this first, then call get_chat_history(chat_session_id)",
                  "for any matches."}),
           {{"limit", ParamType::integer, Json(20), ""}},
           [](const Json& a) { return tool_list_chat_sessions(limit_arg(a)); }));
  out.emplace_back(
      "get_chat_history",
      make(lines({"Return the recorded turns for a specific chat session.", "",
                  "Each turn is one assistant or user message captured by the browser",
                  "extension. Turns are returned in chronological order (oldest first)."}),
           {{"chat_session_id", ParamType::text, std::nullopt, ""}, {"limit", ParamType::integer, Json(50), ""}},
           [](const Json& a) {
             return tool_get_chat_history(a.at("chat_session_id").get<std::string>(), limit_arg(a));
           }));
  out.emplace_back(
      "search_memory",
      make(lines({"Search recorded chat turns for matches to a query string.", "",
                  "Case-insensitive substring match. Faster than the vector retrieval path",
                  "(no embedding required); use it when the user asks \"did I talk about X\"",
                  "or \"find my chat where I discussed Y\"."}),
           {{"query", ParamType::text, std::nullopt, ""},
            {"project_id", ParamType::optional_text, Json(nullptr), ""},
            {"limit", ParamType::integer, Json(10), ""}},
           [](const Json& a) {
             std::optional<std::string> project;
             // The key must be present but may hold null; anything that is not a string leaves the
             // project unset, and the search then runs unscoped.
             if (a.at("project_id").is_string()) project = a.at("project_id").get<std::string>();
             return tool_search_memory(a.at("query").get<std::string>(), project, limit_arg(a));
           }));
  out.emplace_back("get_dashboard_stats",
                   make(lines({"Return Quillmere usage and savings metrics.", "",
                               "Useful when the user asks \"how much have I saved\" or \"what's my",
                               "Quillmere status\". Numbers cover all activity captured so far."}),
                        {}, [](const Json&) { return tool_get_dashboard_stats(); }));
  return out;
}

}  // namespace core::mcp
