// The chat-turn embedding worker: one background thread of the core process
// that drains `embedding_queue`, asks the local Ollama server for 768-value
// vectors in batches of up to 16 texts, stores them in
// `telemetry_timeline_vec` under the telemetry row id and marks the queue row
// done, or counts a failed attempt on it (a row is given up after 3).
//
// The worker keeps one connection from pass to pass (opening one parses the
// whole schema, which an idle poll every 2 s would otherwise pay each time);
// it reads outside transactions, so every pass sees what other connections
// committed. stop() ends the thread, which closes the connection.
//
// Failure behaviour (all logged on "quillmere.workers.embedding_worker",
// every line starting "[embedding_worker] "):
//   * the model server cannot be reached: no attempt is counted, the worker
//     backs off (2 s, doubling, at most 60 s), so an outage gives up no row;
//   * the server answers an error status or an unexpected shape: each row of
//     the batch gets one attempt ("ollama_unavailable"), then the same back-off;
//   * the vector table is missing (no sqlite-vec): found before anything is
//     sent to the server, warned about once, and the worker idles with the
//     back-off instead of re-embedding the same batch in a tight loop;
//   * opening the database fails: logged, retried after the back-off;
//   * a pass fails with an error (or finds the vector table missing): the
//     connection is closed and the next pass opens a new one;
//   * stop() interrupts an in-flight request and the thread ends within the
//     stop timeout.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/ollama_embed.hpp"
#include "core/sqlite_compat.hpp"

namespace core::workers {

/// One pending queue entry.
struct _QueueItem {
  std::int64_t queue_id;     // embedding_queue.id
  std::int64_t timeline_id;  // telemetry_session_timeline.id
};

class EmbeddingWorker {
 public:
  static constexpr int BATCH_SIZE = 16;
  static constexpr double POLL_INTERVAL_S = 2.0;
  static constexpr int MAX_ATTEMPTS = 3;

  struct Options {
    storage::EmbedTransport transport = storage::http_post_json;
    std::chrono::milliseconds poll_interval{2000};
    std::chrono::milliseconds backoff_initial{2000};
    std::chrono::milliseconds backoff_max{60000};
    std::chrono::milliseconds stop_timeout{10000};
    std::chrono::milliseconds request_timeout{60000};
  };

  /// What one batch came to; decides how long the loop waits.
  enum class BatchOutcome {
    progressed,         // rows were stored or settled: next pass at once
    embed_unreachable,  // no attempt counted; back off
    embed_failed,       // one attempt counted per row; back off
    vec_unavailable,    // vector table missing; nothing changed; back off
    interrupted,        // stop requested during the request; nothing changed
  };

  struct EmbedResult {
    enum class Status { ok, unreachable, failed, interrupted } status = Status::failed;
    std::vector<nlohmann::ordered_json> vectors;  // element i for text i (unchecked)
  };

  EmbeddingWorker();
  explicit EmbeddingWorker(Options options);
  /// Stops and joins the thread.
  ~EmbeddingWorker();
  EmbeddingWorker(const EmbeddingWorker&) = delete;
  EmbeddingWorker& operator=(const EmbeddingWorker&) = delete;

  /// Starts the thread "embedding-worker" (no-op while one runs). A stopped
  /// worker stays stopped: a later start() makes a thread that ends at once.
  void start();
  /// Sets the stop signal, interrupts a request in flight and waits for the
  /// thread at most `stop_timeout`; logs "[embedding_worker] Stopped".
  /// Thread-safe.
  void stop();
  bool stop_requested() const;

  // The steps of one pass, on the pass's own connection (public for tests;
  // called only from the worker thread otherwise).
  Connection _open_conn();
  /// The connection of the next pass: the one kept from the passes before
  /// while the database path still names the file it was opened on, else a
  /// new one from `_open_conn` (throws what that throws).
  Connection& _pass_conn();
  /// Closes the kept connection; the next pass opens a new one.
  void _drop_conn();
  void _log_backfill_status(Connection& conn);
  std::vector<_QueueItem> _get_pending(Connection& conn);
  std::optional<std::string> _get_text(Connection& conn, std::int64_t timeline_id);
  BatchOutcome _process_batch(Connection& conn, const std::vector<_QueueItem>& batch);
  EmbedResult _embed_batch(const std::vector<std::string>& texts);

 private:
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool finished = false;
  };

  void _run();
  /// Waits up to `d` unless stop is requested; true when it was.
  bool wait_for_stop(std::chrono::milliseconds d);
  std::chrono::milliseconds next_backoff();

  // The file a kept connection was opened on, to notice one replaced.
  struct FileId {
    std::filesystem::path path;
    std::uint64_t device = 0, inode = 0;
    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> file_at(const std::filesystem::path& path);

  Options options_;
  std::optional<Connection> conn_;
  FileId conn_file_;
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::thread thread_;
  bool _first_boot = true;
  bool _vec_warned = false;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace core::workers
