/*
 * Routes file reads and opens through a replaceable set of functions held in one process-wide
 * table. The three calls at the end fetch a copy of that table and run one function from it, so a
 * swap affects calls that start afterwards. The defaults use stdio for opening and the settings
 * readers, with no size limit, for whole files.
 */
#include "engine/memory/code/runtime_test_index/file_operations.hpp"

#include "settings/file_io.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace engine::memory::runtime_test_index {

namespace {

constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, which lets code running during static initialisation call it. Callers must
// hold table_mutex.
FileOperations& table() {
  static FileOperations ops = default_file_operations();
  return ops;
}

FileHandle open_plain(const FileArg& file, const std::string& mode) {
  std::FILE* f = nullptr;
  fs::path shown;
  if (const int* fd = std::get_if<int>(&file)) {
    f = ::fdopen(*fd, mode.c_str());
    shown = "<descriptor " + std::to_string(*fd) + ">";
  } else {
    shown = std::get<fs::path>(file);
    f = std::fopen(shown.c_str(), mode.c_str());
  }
  if (!f) throw fs::filesystem_error("cannot open", shown, std::error_code(errno, std::generic_category()));
  // The last copy of the handle closes the stream, and with it a descriptor that the caller passed
  // in.
  return FileHandle(f, [](std::FILE* p) { std::fclose(p); });
}

}  // namespace

FileOperations default_file_operations() {
  return {open_plain, [](const fs::path& p) { return settings::read_utf8_file(p, NO_LIMIT); },
          [](const fs::path& p) { return settings::read_file_bytes(p, NO_LIMIT); }};
}

FileOperations current_file_operations() {
  std::lock_guard lock(table_mutex());
  // Returning a copy releases the lock before the operation runs, so an installed function may
  // itself call back into this table without deadlock.
  return table();
}

void set_file_operations(FileOperations operations) {
  std::lock_guard lock(table_mutex());
  table() = std::move(operations);
}

FileHandle open_file(const FileArg& file, const std::string& mode) { return current_file_operations().open(file, mode); }
std::string read_text(const fs::path& path) { return current_file_operations().read_text(path); }
std::string read_bytes(const fs::path& path) { return current_file_operations().read_bytes(path); }

}  // namespace engine::memory::runtime_test_index
