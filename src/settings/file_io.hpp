// Small file primitives for per-user settings files: private directories,
// strict UTF-8 reads and atomic replacement through a unique temporary sibling.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

/// Creates `dir` and every missing parent with mode 0700 (subject to the
/// umask only by being stricter). Existing directories are left as they are,
/// also when another thread or process creates one concurrently.
/// Throws std::filesystem::filesystem_error (for example when a regular file
/// stands where a directory should be).
void create_private_directories(const std::filesystem::path& dir);

/// Makes sure `dir` is a folder only this user can change, for files
/// others must neither replace nor remove: made (parents included) 0700
/// when missing, as create_private_directories does; an existing one of
/// this user's that group or others may use is set to 0700. Links are
/// followed (the folder they lead to counts). Throws std::runtime_error,
/// naming the folder and what to do, when it belongs to another user (root
/// included, for any other user) or its mode cannot be set; and
/// std::filesystem::filesystem_error when it cannot be made or is no folder.
void ensure_private_directory(const std::filesystem::path& dir);

/// Why `dir` (links followed) is not a folder only this user can change
/// (missing, not a folder, another user's, writable by group or others), or
/// nullopt when it is one. Creates and changes nothing.
std::optional<std::string> private_directory_problem(const std::filesystem::path& dir);

/// Largest settings file read by default: far above any real one, far below
/// what would hurt when a name points somewhere unexpected.
inline constexpr std::size_t kSettingsFileLimit = 1u << 20;

/// Reads the whole file, which must be a regular file (after following
/// links) of at most `max_bytes` bytes. A device, a FIFO or a socket is
/// refused without waiting on it, so a settings name that points at
/// /dev/zero or a pipe can neither fill the memory nor hang the reader.
/// Throws std::filesystem::filesystem_error on any operating-system
/// failure, absence included; "not a regular file" (EINVAL) and "file too
/// large" (EFBIG) as above.
std::string read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes = kSettingsFileLimit);

/// Reads the whole file as read_file_bytes does and checks that it is
/// UTF-8. Throws std::filesystem::filesystem_error as read_file_bytes and
/// UnicodeDecodeError (naming the file) on invalid bytes.
std::string read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes = kSettingsFileLimit);

/// Writes `content` to a unique temporary sibling of `target` (mode 0600),
/// flushes it to disk and renames it over `target` in one step, so readers
/// see the old or the new content, never a mixture. The sibling's name is
/// `target`'s name followed by ".tmp-<pid>-<sequence>"; it is removed again
/// when the write fails. The directory must exist. Thread-safe.
/// Throws std::filesystem::filesystem_error. With `keep_attributes`, a
/// target that exists lends its permission bits and owner to the new file
/// (set on the sibling before the rename), so a file another program owns
/// keeps its mode: one holding tokens at 0600 stays 0600.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           bool keep_attributes = false);

}  // namespace settings
