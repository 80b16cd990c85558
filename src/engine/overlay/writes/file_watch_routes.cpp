/*
 * A reported file change is screened by path, recorded as an event, used to mark dependent memory
 * dirty and, for Python files under the project's root, handed to the background refresher. The
 * order matters: noise returns before anything is recorded, and indexing is scheduled only after
 * the event and the marks are done. Failures become a "skipped" reply with reason "error", while a
 * failure to schedule indexing is only logged. The registered handler shares ownership of the
 * refresher, so both live on with the route.
 */
#include "engine/overlay/writes/file_watch_routes.hpp"

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/ingestion/denylist.hpp"
#include "engine/file_events/file_event_dedup.hpp"
#include "engine/memory/code/change_awareness/dirty_marks.hpp"
#include "engine/overlay/base/overlay_log.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::overlay {

namespace {

namespace fs = std::filesystem;
namespace ca = memory::change_awareness;
namespace ing = core::ingestion;
using json = nlohmann::ordered_json;
using core::api::Field;
using core::api::FieldType;
using core::api::Reply;
using core::api::Route;
using core::api::RouteCall;

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

// Folded once, on first use, and shared afterwards; initialisation of a function-local static is
// thread-safe. Lookups must fold their side as well, as screen does for each path component.
const std::set<std::string, std::less<>>& folded_denylist() {
  static const auto folded = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& name : ing::HARDCODED_DENYLIST) out.insert(common::casefold(name));
    return out;
  }();
  return folded;
}

/// What the filter found: the noise reason, and whether the path lies under
/// an enabled registered root.
struct Screening {
  std::optional<std::string> reason;
  bool under_root = false;
};

// The checks run from containment to extension and the first match supplies the reason, so a path
// that several rules would refuse names only the earliest one.
Screening screen(core::Connection& conn, std::string_view project_id, std::string_view path) {
  const auto root_text = projects::enabled_project_root(conn, project_id);
  // Without an enabled root the result has neither a reason nor under_root: the report is still
  // recorded, but the file is not handed to the indexer.
  if (!root_text) return {};
  fs::path root, file;
  if (!ing::detail::resolve(*root_text, root))
    throw std::runtime_error("cannot resolve the project root " + *root_text);
  std::vector<std::string> parts;
  // A reported path that cannot be resolved counts as outside the root, whereas an unresolvable
  // root throws above, because then no path of the project could be judged.
  if (!ing::detail::resolve(fs::path(std::string(path)), file) || !ing::detail::relative_components(file, root, parts))
    return {"outside-project-root", false};
  std::error_code ec;
  // With an error code this is false for a path that does not exist, so the report of a deleted
  // file passes on to the name checks and can be recorded.
  if (fs::is_directory(file, ec)) return {"directory", false};
  // Only components below the root are tested, so a denied name higher up, in the root's own path,
  // does not silence the whole project.
  for (const auto& part : parts)
    if (folded_denylist().contains(common::casefold(part))) return {"denylisted-dir:" + part, false};
  const std::string name = file.filename().string();
  if (ing::DENY_FILE_BASENAMES.contains(name)) return {"deny-basename:" + name, false};
  const std::string_view ext = ing::detail::name_extension(name);
  if (!ext.empty()) {
    const std::string folded = common::casefold(ext);
    if (ing::DENY_FILE_EXTENSIONS.contains(folded)) return {"deny-extension:" + folded, false};
  }
  return {std::nullopt, true};
}

json skipped(std::string reason) {
  json out;
  out["status"] = "skipped";
  out["reason"] = std::move(reason);
  return out;
}

