// The source-read recorder: while installed, it observes the process's file
// operations (the table of file_operations) and records, for each
// production Python file read while a test is current, the pair (relative
// path, test id). Its frozen edges are what attach_source_read_tests adds to
// an index. Offered to the CI side; nothing in the system creates one.
//
// Calling order: construct; install(); start_test(id) / finish_test() per
// test; uninstall(); frozen_edges().
//
// A read is decided before the operation runs: a read that then fails is
// recorded all the same, and its error reaches the caller unchanged.
//
// Thread safety: reads on any thread are attributed to the one current
// test; the recorder's own state is guarded by a lock. A recorder that is
// destroyed while installed uninstalls itself.
#pragma once

#include "engine/memory/code/runtime_test_index/file_operations.hpp"
#include "engine/memory/code/runtime_test_index/records.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace engine::memory::runtime_test_index {

struct RecorderOptions {
  std::filesystem::path source_root;
  std::vector<std::string> package_roots = DEFAULT_PACKAGE_ROOTS;
};

class SourceReadRecorder {
 public:
  /// Resolves the root (links followed) and saves the file operations in
  /// force now: they are what the interceptors forward to and what
  /// uninstall() puts back. Throws std::filesystem::filesystem_error when
  /// the root cannot be resolved.
  explicit SourceReadRecorder(const RecorderOptions& options);
  ~SourceReadRecorder();
  SourceReadRecorder(const SourceReadRecorder&) = delete;
  SourceReadRecorder& operator=(const SourceReadRecorder&) = delete;

  /// Makes `test_id` current. Throws engine::ValueError "invalid
  /// pytest node id: <id>" (and keeps the current test) for an id that
  /// fails _valid_test_id.
  void start_test(const std::string& test_id);
  void finish_test();

  /// Puts the three interceptors in force. Throws engine::RuntimeError
  /// "source-read recorder already installed" when this recorder is.
  void install();
  /// Puts the saved operations back; nothing when not installed.
  void uninstall();

  /// Relative path -> sorted test ids, paths in order.
  TestMap frozen_edges() const;

  /// Whether one intercepted call's path argument counts, and records it.
  void _record(const FileArg& value);

  const std::filesystem::path& source_root() const { return state_->source_root; }
  const std::vector<std::string>& prefixes() const { return state_->prefixes; }

 private:
  // Shared with the interceptors, so that an interceptor still in some
  // table (a later recorder saved it) never outlives what it records into.
  struct State {
    std::filesystem::path source_root;
    std::vector<std::string> prefixes;
    std::mutex mutex;
    std::map<std::string, std::set<std::string>> edges;
    std::optional<std::string> current_test;
    bool installed = false;
    FileOperations saved;
    void record(const FileArg& value);
  };
  std::shared_ptr<State> state_;
};

/// Whether an open mode reads: it holds "r" and none of "w", "a", "x", "+".
bool is_read_mode(const std::string& mode);

}  // namespace engine::memory::runtime_test_index
