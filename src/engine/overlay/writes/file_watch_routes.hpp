// POST /memory/file-changed: the editor extension's report of a saved file.
// Watcher noise (paths outside the project's registered root, directories,
// denied directories, lock files, binary and media extensions) is dropped
// by path and file-system metadata alone, without reading the file; every
// other report is recorded once per save (file_event_dedup.hpp), memory
// that depends on the file is flagged stale, and a changed ".py" file under
// the project's enabled root is re-indexed in the background
// (code_refresh.hpp).
//
// Replies are 202 once the body validated: {"status": "skipped", "reason":
// <noise reason>}, {"status": "recorded", "event_id", "marked_dirty":
// {"facts", "assertions"}}, or {"status": "skipped", "reason": "error"}
// after the warning "file-changed record failed: <error>". A body without
// `path` or with a field of the wrong type is refused 422.
//
// Paths follow Linux rules: absolute (a relative one against the working
// directory) and canonical with links followed, nothing needs to exist;
// containment on whole components, case-sensitive. The deny lists compare
// case-folded; a reason carries the component as spelled in the resolved
// path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/app.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/overlay/writes/code_refresh.hpp"

namespace engine::overlay {

struct FileWatchOptions {
  /// Runs the background refreshes; null: one made with default options.
  std::shared_ptr<CodeIndexRefresher> refresher;
};

/// Installs the route on the application (once, at mount).
void _register_file_watch(core::api::CoreApp& app, FileWatchOptions options = {});

/// The noise reason of a report, or nothing when it is to be recorded.
/// Without an enabled registry row for the project nothing is noise. Reads
/// the registry; throws on database errors.
std::optional<std::string> _ignored_file_watch_reason(core::Connection& conn, std::string_view project_id,
                                                      std::string_view path);

}  // namespace engine::overlay
