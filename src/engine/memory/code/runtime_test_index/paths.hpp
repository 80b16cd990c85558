// File-system rules of the runtime test index: how roots and files are
// resolved and when a file lies inside a root.
//
// Loose resolution is the absolute path with every link that exists
// followed (weakly_canonical); strict resolution requires every component
// to exist. Containment is decided on whole path components, so /r/ab is
// not inside /r/a.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine::memory::runtime_test_index {

/// Absolute (against the current directory), links followed as far as the
/// path exists. Throws std::filesystem::filesystem_error.
std::filesystem::path resolve_loose(const std::filesystem::path& path);

/// Absolute with every link followed; every component must exist. Throws
/// std::filesystem::filesystem_error.
std::filesystem::path resolve_strict(const std::filesystem::path& path);

/// The POSIX relative path of an already resolved `path` under the resolved
/// `root` ("." for the root itself), or nothing when it lies outside.
std::optional<std::string> relative_under(const std::filesystem::path& path, const std::filesystem::path& root);

/// `root` joined with the components of a POSIX relative path.
std::filesystem::path join_relative(const std::filesystem::path& root, std::string_view relpath);

/// The whole file's bytes (a regular file, links followed). Throws
/// std::filesystem::filesystem_error.
std::string read_source_file(const std::filesystem::path& path);

}  // namespace engine::memory::runtime_test_index
