// Registering a folder: one physical folder keeps one project id whatever
// spelling, source or move reaches it. Sources rank "discovery" 0,
// "dashboard" 1, "shell" 2, "ide" 3 (an unknown stored source -1); where two
// registrations of one physical folder meet, the higher rank decides which
// path and which row survive, and a registration never lowers the rank of a
// row's source.
//
// Writes commit in stages (the opt-in writer commits everything pending on
// the connection): first the opt-in row, then the registry row. Refusals
// are common::net::HTTPException (400) before anything is written.
// Stateless; logs through "tessary_orvo.project_registry".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/projects/registry_table.hpp"

namespace engine::projects {

inline constexpr const char* REGISTRY_LOGGER = "tessary_orvo.project_registry";

/// The rank of a source, -1 for one outside the four.
int source_priority(std::string_view source);

/// Rows of other paths (enabled or not) that name the same physical folder
/// as `path`, in table order.
std::vector<ProjectRow> physical_alias_rows(core::Connection& conn, const std::string& path);

/// Opts `path` in keeping its stored folder lists (a new row has none);
/// commits.
void set_opted_in_preserving_scope(core::Connection& conn, const std::string& path);

/// Opts `path` in; a list given replaces the stored one (an empty list
/// clears it), a list left out keeps the stored one. Commits.
void record_opt_in_with_optional_scope(core::Connection& conn, const std::string& path,
                                       const std::optional<std::vector<std::string>>& user_added_dirs,
                                       const std::optional<std::vector<std::string>>& user_excluded_dirs);

/// Moves the registration of `project_id` from `old_path` to `new_path`:
/// the opt-in row (always opted in at the new path), the project's indexed
/// paths in `codebase_files` and `core_code_chunks` that lie under the old
/// folder (whole components, case-sensitive), and the registry row (enabled;
/// source set when given). Ids stay, so embeddings and memory keep their
/// rows. Does not commit, except through the opt-in writer when the old
/// path had no opt-in row; the caller commits.
void move_registered_project_state(core::Connection& conn, const std::string& project_id,
                                   const std::string& old_path, const std::string& new_path,
                                   std::optional<std::string_view> source = std::nullopt);

struct Registration {
  std::string path;
  std::string project_id;
};

/// Registers the folder `raw_path` (see the rules above): resolves it,
/// chooses its id (the stored one, an alias's, or effective_id with
/// `requested_id`), records the opt-in with the given scope, upserts the
/// registry row enabled, commits. Throws std::invalid_argument
/// "unsupported project source: <source>" for a source outside the four,
/// and the 400 refusals of resolve_directory and effective_id.
Registration persist_managed_project(core::Connection& conn, std::string_view raw_path,
                                     std::optional<std::string_view> requested_id = std::nullopt,
                                     std::string_view source = "dashboard",
                                     const std::optional<std::vector<std::string>>& user_added_dirs = std::nullopt,
                                     const std::optional<std::vector<std::string>>& user_excluded_dirs = std::nullopt);

}  // namespace engine::projects
