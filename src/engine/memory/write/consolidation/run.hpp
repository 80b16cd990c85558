// A consolidation run: clusters of one project's active facts become
// abstractions. The signed plan of the decision service chooses the
// clusters and budgets from content-free features; the local model writes
// one summary per cluster; then, in one transaction, the abstractions are
// written, the covered facts demoted, the run row stored with its manifest
// and the project's open conflicts resolved. Every model call happens
// before the first write, so a failed or refused run leaves the database
// as it was.
//
// A run uses only the connection it is given and takes no lock of its own;
// two runs of one project may overlap, since the write phase re-reads the
// facts it is about to demote under the write lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/write/consolidation/run_record.hpp"
#include "engine/memory/base/llm/model_fns.hpp"
#include "engine/memory/base/store/routable.hpp"

namespace engine::memory::consolidation {

/// The signed policy refuses the trigger.
class TriggerNotAllowed : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

/// No complete signed plan could be obtained.
class ConsolidationPolicyUnavailable : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

/// The plan found no facts to consolidate (reason "no_candidates"): there is
/// nothing to do, which a manual run reports as such rather than as a fault.
class NothingToConsolidate : public ConsolidationPolicyUnavailable {
 public:
  using ConsolidationPolicyUnavailable::ConsolidationPolicyUnavailable;
};

/// The plan requires an idle GPU and the local one is busy.
class GPUBusy : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct RunOptions {
  llm::LLMFn llm_fn;
  /// Loaded from the user's files when absent; changes nothing in the run.
  std::optional<LocalRuntimeConfig> config;
  std::string trigger = "manual";
  /// Reference time of the plan; the current time when absent.
  std::optional<common::UtcTime> now;
  /// Where the report goes (none written when absent) and the dead-letter log.
  std::optional<std::filesystem::path> report_dir;
  /// Product and decision client for the plan; absent: the bridge's defaults.
  bridges::DecisionArgs decision;
  /// The idle-GPU test; absent: the machine's NVIDIA probe.
  std::function<bool()> gpu_is_idle;
  /// Whether a run that changes nothing (no abstraction written, no
  /// conflict resolved) still stores its row and writes its report, as a
  /// run the user asked for does; the background session-close run does
  /// not, so that repeated closes leave no trace of runs that did nothing.
  bool record_empty_run = true;
};

/// Every active fact of the project except exact records, ascending id; at
/// most `limit` of them when given.
std::vector<store::Routable> select_candidates(core::Connection& conn, std::string_view project_id,
                                               std::optional<std::size_t> limit = std::nullopt);

/// A digest of what a run's plan is asked about the project: the id,
/// vector, importance and use count of each candidate the plan sees, and
/// the ids of the project's open conflicts. Two runs over equal digests get
/// the same plan, save for the time since the facts were last used (which
/// the local decision engine does not weigh).
std::string plan_inputs_digest(core::Connection& conn, std::string_view project_id);

/// Whether the run found nothing to fold: no cluster was planned (none was
/// summarised, failed or cut by a budget) and no conflict was resolved. Run
/// again over the same plan inputs, it would find nothing again.
bool found_nothing_to_fold(const ConsolidationRun& run);

/// One run; returns its record. Raises TriggerNotAllowed,
/// ConsolidationPolicyUnavailable or GPUBusy before anything is written;
/// errors before the write phase reach the caller unchanged. An error in the
/// write phase rolls it back whole, appends one dead-letter line and is
/// raised again. A report failure reaches the caller after the commit.
/// Without `record_empty_run`, a run that changes nothing writes nothing
/// (no row, no report) and returns its record with run_id 0.
ConsolidationRun run_consolidation(core::Connection& conn, std::string_view project_id, const RunOptions& options);

/// The run with trigger "session_close" and without `record_empty_run`;
/// any error is logged as a warning "session-close consolidation failed for
/// <project>: <message>" and gives nullopt.
std::optional<ConsolidationRun> consolidate_session_close(core::Connection& conn, std::string_view project_id,
                                                          RunOptions options);

/// Appends one record {ts, project_id, trigger, error, traceback} to
/// "consolidation-failures.log" in `report_dir` (or the default report
/// directory); never raises.
void _write_dead_letter(const std::optional<std::filesystem::path>& report_dir, std::string_view project_id,
                        std::string_view trigger, std::exception_ptr error);

/// `~/.quillmere-orvo/consolidation-reports` under the user's home.
std::filesystem::path default_report_dir();

/// The error's kind under the names reports and logs use ("IntegrityError",
/// "ValueError", "GPUBusy", ...).
std::string error_kind(std::exception_ptr error);

}  // namespace engine::memory::consolidation
