/*
 * Builds a map from Python source files to the tests that read them, by putting wrappers in place
 * of the current file operations; each wrapper notes the path and then forwards the call. Reads
 * are credited to the test named by start_test until finish_test clears it, and reads outside that
 * span leave no edge. One mutex guards the current test, the installed flag and the edges; it is
 * released before the operations are swapped or a path is resolved.
 */
#include "tessary_orvo/memory/runtime_test_index/source_reads.hpp"

#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/memory/runtime_test_index/paths.hpp"

namespace fs = std::filesystem;

namespace tessary_orvo::memory::runtime_test_index {

bool is_read_mode(const std::string& mode) {
  // "rb" counts as a read; "r+" does not, because it can also write, and an empty mode fails for
  // want of an 'r'.
  return mode.find('r') != std::string::npos && mode.find_first_of("wax+") == std::string::npos;
}

SourceReadRecorder::SourceReadRecorder(const RecorderOptions& options)
    : source_root_(resolve_loose(options.source_root)),
      prefixes_(root_prefixes(options.package_roots)),
      saved_(current_file_operations()) {}

SourceReadRecorder::~SourceReadRecorder() { uninstall(); }

void SourceReadRecorder::start_test(const std::string& test_id) {
  if (!_valid_test_id(test_id)) throw ValueError("invalid pytest node id: " + test_id);
  std::lock_guard lock(mutex_);
  current_test_ = test_id;
}

void SourceReadRecorder::finish_test() {
  std::lock_guard lock(mutex_);
  current_test_.reset();
}

void SourceReadRecorder::install() {
  {
    std::lock_guard lock(mutex_);
    if (installed_) throw RuntimeError("source-read recorder already installed");
    installed_ = true;
  }
  // The wrappers hold their own copy of the saved operations, so forwarding does not depend on
  // what is installed at the time of the call.
  const FileOperations saved = saved_;
  set_file_operations({
      [this, saved](const FileArg& file, const std::string& mode) {
        if (is_read_mode(mode)) _record(file);
        return saved.open(file, mode);
      },
      [this, saved](const fs::path& path) {
        _record(path);
        return saved.read_text(path);
      },
      [this, saved](const fs::path& path) {
        _record(path);
        return saved.read_bytes(path);
      },
  });
}

void SourceReadRecorder::uninstall() {
  {
    std::lock_guard lock(mutex_);
    if (!installed_) return;
    installed_ = false;
  }
  set_file_operations(saved_);
}

TestMap SourceReadRecorder::frozen_edges() const {
  std::lock_guard lock(mutex_);
  TestMap out;
  for (const auto& [path, tests] : edges_) out.emplace(path, TestList(tests.begin(), tests.end()));
  return out;
}

void SourceReadRecorder::_record(const FileArg& value) {
  std::optional<std::string> test;
  {
    std::lock_guard lock(mutex_);
    // Copied first, so a read is credited to the test running when it began, even if finish_test
    // runs while the path is being resolved.
    test = current_test_;
  }
  if (!test) return;
  const fs::path* path = std::get_if<fs::path>(&value);
  if (!path) return;  // an open descriptor names no file
  if (path->native().find('\0') != std::string::npos) return;
  std::optional<std::string> relpath;
  try {
    relpath = relative_under(resolve_loose(*path), source_root_);
  } catch (const fs::filesystem_error&) {
    return;
  }
  if (!relpath || !relpath->ends_with(".py") || !has_prefix(*relpath, prefixes_)) return;
  std::lock_guard lock(mutex_);
  edges_[*relpath].insert(*test);
}

}  // namespace tessary_orvo::memory::runtime_test_index
