// The source walk of the whole-project ingest: which files of a project are
// read, under fixed filters (no ignore files), and the strict UTF-8 reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace programs::core_cli {

/// Largest file size that the walk yields (one million bytes, not 1 MiB).
inline constexpr std::uintmax_t MAX_FILE_BYTES = 1000000;

/// One walked file.
struct FileRef {
  /// The file as the walk met it under the resolved root (a link to a file
  /// keeps its own path).
  std::filesystem::path path;
  /// The same path relative to the resolved root, joined with "/".
  std::string rel;
  bool operator==(const FileRef&) const = default;
};

/// Walks every entry below `root` (made absolute, links resolved) in the
/// order the file system lists each folder, without descending into folder
/// links, and calls `visit` for each file that passes: no ancestor folder up
/// to the file system's root is named in the skip list ("build",
/// "node_modules", ".git", ...); a regular file after following links; not
/// a lock file; a listed suffix (compared in lower case); at most
/// MAX_FILE_BYTES. Unlistable folders and files whose size cannot be read
/// are passed over; never throws for the file system (what `visit` throws
/// passes through).
void iter_source_files(const std::filesystem::path& root, const std::function<void(const FileRef&)>& visit);

/// The file's bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& p);

/// The file's text, strictly decoded as UTF-8, with CR LF and lone CR made
/// LF (a byte-order mark stays); nullopt when it is not valid UTF-8 or
/// cannot be read.
std::optional<std::string> _read_text(const std::filesystem::path& p);

}  // namespace programs::core_cli
