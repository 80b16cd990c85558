// Finding Git working trees under folders the user chose: one bounded
// breadth-first scan that lists folders (never reads a file), never follows
// a symbolic link, never enters the skip list's system and cache folders,
// stops descending at a repository, and does not enter a mount point below
// a root unless it holds a local disk file system (so "/" as a root does not
// walk /proc, /sys, /dev, /run, network or FUSE mounts). Mount points are
// read from /proc/self/mountinfo once per scan.
//
// Linux rules: repository paths are the resolved root joined with "/" and
// the folder names on the way down; keys compare with letter case (two
// repositories differing only in case stay two). Names of the skip list and
// sort orders ignore case (Unicode case folding).
//
// Stateless; the scan runs on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::projects {

inline constexpr int DEFAULT_MAX_DEPTH = 8;
inline constexpr int DEFAULT_MAX_PROJECTS = 200;
inline constexpr int DEFAULT_MAX_DIRECTORIES = 50000;
/// Listing failures reported at most (root refusals count toward it).
inline constexpr std::size_t MAX_SCAN_ERRORS = 25;

struct DiscoveryLimits {
  int max_depth = DEFAULT_MAX_DEPTH;
  int max_projects = DEFAULT_MAX_PROJECTS;
  int max_directories = DEFAULT_MAX_DIRECTORIES;
};

/// The roots of a whole-machine scan: "/" on Linux.
std::vector<std::string> fixed_local_drives();

/// One scan. Throws std::invalid_argument "max_depth must be between 1 and
/// 16", "max_projects must be between 1 and 500" or "max_directories must be
/// between 100 and 200000" (checked in that order) before anything is
/// scanned. Answers the record {"roots", "repositories",
/// "repository_count", "directories_scanned", "truncated", "errors",
/// "limits"}. A bad root is reported in "errors" ("<path>: not an existing
/// absolute directory") and the others are scanned; `mountinfo` replaces
/// the process's mount table (tests).
nlohmann::ordered_json discover_git_repositories(const std::vector<std::string>& roots, DiscoveryLimits limits = {},
                                                 const std::optional<std::string>& mountinfo = std::nullopt);

}  // namespace engine::projects
