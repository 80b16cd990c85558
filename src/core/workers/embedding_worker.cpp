/*
 * Runs a polling loop on one background thread that turns queued timeline rows into stored
 * embeddings. A pass takes the oldest pending rows, loads their texts, sends the texts to Ollama
 * in one request and writes each vector in the same transaction as its done mark. The outcome of
 * the batch decides whether the next pass runs at once, after the poll interval or after a growing
 * back-off. Callers and the thread meet through a mutex-guarded signal with a stop and a finished
 * flag, while the connection and the back-off belong to the thread's passes.
 */
#include "core/workers/embedding_worker.hpp"

#include "common/logging.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstring>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/storage/db.hpp"

namespace core::workers {

namespace {

auto log() { return common::named_logger("quillmere.workers.embedding_worker"); }

constexpr const char* kVecHint =
    "place sqlite-vec's vec0.so (npm sqlite-vec-linux-x64) as resources/sqlite-vec/vec0.so beside the program, "
    "then restart the core so the vector tables are created";

// Only updates the row; the caller commits. The entry stays pending until its count reaches
// MAX_ATTEMPTS, when _get_pending no longer selects it.
void count_attempt(Connection& conn, std::int64_t queue_id, std::string_view error) {
  conn.execute("UPDATE embedding_queue SET attempts = attempts + 1, last_error = ? WHERE id = ?",
               {error, queue_id});
}

// False when the entry no longer exists.
bool mark_done(Connection& conn, std::int64_t queue_id) {
  return conn.execute("UPDATE embedding_queue SET completed_at = datetime('now') WHERE id = ?", {queue_id})
             .rowcount() > 0;
}

// The vector as the 768 little-endian float32 values sqlite-vec stores.
Blob packed(const nlohmann::ordered_json& vec) {
  // Sizing the buffer up front gives every value a fixed offset: 768 values take 3072 bytes, and
  // value 2 starts at byte 8.
  Blob out;
  out.bytes.resize(vec.size() * sizeof(float));
  std::size_t i = 0;
  for (const auto& v : vec) {
    // In _process_batch this throw lands in the row's own catch, so one bad value costs that row
    // an attempt and the rest of the batch goes on.
    if (!v.is_number()) throw std::invalid_argument("embedding holds a value that is not a number");
    float f = static_cast<float>(v.get<double>());
    std::memcpy(out.bytes.data() + i * sizeof(float), &f, sizeof(float));
    ++i;
  }
  return out;
}

}  // namespace

EmbeddingWorker::EmbeddingWorker() : EmbeddingWorker(Options{}) {}

EmbeddingWorker::EmbeddingWorker(Options options) : options_(std::move(options)) {}

// Unlike stop(), this join has no time limit. The thread uses the members of this object, so they
// must not go away before it has ended.
EmbeddingWorker::~EmbeddingWorker() {
  {
    std::lock_guard lock(signal_->mu);
    signal_->stop = true;
  }
  signal_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EmbeddingWorker::start() {
  if (thread_.joinable()) {
    std::unique_lock lock(signal_->mu);
    // Joinable but not finished means a thread is still at work, so there is nothing to start. A
    // finished one has to be joined first, because assigning to a joinable std::thread terminates
    // the process.
    if (!signal_->finished) return;
    lock.unlock();
    thread_.join();
  }
  {
    std::lock_guard lock(signal_->mu);
    // Cleared before the new thread exists, so a stop() that follows waits for this run and does
    // not see the end of the last one. The stop flag is left as it is.
    signal_->finished = false;
  }
  thread_ = std::thread([this] {
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), "embedding-worke");
    // _run handles the errors of a pass itself; this catches what still escapes, since an
    // exception leaving a thread function ends the process. Afterwards finished is set all the
    // same, so stop() need not sit out its timeout.
    try {
      _run();
    } catch (const std::exception& e) {
      log()->error("[embedding_worker] Worker thread ended by an error: {}", e.what());
    }
    {
      std::lock_guard lock(signal_->mu);
      signal_->finished = true;
    }
    signal_->cv.notify_all();
  });
  log()->info("[embedding_worker] Started (model={}, batch={})", storage::_EMBED_MODEL, BATCH_SIZE);
}

