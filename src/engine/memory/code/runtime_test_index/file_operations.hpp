// The process-wide table of the three file operations that code reads files
// through when its reads are to be observable (the source-read recorder
// swaps in interceptors): open with a mode, read a whole file as text, read
// a whole file as bytes.
//
// Thread-safe: the table is swapped and read under a lock; each call runs
// the operation that was in force when it started.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace engine::memory::runtime_test_index {

/// What the open operation is given: an open descriptor or a path.
using FileArg = std::variant<int, std::filesystem::path>;
using FileHandle = std::shared_ptr<std::FILE>;

struct FileOperations {
  /// Opens with a stdio mode ("r", "rb", "w", "a", "r+", ...). Throws
  /// std::filesystem::filesystem_error when it cannot.
  std::function<FileHandle(const FileArg& file, const std::string& mode)> open;
  /// The whole file as UTF-8 text. Throws filesystem_error, or
  /// engine::UnicodeDecodeError for bytes that are not UTF-8.
  std::function<std::string(const std::filesystem::path& path)> read_text;
  /// The whole file's bytes. Throws filesystem_error.
  std::function<std::string(const std::filesystem::path& path)> read_bytes;
};

/// The plain operations (stdio and whole-file reads).
FileOperations default_file_operations();

/// The table in force now.
FileOperations current_file_operations();
/// Puts `operations` in force (all three at once).
void set_file_operations(FileOperations operations);

/// Calls through the table in force.
FileHandle open_file(const FileArg& file, const std::string& mode = "r");
std::string read_text(const std::filesystem::path& path);
std::string read_bytes(const std::filesystem::path& path);

}  // namespace engine::memory::runtime_test_index
