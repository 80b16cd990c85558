// The background fill of the memory engine's code-recall index for the
// projects the core's ingestion service watches: the listener the overlay
// gives the service at mount. When a project's attach sweep ends (a folder
// added, restored at start, rescanned) every Python file of the project
// that the core's walk admits is indexed through the code index cache's
// `index_source`; when a watcher's drain settles files, those files are.
// Each file is opened once, without following a link nor waiting on a FIFO,
// and only a regular file is read; the bytes read are the ones hashed and
// indexed. A file whose content is the one last indexed
// (`code_index_files`) costs a read and a hash. A file that a drain finds removed, or that a
// whole-project pass no longer lists, leaves the code index (its scopes in
// memory and in the table) and then `code_index_files`; a file the index
// holds that the fill never recorded (one the file-change route indexed)
// leaves it when a whole-project pass finds it gone from the disk.
//
// The work never runs on a request's thread or on the shared worker pool:
// one runner thread takes the jobs in order (a project's waiting job absorbs
// its later reports; a whole-project pass absorbs file reports), and runs
// each on up to the resource policy's concurrent embeddings worker threads,
// each with its own connection, at the policy's CPU priority. Before a file
// a worker asks the policy whether to pause (at most once a second) and
// waits while it says so. A job whose embedding function fails stops: the
// files it did not reach are indexed by a pass over the whole project, which
// the core's Ollama poller brings once when the local model server is back
// (`local_model_returned`), as does the next attach or change. Such a stop
// is put on the board's waits (stage "code_recall", reason
// "embedding_model") until a pass of the project goes through: the indexing
// page and the core's `/health/detail` show it. A pass the model's return
// brought that fails again puts the project back on the waits, for the next
// return. A job is on the indexing page's board while it runs.
//
// Logs through the overlay's logger, "tessary_orvo.api_overlay".
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ingestion_service/settled_changes.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::projects {

/// Indexes one file for the project on the connection; returns the number
/// of records in the project's index (0: nothing indexed or a failure).
using IndexFileFn = std::function<std::int64_t(const std::string& project_id, const std::filesystem::path& file,
                                               const memory::llm::EmbedFn& embed_fn, core::Connection* conn)>;

/// Forgets one file's scopes for the project on the connection; false when
/// they could not be forgotten (tried again by the next pass).
using ForgetFileFn =
    std::function<bool(const std::string& project_id, const std::string& file, core::Connection* conn)>;

/// The files the project's stored scopes name.
using StoredFilesFn = std::function<std::vector<std::string>(core::Connection& conn, const std::string& project_id)>;

struct CodeIndexFillOptions {
  /// The engine configuration of a job; empty: V6Config::load().
  std::function<memory::LocalRuntimeConfig()> load_config;
  /// The embedding function of a job; empty: the local model's.
  std::function<memory::llm::EmbedFn(const memory::LocalRuntimeConfig&)> make_embed;
  /// Empty: the code index cache's index_source, given the bytes the fill
  /// read (a stand-in is called only for a file that read as regular).
  IndexFileFn index_file;
  /// Empty: the code index cache's forget_file.
  ForgetFileFn forget_file;
  /// Empty: the code index cache's stored_files.
  StoredFilesFn stored_files;
  /// How long a paused worker waits before it asks the policy again.
  std::chrono::milliseconds pause_recheck{10000};
  /// How long the stop waits for the running job.
  std::chrono::milliseconds join_limit{5000};
};

class CodeIndexFiller final : public core::ingestion_service::SettledChangeListener {
 public:
  explicit CodeIndexFiller(CodeIndexFillOptions options = {});
  /// Stops as service_stopped does.
  ~CodeIndexFiller() override;
  CodeIndexFiller(const CodeIndexFiller&) = delete;
  CodeIndexFiller& operator=(const CodeIndexFiller&) = delete;

  /// Queues a pass over every Python file of the project.
  void project_swept(const core::ingestion_service::SettledProject& project) override;
  /// Queues these files (removed ones are forgotten).
  void files_settled(const core::ingestion_service::SettledProject& project,
                     const std::vector<core::ingestion_service::SettledFile>& files) override;
  /// Queues a pass over the whole of each project that waits for the model
  /// and has no job queued.
  void local_model_returned() override;
  /// Drops the project's waiting job; its running job stops before its next
  /// file.
  void project_released(const std::string& project_id) override;
  /// Takes no more work, drops what waits, and waits at most `join_limit`
  /// for the running job (which stops before its next file); a job still
  /// running then ends on its own.
  void service_stopped() override;

  /// Waits until no job waits or runs, at most `timeout`; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace engine::projects
