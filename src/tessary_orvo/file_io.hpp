// Small file primitives for per-user settings files: private directories,
// strict UTF-8 reads and atomic replacement through a unique temporary sibling.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessary_orvo {

/// Creates `dir` and every missing parent with mode 0700 (subject to the
/// umask only by being stricter). Existing directories are left as they are,
/// also when another thread or process creates one concurrently.
/// Throws std::filesystem::filesystem_error (for example when a regular file
/// stands where a directory should be).
void create_private_directories(const std::filesystem::path& dir);

/// Reads the whole file. Throws std::filesystem::filesystem_error on any
/// operating-system failure, absence included.
std::string read_file_bytes(const std::filesystem::path& path);

/// Reads the whole file and checks that it is UTF-8. Throws
/// std::filesystem::filesystem_error on operating-system failures and
/// UnicodeDecodeError (naming the file) on invalid bytes.
std::string read_utf8_file(const std::filesystem::path& path);

/// Writes `content` to a unique temporary sibling of `target` (mode 0600),
/// flushes it to disk and renames it over `target` in one step, so readers
/// see the old or the new content, never a mixture. The sibling's name is
/// `target`'s name followed by ".tmp-<pid>-<sequence>"; it is removed again
/// when the write fails. The directory must exist. Thread-safe.
/// Throws std::filesystem::filesystem_error.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace tessary_orvo
