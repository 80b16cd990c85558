/*
 * Checks and resolves the directory a caller sends, records the opt-in for it, then tries to
 * attach it to the ingestion service if one is present. The recorded choice comes first and the
 * attach is optional: its failure is logged and the caller still gets an opted-in answer, with
 * watcher_started false.
 */
#include "core/api/project_routes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "common/logging.hpp"
#include "common/mount_table.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/ingestion_service/lifecycle.hpp"

namespace core::api {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

// Keeps null and an empty array apart: null gives nullopt, [] gives an empty vector, so
// record_opt_in can tell "not given" from "given as none".
std::optional<std::vector<std::string>> string_list(const nlohmann::ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::vector<std::string>>();
}

Reply register_project_route(RouteCall& call) {
  const std::string sent = call.body["path"].get<std::string>();
  const fs::path expanded = expand_user(sent);
  std::error_code ec;
  // The error_code overloads do not throw, so a path that cannot be examined, for instance for
  // lack of permission, is also answered with 400. The messages quote the path as sent, before the
  // home directory is filled in.
  if (!fs::exists(expanded, ec)) throw HTTPException(400, "path does not exist: " + sent);
  if (!fs::is_directory(expanded, ec)) throw HTTPException(400, "not a directory: " + sent);
  // canonical() follows symbolic links and removes "..", so the file system test below judges the
  // real target, and the opt-in and the service both get that one spelling.
  const std::string resolved = fs::canonical(fs::absolute(expanded)).string();
  if (common::on_kernel_pseudo_filesystem(resolved)) throw HTTPException(400, "project path is not on a local file system");

  ingestion::OptInChoice choice;
  choice.user_added_dirs = string_list(call.body["user_added_dirs"]);
  choice.user_excluded_dirs = string_list(call.body["user_excluded_dirs"]);
  ingestion::record_opt_in(call.db(), resolved, choice);

  bool watcher_started = false;
  // Starts as the caller's value, possibly null, and is replaced by the runtime's id once
  // add_project returns. If that call throws, the answer carries what was sent.
  nlohmann::ordered_json project_id = call.body["project_id"];
  if (auto slot = call.app.state().ingestion_service.get(); slot && *slot) {
    try {
      std::optional<std::string> given;
      if (project_id.is_string()) given = project_id.get<std::string>();
      auto runtime = (*slot)->add_project(resolved, given);
      project_id = runtime->project_id;
      // Only a watcher that really runs counts: watchers switched off or
      // failed leave the project registered but unwatched.
      watcher_started = runtime->watcher_started;
    } catch (const std::exception& e) {
      logger()->warn("register_project: live attach failed for {}: {}", resolved, e.what());
    }
  }
  nlohmann::ordered_json out;
  out["project_path"] = resolved;
  out["project_id"] = project_id;
  out["state"] = ingestion::OPT_IN_STATE_OPTED_IN;
  out["watcher_started"] = watcher_started;
  return out;
}

}  // namespace

fs::path expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const auto slash = path.find('/');
  // For "~bob/src" the slash is at 4, so three characters from position 1 give "bob"; "~/src"
  // gives an empty name, meaning the current user.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* env = std::getenv("HOME"); env && *env) {
      home = env;
    } else if (const passwd* entry = ::getpwuid(::getuid())) {
      home = entry->pw_dir;
    }
  } else if (const passwd* entry = ::getpwnam(user.c_str())) {
    home = entry->pw_dir;
  }
  // No home found, as for an unknown user: the text stays as it was, "~" included.
  if (home.empty()) return path;
  // The rest is taken from the slash on, so "/home/bob" and "/src" join without a separator being
  // added.
  return slash == std::string::npos ? fs::path(home) : fs::path(home + path.substr(slash));
}

void register_project_routes(CoreApp& app) {
  Route route{.method = "POST", .path = "/projects/register", .name = "register_project_route"};
  route.body = std::vector<Field>{
      Field{.name = "path", .type = FieldType::String, .required = true},
      Field{.name = "project_id", .type = FieldType::String, .nullable = true},
      Field{.name = "user_added_dirs", .type = FieldType::Array, .nullable = true, .item_type = FieldType::String},
      Field{.name = "user_excluded_dirs", .type = FieldType::Array, .nullable = true, .item_type = FieldType::String},
  };
  route.uses_conn = true;
  route.plain = register_project_route;
  app.add_route(std::move(route));
}

}  // namespace core::api
