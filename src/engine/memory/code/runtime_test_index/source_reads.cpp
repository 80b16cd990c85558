/*
 * Wraps the process's file operations so that a read made during a test leaves an edge from the
 * file to that test, then forwards the call to the saved operations. The interceptors and the
 * recorder work on one shared State, whose lock covers the current test, the edges and the
 * installed flag.
 */
#include "engine/memory/code/runtime_test_index/source_reads.hpp"

#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/paths.hpp"

namespace fs = std::filesystem;

namespace engine::memory::runtime_test_index {

bool is_read_mode(const std::string& mode) {
  // "r" and "rb" pass; "r+" does not, nor does an empty mode, which holds no "r".
  return mode.find('r') != std::string::npos && mode.find_first_of("wax+") == std::string::npos;
}

SourceReadRecorder::SourceReadRecorder(const RecorderOptions& options) : state_(std::make_shared<State>()) {
  state_->source_root = resolve_loose(options.source_root);
  state_->prefixes = root_prefixes(options.package_roots);
  state_->saved = current_file_operations();
}

SourceReadRecorder::~SourceReadRecorder() { uninstall(); }

void SourceReadRecorder::start_test(const std::string& test_id) {
  if (!_valid_test_id(test_id)) throw ValueError("invalid pytest node id: " + test_id);
  std::lock_guard lock(state_->mutex);
  state_->current_test = test_id;
}

void SourceReadRecorder::finish_test() {
  std::lock_guard lock(state_->mutex);
  state_->current_test.reset();
}

void SourceReadRecorder::install() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->installed) throw RuntimeError("source-read recorder already installed");
    state_->installed = true;
  }
  const std::shared_ptr<State> state = state_;
  // Copied into the interceptors, so forwarding a call needs no lock.
  const FileOperations saved = state_->saved;
  set_file_operations({
      [state, saved](const FileArg& file, const std::string& mode) {
        if (is_read_mode(mode)) state->record(file);
        return saved.open(file, mode);
      },
      [state, saved](const fs::path& path) {
        state->record(path);
        return saved.read_text(path);
      },
      [state, saved](const fs::path& path) {
        state->record(path);
        return saved.read_bytes(path);
      },
  });
}

void SourceReadRecorder::uninstall() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->installed) return;
    state_->installed = false;
  }
  // This puts back the table seen at construction, whatever is in force now, so recorders that
  // overlap have to be uninstalled in reverse order.
  set_file_operations(state_->saved);
}

TestMap SourceReadRecorder::frozen_edges() const {
  std::lock_guard lock(state_->mutex);
  TestMap out;
  for (const auto& [path, tests] : state_->edges) out.emplace(path, TestList(tests.begin(), tests.end()));
  return out;
}

void SourceReadRecorder::_record(const FileArg& value) { state_->record(value); }

void SourceReadRecorder::State::record(const FileArg& value) {
  std::optional<std::string> test;
  {
    std::lock_guard lock(mutex);
    // The id is copied and the lock released before the path is resolved, so slow file system work
    // blocks no other reader. A read that began during a test is still credited to it if the test
    // finishes meanwhile.
    test = current_test;
  }
  if (!test) return;
  const fs::path* path = std::get_if<fs::path>(&value);
  if (!path) return;  // an open descriptor names no file
  if (path->native().find('\0') != std::string::npos) return;
  std::optional<std::string> relpath;
  try {
    relpath = relative_under(resolve_loose(*path), source_root);
  } catch (const fs::filesystem_error&) {
    // A path that cannot be resolved is left unrecorded, and the observed operation still runs.
    return;
  }
  if (!relpath || !relpath->ends_with(".py") || !has_prefix(*relpath, prefixes)) return;
  std::lock_guard lock(mutex);
  edges[*relpath].insert(*test);
}

}  // namespace engine::memory::runtime_test_index
