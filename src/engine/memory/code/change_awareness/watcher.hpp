// The engine's log of file changes: one row of `file_watch_events` per
// reported change of a source file, the paths changed since their last
// re-index, and a text heuristic naming the facts such a change may have made
// stale. Dirty marking (dirty_marks.hpp) builds on the same event record.
//
// Times are the ledger clock's 20-character texts ("YYYY-MM-DDTHH:MM:SSZ"),
// so every time comparison here is a comparison of texts.
//
// Database operations take the caller's open connection first and the project
// id second; they never open or close it, and those that write commit on it
// (which also commits whatever the caller had pending). Database errors pass
// to the caller unchanged. No state is kept between calls; a connection is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/code/change_awareness/dep_closure.hpp"

namespace engine::memory::change_awareness {

/// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ": the ledger clock, so that
/// event times and `recorded_at` compare as texts.
std::string _now();

/// One changed file. The first five fields are stored; the last four only
/// steer dirty marking.
struct FileChangeEvent {
  /// As the reporter gives it: an absolute editor path (Windows or POSIX
  /// form) or a project-relative one; never normalised.
  std::string path;
  /// Taken from `_now` when the record is built.
  std::string timestamp = _now();
  /// "created", "modified" or "deleted" by convention; not checked.
  std::string change_type = "modified";
  std::optional<std::string> git_sha;
  std::vector<std::string> symbols_mutated;
  /// With symbols present, dependency is decided by symbols alone.
  bool scope_precise = false;
  std::optional<DepGraph> dep_graph;
  /// A change-class text ("cosmetic", "signature", "body_logic"), read
  /// loosely by dirty marking.
  std::optional<std::string> change_class;
  /// An explicit decision; absent means: decide from `change_class`.
  std::optional<bool> propagate_to_callers;

  bool operator==(const FileChangeEvent&) const = default;
};

/// Inserts the event's row (`processed` 0, `symbols_mutated` as a JSON array
/// with ", " separators and \u escapes, "[]" when empty), commits and returns
/// the new row id.
/// The plain insert under the de-duplicating recorder of the same name
/// (engine/file_events/file_event_dedup.hpp), which every writer of the
/// product calls instead.
std::int64_t record_file_change(core::Connection& conn, std::string_view project_id,
                                const FileChangeEvent& event);

/// The id of the newest event of any project (0 when none is stored): it
/// grows with every new event, whoever records it. One look-up of the
/// table's last row.
std::int64_t last_file_change_id(core::Connection& conn);

/// The event's symbol list as stored: a JSON array with ", " separators and
/// \u escapes, "[]" when empty.
std::string symbols_json(const FileChangeEvent& event);

/// The newest row of the project that a second report of the same save
/// folds into, or nothing: same path ignoring ASCII case (SQLite's LOWER on
/// both sides; separators not normalised), a compatible change type (equal,
/// or both "created"/"modified"; a stored null never matches) and a stored
/// `ts` at most 2.0 s from the event's timestamp in either direction as the
/// database's julianday reads them (an unreadable time never matches).
std::optional<std::int64_t> find_merge_candidate(core::Connection& conn, std::string_view project_id,
                                                 const FileChangeEvent& event);

/// Folds a repeated report into row `id`: `processed` back to 0, `git_sha`
/// replaced only by a non-null one, `symbols_mutated` only by a non-empty
/// list; `ts`, `change_type` and `path` keep the first report's. Commits.
void merge_file_change(core::Connection& conn, std::int64_t id, const FileChangeEvent& event);

/// Closes every event of the project stored under exactly this path (case
/// and separators as stored); commits.
void mark_processed(core::Connection& conn, std::string_view project_id, std::string_view path);

/// Each path with an unprocessed event -> the latest `ts` (text maximum)
/// among its unprocessed events. Paths differing in case are separate keys.
std::map<std::string, std::string> dirty_paths(core::Connection& conn, std::string_view project_id);

/// Ids of the project's active facts whose lower-cased text contains a dirty
/// path or that path's file name (both lower-cased) and whose `recorded_at`
/// is strictly earlier (as text) than the path's latest unprocessed change;
/// in row order, each once. Reads no fact when no path is dirty.
std::vector<std::int64_t> stale_fact_ids(core::Connection& conn, std::string_view project_id);

/// The last component of a path under both POSIX and Windows rules: empty
/// and "." components are ignored, a leading drive ("C:") or UNC prefix
/// ("\\server\share") is not a component; "" when none remains. Case kept.
std::string _basename(std::string_view path);

/// A stored JSON array read as texts: strings as they are, other elements as
/// their display text. Null, empty, malformed or non-array input gives an
/// empty list. Never throws.
std::vector<std::string> _loads(std::optional<std::string_view> json_text);

/// The elements `_loads` gives, handed to `fn` one by one until it returns
/// false; an array of plain strings (the form the writers store) is read in
/// place without copies. `fn` must not keep the views nor call visit_loads
/// itself (the views live in a per-thread buffer).
void visit_loads(std::optional<std::string_view> json_text, const std::function<bool(std::string_view)>& fn);

/// `_basename` as a view into `path`.
std::string_view basename_view(std::string_view path);

}  // namespace engine::memory::change_awareness