void EmbeddingWorker::stop() {
  {
    std::unique_lock lock(signal_->mu);
    signal_->stop = true;
    signal_->cv.notify_all();
    if (thread_.joinable()) {
      // The wait releases the mutex, which the thread needs in order to read stop and set
      // finished. With the flag as predicate, a spurious wake-up does not end the wait early.
      signal_->cv.wait_for(lock, options_.stop_timeout, [&] { return signal_->finished; });
    }
  }
  bool done;
  {
    std::lock_guard lock(signal_->mu);
    done = signal_->finished;
  }
  // A thread still inside a long database wait is joined by the destructor.
  if (done && thread_.joinable()) thread_.join();
  log()->info("[embedding_worker] Stopped");
}

bool EmbeddingWorker::stop_requested() const {
  std::lock_guard lock(signal_->mu);
  return signal_->stop;
}

bool EmbeddingWorker::wait_for_stop(std::chrono::milliseconds d) {
  std::unique_lock lock(signal_->mu);
  // Returns at once if stop is already set, so a request made just before the wait is not missed.
  // False means the full time passed.
  return signal_->cv.wait_for(lock, d, [&] { return signal_->stop; });
}

std::chrono::milliseconds EmbeddingWorker::next_backoff() {
  // Zero means no failure is outstanding. With the default options, failures in a row wait 2, 4,
  // 8, 16, 32 and then 60 s, as the doubled 64 is capped; _run sets the value back to zero after a
  // good or empty pass.
  backoff_ = backoff_.count() == 0 ? options_.backoff_initial : std::min(backoff_ * 2, options_.backoff_max);
  return backoff_;
}

void EmbeddingWorker::_run() {
  while (!stop_requested()) {
    Connection* conn = nullptr;
    try {
      conn = &_pass_conn();
    } catch (const std::exception& e) {
      log()->warn("[embedding_worker] Cannot open the database: {}", e.what());
      wait_for_stop(next_backoff());
      continue;
    }
    std::chrono::milliseconds wait{0};
    // Says whether the connection survives this pass. It is dropped only after the try block,
    // because conn points into the member that _drop_conn resets.
    bool keep = true;
    try {
      if (_first_boot) {
        _log_backfill_status(*conn);
        // Cleared only after the status was logged, so if its queries throw, the next pass tries
        // again.
        _first_boot = false;
      }
      auto batch = _get_pending(*conn);
      if (batch.empty()) {
        backoff_ = {};
        wait = options_.poll_interval;
      } else {
        switch (_process_batch(*conn, batch)) {
          case BatchOutcome::progressed:
            backoff_ = {};
            break;
          case BatchOutcome::interrupted:
            // No wait is needed: the stop flag that caused this outcome ends the loop at its next
            // check.
            break;
          case BatchOutcome::vec_unavailable:
            // A new connection tries the extension again.
            keep = false;
            wait = next_backoff();
            break;
          case BatchOutcome::embed_unreachable:
          case BatchOutcome::embed_failed:
            wait = next_backoff();
            break;
        }
      }
      // Nothing of a pass stays pending: an open transaction would hold an
      // old snapshot and hide other connections' writes from the next pass.
      if (keep && conn->in_transaction()) conn->rollback();
    } catch (const std::exception& e) {
      log()->warn("[embedding_worker] Unexpected error in run loop: {}", e.what());
      keep = false;
      wait = next_backoff();
    }
    if (!keep) _drop_conn();
    if (wait.count() > 0) wait_for_stop(wait);
  }
  // Closes the connection on the worker thread, before the finished flag is set.
  _drop_conn();
}

