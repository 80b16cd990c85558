/*
 * Turns requests about registered folders into registry calls and JSON replies. Registration
 * stores the row first, because activation and the queued attach operation both use the id and
 * path that the store returns. The listing folds rows naming the same folder, then joins each
 * remaining row with index counts, latest operation and live watcher state. Handlers take their
 * connection from the call and share one operation manager, which register_project_routes obtains
 * and hands on to the operation routes as well.
 */
#include "engine/projects/routes.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/net/http_exception.hpp"
#include "core/indexing/chunk_rows.hpp"
#include "engine/projects/active_project.hpp"
#include "engine/projects/identity.hpp"
#include "engine/projects/operation_manager.hpp"
#include "engine/projects/operation_routes.hpp"
#include "engine/projects/operations_table.hpp"
#include "engine/projects/registration.hpp"

namespace engine::projects {
namespace api = core::api;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using api::Field;
using api::FieldType;

namespace {

// Null reads as absent, so a nullable body field needs no check of its own. An empty string is
// still a value here; register_project deals with that case itself.
std::optional<std::string> opt_string(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// An empty array gives an empty list, which stays distinct from the nullopt of a null field. A
// non-string element would make get throw, hence the String item type in the route's field
// declaration.
std::optional<std::vector<std::string>> opt_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  return value.get<std::vector<std::string>>();
}

api::Reply register_project(api::RouteCall& call, ProjectOperationManager& operations) {
  const auto requested = opt_string(call.body["project_id"]);
  std::string source = opt_string(call.body["source"]).value_or("");
  // A missing or empty source is derived from the id: {"project_id": "a"} gives "ide", while no id
  // or an empty one gives "dashboard". "shell" is never derived and has to be sent.
  if (source.empty()) source = requested && !requested->empty() ? "ide" : "dashboard";
  if (source != "dashboard" && source != "ide" && source != "shell")
    throw common::net::HTTPException(400, "invalid project source");
  auto& conn = call.db();
  const auto registered =
      persist_managed_project(conn, call.body["path"].get<std::string>(), requested, source,
                              opt_list(call.body["user_added_dirs"]), opt_list(call.body["user_excluded_dirs"]));
  // Registering from the dashboard leaves the active project as it is. A source derived as "ide"
  // above activates just like one that was sent.
  if (source == "ide" || source == "shell") set_active_project(conn, registered.project_id);
  // Queues the path that persist_managed_project returned, not the text of the request, so the
  // operation and the reply name the folder alike.
  const auto operation = operations.enqueue(conn, registered.project_id, "attach", registered.path);
  json out;
  out["project_path"] = registered.path;
  out["project_id"] = registered.project_id;
  out["state"] = "opted_in";
  operation.append_to(out);
  return out;
}

api::Reply activate_project(api::RouteCall& call) {
  const std::string project_id = call.body["project_id"].get<std::string>();
  set_active_project(call.db(), project_id);
  json out;
  out["project_id"] = project_id;
  out["active"] = true;
  return out;
}

// Having no active project is an ordinary answer, not an error: project_id is null, active is
// false, and project_path and source are absent, so a client has to test active first.
api::Reply active_project_route(api::RouteCall& call) {
  json out;
  if (auto row = active_project(call.db())) {
    out["project_path"] = row->project_path;
    out["project_id"] = row->project_id;
    out["source"] = row->source;
    out["active"] = true;
  } else {
    out["project_id"] = nullptr;
    out["active"] = false;
  }
  return out;
}

/// Rows of one physical folder fold into the row with the best (enabled,
/// source rank), the first on a tie; the group keeps its first row's place.
/// A folder that cannot be examined folds with nothing. Each folder is
/// examined once per request.
std::vector<ProjectRow> fold_aliases(std::vector<ProjectRow> rows) {
  // Pairs compare left to right, so enabled outweighs any source rank: (1, 0) beats (0, 9).
  auto score = [](const ProjectRow& row) { return std::make_pair(row.enabled ? 1 : 0, source_priority(row.source)); };
  std::vector<ProjectRow> visible;
  // The key needs the device too, since inode numbers repeat across file systems. The value is an
  // index because push_back may move the rows and leave pointers dangling.
  std::map<std::pair<unsigned long long, unsigned long long>, std::size_t> group_of;  // identity -> visible index
  for (auto& row : rows) {
    const auto identity = file_identity(row.project_path);
    if (!identity) {
      visible.push_back(std::move(row));
      continue;
    }
    const auto key = std::make_pair(identity->device, identity->inode);
    if (auto found = group_of.find(key); found != group_of.end()) {
      // Replacing in place keeps the stored indexes valid. Rows A, B, A2, with A2 an alias that
      // scores higher than A, come out as A2, B.
      if (score(row) > score(visible[found->second])) visible[found->second] = std::move(row);
      continue;
    }
    // The size before push_back is the index the row is about to take, so these two lines cannot
    // be swapped.
    group_of.emplace(key, visible.size());
    visible.push_back(std::move(row));
  }
  return visible;
}

api::Reply list_projects(api::RouteCall& call, ProjectOperationManager& operations) {
  auto& conn = call.db();
  operations.prepare(conn, database_path(conn));
  // One snapshot for every read below: read apart, an operation that ended
  // between the index counts and the operations showed "succeeded" beside
  // the counts of before its last commit.
  core::Transaction snapshot(conn);
  // The listing puts enabled rows first, so once a group holds an enabled row only a better source
  // rank can displace it.
  const auto rows = fold_aliases(listing_rows(conn));

  // Holding shared pointers keeps each runtime alive while the loop below uses a raw pointer to
  // it. Without an ingestion service the map stays empty and every project shows as not watching.
  std::map<std::string, std::shared_ptr<core::ingestion_service::ProjectRuntime>> runtimes;
  if (auto slot = call.app.state().ingestion_service.get(); slot && *slot)
    for (auto& runtime : (*slot)->projects()) runtimes[runtime->project_path] = runtime;

  // Two grouped reads instead of two per project.
  const auto summaries = core::indexing::index_summaries(conn);
  const auto operations_by_project = latest_operations(conn);
  json items = json::array();
  for (const auto& row : rows) {
    // Counts and operations are found by project id, runtimes by the exact path text of the row
    // that survived folding.
    const auto summary = summaries.find(row.project_id);
    const auto found = runtimes.find(row.project_path);
    const auto* runtime = found == runtimes.end() ? nullptr : found->second.get();
    std::error_code ec;
    json item;
    item["project_path"] = row.project_path;
    item["project_id"] = row.project_id;
    item["enabled"] = row.enabled;
    item["watching"] = runtime && runtime_watching(*runtime);
    const auto watch_error = runtime ? runtime_watch_error(*runtime) : std::nullopt;
    item["watcher_error"] = watch_error ? json(*watch_error) : json(nullptr);
    // A project without a summary shows 0 files and a null last_indexed; a summary may also exist
    // without a time.
    item["indexed_files"] = summary == summaries.end() ? 0 : summary->second.files;
    item["last_indexed"] = summary == summaries.end() || !summary->second.last_indexed
                               ? json(nullptr)
                               : json(*summary->second.last_indexed);
    item["source"] = row.source;
    item["updated_at"] = row.updated_at;
    // The error_code overload does not throw, so a folder that is gone or cannot be examined reads
    // as false instead of failing the whole listing.
    item["path_exists"] = fs::is_directory(row.project_path, ec);
    const auto latest = operations_by_project.find(row.project_id);
    item["operation"] = latest == operations_by_project.end() ? json(nullptr) : operation_summary(latest->second);
    items.push_back(std::move(item));
  }
  json out;
  // Taken before the move, which leaves items empty.
  const auto count = items.size();
  out["projects"] = std::move(items);
  out["count"] = count;
  return out;
}

}  // namespace

void register_project_routes(api::CoreApp& app) {
  auto operations = operation_manager(app);
  // Removal goes by path, so it has to come before the add_route below or it would take the new
  // route out as well.
  app.remove_routes("/projects/register");

  api::Route reg{.method = "POST", .path = "/projects/register", .name = "register_project"};
  reg.body = std::vector<Field>{
      Field{.name = "path", .type = FieldType::String, .required = true},
      Field{.name = "project_id", .type = FieldType::String, .nullable = true},
      Field{.name = "source", .type = FieldType::String, .nullable = true},
      Field{.name = "user_added_dirs", .type = FieldType::Array, .nullable = true, .item_type = FieldType::String},
      Field{.name = "user_excluded_dirs", .type = FieldType::Array, .nullable = true, .item_type = FieldType::String},
  };
  reg.uses_conn = true;
  // Captured by value: the local handle is gone by the time a request arrives.
  reg.plain = [operations](api::RouteCall& call) { return register_project(call, *operations); };
  app.add_route(std::move(reg));

  api::Route activate{.method = "POST", .path = "/projects/active", .name = "activate_project"};
  activate.body = std::vector<Field>{Field{.name = "project_id", .type = FieldType::String, .required = true}};
  activate.uses_conn = true;
  activate.plain = activate_project;
  app.add_route(std::move(activate));

  api::Route active{.method = "GET", .path = "/api/projects/active", .name = "active_project"};
  active.uses_conn = true;
  active.plain = active_project_route;
  app.add_route(std::move(active));

  api::Route list{.method = "GET", .path = "/api/projects", .name = "list_projects"};
  list.uses_conn = true;
  list.plain = [operations](api::RouteCall& call) { return list_projects(call, *operations); };
  app.add_route(std::move(list));

  register_operation_routes(app, operations);
}

}  // namespace engine::projects
