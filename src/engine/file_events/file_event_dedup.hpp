// The one entry through which every writer in the process records a file
// change (the file-change route, the project registry's watcher bridge, the
// audited ingest, the memory kernel). An editor extension and an operating
// system watcher often report one save at the same moment on separate
// connections; the recorder keeps one `file_watch_events` row for it.
//
// Merge rule: a report folds into the newest row of the project with the
// same path ignoring ASCII case, a compatible change type ("created" and
// "modified" fold into each other; other types only into their own) and a
// stored time at most 2.0 s from the report's, both ways, inclusive. The
// window is anchored at the first report: a merge never moves `ts`, nor
// `change_type` or `path`. Otherwise the plain recorder inserts a new row.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/sqlite_compat.hpp"
#include "engine/memory/code/change_awareness/watcher.hpp"

namespace engine::file_events {

/// Makes the look-then-write of record_file_change atomic within the
/// process (it covers nothing across processes). Not re-entrant: nothing
/// called while it is held takes it again. Held from the candidate lookup
/// through the update or insert and its commit, nothing else.
extern std::mutex _FILE_EVENT_LOCK;

/// Records one report of a change and returns the id of the row that now
/// stands for this save (the merged row, or a new one). Commits on `conn`
/// (and with it whatever the caller had pending) before returning.
/// Thread-safe; `conn` is used by one thread at a time. Database errors
/// pass to the caller; the lock is released on every path.
std::int64_t record_file_change(core::Connection& conn, std::string_view project_id,
                                const memory::change_awareness::FileChangeEvent& event);

}  // namespace engine::file_events
