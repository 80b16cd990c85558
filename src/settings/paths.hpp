// Where the per-user configuration and cache files live. Two generations of
// directory names exist; reads prefer the current directory and fall back to
// the legacy one only for a file that exists there alone, writes always go to
// the current directory. Nothing is ever copied, moved or deleted: files
// migrate one at a time as each is written again.
//
// Every function looks the home directory up anew (HOME, else the password
// database) and tests existence anew: nothing is cached, so a file written by
// another process or a changed HOME is seen by the next call. All functions
// are stateless and safe from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/home_dir.hpp"

namespace settings {

/// Identifier under which the editor extension is published now.
inline constexpr std::string_view VSCODE_EXTENSION_ID = "vantler.quillmere-scrivan";
/// Identifier planned for a later publisher account.
inline constexpr std::string_view PLANNED_VSCODE_EXTENSION_ID = "quillmere.quillmere-orvo";
/// Identifier of earlier releases.
inline constexpr std::string_view LEGACY_VSCODE_EXTENSION_ID = "tessary.tessary-orvo";
/// The three, in the order a consumer tries them: current, planned, legacy.
inline constexpr std::array<std::string_view, 3> VSCODE_EXTENSION_IDS{
    VSCODE_EXTENSION_ID, PLANNED_VSCODE_EXTENSION_ID, LEGACY_VSCODE_EXTENSION_ID};

/// Path of the file `name` (which may hold a relative subdirectory) to read:
/// the current configuration directory's entry when anything exists there
/// (symlinks followed), else the legacy directory's when it exists there, else
/// the current path. Creates nothing.
/// Throws std::runtime_error when the home directory cannot be determined and
/// std::filesystem::filesystem_error when an existence test fails for a reason
/// other than absence (access denied).
std::filesystem::path resolve_config(std::string_view name);
/// The same over the cache directories.
std::filesystem::path resolve_cache(std::string_view name);

/// Path to write `name` to: always in the current configuration directory,
/// which is created (mode 0700, parents included) when missing. Subdirectories
/// inside `name` are the caller's to create. Throws like resolve_config, and
/// std::filesystem::filesystem_error when the directory cannot be created.
std::filesystem::path config_write_path(std::string_view name);
/// The same over the cache directories.
std::filesystem::path cache_write_path(std::string_view name);

/// [current path, legacy path] for `name`, without testing or creating anything.
std::vector<std::filesystem::path> all_config_candidates(std::string_view name);
std::vector<std::filesystem::path> all_cache_candidates(std::string_view name);

namespace paths_detail {
inline constexpr std::string_view NEW_DIR_NAME = ".quillmere-orvo";
inline constexpr std::string_view LEGACY_DIR_NAME = ".tessary-orvo";
inline constexpr std::string_view NEW_CACHE_NAME = "quillmere-orvo";
inline constexpr std::string_view LEGACY_CACHE_NAME = "tessary-orvo";

using common::home_dir;
std::filesystem::path new_config_dir();
std::filesystem::path legacy_config_dir();
std::filesystem::path new_cache_dir();
std::filesystem::path legacy_cache_dir();
}  // namespace paths_detail

}  // namespace settings
