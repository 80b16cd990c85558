/*
 * Builds one JSON rollup from a series of COUNT queries that share a project filter and an
 * optional time window. The handler first prepares a complete zeroed reply, then maps the window
 * name to a SQLite modifier and hands it to a counter object that adds the matching conditions to
 * each statement. Sums, a percentage and a time estimate are derived from the counts at the end.
 * An exception on the way discards the partial result and returns the prepared reply.
 */
#include "engine/overlay/dashboard/accuracy_metrics.hpp"

#include <array>
#include <utility>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/storage/schema.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "engine/overlay/base/overlay_log.hpp"

namespace engine::overlay {

namespace {

using json = nlohmann::ordered_json;
using core::Value;
using core::api::FieldType;

// Maps window names to modifiers for SQLite's datetime(). A name not listed, "all" included,
// matches nothing and leaves the counts without a time limit.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _WIN{{
    {"24h", "-1 day"},
    {"7d", "-7 days"},
    {"30d", "-30 days"},
}};

// Holds the same counter keys as the successful reply, so a client can read either without
// checking the status. A new counter has to be added in both places. The share is null, not 0,
// because no decisions means no ratio.
json zero_map() {
  json z;
  for (const char* key : {"stale_prevented", "supersessions", "corrections", "contradictions_caught",
                          "stale_suppressed_now", "active_facts", "injections", "context_deliveries",
                          "context_user_turns", "context_model_invocations", "mcp_context_tool_calls"})
    z[key] = 0;
  z["deterministic_share_pct"] = nullptr;
  for (const char* key : {"deterministic_decisions", "total_decisions", "files_watched", "file_changes"}) z[key] = 0;
  z["hours_saved_est"] = 0.0;
  return z;
}

// The core's file-chunk index (the engine's scope table holds the name
// `code_chunks` in this database).
const std::string FILES =
    "SELECT COUNT(DISTINCT project_id || X'1F' || file_path) FROM " + std::string(core::storage::CODE_CHUNKS_TABLE);

// Keeps references to the connection and the project id, so both must outlive the object; the
// window modifier is its own copy.
class Counter {
 public:
  Counter(core::Connection& conn, const std::optional<std::string>& project_id, std::optional<std::string> modifier)
      : conn_(conn), project_id_(project_id), modifier_(std::move(modifier)) {}

  // The telemetry counts, read through the table's owner (a running
  // summary unless a window is asked for).
  core::storage::TimelineContextCounts context() const {
    try {
      return core::storage::timeline_context_counts(
          conn_, project_id_ && !project_id_->empty() ? project_id_ : std::nullopt, modifier_);
    } catch (const core::OperationalError& e) {
      if (common::lower(e.what()).find("no such table") != std::string::npos) return {};
      throw;
    }
  }

  // Appends conditions to sql, which must therefore have no WHERE clause of its own. For project
  // "p1", window "7d", column ts and extra decision='contradict' the statement ends in WHERE
  // project_id = ? AND datetime(ts) >= datetime('now', ?) AND decision='contradict', bound to "p1"
  // and "-7 days". The column and extra go in as raw SQL, so pass fixed text there and bind
  // request values instead.
  std::int64_t operator()(const std::string& sql, const char* ts_col = nullptr, const char* extra = nullptr) const {
    std::vector<std::string> conditions;
    std::vector<Value> params;
    // An empty id counts every project, as the reply's "all" says.
    if (project_id_ && !project_id_->empty()) {
      conditions.emplace_back("project_id = ?");
      params.emplace_back(*project_id_);
    }
    // Without a time column the count describes the current state and the window is left out.
    // Conditions and parameters must be added in the same order, since the placeholders are
    // positional.
    if (modifier_ && ts_col) {
      conditions.push_back(std::string("datetime(") + ts_col + ") >= datetime('now', ?)");
      params.emplace_back(*modifier_);
    }
    if (extra) conditions.emplace_back(extra);
    std::string statement = sql;
    for (std::size_t i = 0; i < conditions.size(); ++i) statement += (i ? " AND " : " WHERE ") + conditions[i];
    try {
      const auto v = conn_.scalar(statement, core::Params(std::move(params)));
      return v && !v->is_null() ? v->as_int() : 0;
    } catch (const core::OperationalError& e) {
      // The missing table is recognised by the message text, compared in lower case. Other
      // operational errors go on to the handler and turn the whole reply into "skipped".
      if (common::lower(e.what()).find("no such table") != std::string::npos) return 0;
      throw;
    }
  }

 private:
  core::Connection& conn_;
  const std::optional<std::string>& project_id_;
  std::optional<std::string> modifier_;
};

}  // namespace

