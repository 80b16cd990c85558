// The baseline measurement cohort: every project whose model calls the core
// records first passes a 7-day baseline window, during which its telemetry
// rows are marked; at the close the marked rows become two averages (turns
// per session, output tokens per turn) that serve as the reference of later
// output savings. Ninety days after each close a 3-day re-baseline window
// opens. This module owns the table `cohort_baseline`.
//
// Every operation takes the caller's connection and commits it before it
// returns (the table check alone commits), except answers given under the
// bypass (`TY_DEV_BYPASS_BASELINE`, lower-cased, equal to "true"). Times are
// stored as ISO-8601 UTC text with "+00:00" and compared as times after
// parsing. Database errors and stored times that cannot be read propagate.
//
// Thread safety: no state; concurrent callers each use their own connection.
// The table check tolerates a concurrent caller that added the version
// column first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"

namespace engine::baseline {

inline constexpr std::chrono::hours BASELINE_DURATION{7 * 24};
inline constexpr std::chrono::hours REBASELINE_LENGTH{3 * 24};
inline constexpr std::chrono::hours REBASELINE_AFTER{90 * 24};
inline constexpr int ACCOUNTING_VERSION = 2;

/// The table's creation statement.
extern const char* const _DDL;

/// Creates the table, adds `accounting_version` to an older table (its rows
/// reading 1), restarts every row below ACCOUNTING_VERSION, commits.
void ensure_table(core::Connection& conn, const common::Clock& clock = common::system_clock());

/// True while the project is in an open window that has not run out;
/// creates the row at first sight and starts a due re-baseline window.
bool is_in_baseline_window(const std::string& project_id, core::Connection& conn,
                           const common::Clock& clock = common::system_clock());

/// Whole days left in the open window (0 once it ran out), or none without
/// a row or with a closed window. Never creates a row.
std::optional<long long> days_remaining(const std::string& project_id, core::Connection& conn,
                                        const common::Clock& clock = common::system_clock());

/// Closes an open window (also one still running) and stores its averages;
/// nothing for an unknown project or a closed window.
void compute_and_close_baseline(const std::string& project_id, core::Connection& conn,
                                const common::Clock& clock = common::system_clock());

/// (average turns, average output tokens) of a closed baseline, or none.
std::optional<std::pair<double, double>> get_baseline_stats(const std::string& project_id,
                                                            core::Connection& conn,
                                                            const common::Clock& clock = common::system_clock());

/// Whether the bypass is on: TY_DEV_BYPASS_BASELINE lower-cased is "true".
bool _bypass_on();

}  // namespace engine::baseline
