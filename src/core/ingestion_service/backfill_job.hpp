// The backfill job (`BackfillOrchestrator`) indexes a whole opted-in project
// in one blocking, resumable call: scan counts the parseable files, parse
// chunks them into the database in batches of 50 files, embed gives every
// stored chunk a vector in batches of 16 under the pause, cancel and
// resource-policy controls, and verify checks a random sample. The whole
// progress lives in the project's `indexing_jobs` row, updated and committed
// after every batch, so a new job object (in a new process) continues from
// the row alone. Nothing in the system starts a backfill by itself.
//
// Logger: "quillmere.layer3.ingestion.orchestrator".
#pragma once

#include "core/indexing/reindex.hpp"
#include "core/ingestion/chunker.hpp"
#include "core/ingestion/denylist.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/ingestion/progress.hpp"
#include "core/ingestion_service/resource_policy.hpp"
#include "core/sqlite_compat.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::ingestion_service {


// ---------------------------------------------------------------------------
// Backfill job
// ---------------------------------------------------------------------------

/// Files per parse batch (one job-row update each).
inline constexpr std::size_t PARSE_BATCH_SIZE = 50;
/// Chunks per embedder call (one vector transaction and row update each).
inline constexpr std::size_t EMBED_BATCH_SIZE = 16;
/// Values per stored vector.
inline constexpr std::size_t EMBED_DIM = indexing::EMBEDDING_DIMENSIONS;
/// Chunks checked by verify.
inline constexpr std::int64_t VERIFY_SAMPLE_SIZE = 10;
/// Resource-policy waits one run of the embed phase may make.
inline constexpr int MAX_SOFT_PAUSE_ITERATIONS = 200;
/// Length of one such wait, in seconds.
inline constexpr double SOFT_PAUSE_WAIT_SECONDS = 2.0;

/// The seven texts of the `phase` column.
struct JobPhase {
  static constexpr std::string_view SCAN = "scan";
  static constexpr std::string_view PARSE = "parse";
  static constexpr std::string_view EMBED = "embed";
  static constexpr std::string_view VERIFY = "verify";
  static constexpr std::string_view COMPLETE = "complete";
  static constexpr std::string_view PAUSED = "paused";
  static constexpr std::string_view FAILED = "failed";
  /// Whether `phase` is exactly one of the seven.
  static bool contains(std::string_view phase);
};

/// One `indexing_jobs` row, as read; nothing writes through it.
struct JobState {
  std::int64_t id = 0;
  std::string project_id;
  std::string project_path;
  std::string phase;
  std::int64_t files_total = 0;
  std::int64_t files_processed = 0;
  std::int64_t entities_total = 0;
  std::int64_t entities_embedded = 0;
  std::optional<std::string> last_processed_file;
  std::string started_at;                   // the database's UTC text
  std::optional<std::string> completed_at;  // local wall-clock text
  std::optional<std::string> error;

  bool operator==(const JobState&) const = default;
};

/// The embedder interface is the indexing engine's: one vector per text, in
/// order, EMBED_DIM values each.
using Embedder = indexing::Embedder;

/// The deterministic embedder a job uses when its caller gives none: value i
/// of a text's vector is byte (i mod 32) of the SHA-256 of its UTF-8 bytes
/// divided by 255. Stateless and thread-safe.
class NoOpEmbedder final : public Embedder {
 public:
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override;
};

/// The named arguments of a job. Every member may be left at its default.
struct BackfillOptions {
  /// None: a NoOpEmbedder.
  std::shared_ptr<Embedder> embedder;
  /// Kept on the job (seconds since the epoch); none: the system's clock.
  std::function<double()> clock;
  /// None: the empty policy.
  std::optional<ingestion::ProjectSkipPolicy> skip_policy;
  /// None: a policy with every default (its probes are the machine's).
  std::optional<ingestion_service::ResourcePolicy> resource_policy;
  /// None: the project's block from ingestion::CONTROL_REGISTRY.
  std::shared_ptr<ingestion::ControlState> control_state;
  bool respect_gitignore = true;
  /// Waits the given seconds; none: the real sleep.
  std::function<void(double)> sleep;
  /// Loads the vector extension into the connection or throws; none: the
  /// program's own sqlite-vec (load_sqlite_vec). A seam for tests.
  std::function<void(core::Connection&)> load_vec;
};

