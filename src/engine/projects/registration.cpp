/*
 * Decides which path, id and source a folder is registered under, and carries its stored state
 * along when it moves. persist_managed_project resolves the folder, compares the row of that exact
 * path with rows that reach the same physical folder by another path, and lets source rank settle
 * which survives. The opt-in row is written first and the registry row after it. Moving a
 * registration rewrites the indexed paths in place, so the project id stays the same.
 */
#include "engine/projects/registration.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/storage/schema.hpp"
#include "engine/projects/identity.hpp"

namespace engine::projects {
namespace fs = std::filesystem;
namespace ingestion = core::ingestion;
using core::Connection;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(REGISTRY_LOGGER);
  return log;
}

/// The stored JSON of a list column read back as a list; null, empty,
/// malformed or non-list text counts as none.
std::optional<std::vector<std::string>> stored_list(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // Parsing with exceptions switched off marks bad text as discarded, so a damaged column is
  // treated as no list and does not fail the request.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Entries that are not strings are kept as their JSON text: ["src", 7] gives "src" and "7".
  for (const auto& item : parsed) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

/// The part of `stored` below `old_root`, or none when it does not lie
/// under it ("" for the folder itself). Whole components, case-sensitive.
std::optional<std::string> remainder_under(const std::string& stored, const std::string& old_root) {
  // With old_root "/a/b", the path "/a/b/c.py" gives "c.py". "/a/bc" shares the prefix but has 'c'
  // where a slash is needed, so it gives none.
  if (stored == old_root) return std::string();
  if (old_root.empty() || stored.size() <= old_root.size() || stored.compare(0, old_root.size(), old_root) != 0)
    return std::nullopt;
  // A root that already ends in a slash, such as "/", has its separator inside the prefix, so
  // nothing more is skipped.
  if (old_root.back() == '/') return stored.substr(old_root.size());
  if (stored[old_root.size()] != '/') return std::nullopt;
  return stored.substr(old_root.size() + 1);
}

void rewrite_paths(Connection& conn, const std::string& table, const std::string& column,
                   const std::string& project_id, const std::string& old_path, const std::string& new_path) {
  // Table and column come from the fixed pairs of the caller, never from input.
  const auto rows =
      conn.query("SELECT rowid AS _rowid, " + column + " FROM " + table + " WHERE project_id = ?", {project_id});
  const std::string update = "UPDATE " + table + " SET " + column + " = ? WHERE rowid = ?";
  for (const auto& row : rows) {
    if (row[1].is_null()) continue;
    // Paths outside the old folder are left untouched, even though they belong to the same
    // project.
    const auto rest = remainder_under(row[1].as_text(), old_path);
    if (!rest) continue;
    // Joining an empty remainder would add a trailing slash, so the folder itself is replaced
    // directly. Moving "/old" to "/new" turns "/old/src/a.c" into "/new/src/a.c".
    const std::string moved = rest->empty() ? new_path : (fs::path(new_path) / *rest).string();
    conn.execute(update, {moved, row[0].as_int()});
  }
}

// Used only to decide on a log line, so an unset HOME or one that cannot be resolved counts as not
// outside. The slash test keeps "/home/me2" from passing as part of "/home/me".
bool outside_home(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(home, ec);
  if (ec) return false;
  const std::string r = root.string();
  return !(path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/'));
}

}  // namespace

int source_priority(std::string_view source) {
  if (source == "discovery") return 0;
  if (source == "dashboard") return 1;
  if (source == "shell") return 2;
  if (source == "ide") return 3;
  return -1;
}

std::vector<ProjectRow> physical_alias_rows(Connection& conn, const std::string& path) {
  std::vector<ProjectRow> out;
  // Without an identity for the folder there is nothing to compare, and the result is empty.
  const auto target = file_identity(path);  // examined once, not once per row
  if (!target) return out;
  for (auto& row : all_rows(conn)) {
    if (row.project_path == path) continue;
    if (auto identity = file_identity(row.project_path); identity && *identity == *target)
      out.push_back(std::move(row));
  }
  return out;
}

void set_opted_in_preserving_scope(Connection& conn, const std::string& path) {
  // When no stored row could be updated, record_opt_in writes one and commits by itself, hence the
  // early return.
  if (!ingestion::set_opted_in_keeping_scope(conn, path)) {
    ingestion::record_opt_in(conn, path);  // commits
    return;
  }
  conn.commit();
}

void record_opt_in_with_optional_scope(Connection& conn, const std::string& path,
                                       const std::optional<std::vector<std::string>>& user_added_dirs,
                                       const std::optional<std::vector<std::string>>& user_excluded_dirs) {
  if (!user_added_dirs && !user_excluded_dirs) {
    set_opted_in_preserving_scope(conn, path);
    return;
  }
  // Read so that a list the caller left out can be passed on again. If only user_added_dirs is
  // given, the stored excluded folders are decoded and written back with it.
  const auto stored = ingestion::stored_scope(conn, path);
  ingestion::OptInChoice choice;
  choice.user_added_dirs = user_added_dirs ? user_added_dirs : stored_list(stored ? stored->user_added_dirs : std::nullopt);
  choice.user_excluded_dirs =
      user_excluded_dirs ? user_excluded_dirs : stored_list(stored ? stored->user_excluded_dirs : std::nullopt);
  ingestion::record_opt_in(conn, path, choice);
}

void move_registered_project_state(Connection& conn, const std::string& project_id, const std::string& old_path,
                                   const std::string& new_path, std::optional<std::string_view> source) {
  // Handled before the path rewrites because the fallback commits everything pending on the
  // connection. In this order the rewritten paths and the moved registry row still share the
  // caller's later commit.
  if (auto scope = ingestion::stored_scope(conn, old_path)) {
    ingestion::move_opt_in(conn, old_path, new_path, *scope);
  } else {
    set_opted_in_preserving_scope(conn, new_path);
  }
  rewrite_paths(conn, "codebase_files", "path", project_id, old_path, new_path);
  rewrite_paths(conn, std::string(core::storage::CODE_CHUNKS_TABLE), "file_path", project_id, old_path,
                new_path);
  move_row(conn, project_id, new_path, source);
}

Registration persist_managed_project(Connection& conn, std::string_view raw_path,
                                     std::optional<std::string_view> requested_id, std::string_view source_in,
                                     const std::optional<std::vector<std::string>>& user_added_dirs,
                                     const std::optional<std::vector<std::string>>& user_excluded_dirs) {
  std::string source(source_in);
  if (source_priority(source) < 0) throw std::invalid_argument("unsupported project source: " + source);
  std::string path = resolve_directory(raw_path);
  const auto exact = row_for_path(conn, path);
  const auto aliases = physical_alias_rows(conn, path);
  const ProjectRow* chosen = nullptr;
  // The strict comparison keeps the first alias in table order when ranks are equal. chosen points
  // into aliases, which must outlive it.
  for (const auto& alias : aliases)
    if (!chosen || source_priority(alias.source) > source_priority(chosen->source)) chosen = &alias;

  std::string project_id;
  if (exact) {
    project_id = exact->project_id;
    // The stored source is kept if it ranks higher. With a stored "discovery" (0), a request from
    // "dashboard" (1) and an alias from "ide" (3), source first stays "dashboard", then the alias
    // outranks it and its path, id and source are taken.
    if (source_priority(exact->source) > source_priority(source)) source = exact->source;
    if (chosen && source_priority(chosen->source) > source_priority(source)) {
      path = chosen->project_path;
      project_id = chosen->project_id;
      source = chosen->source;
    }
  } else if (chosen) {
    project_id = chosen->project_id;
    // Only a strictly higher rank moves the alias's registration to the new path; on a tie the
    // alias keeps its path, and that path is what the caller gets back.
    if (source_priority(source) > source_priority(chosen->source)) {
      move_registered_project_state(conn, project_id, chosen->project_path, path, source);
    } else {
      path = chosen->project_path;
      source = chosen->source;
    }
  } else {
    // requested_id counts only here, for a folder with neither a row nor an alias; otherwise the
    // existing id wins.
    project_id = effective_id(conn, path, requested_id);
    if (outside_home(path))
      logger()->info("registering a folder outside the home folder: {}", path);
  }
  // By now path may be the alias's, so the opt-in and the registry row below name the same folder.
  record_opt_in_with_optional_scope(conn, path, user_added_dirs, user_excluded_dirs);
  upsert_enabled(conn, path, project_id, source);
  conn.commit();
  return {path, project_id};
}

}  // namespace engine::projects