std::optional<EmbeddingWorker::FileId> EmbeddingWorker::file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Device and inode identify the file itself, so another file put in place under the same path
  // compares as different.
  return FileId{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Connection& EmbeddingWorker::_pass_conn() {
  const std::filesystem::path path = storage::get_db_path();
  if (conn_) {
    // A path that cannot be read gives an empty optional, which equals no FileId, so a deleted
    // file also leads to a new connection.
    if (file_at(path) == conn_file_) return *conn_;
    _drop_conn();
  }
  Connection opened = _open_conn();
  // Named after the open: the open creates a missing file.
  conn_file_ = file_at(path).value_or(FileId{path});
  conn_.emplace(std::move(opened));
  return *conn_;
}

void EmbeddingWorker::_drop_conn() {
  if (!conn_) return;
  try {
    conn_->close();
  } catch (...) {
  }
  conn_.reset();
}

Connection EmbeddingWorker::_open_conn() {
  Connection conn = storage::open_core_file(storage::get_db_path());
  conn.execute("PRAGMA journal_mode=WAL").fetchall();
  // Lets a statement wait up to 10 s for another connection's lock before it fails as busy.
  conn.execute("PRAGMA busy_timeout = 10000");
  storage::_load_vec_extension(conn);
  return conn;
}

void EmbeddingWorker::_log_backfill_status(Connection& conn) {
  auto total_v = conn.scalar("SELECT COUNT(*) FROM embedding_queue");
  std::int64_t total = total_v ? total_v->as_int() : 0;
  auto unscoped_v = conn.scalar(
      "SELECT COUNT(*) FROM embedding_queue q JOIN telemetry_session_timeline t ON q.timeline_id = t.id "
      "WHERE t.chat_session_id IS NULL");
  std::int64_t unscoped = unscoped_v ? unscoped_v->as_int() : 0;
  // The scoped figure is found by subtraction: 100 queued rows, 30 of them without a chat session,
  // are logged as 70 scoped.
  log()->info(
      "[embedding_worker] Backfilling {} timeline rows. {} are scoped to chat_sessions; {} predate chat-session scoping and "
      "will be embedded but not retrievable by session scope. This is expected.",
      total, total - unscoped, unscoped);
}

std::vector<_QueueItem> EmbeddingWorker::_get_pending(Connection& conn) {
  std::vector<_QueueItem> items;
  // Settled and given-up rows drop out of the filter, so the query needs no cursor and starts from
  // the lowest id each time. With a limit of 3, rows with 0, 1 or 2 attempts qualify.
  for (const auto& row : conn.query("SELECT id, timeline_id FROM embedding_queue"
                                    " WHERE completed_at IS NULL AND attempts < ?"
                                    " ORDER BY id ASC LIMIT ?",
                                    {MAX_ATTEMPTS, BATCH_SIZE})) {
    items.push_back({row[0].as_int(), row[1].as_int()});
  }
  return items;
}

// Gives nothing for a missing row, a NULL text or one of only whitespace; _process_batch then
// marks the entry done without a vector. Other texts are returned unstripped.
std::optional<std::string> EmbeddingWorker::_get_text(Connection& conn, std::int64_t timeline_id) {
  auto row = conn.query_one("SELECT text FROM telemetry_session_timeline WHERE id = ?", {timeline_id});
  if (!row || (*row)[0].is_null()) return std::nullopt;
  std::string text = (*row)[0].as_text();
  if (common::strip(text).empty()) return std::nullopt;
  return text;
}

EmbeddingWorker::BatchOutcome EmbeddingWorker::_process_batch(Connection& conn, const std::vector<_QueueItem>& batch) {
  std::vector<std::pair<_QueueItem, std::string>> kept;
  for (const auto& item : batch) {
    if (auto text = _get_text(conn, item.timeline_id)) {
      kept.emplace_back(item, std::move(*text));
    } else {
      mark_done(conn, item.queue_id);
    }
  }
  // Ends any transaction the done marks opened, so that no write lock is held during the model
  // request, which may take up to the request timeout.
  conn.commit();
  if (kept.empty()) return BatchOutcome::progressed;

  // Ask the table before the model server: without it the vectors would be
  // thrown away, and the same batch embedded again on every pass.
  try {
    // LIMIT 0 reads no row, but preparing the statement already fails when the table or its module
    // is missing.
    conn.execute("SELECT 1 FROM telemetry_timeline_vec LIMIT 0").fetchall();
  } catch (const OperationalError& e) {
    if (!_vec_warned) {
      log()->warn("[embedding_worker] telemetry_timeline_vec not accessible ({}). Embeddings paused. Fix with: {}",
                  e.what(), kVecHint);
      _vec_warned = true;
    }
    return BatchOutcome::vec_unavailable;
  }

  std::vector<std::string> texts;
  texts.reserve(kept.size());
  for (const auto& [item, text] : kept) texts.push_back(text);
  EmbedResult result = _embed_batch(texts);
  switch (result.status) {
    case EmbedResult::Status::interrupted:
      return BatchOutcome::interrupted;
    case EmbedResult::Status::unreachable:
      return BatchOutcome::embed_unreachable;
    case EmbedResult::Status::failed:
      for (const auto& [item, text] : kept) count_attempt(conn, item.queue_id, "ollama_unavailable");
      conn.commit();
      return BatchOutcome::embed_failed;
    case EmbedResult::Status::ok:
      break;
  }

  for (std::size_t i = 0; i < kept.size(); ++i) {
    const _QueueItem& item = kept[i].first;
    const nlohmann::ordered_json& vec = result.vectors[i];
    std::size_t dim = vec.is_array() ? vec.size() : 0;
    // A vector of the wrong length costs only its own row an attempt. Anything that is not an
    // array is logged as dim 0.
    if (!vec.is_array() || dim != storage::_EMBED_DIM) {
      log()->warn("[embedding_worker] timeline_id={} returned dim {}, expected {} \u2014 skipping", item.timeline_id,
                  dim, storage::_EMBED_DIM);
      count_attempt(conn, item.queue_id, "wrong_dim");
      continue;
    }
    // One savepoint per row: a row that fails to store leaves no half-done
    // replacement behind, and the batch still commits once at the end.
    if (!conn.in_transaction()) conn.execute("BEGIN");
    conn.execute("SAVEPOINT store_row");
    try {
      Blob embedding = packed(vec);
      // The queue entry is settled first, under the write lock: when it is
      // gone, the turn was erased while its text was being embedded, and its
      // vector must not be stored.
      if (mark_done(conn, item.queue_id)) {
        // Replaces an earlier vector of the row (vec0 has no REPLACE conflict
        // handling of its own).
        conn.execute("DELETE FROM telemetry_timeline_vec WHERE timeline_id = ?", {item.timeline_id});
        conn.execute("INSERT INTO telemetry_timeline_vec (timeline_id, embedding) VALUES (?, ?)",
                     {item.timeline_id, std::move(embedding)});
      }
      conn.execute("RELEASE store_row");
    } catch (const std::exception& e) {
      // ROLLBACK TO undoes the row's changes, the done mark included, but leaves the savepoint
      // open, hence the RELEASE. The attempt is counted after both, or it would be undone as well.
      conn.execute("ROLLBACK TO store_row");
      conn.execute("RELEASE store_row");
      log()->warn("[embedding_worker] Store failed for timeline_id={}: {}", item.timeline_id, e.what());
      count_attempt(conn, item.queue_id, std::string(common::cp_head(e.what(), 500)));
    }
  }
  // Vectors and done marks become visible together. If the commit throws, _run drops the
  // connection and the rows are still pending for a later pass.
  conn.commit();
  return BatchOutcome::progressed;
}

EmbeddingWorker::EmbedResult EmbeddingWorker::_embed_batch(const std::vector<std::string>& texts) {
  EmbedResult out;
  storage::EmbedHttpReply reply;
  // The callback holds its own share of the signal rather than a pointer to the worker.
  auto signal = signal_;
  try {
    reply = options_.transport(storage::ollama_embed_url(), storage::embed_request_body(texts),
                               options_.request_timeout, [signal] {
                                 std::lock_guard lock(signal->mu);
                                 return signal->stop;
                               });
  } catch (const storage::EmbedInterrupted&) {
    out.status = EmbedResult::Status::interrupted;
    return out;
  } catch (const std::exception& e) {
    log()->warn("[embedding_worker] Ollama request failed: {}", e.what());
    out.status = EmbedResult::Status::unreachable;
    return out;
  }
  if (reply.status >= 400) {
    log()->warn("[embedding_worker] Ollama {}: {}", reply.status, common::cp_head(reply.body, 200));
    // The status starts out as failed, so this and the later early returns count an attempt on
    // every row of the batch.
    return out;
  }
  nlohmann::ordered_json data;
  try {
    data = common::parse_json(reply.body);
    if (!data.is_object()) throw std::runtime_error("answer is not a JSON object");
  } catch (const std::exception& e) {
    log()->warn("[embedding_worker] Failed to parse Ollama response: {}", e.what());
    return out;
  }
  auto it = data.find("embeddings");
  // The count must match the texts, because _process_batch pairs vectors with rows by index alone.
  if (it == data.end() || !it->is_array() || it->size() != texts.size()) {
    log()->warn("[embedding_worker] Unexpected Ollama response shape: {}",
                common::cp_head(common::py_repr(data), 200));
    return out;
  }
  out.vectors.assign(it->begin(), it->end());
  out.status = EmbedResult::Status::ok;
  return out;
}

}  // namespace core::workers