json accuracy_metrics(core::Connection& conn, const std::optional<std::string>& project_id,
                      const std::string& window, double minutes_per_event) {
  const json shown_project = project_id && !project_id->empty() ? json(*project_id) : json("all");
  // Filled before the try block so that the catch handler has a finished reply to return, with the
  // request's own values echoed.
  json skipped;
  skipped["status"] = "skipped";
  skipped["window"] = window;
  skipped["project_id"] = shown_project;
  skipped["minutes_per_event"] = minutes_per_event;
  const json zero = zero_map();
  for (const auto& [key, value] : zero.items()) skipped[key] = value;
  skipped["reason"] = "error";
  try {
    std::optional<std::string> modifier;
    for (const auto& [name, mod] : _WIN)
      if (window == name) modifier = std::string(mod);
    const Counter count(conn, project_id, modifier);

    // Windowed by valid_to. With a window set, a row whose valid_to is NULL drops out, as the
    // comparison yields NULL.
    const auto supersessions = count("SELECT COUNT(*) FROM assertions", "valid_to", "status='superseded'");
    const auto contradictions = count("SELECT COUNT(*) FROM gate_events", "ts", "decision='contradict'");
    // Counts the rows that _record_grounding_corrections inserts, one per correction and not one
    // per answer.
    const auto corrections = count("SELECT COUNT(*) FROM grounding_events", "ts");
    const auto injections = count("SELECT COUNT(*) FROM injection_events", "ts", "injected=1");
    const auto telemetry = count.context();
    const auto user_turns = telemetry.user_turns;
    const auto invocations = telemetry.invocations;
    const auto mcp_calls = telemetry.mcp_calls;
    // Model invocations are reported separately and do not enter this sum.
    const auto deliveries = user_turns + mcp_calls;
    const auto file_changes = count("SELECT COUNT(*) FROM file_watch_events", "ts");
    const auto total = count("SELECT COUNT(*) FROM gate_events", "ts");
    // A NULL llm_used counts as 0, so such a decision is taken as deterministic.
    const auto deterministic = count("SELECT COUNT(*) FROM gate_events", "ts", "COALESCE(llm_used,0)=0");
    const auto active = count("SELECT COUNT(*) FROM assertions", nullptr, "status='active'");
    // A subset of the active count, which includes dirty facts as well.
    const auto suppressed = count("SELECT COUNT(*) FROM assertions", nullptr, "status='active' AND dirty=1");
    // The query joins project and path with a 0x1F byte, so that "a" with "bc" and "ab" with "c"
    // stay two different files.
    const auto files = count(FILES);
    const auto prevented = supersessions + corrections;

    json out;
    out["status"] = "ok";
    out["window"] = window;
    out["project_id"] = shown_project;
    out["stale_prevented"] = prevented;
    out["supersessions"] = supersessions;
    out["corrections"] = corrections;
    out["contradictions_caught"] = contradictions;
    out["stale_suppressed_now"] = suppressed;
    out["active_facts"] = active;
    out["injections"] = injections;
    out["context_deliveries"] = deliveries;
    out["context_user_turns"] = user_turns;
    out["context_model_invocations"] = invocations;
    out["mcp_context_tool_calls"] = mcp_calls;
    // The test on total avoids a division by zero. With 2 deterministic decisions out of 3 the
    // result is 66.7.
    out["deterministic_share_pct"] =
        total ? json(common::py_round(100.0 * static_cast<double>(deterministic) / static_cast<double>(total), 1))
              : json(nullptr);
    out["deterministic_decisions"] = deterministic;
    out["total_decisions"] = total;
    out["files_watched"] = files;
    out["file_changes"] = file_changes;
    out["minutes_per_event"] = minutes_per_event;
    // Minutes to hours: 25 prevented outputs at 6 minutes give 150 / 60 = 2.5.
    out["hours_saved_est"] = common::py_round(static_cast<double>(prevented) * minutes_per_event / 60.0, 1);
    return out;
  } catch (const std::exception& e) {
    common::named_logger(OVERLAY_LOGGER)->warn("accuracy-metrics failed: {}", e.what());
    return skipped;
  }
}

void _register_accuracy_metrics(core::api::CoreApp& app) {
  core::api::Route route{.method = "GET", .path = "/memory/accuracy-metrics", .name = "accuracy_metrics",
                              .uses_conn = true};
  // An omitted project_id arrives as null and becomes nullopt below. The window is free text here,
  // so an unknown name reaches the handler.
  route.query = {{.name = "project_id", .type = FieldType::String, .default_value = nullptr, .nullable = true},
                 {.name = "window", .type = FieldType::String, .default_value = "all"},
                 {.name = "minutes_per_event", .type = FieldType::Number, .default_value = 6.0, .ge = 0.0,
                  .le = 120.0}};
  route.plain = [](core::api::RouteCall& call) -> core::api::Reply {
    const json& project = call.query["project_id"];
    return accuracy_metrics(call.db(), project.is_null() ? std::nullopt : std::optional<std::string>(project),
                            call.query["window"].get<std::string>(), call.query["minutes_per_event"].get<double>());
  };
  app.add_route(std::move(route));
}

}  // namespace engine::overlay
