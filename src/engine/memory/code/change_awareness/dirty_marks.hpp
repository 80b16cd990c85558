// Stale flags on memory that depends on changed code. Facts and assertions
// carry the files and code symbols their text names (`referenced_files`,
// `referenced_symbols`); when a file changes, every active row that names the
// file or a changed symbol and was recorded no later than the change gets
// `dirty` = 1, without any model call. Retrieval leaves flagged rows out;
// re-indexing a file clears the flags its path set.
//
// Before matching, the changed symbols may be widened to every scope that
// depends on them (stale_closure), when the engine configuration's
// `dependency_staleness_propagation` is on and the event carries a
// dependency graph; `dependency_staleness_respects_change_class` then limits
// the widening to changes that reach their callers.
//
// Database operations take the caller's open connection first and the
// project id second and never open or close it. No state is kept; a
// connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/code/change_awareness/watcher.hpp"

namespace engine::memory::change_awareness {

/// Rows flagged by one call, per table ("facts", "assertions").
struct DirtyCounts {
  std::int64_t facts = 0;
  std::int64_t assertions = 0;
  bool operator==(const DirtyCounts&) const = default;
};

/// Flags (`dirty` = 1) every active, not yet flagged fact and then assertion
/// of the project that depends on the event (`_depends_on` with the event's
/// path and symbols, widened as described above) and whose `recorded_at`
/// (null counts as "") is <= the event timestamp as text; commits once, also
/// when nothing was flagged. The configuration is read only for events with
/// both a dependency graph and symbols.
///
/// Throws the driver's errors (e.g. OperationalError for a table without
/// the reference columns). A failing call first takes back every flag it set
/// and ends the transaction it opened, so no write lock outlives the call;
/// a transaction the caller already had open stays open with its own writes.
DirtyCounts mark_dirty_for_change(core::Connection& conn, std::string_view project_id,
                                  const FileChangeEvent& event);

/// Clears the flag of every flagged row of the project, of any status, with
/// a referenced file that matches `path`; symbols are not consulted. Commits
/// once.
void clear_dirty_for_path(core::Connection& conn, std::string_view project_id, std::string_view path);

/// The dependency test of one row. With `scope_precise` and event symbols,
/// the symbol match alone decides (case-insensitive intersection of the
/// row's symbols with `ev_symbols`). Otherwise a referenced file matching
/// `ev_path` (same file name ignoring case, or the same whole path ignoring
/// case) is a dependency, and else the symbol match when there are event
/// symbols. Null or malformed JSON means no references.
bool _depends_on(std::optional<std::string_view> ref_files_json, std::optional<std::string_view> ref_symbols_json,
                 std::string_view ev_path, const std::vector<std::string>& ev_symbols, bool scope_precise = false);

/// Whether the change may widen to the callers of its symbols: an explicit
/// `propagate_to_callers` decides; else no class, or a class text that does
/// not name a change class (after trimming and lower-casing), propagates;
/// else the class's band decides ("signature" propagates, "cosmetic" and
/// "body_logic" do not). Never throws: an undeterminable class propagates.
bool _event_propagates_to_callers(const FileChangeEvent& event);

}  // namespace engine::memory::change_awareness
