// `project add <path>` and `project list`: registering a folder as a watched
// code project and listing the registered ones. Both ask the core API at the
// configured core address (`[tessary] core_url`) first and, when it cannot
// answer, use the registry tables of the core database directly, so that the
// command works while the core is down and the core picks the folder up at
// its next start.
//
// `add --print-route-prefix` prints the proxy's project-scoped base address
// (the id percent-encoded with nothing exempt but unreserved characters);
// the shell hook relies on that one line.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/net/http_exception.hpp"
#include "common/net/url_text.hpp"
#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "programs/process/dashboard_address.hpp"
#include "settings/proxy_config/config.hpp"
#include "core/api/project_routes.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "engine/projects/identity.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"

namespace programs::cli {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds LIST_TIMEOUT{2000};
constexpr std::chrono::milliseconds REGISTER_TIMEOUT{3000};

std::string core_url(const std::string& path) { return settings::proxy_config::configured_core_url() + path; }

/// The core's JSON object answer, or none on any failure (no connection,
/// time-out, error status, a body that is not a JSON object).
std::optional<json> ask_core(const std::string& method, const std::string& path, const std::string& body,
                             std::chrono::milliseconds timeout) {
  try {
    common::net::ClientRequest req;
    req.method = method;
    req.url = core_url(path);
    req.timeouts.connect = timeout;
    req.timeouts.read = timeout;
    req.timeouts.write = timeout;
    if (!body.empty()) {
      req.headers.add("Content-Type", "application/json");
      req.body = body;
    }
    // The core is the user's own: a system account's server on its port is
    // told no project of the user's.
    auto answer = common::net::fetch_blocking(
        std::move(req), common::net::BlockingFetchOptions{.server_owners = common::local_user::ServerOwners::user_and_root});
    if (answer.status < 200 || answer.status > 299) return std::nullopt;
    auto parsed = json::parse(answer.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

core::Connection open_registry() {
  auto conn = core::storage::open_core_file(core::storage::get_db_path());
  core::storage::init_db(conn);
  engine::projects::apply_orvo_schema(conn);
  return conn;
}

bool enabled_value(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

void list_projects(const ParsedArgs& args) {
  json projects = json::array();
  if (auto answer = ask_core("GET", "/api/projects", "", LIST_TIMEOUT)) {
    if (answer->contains("projects")) projects = (*answer)["projects"];
  } else {
    auto conn = open_registry();
    for (const auto& row : conn.query(
             "SELECT project_path, project_id, enabled, source FROM managed_code_projects ORDER BY project_id")) {
      json item;
      item["project_path"] = row[0].as_text();
      item["project_id"] = row[1].as_text();
      item["enabled"] = row[2].as_int();
      item["source"] = row[3].as_text();
      projects.push_back(std::move(item));
    }
  }
  if (args.flag("json")) {
    json out;
    out["projects"] = projects;
    std::cout << common::dumps(out, common::json_style::indent2) << std::endl;
    return;
  }
  for (const auto& project : projects) {
    std::cout << project.value("project_id", json("")).get<std::string>() << '\t'
              << (enabled_value(project.value("enabled", json(false))) ? "watch" : "stopped") << '\t'
              << project.value("project_path", json("")).get<std::string>() << '\n';
  }
  std::cout.flush();
}

/// Registers in the database directly (the core did not answer).
json register_offline(const std::string& path, const std::string& name) {
  namespace projects = engine::projects;
  auto conn = open_registry();
  const std::string project_id = projects::effective_id(conn, path, name);
  core::ingestion::record_opt_in(conn, path);
  projects::upsert_enabled(conn, path, project_id, "shell");
  conn.commit();
  return json{{"project_path", path}, {"project_id", project_id}, {"watcher_started", false}};
}

void add_project(const ParsedArgs& args) {
  const bool quiet = args.flag("quiet");
  std::error_code ec;
  const fs::path expanded = core::api::expand_user(args.text("path").value_or(""));
  const fs::path canonical = fs::weakly_canonical(fs::absolute(expanded, ec), ec);
  const std::string path = canonical.string();
  if (!fs::is_directory(canonical, ec)) {
    if (!quiet) std::cerr << "project add: not a directory: " << path << std::endl;
    exit_with(2);
  }
  try {
    // The registry refuses some folders outright (credential stores, VCS
    // internals): the same rule on both roads.
    engine::projects::resolve_directory(path);
  } catch (const common::net::HTTPException& refused) {
    if (!quiet) std::cerr << "project add: " << refused.detail().get<std::string>() << std::endl;
    exit_with(2);
  }
  const std::string name = canonical.filename().string();
  const json request{{"path", path}, {"project_id", name}, {"source", "shell"}};
  json result;
  const auto answer = ask_core("POST", "/projects/register", request.dump(), REGISTER_TIMEOUT);
  const bool through_core = answer.has_value();
  result = through_core ? *answer : register_offline(path, name);
  if (!result.contains("project_id") || result["project_id"].is_null())
    throw std::runtime_error("project add: the registration answered no project_id");
  const std::string project_id =
      result["project_id"].is_string() ? result["project_id"].get<std::string>() : result["project_id"].dump();
  if (args.flag("print_route_prefix")) {
    std::cout << project_route_prefix(project_id) << std::endl;
    return;
  }
  if (quiet) return;
  // The core attaches its watcher in the background: a registration it
  // accepted is being indexed and watched; one written while it was down
  // is picked up at its next start.
  const bool watching = result.value("watcher_started", json(false)) == json(true);
  const char* state = watching        ? "watching"
                      : through_core ? "registered with the core (indexing and watching start now)"
                                     : "saved (the core is not running; it watches the folder from its next start)";
  std::cout << project_id << ": " << state << " \u2014 " << path << std::endl;
  // Indexing goes on in the core after this command has ended.
  if (through_core) {
    // The page at the address that opens it with the core's key.
    const auto page = programs::process::dashboard_address(core_url("/dashboard/indexing"));
    const bool opens = page.kind != programs::process::DashboardAddress::Kind::other_user;
    std::cout << "Indexing goes on in the core: " << (opens ? "watch it on " + page.url : page.problem)
              << "; the id for /projects/<id> is " << project_id << "." << std::endl;
  } else
    std::cout << "Start the core (`quillmere-scrivan api` or tools/run.sh) to index it; the id for /projects/<id> is "
              << project_id << "." << std::endl;
}

}  // namespace

std::string project_route_prefix(std::string_view project_id) {
  return settings::proxy_config::configured_proxy_url() + "/projects/" + common::net::percent_encode(project_id);
}

void _cmd_project(const ParsedArgs& args) {
  if (args.text("project_action") == "list") {
    list_projects(args);
  } else {
    add_project(args);
  }
}

}  // namespace programs::cli
