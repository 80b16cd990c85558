/*
 * Reports indexing progress and lets a client pause, resume or cancel a project's job. The state
 * route combines stored indexing_jobs rows with live data from memory: control blocks from
 * CONTROL_REGISTRY and sweeps from RUNNING_SWEEPS. The control routes set flags in that same
 * registry, keyed by project id, and answer without waiting for running work to react.
 */
#include "core/api/indexing_routes.hpp"

#include "core/ingestion/progress.hpp"
#include "core/pricing/embedding_model_status.hpp"

namespace core::api {

namespace {

using json = nlohmann::ordered_json;

// Converts by the type of the stored value, not by the column's declaration. Whatever is not null,
// integer or real is read as text.
nlohmann::json value_json(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return nullptr;
    case Value::Type::integer: return v.as_int();
    case Value::Type::real: return v.as_double();
    default: return v.as_text();
  }
}

// Marks the project's job paused unless it has finished.
void mark_paused(Connection& conn, const std::string& project_id) {
  // The phase test is part of the UPDATE, so check and write are one statement and a job that has
  // just finished keeps its final phase. An unknown project matches no row and changes nothing.
  conn.execute(
      "UPDATE indexing_jobs SET phase = 'paused' WHERE project_id = ? AND phase NOT IN ('complete', 'failed')",
      {project_id});
  conn.commit();
}

json answer(const std::string& project_id, const char* key, bool value) {
  json out;
  out["ok"] = true;
  out["project_id"] = project_id;
  out[key] = value;
  return out;
}

// Gives the three control routes one shape. Because project_id is declared as a required string,
// the handlers read it from call.body without a check of their own.
Route control_route(const char* path, const char* name, PlainHandler handler) {
  Route r{.method = "POST", .path = path, .name = name, .uses_conn = true};
  r.body = std::vector<Field>{{.name = "project_id", .type = FieldType::String, .required = true}};
  r.plain = std::move(handler);
  return r;
}

}  // namespace

nlohmann::json _row_to_dict(const std::optional<Row>& row) {
  nlohmann::json out = nlohmann::json::object();
  if (!row) return out;
  // If a query returns the same column name twice, the later value replaces the earlier one.
  for (std::size_t i = 0; i < row->size(); ++i) out[row->keys()[i]] = value_json((*row)[i]);
  return out;
}

void register_indexing_routes(CoreApp& app) {
  Route state{.method = "GET", .path = "/api/indexing/state", .name = "indexing_state", .uses_conn = true};
  state.plain = [](RouteCall& call) -> Reply {
    json jobs = json::array();
    for (const Row& row : call.db().query(
             "SELECT id, project_id, project_path, phase, files_total, files_processed, entities_total,"
             " entities_embedded, last_processed_file, started_at, completed_at, error"
             " FROM indexing_jobs ORDER BY started_at DESC")) {
      const nlohmann::json mapping = _row_to_dict(row);
      // The type test comes first because get<std::string>() throws on a null or numeric id; such
      // a row is looked up under an empty id, so it cannot make the whole list fail.
      const auto control = ingestion::CONTROL_REGISTRY.get(mapping["project_id"].is_string()
                                                               ? mapping["project_id"].get<std::string>()
                                                               : std::string());
      jobs.push_back(ingestion::build_snapshot(mapping, std::nullopt, control).to_dict());
    }
    // The file sweeps that run now: what an attach or a rescan indexes.
    json sweeps = json::array();
    // Read once, so that all sweeps are reported against the same instant.
    const auto now = ingestion::Clock::now();
    for (const auto& sweep : ingestion::RUNNING_SWEEPS.running()) sweeps.push_back(sweep.to_dict(now));
    // Passes that stopped and wait for the next attach or change.
    json waiting = json::array();
    for (const auto& wait : ingestion::RUNNING_SWEEPS.waiting()) waiting.push_back(wait.to_dict());
    json out;
    out["jobs"] = std::move(jobs);
    out["sweeps"] = std::move(sweeps);
    out["waiting"] = std::move(waiting);
    out["code_recall"] = pricing::EMBEDDING_MODEL_STATUS().to_json();
    return out;
  };
  app.add_route(std::move(state));

  app.add_route(control_route("/api/indexing/pause", "indexing_pause", [](RouteCall& call) -> Reply {
    const std::string id = call.body["project_id"].get<std::string>();
    // The flag is raised before the row is written, so it stays set even if the database update
    // throws.
    ingestion::CONTROL_REGISTRY.get_or_create(id)->pause_flag.set();
    mark_paused(call.db(), id);
    return answer(id, "paused", true);
  }));
  app.add_route(control_route("/api/indexing/resume", "indexing_resume", [](RouteCall& call) -> Reply {
    const std::string id = call.body["project_id"].get<std::string>();
    ingestion::CONTROL_REGISTRY.get_or_create(id)->resume();
    // The false here speaks of the control flags; the stored phase may still read 'paused' when
    // this reply goes out.
    return answer(id, "paused", false);
  }));
  app.add_route(control_route("/api/indexing/cancel", "indexing_cancel", [](RouteCall& call) -> Reply {
    const std::string id = call.body["project_id"].get<std::string>();
    const auto control = ingestion::CONTROL_REGISTRY.get_or_create(id);
    // Raised before pause_flag, so that work which reacts to the pause finds the cancel request
    // already made. The stored phase becomes 'paused', just as for a pause; the cancel flag and
    // the reply are what differ.
    control->cancel_flag.set();
    control->pause_flag.set();
    mark_paused(call.db(), id);
    return answer(id, "cancelled", true);
  }));
}

}  // namespace core::api