/// The backfill job of one project. Used from one thread at a time; other
/// threads steer a running job only through its ingestion::ControlState. The caller
/// owns `conn` and keeps it open for the job's life; every write commits
/// `conn` (with whatever the caller left open on it). Two jobs must not run
/// the same project at the same time.
class BackfillOrchestrator {
 public:
  /// Normalises `project_path` as record_opt_in does, loads the project's
  /// ignore rules (when `respect_gitignore`) and the vector extension, and
  /// raises the page cache of `conn` to at least 32 MiB when the extension
  /// loaded (vector inserts reread sqlite-vec's 3 MB blobs otherwise).
  /// Neither checks the opt-in nor touches the job row.
  BackfillOrchestrator(core::Connection& conn, std::string project_id,
                       const std::filesystem::path& project_path, BackfillOptions options = {});

  /// Runs the job from its stored phase until it is complete, paused or
  /// failed, and returns the stored state. A paused or failed row is
  /// returned unchanged, a complete one without any work. Throws
  /// OptInRequired (before any row exists) for a project that is not opted
  /// in; database errors and the abort hook's error propagate, the row
  /// keeping its last committed update.
  JobState run();
  /// The stored state, or none without a row.
  std::optional<JobState> current_state();
  /// Sets the phase to "paused" unless there is no row or it is "complete"
  /// or "paused" already (a "failed" row becomes "paused"). Sets no flag.
  void pause();
  /// Sends a "paused" row back to work: parse, or when every counted file
  /// is processed, verify (every chunk has a vector) or embed. Touches no
  /// flag and runs nothing. Any other row is left alone.
  void resume();

  /// Arms the abort hook: the next check of `phase` at which at least
  /// `batches` batches (any phase) have been counted since now throws
  /// std::runtime_error("test-abort after phase <phase>"). Throws
  /// std::invalid_argument("unknown phase: <phase>") for a phase outside
  /// the seven.
  void abort_after(std::string_view phase, std::optional<std::int64_t> batches = std::nullopt);

  // The job's steps, public so that tests and a caller's diagnostics can
  // drive them one by one.

  /// Column name and value pairs for `_update_state`, written in this order.
  using Fields = std::vector<std::pair<std::string, core::Value>>;

  bool _load_sqlite_vec();
  void _require_opt_in();
  JobState _ensure_job_row();
  std::optional<JobState> _load_state();
  /// Writes the named columns (only phase, files_total, files_processed,
  /// entities_total, entities_embedded, last_processed_file, completed_at
  /// and error; every value bound), commits and returns the reloaded row.
  /// No fields: the stored row, nothing written. Throws
  /// std::invalid_argument("_update_state: unknown fields {'x', ...}")
  /// before anything is written.
  JobState _update_state(const Fields& fields);
  void _maybe_abort(std::string_view completed_phase);

  JobState _phase_scan(const JobState& state);
  /// The project's parseable files as absolute path texts, sorted by plain
  /// text comparison.
  std::vector<std::string> _enumerate_files();
  JobState _phase_parse(const JobState& state);
  /// Stores the chunks of one file that the project does not hold yet (by
  /// stable hash; a chunk whose line range is taken is skipped), records the
  /// file's content hash, commits, and returns how many were inserted. An
  /// empty list writes nothing.
  std::int64_t _upsert_chunks(const std::string& path, const std::vector<ingestion::Chunk>& chunks);

  JobState _phase_embed(const JobState& state);
  /// Writes the vectors paired with the ids up to the shorter list (wrong
  /// lengths and rejected inserts are logged and skipped) and commits.
  /// Without the extension it does nothing.
  void _persist_embeddings(const std::vector<std::int64_t>& ids, const std::vector<std::vector<float>>& vectors);
  /// True when no chunk of the project lacks a vector (always without the
  /// extension).
  bool _embeddings_complete();
  JobState _phase_verify(const JobState& state);

  // Set at construction; not to be changed while a step runs.
  core::Connection& conn;
  const std::string project_id;
  const std::string project_path;
  std::shared_ptr<Embedder> embedder;
  std::function<double()> clock;
  ingestion::ProjectSkipPolicy skip_policy;
  ingestion::GitignoreMatcher _gitignore;
  ingestion_service::ResourcePolicy resource_policy;
  std::shared_ptr<ingestion::ControlState> control_state;
  std::function<void(double)> _sleep;
  bool _vec_loaded = false;
  std::optional<std::string> _abort_after_phase;
  std::optional<std::int64_t> _abort_after_batches;
  std::int64_t _batches_processed = 0;

 private:
  std::function<void(core::Connection&)> load_vec_;

  JobState set_phase(std::string_view phase);
  std::int64_t store_file(const std::string& path, const std::vector<ingestion::Chunk>& chunks,
                          const std::function<std::optional<std::string>()>& content_hash);
};

}  // namespace core::ingestion_service
