// The project walk shared by the start-up sweep and the backfill scan: the
// entries of each directory in sorted order, symbolic links passed over
// without asking the policy, descent only into directories the policy
// accepts, and a regular file handed to `should_index` only once its
// language is recognised. Deny-listed directories are never listed.
#pragma once

#include "core/ingestion/denylist.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace core::ingestion {

struct WalkStats {
  std::uint64_t directories_entered = 0;  // the root included
  std::uint64_t entries_seen = 0;         // directory entries listed
  std::uint64_t files_accepted = 0;       // handed to on_file
};

struct WalkCallbacks {
  /// An indexable file (absolute when the root is absolute).
  std::function<void(const std::filesystem::path&)> on_file;
  /// Called for each directory about to be listed, the root first.
  std::function<void(const std::filesystem::path&)> on_directory;
  /// Only directories are visited: files are neither examined nor handed out.
  bool directories_only = false;
  /// Files whose language is recognised are handed out without asking
  /// `should_index`: the caller asks it (for example on worker threads).
  bool defer_file_checks = false;
};

/// Walks `project_root` depth first. A directory that cannot be listed is
/// passed over. Runs on the caller's thread; the callbacks may throw, which
/// ends the walk.
WalkStats walk_project_files(const std::filesystem::path& project_root, const WalkCallbacks& callbacks,
                             const ProjectSkipPolicy& policy = default_skip_policy(),
                             const GitignoreMatcher& gitignore_matcher = nullptr);

/// The same walk from `start`, a directory inside `project_root` that the
/// caller has admitted, with every decision taken relative to the project
/// root (for a directory that appears in a watched tree).
WalkStats walk_project_subtree(const std::filesystem::path& project_root, const std::filesystem::path& start,
                               const WalkCallbacks& callbacks, const ProjectSkipPolicy& policy = default_skip_policy(),
                               const GitignoreMatcher& gitignore_matcher = nullptr);

}  // namespace core::ingestion
