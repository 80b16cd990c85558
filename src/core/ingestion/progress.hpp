// Indexing progress and controls.
//
// Two small things that meet at one backfill job: a process-wide registry of
// per-project control blocks (pause and cancel flags, the resource policy's
// hold reason, a progress signal), through which the indexing routes steer a
// running backfill by project id alone; and the immutable progress snapshot
// built from one `indexing_jobs` row for the dashboard. Beside them, the
// board of the file sweeps that run in this process (an attach's first
// indexing, a rescan, the catch-up after a restart or a branch switch),
// each with how many of its files it has gone through. Nothing here touches
// the database.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::ingestion {

/// A manual-reset event: a thread-safe flag that stays set until cleared.
/// set/clear/is_set never block; wait blocks until the flag is set.
class ManualResetEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  void wait() const;
  /// Waits at most `timeout`; returns whether the flag is set.
  bool wait_for(std::chrono::duration<double> timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

/// One project's control block. Shared (by shared_ptr) between the registry,
/// the indexing routes and a running backfill; every member is thread-safe.
class ControlState {
 public:
  ManualResetEvent pause_flag;
  ManualResetEvent cancel_flag;
  ManualResetEvent progress_event;

  /// Why the resource policy last held the embedding phase back, or none.
  std::optional<std::string> soft_pause_reason() const;
  void set_soft_pause_reason(std::optional<std::string> reason);

  /// What the last backfill could not honour of the project's own settings
  /// (ignore patterns left out at their bound), or none.
  std::optional<std::string> notice() const;
  void set_notice(std::optional<std::string> notice);

  /// What the resume route does: clears the pause flag and also the cancel
  /// flag, so that a job cancelled earlier in this process can run again
  /// (its row was kept, marked paused). The progress signal is untouched.
  void resume();

 private:
  mutable std::mutex reason_mutex_;
  std::optional<std::string> soft_pause_reason_;
  std::optional<std::string> notice_;
};

/// Thread-safe map from project id (any text, compared exactly) to its block.
/// The mutex is held only for the map operation itself.
class ControlRegistry {
 public:
  /// The project's block, created first when there is none. Atomic: two
  /// threads asking for a new id get the same block.
  std::shared_ptr<ControlState> get_or_create(std::string_view project_id);
  /// The stored block, or null. Never creates one.
  std::shared_ptr<ControlState> get(std::string_view project_id) const;
  /// Removes the entry if present (holders keep their block).
  void drop(std::string_view project_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ControlState>, std::less<>> states_;
};

/// The one process-wide registry (request threads and backfill threads).
extern ControlRegistry CONTROL_REGISTRY;

/// Immutable view of one job row for the dashboard (21 fields, in order).
struct ProgressSnapshot {
  std::string project_id;
  std::string project_path;
  std::string phase;
  std::int64_t files_total = 0;
  std::int64_t files_processed = 0;
  std::int64_t entities_total = 0;
  std::int64_t entities_embedded = 0;
  std::optional<std::string> last_processed_file;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;
  double files_pct = 0.0;
  double entities_pct = 0.0;
  double elapsed_seconds = 0.0;
  std::optional<double> eta_seconds;
  std::optional<double> rate_files_per_second;
  std::optional<double> rate_entities_per_second;
  bool is_paused = false;
  bool is_cancelling = false;
  std::optional<std::string> soft_pause_reason;
  std::optional<std::string> notice;

  /// Exactly the 21 keys in field order; none becomes null.
  nlohmann::ordered_json to_dict() const;

  bool operator==(const ProgressSnapshot&) const = default;
};

using Clock = std::chrono::system_clock;

/// Builds the snapshot of `row`: a JSON object keyed by the `indexing_jobs`
/// column names (a missing key reads as null). `now` defaults to the current
/// UTC time; `control` is the project's block or null. Pure: no I/O.
/// Throws std::invalid_argument when a counter cannot be read as an integer.
ProgressSnapshot build_snapshot(const nlohmann::json& row, std::optional<Clock::time_point> now = std::nullopt,
                                const std::shared_ptr<ControlState>& control = nullptr);

/// What a running pass over a project's files builds: the core's stored
/// code, or the memory engine's code-recall index.
inline constexpr const char* SWEEP_STAGE_FILES = "files";
inline constexpr const char* SWEEP_STAGE_CODE_RECALL = "code_recall";

/// One running file sweep of a project.
struct SweepProgress {
  std::string project_id;
  std::string project_path;
  std::int64_t files_total = 0;      // the files the sweep listed
  std::int64_t files_processed = 0;  // of them, those it has gone through
  Clock::time_point started_at;
  std::string stage = SWEEP_STAGE_FILES;

  /// project_id, project_path, files_total, files_processed, files_pct (0 to
  /// 1), started_at ("YYYY-MM-DD HH:MM:SS", UTC), elapsed_seconds at `now`
  /// and stage.
  nlohmann::ordered_json to_dict(Clock::time_point now) const;
};

/// Why a pass of a stage stopped before its files were through and waits
/// for the next attach or change: the code-recall index without its local
/// embedding model (not installed, not running, or failing).
inline constexpr const char* SWEEP_WAIT_EMBEDDING_MODEL = "embedding_model";

/// A project whose pass of a stage waits (see SWEEP_WAIT_EMBEDDING_MODEL).
struct SweepWait {
  std::string project_id;
  std::string project_path;
  std::string stage;
  std::string reason;
  Clock::time_point since;  // when the first pass stopped so
  std::int64_t passes = 0;  // passes stopped so since then
  std::string model;        // the model waited for, when the reason names one

  /// project_id, project_path, stage, reason, since ("YYYY-MM-DD HH:MM:SS",
  /// UTC) and passes; with a model also "model" and "hint" (the command that
  /// installs it, "Run: ollama pull <model>").
  nlohmann::ordered_json to_dict() const;
};

/// The sweeps that run now. Thread-safe; a sweep is on the board from
/// begin() until its ticket is destroyed.
class SweepBoard {
 public:
  class Ticket {
   public:
    Ticket(SweepBoard& board, std::uint64_t id) : board_(&board), id_(id) {}
    Ticket(Ticket&& other) noexcept : board_(std::exchange(other.board_, nullptr)), id_(other.id_) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    /// One more file gone through.
    void advance();

   private:
    SweepBoard* board_;
    std::uint64_t id_;
  };

  Ticket begin(std::string project_id, std::string project_path, std::int64_t files_total,
               std::string stage = SWEEP_STAGE_FILES);
  /// The running sweeps, oldest first.
  std::vector<SweepProgress> running() const;

  /// A pass of the project's stage stopped for `reason`: the project waits
  /// (kept until `resume`), and the count of such stops of the stage and
  /// reason goes up by one.
  void wait(const std::string& project_id, const std::string& project_path, const std::string& stage,
            const std::string& reason, const std::string& model = {});
  /// The project's stage no longer waits (a pass went through, or the
  /// project is no longer watched).
  void resume(const std::string& project_id, const std::string& stage);
  /// The waiting projects, by project id and stage.
  std::vector<SweepWait> waiting() const;
  /// The stops counted since the process started, as a health route shows
  /// them: {"counts": {"<stage>:<reason>": n}, "last_ts": {same keys: ISO
  /// time of the latest}, "total": n, "waiting": projects waiting now}.
  nlohmann::ordered_json wait_counts() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, SweepProgress> sweeps_;
  std::map<std::pair<std::string, std::string>, SweepWait> waits_;  // by project id and stage
  std::map<std::string, std::pair<std::int64_t, Clock::time_point>> stops_;  // by "<stage>:<reason>"
};

/// The one process-wide board.
extern SweepBoard RUNNING_SWEEPS;

namespace detail {
/// "YYYY-MM-DD HH:MM:SS" or the same with "T", whole text, taken as UTC; any
/// other text (fractions, zones, surrounding text) gives none.
std::optional<Clock::time_point> parse_db_timestamp(const std::optional<std::string>& value);
/// 0.0 when denom <= 0, else num / denom clamped to [0, 1].
double safe_pct(double num, double denom);
}  // namespace detail

}  // namespace core::ingestion
