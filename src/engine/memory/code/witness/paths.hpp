// Path rules shared by the witness writer, the applied-edit receipts and the
// authenticated edit: how a repository-relative path text is read, when it
// names a Python file of the package, and how a path is resolved on disk.
//
// A path text is read POSIX-style: only "/" separates components, empty and
// "." components vanish, a backslash is an ordinary character. Resolution
// follows every symbolic link that exists, dangling ones included (their
// target is followed lexically), so a link that leads out of a repository
// is seen as leading out even before its target exists.
//
// Pure apart from the file-system reads of `resolve_path`; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::witness {

/// The package folder every edited or witnessed file lies in.
inline constexpr std::string_view PACKAGE_FOLDER = "tessary_orvo";

struct PosixPath {
  bool absolute = false;            // the text began with "/"
  std::vector<std::string> parts;   // without empty and "." components

  /// The components joined by "/", with a leading "/" when absolute.
  std::string text() const;
  /// True when the path is relative, has at least one component and none
  /// of them is "..".
  bool relative_non_traversing() const;
  /// True when the first component is exactly PACKAGE_FOLDER and the last
  /// has the suffix ".py" (case-sensitive; ".py" alone or "a.py." has none).
  bool names_package_python_file() const;
};

PosixPath parse_posix(std::string_view text);

/// `root` joined with `parts`, one by one.
std::filesystem::path join_parts(const std::filesystem::path& root, const std::vector<std::string>& parts);

/// The absolute form of `path` (against the current directory) with every
/// link followed as far as the file system holds links; components that do
/// not exist are taken as written. Throws std::filesystem::filesystem_error
/// only when the current directory or a link cannot be read.
std::filesystem::path resolve_path(const std::filesystem::path& path);

/// Whether the resolved `path` equals the resolved `root` or lies below it,
/// on whole components (/r/ab is not inside /r/a).
bool inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace engine::memory::witness