// Every key must be present in the body, since operator[] on a const object does not insert a
// missing one; the route's declared defaults cover the optional fields. A null or empty timestamp
// and a null git_sha leave the event's own defaults in place.
ca::FileChangeEvent event_from(const json& body) {
  ca::FileChangeEvent event{.path = body["path"].get<std::string>()};
  const json& ts = body["timestamp"];
  if (ts.is_string() && !ts.get<std::string>().empty()) event.timestamp = ts.get<std::string>();
  event.change_type = body["change_type"].get<std::string>();
  if (body["git_sha"].is_string()) event.git_sha = body["git_sha"].get<std::string>();
  for (const auto& s : body["symbols_mutated"]) event.symbols_mutated.push_back(s.get<std::string>());
  event.scope_precise = body["scope_precise"].get<bool>();
  return event;
}

// Exceptions stop here so that a report already recorded still gets its "recorded" reply; let
// through, they would reach the handler in file_changed and turn it into "skipped".
void schedule_refresh(CodeIndexRefresher& refresher, const std::string& project_id, const std::string& path) {
  try {
    auto config = std::make_shared<const memory::V6Config>(memory::V6Config::load());
    // The suffix is compared exactly on the path as reported: "a.py" is scheduled, "a.PY" is not.
    if (!config->code_chunk_index_on || !path.ends_with(".py")) return;
    refresher.schedule(project_id, path, std::move(config));
  } catch (const std::exception& e) {
    log()->warn("code-index refresh scheduling failed: {}", e.what());
  }
}

json file_changed(core::Connection& conn, CodeIndexRefresher& refresher, const json& body) {
  const std::string project_id = body["project_id"].get<std::string>();
  const std::string path = body["path"].get<std::string>();
  try {
    const Screening screening = screen(conn, project_id, path);
    if (screening.reason) return skipped(*screening.reason);
    const ca::FileChangeEvent event = event_from(body);
    const std::int64_t event_id = engine::file_events::record_file_change(conn, project_id, event);
    // Runs after the event is recorded and uses the same event, so the marks and the record
    // describe one change.
    const ca::DirtyCounts counts = ca::mark_dirty_for_change(conn, project_id, event);
    // Only a file under the project's enabled root is ever read.
    if (screening.under_root) schedule_refresh(refresher, project_id, path);
    json out;
    out["status"] = "recorded";
    out["event_id"] = event_id;
    out["marked_dirty"] = {{"facts", counts.facts}, {"assertions", counts.assertions}};
    return out;
  } catch (const std::exception& e) {
    log()->warn("file-changed record failed: {}", e.what());
    return skipped("error");
  }
}

}  // namespace

// Gives only the reason: an empty result does not tell a path under the root from a project
// without an enabled root. An unresolvable root throws here, while the route turns that into an
// "error" reply.
std::optional<std::string> _ignored_file_watch_reason(core::Connection& conn, std::string_view project_id,
                                                      std::string_view path) {
  return screen(conn, project_id, path).reason;
}

void _register_file_watch(core::api::CoreApp& app, FileWatchOptions options) {
  std::shared_ptr<CodeIndexRefresher> refresher =
      options.refresher ? options.refresher : std::make_shared<CodeIndexRefresher>();
  // 202 is the status of skipped and failed reports as well; callers have to read "status" in the
  // body to tell them apart.
  Route route{.method = "POST", .path = "/memory/file-changed", .name = "file_changed", .status = 202,
              .uses_conn = true};
  route.body = std::vector<Field>{
      {.name = "project_id", .type = FieldType::String, .default_value = "default"},
      {.name = "path", .type = FieldType::String, .required = true},
      {.name = "timestamp", .type = FieldType::String, .default_value = nullptr, .nullable = true},
      {.name = "change_type", .type = FieldType::String, .default_value = "modified"},
      {.name = "git_sha", .type = FieldType::String, .default_value = nullptr, .nullable = true},
      {.name = "symbols_mutated", .type = FieldType::Array, .default_value = json::array(),
       .item_type = FieldType::String},
      {.name = "scope_precise", .type = FieldType::Boolean, .default_value = false},
  };
  route.plain = [refresher](RouteCall& call) -> Reply { return file_changed(call.db(), *refresher, call.body); };
  app.replace_route(std::move(route));
}

}  // namespace engine::overlay
