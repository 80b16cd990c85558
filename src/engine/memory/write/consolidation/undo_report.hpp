// The two companions of a committed consolidation run: the exact undo from
// its manifest alone, and the markdown report a person reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/write/consolidation/run_record.hpp"

namespace engine::memory::consolidation {

struct UndoResult {
  std::int64_t run_id = 0;
  /// The manifest's lists, echoed: the ids the undo acted on.
  std::vector<std::int64_t> facts_restored;
  std::vector<std::int64_t> abstractions_removed;
  std::vector<std::int64_t> conflicts_reopened;
  bool already_undone = false;
};

/// Restores the run's demoted facts, deletes its abstractions, reopens its
/// conflicts and stamps "undone_at" last in the manifest, all in one
/// transaction (BEGIN on a connection with none open). A fact no longer
/// "demoted" is left as it is. Throws ValueError "consolidation run <id> not
/// found"; a manifest that is not a JSON object fails before any change; a
/// database error rolls everything back and is raised again.
UndoResult undo_consolidation(core::Connection& conn, std::int64_t run_id);

/// Writes "consolidation_report_<local %Y%m%d-%H%M%S>_run<id>.md" into
/// `report_dir` (created 0700 with its parents; the file 0600, replaced when
/// it exists) and returns its path. Errors reach the caller.
std::filesystem::path write_report(const ConsolidationRun& run, const std::filesystem::path& report_dir);

/// The report's text.
std::string report_text(const ConsolidationRun& run);

/// What the user types to take run `run_id` back.
std::string undo_command(std::int64_t run_id);

}  // namespace engine::memory::consolidation
