// The project opt-in record: the user's per-project decision whether its
// source tree may be indexed (one `project_opt_in` row per normalised project
// root), its shared writer and the gate with which a backfill refuses a
// project that is not opted in.
#pragma once

#include "core/ingestion/denylist.hpp"
#include "core/sqlite_compat.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace core::ingestion {

/// A backfill was asked for a project that is not opted in.
class OptInRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* OPT_IN_STATE_OPTED_IN = "opted_in";
inline constexpr const char* OPT_IN_STATE_OPTED_OUT = "opted_out";
inline constexpr const char* OPT_IN_STATE_PENDING = "pending";

/// The named arguments of `record_opt_in`.
struct OptInChoice {
  std::string state = OPT_IN_STATE_OPTED_IN;
  /// Secondary skip-list entries the user wants indexed after all.
  std::optional<std::vector<std::string>> user_added_dirs;
  /// Further directories to skip.
  std::optional<std::vector<std::string>> user_excluded_dirs;
};

/// The text by which `project_opt_in` (and every reader of it) keys a
/// project: absolute against the current directory, links and "." and ".."
/// resolved as far as the path exists (the rest taken over unchanged),
/// native separators, no trailing separator. Never throws for a path that
/// cannot be resolved: the lexical form is used instead.
std::string normalize_project_path(const std::filesystem::path& project_path);

/// Records the decision for the normalised `project_path`: inserts the row or
/// overwrites its state and both lists and refreshes `decided_at`, then
/// commits `conn` (and with it whatever the caller wrote before). A list that
/// is none or empty is stored as NULL, others as the standard JSON text
/// (", " separators, non-ASCII escaped).
/// Throws std::invalid_argument("invalid opt-in state: <state>") for a state
/// other than the three, common::JsonEncodeError for a list that is not
/// valid UTF-8 (nothing written in either case); database errors propagate
/// uncommitted.
void record_opt_in(core::Connection& conn, const std::filesystem::path& project_path,
                   const OptInChoice& choice = {});

/// The backfill gate: returns when `normalized_project_path` is opted in,
/// throws OptInRequired otherwise. Writes nothing; database errors propagate.
void require_opt_in(core::Connection& conn, const std::string& normalized_project_path);

/// The stored state of `normalized_project_path` (a state that is not text
/// reads as its SQL text form), or none without a row. Writes nothing.
std::optional<std::string> opt_in_state(core::Connection& conn, const std::string& normalized_project_path);

/// The paths whose state is "opted_in", in the order the database returns
/// them. Writes nothing.
std::vector<std::string> opted_in_paths(core::Connection& conn);

/// The two stored folder lists of a row, as stored (JSON text or null).
struct StoredScope {
  std::optional<std::string> user_added_dirs;
  std::optional<std::string> user_excluded_dirs;
};

/// The stored lists of the row of exactly `path`, or none without a row.
std::optional<StoredScope> stored_scope(core::Connection& conn, const std::string& path);

/// Sets the row of exactly `path` to "opted_in" (decided_at now), keeping
/// both lists; false when there is no such row. Does not commit.
bool set_opted_in_keeping_scope(core::Connection& conn, const std::string& path);

/// Writes `new_path` opted in with the given stored lists (replacing a row
/// of that path) and deletes the row of `old_path`. Does not commit.
void move_opt_in(core::Connection& conn, const std::string& old_path, const std::string& new_path,
                 const StoredScope& scope);

/// Sets the state of the row of exactly `path` (decided_at now); false when
/// there is no such row. Does not commit.
bool set_opt_in_state(core::Connection& conn, const std::string& path, const std::string& state);

}  // namespace core::ingestion
