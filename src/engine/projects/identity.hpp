// Which project a folder is: the stable id of a path, the canonical form of a
// folder typed by a user or sent by a tool, the test whether two paths are
// one physical folder, and the id a new registration receives.
//
// Linux rules: "/" separators, case-sensitive path comparisons; only the
// id's digest is taken over the case-folded path, so that every spelling of
// one path gets one digest.
//
// Refusals are common::net::HTTPException with status 400 and a fixed
// detail text; the registry's routes let them through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::projects {

/// The longest id a caller may ask for, in characters.
inline constexpr std::size_t MAX_REQUESTED_ID_CHARS = 160;
/// The longest slug of a stable id.
inline constexpr std::size_t MAX_SLUG_CHARS = 64;

/// "tsp:" + slug of the folder's own name + ":" + the first 10 hex digits
/// of sha256(casefold(path)). The slug keeps ASCII letters, digits, ".",
/// "_" and "-", turns every other run into "-", strips "-" and "." at both
/// ends, is "project" when nothing is left, and is cut to 64 characters.
std::string stable_id(std::string_view path);

/// The first `digits` hex digits of sha256(casefold(path)).
std::string path_digest(std::string_view path, std::size_t digits);

/// The canonical folder of `raw_path`: trimmed, a leading "~" expanded,
/// then required absolute (400 "project path must be absolute"), existing
/// (400 "path does not exist: <raw>"), a directory (400 "not a directory:
/// <raw>"), not on a kernel pseudo file system such as proc, sysfs or
/// devtmpfs (400 "project path is not on a local file system") and not
/// itself a folder of the indexing policy's fixed deny list
/// (400 "project path is excluded by the indexing policy:
/// denylisted-dir:<name>"); returned with links and "." and ".." resolved.
std::string resolve_directory(std::string_view raw_path);

/// The identity of a file-system object (device and inode, links
/// followed); none when it cannot be examined.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

/// Whether both paths name the same file-system object (device and inode,
/// links followed). False when either cannot be examined.
bool same_physical_directory(const std::string& left, const std::string& right);

/// The id of a registration of the canonical `path`: the id stored for the
/// path when there is one (`requested` ignored); else `requested` trimmed,
/// or the stable id when that is empty; refused with 400 "invalid
/// project_id" when longer than 160 characters or holding a character
/// below U+0020; suffixed with ":" + path_digest(path, 8) when another
/// folder already holds it.
std::string effective_id(core::Connection& conn, const std::string& path,
                         std::optional<std::string_view> requested);

}  // namespace engine::projects
