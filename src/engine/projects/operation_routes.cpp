/*
 * Turns HTTP requests about projects into registry changes and queued background work. Handlers
 * for a single project look up its row by id and answer 404 when there is none. Those that change
 * state write the opt-in and registry rows, commit, and only then enqueue, so queued work is
 * requested against state already stored. The fields of the queued operation are appended last to
 * the JSON answer. One shared ProjectOperationManager serves the handlers that queue or report
 * operations.
 */
#include "engine/projects/operation_routes.hpp"

#include <cstdlib>

#include "common/net/http_exception.hpp"
#include "common/net/routing.hpp"
#include "core/api/project_routes.hpp"
#include "core/ingestion/opt_in.hpp"
#include "engine/projects/discovery.hpp"
#include "engine/projects/identity.hpp"
#include "engine/projects/operations_table.hpp"
#include "engine/projects/registration.hpp"

namespace engine::projects {
namespace api = core::api;
using json = nlohmann::ordered_json;
using api::Field;
using api::FieldType;
using common::net::HTTPException;

namespace {

// Compared with the start of a refusal's detail in discover_projects. It must agree with the
// wording of the refusal; if the two drift apart, one refused repository ends the whole discovery
// request.
inline constexpr std::string_view DENIED_PREFIX = "project path is excluded by the indexing policy: ";

// Finds disabled rows as well as enabled ones, so a project whose watching was stopped can still
// be resumed or relocated by its id.
ProjectRow row_or_404(core::Connection& conn, const std::string& project_id) {
  auto row = row_for_id(conn, project_id);
  if (!row) throw HTTPException(404, "project not found");
  return *row;
}

// A missing parameter becomes an empty string, which then goes through the database lookup like
// any other id.
std::string param(const api::RouteCall& call, std::string_view name) {
  return common::net::find_param(call.path_params, name).value_or("");
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

api::Reply project_operation(api::RouteCall& call, ProjectOperationManager& operations) {
  auto& conn = call.db();
  operations.prepare(conn, database_path(conn));
  auto row = operation(conn, param(call, "operation_id"));
  if (!row) throw HTTPException(404, "project operation not found");
  // Optional columns are answered as JSON null instead of being left out, so the eleven keys are
  // the same in every state of the operation.
  json out;
  out["operation_id"] = row->operation_id;
  out["project_id"] = row->project_id;
  out["action"] = row->action;
  out["state"] = row->state;
  out["project_path"] = row->project_path;
  out["previous_path"] = opt_json(row->previous_path);
  out["watcher_started"] = row->watcher_started ? json(*row->watcher_started) : json(nullptr);
  out["error_message"] = opt_json(row->error_message);
  out["requested_at"] = row->requested_at;
  out["started_at"] = opt_json(row->started_at);
  out["completed_at"] = opt_json(row->completed_at);
  return out;
}

/// rescan and watch: enable, opt in again keeping the scope, queue.
api::Reply resume_project(api::RouteCall& call, ProjectOperationManager& operations, const std::string& action,
                          const std::string& state) {
  auto& conn = call.db();
  const std::string project_id = param(call, "project_id");
  const auto row = row_or_404(conn, project_id);
  // Resolved before the first write: if resolve_directory refuses the stored folder, the request
  // ends with the registration unchanged.
  const std::string path = resolve_directory(row.project_path);
  set_opted_in_preserving_scope(conn, path);
  // The opt-in call above has already committed, so this update is pending work of its own and
  // needs the commit below. Enqueueing comes after that commit.
  set_enabled(conn, project_id, true);
  conn.commit();
  const auto operation = operations.enqueue(conn, project_id, action, path);
  json out;
  out["project_id"] = project_id;
  out["state"] = state;
  operation.append_to(out);
  return out;
}

api::Reply relocate_project(api::RouteCall& call, ProjectOperationManager& operations) {
  auto& conn = call.db();
  const std::string project_id = param(call, "project_id");
  const auto row = row_or_404(conn, project_id);
  const std::string old_path = row.project_path;  // not resolved: the old folder may be gone
  const std::string new_path = resolve_directory(call.body["path"].get<std::string>());
  json out;
  out["project_id"] = project_id;
  // Compares the resolved new path with the path as stored. When they are equal nothing is moved
  // and no row is rewritten here; the request just queues a "watch" for the folder.
  if (new_path == old_path) {
    const auto operation = operations.enqueue(conn, project_id, "watch", new_path);
    out["project_path"] = new_path;
    out["state"] = "unchanged";
    operation.append_to(out);
    return out;
  }
  // id_for_path ignores the enabled flag, so a path held by a stopped project is refused too. The
  // path is the registry's primary key, and without this check the later row update would fail
  // with a database error instead of a 409.
  if (id_for_path(conn, new_path)) throw HTTPException(409, "new path is already registered");
  // No source is passed, so the row keeps the source it was registered with.
  move_registered_project_state(conn, project_id, old_path, new_path);
  conn.commit();
  const auto operation = operations.enqueue(conn, project_id, "relocate", new_path, old_path);
  out["previous_path"] = old_path;
  out["project_path"] = new_path;
  out["state"] = "relocated";
  out["index_preserved"] = true;
  operation.append_to(out);
  return out;
}

std::string home_folder() {
  return core::api::expand_user("~").string();
}

api::Reply discovery_options(api::RouteCall&) {
  json out;
  out["home"] = home_folder();
  out["fixed_local_drives"] = fixed_local_drives();
  out["defaults"] = {{"max_depth", DEFAULT_MAX_DEPTH}, {"max_projects", DEFAULT_MAX_PROJECTS}};
  out["privacy"] = DISCOVERY_PRIVACY_NOTE;
  return out;
}

api::Reply discover_projects(api::RouteCall& call, ProjectOperationManager& operations) {
  // Read as 64-bit values and checked against their ranges before the casts to int further down,
  // so a huge number is answered with 400 and not narrowed first. A max_depth of 16 passes, 17
  // does not.
  const auto max_depth = call.body["max_depth"].get<std::int64_t>();
  const auto max_projects = call.body["max_projects"].get<std::int64_t>();
  if (max_depth < 1 || max_depth > 16) throw HTTPException(400, "max_depth must be between 1 and 16");
  if (max_projects < 1 || max_projects > 500) throw HTTPException(400, "max_projects must be between 1 and 500");
  std::vector<std::string> roots;
  // Scanning the fixed drives takes precedence, and any roots given are then ignored. Null roots,
  // an empty list or a machine that reports no drives all lead to the home folder as the single
  // root.
  if (call.body["scan_fixed_drives"].get<bool>()) {
    roots = fixed_local_drives();
  } else if (call.body["roots"].is_array()) {
    roots = call.body["roots"].get<std::vector<std::string>>();
  }
  if (roots.empty()) roots.push_back(home_folder());
  json result = discover_git_repositories(
      roots, DiscoveryLimits{.max_depth = static_cast<int>(max_depth), .max_projects = static_cast<int>(max_projects)});

  auto& conn = call.db();
  json registered = json::array();
  for (const auto& repository : result["repositories"]) {
    const std::string path = repository.get<std::string>();
    Registration registration;
    // Each registration commits by itself. If a later repository fails with another error, the
    // ones before it stay registered and their operations stay queued.
    try {
      registration = persist_managed_project(conn, path, std::nullopt, "discovery");
    } catch (const HTTPException& refused) {
      // A detail that is not a string becomes empty text, does not match the prefix and is
      // therefore rethrown like any other failure.
      const std::string detail = refused.detail().is_string() ? refused.detail().get<std::string>() : "";
      if (detail.rfind(DENIED_PREFIX, 0) != 0) throw;
      result["errors"].push_back(path + ": " + detail);  // a refused repository does not end the request
      continue;
    }
    // Uses the path and id that registration settled on, which can be those of an already
    // registered alias and not the path the scan found.
    const auto operation = operations.enqueue(conn, registration.project_id, "attach", registration.path);
    json entry;
    entry["project_path"] = registration.path;
    entry["project_id"] = registration.project_id;
    operation.append_to(entry);
    registered.push_back(std::move(entry));
  }
  // Taken before the array is moved into the result, because the moved-from value no longer holds
  // the entries.
  const auto count = registered.size();
  result["registered"] = std::move(registered);
  result["registered_count"] = count;
  return result;
}

api::Reply stop_watching(api::RouteCall& call, ProjectOperationManager& operations) {
  auto& conn = call.db();
  const std::string project_id = param(call, "project_id");
  const auto row = row_or_404(conn, project_id);
  // Works on the stored path without resolving it, so stopping does not depend on
  // resolve_directory accepting the folder. The registry row is kept with its enabled flag
  // cleared, which lets a later watch or rescan find it by the same id.
  core::ingestion::set_opt_in_state(conn, row.project_path, "opted_out");
  set_enabled(conn, project_id, false);
  conn.commit();
  const auto operation = operations.enqueue(conn, project_id, "stop", row.project_path);
  json out;
  out["project_id"] = project_id;
  out["state"] = "opted_out";
  out["index_preserved"] = true;
  operation.append_to(out);
  return out;
}

api::Route route(const char* method, const char* path, const char* name, bool uses_conn = true) {
  api::Route r{.method = method, .path = path, .name = name};
  r.uses_conn = uses_conn;
  return r;
}

}  // namespace

void register_operation_routes(api::CoreApp& app, std::shared_ptr<ProjectOperationManager> operations) {
  auto& ops = *operations;
  auto status = route("GET", "/api/project-operations/{operation_id}", "project_operation");
  // The lambda copies the shared pointer although it calls through the reference: the copy keeps
  // the manager alive for as long as the route exists, and ops would dangle without it. The other
  // handlers below rely on the same pairing.
  status.plain = [operations, &ops](api::RouteCall& call) { return project_operation(call, ops); };
  app.add_route(std::move(status));

  auto rescan = route("POST", "/api/projects/{project_id}/rescan", "rescan_project");
  rescan.plain = [operations, &ops](api::RouteCall& call) { return resume_project(call, ops, "rescan", "rescanning"); };
  app.add_route(std::move(rescan));

  auto watch = route("POST", "/api/projects/{project_id}/watch", "watch_project");
  watch.plain = [operations, &ops](api::RouteCall& call) { return resume_project(call, ops, "watch", "opted_in"); };
  app.add_route(std::move(watch));

  auto relocate = route("POST", "/api/projects/{project_id}/relocate", "relocate_project");
  relocate.body = std::vector<Field>{Field{.name = "path", .type = FieldType::String, .required = true}};
  relocate.plain = [operations, &ops](api::RouteCall& call) { return relocate_project(call, ops); };
  app.add_route(std::move(relocate));

  // Registered without a connection because its handler never calls call.db(); a handler that
  // starts to do so must drop the false.
  auto options = route("GET", "/api/projects/discovery-options", "project_discovery_options", false);
  options.plain = discovery_options;
  app.add_route(std::move(options));

  auto discover = route("POST", "/api/projects/discover", "discover_projects");
  // Roots may be null, which the handler detects with is_array. It reads the other three fields
  // without such a test, so it depends on their defaults being filled in when the client omits
  // them.
  discover.body = std::vector<Field>{
      Field{.name = "roots", .type = FieldType::Array, .nullable = true, .item_type = FieldType::String},
      Field{.name = "scan_fixed_drives", .type = FieldType::Boolean, .default_value = false},
      Field{.name = "max_depth", .type = FieldType::Integer, .default_value = DEFAULT_MAX_DEPTH},
      Field{.name = "max_projects", .type = FieldType::Integer, .default_value = DEFAULT_MAX_PROJECTS},
  };
  discover.plain = [operations, &ops](api::RouteCall& call) { return discover_projects(call, ops); };
  app.add_route(std::move(discover));

  auto stop = route("DELETE", "/api/projects/{project_id}", "stop_watching");
  stop.plain = [operations, &ops](api::RouteCall& call) { return stop_watching(call, ops); };
  app.add_route(std::move(stop));
}

}  // namespace engine::projects
