/*
 * Keeps one row per project in `cohort_baseline` and derives the state of its window from that
 * row. A null `baseline_ended` means an open window that began at `baseline_started`; any other
 * value means a closed one with its averages stored. is_in_baseline_window opens windows and
 * compute_and_close_baseline closes them. A window that has run out stays open in the table until
 * that close, so the 90 days count from the close and not from the expiry. Unless the bypass
 * answers first, each operation on a project runs ensure_table before it reads the row.
 */
#include "engine/baseline/cohort.hpp"

#include "common/pytext.hpp"
#include "core/storage/telemetry_timeline.hpp"

#include <cstdlib>
#include <stdexcept>

namespace engine::baseline {

using core::Connection;

const char* const _DDL =
    "CREATE TABLE IF NOT EXISTS cohort_baseline ("
    " project_id TEXT PRIMARY KEY,"
    " baseline_started TEXT NOT NULL,"
    " baseline_ended TEXT,"
    " baseline_avg_turns REAL,"
    " baseline_avg_output_tokens REAL,"
    " active_started TEXT,"
    " last_recomputed TEXT,"
    " accounting_version INTEGER NOT NULL DEFAULT 2)";

namespace {

using Duration = std::chrono::microseconds;

std::string stamp(common::UtcTime t) { return common::iso_utc_offset(t); }

// Throws on text that does not parse, so a damaged time stops the caller and is not treated like a
// missing row.
common::UtcTime parse_stamp(const std::string& text) {
  auto t = common::parse_iso8601(text);
  if (!t) throw std::invalid_argument("Invalid isoformat string: " + common::py_repr(text));
  return *t;
}

bool has_version_column(Connection& conn) {
  // Column 1 of a table_info row holds the column's name.
  for (const auto& row : conn.query("PRAGMA table_info(cohort_baseline)"))
    if (!row[1].is_null() && row[1].as_text() == "accounting_version") return true;
  return false;
}

// Null and empty text both count as absent; a value of any other type counts as present.
bool is_set(const core::Value& v) { return !v.is_null() && !(v.type() == core::Value::Type::text && v.as_text().empty()); }

// `last_recomputed` is written at a close, so without it this is a first window of 7 days, and
// with it a re-baseline of 3.
Duration window_length(const core::Value& last_recomputed) {
  return is_set(last_recomputed) ? Duration(REBASELINE_LENGTH) : Duration(BASELINE_DURATION);
}

void start_baseline(const std::string& project_id, Connection& conn, common::UtcTime now) {
  // OR IGNORE keeps the row, and with it the start time, of a concurrent caller that inserted the
  // same project first.
  conn.execute("INSERT OR IGNORE INTO cohort_baseline (project_id, baseline_started) VALUES (?, ?)",
               {project_id, stamp(now)});
  conn.commit();
}

void start_rebaseline(const std::string& project_id, Connection& conn, common::UtcTime now) {
  // The old averages stay in the row, but the null `baseline_ended` hides them from
  // get_baseline_stats until the next close.
  conn.execute("UPDATE cohort_baseline SET baseline_started = ?, baseline_ended = NULL, accounting_version = ?"
               " WHERE project_id = ?",
               {stamp(now), ACCOUNTING_VERSION, project_id});
  conn.commit();
}

}  // namespace

bool _bypass_on() {
  const char* value = std::getenv("TY_DEV_BYPASS_BASELINE");
  if (value == nullptr) return false;
  // Only the ASCII letters of "true" lower-case to "true".
  std::string lowered(value);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered == "true";
}

void ensure_table(Connection& conn, const common::Clock& clock) {
  conn.execute(_DDL);
  if (!has_version_column(conn)) {
    try {
      // Default 1 puts the existing rows below ACCOUNTING_VERSION, so the UPDATE that follows
      // restarts them.
      conn.execute("ALTER TABLE cohort_baseline ADD COLUMN accounting_version INTEGER NOT NULL DEFAULT 1");
    } catch (const core::OperationalError&) {
      // A concurrent caller may have added it between the check and here
      // ("duplicate column name"): that is the state this step wants.
      if (!has_version_column(conn)) throw;
    }
  }
  // Rows already at the current version do not match, so repeated calls change nothing.
  // `last_recomputed` is left alone: a row that was closed before restarts with the 3-day length.
  conn.execute(
      "UPDATE cohort_baseline SET baseline_started = ?, baseline_ended = NULL, baseline_avg_turns = NULL,"
      " baseline_avg_output_tokens = NULL, active_started = NULL, accounting_version = ?"
      " WHERE accounting_version < ?",
      {stamp(clock.now()), ACCOUNTING_VERSION, ACCOUNTING_VERSION});
  conn.commit();
}

bool is_in_baseline_window(const std::string& project_id, Connection& conn, const common::Clock& clock) {
  if (_bypass_on()) return false;
  ensure_table(conn, clock);
  auto row = conn.query_one(
      "SELECT baseline_started, baseline_ended, last_recomputed FROM cohort_baseline WHERE project_id = ?",
      {project_id});
  if (!row) {
    start_baseline(project_id, conn, clock.now());
    return true;
  }
  const common::UtcTime now = clock.now();
  if ((*row)[1].is_null()) {
    const auto started = parse_stamp((*row)[0].as_text());
    // The end is exclusive: exactly 7 days after the start of a first window the answer is false,
    // and the row is not changed.
    return now - started < window_length((*row)[2]);
  }
  // With a close on day 8, the first call on or after day 98 opens the re-baseline. No timer does
  // this; without a call nothing opens.
  if (is_set((*row)[2]) && now - parse_stamp((*row)[2].as_text()) >= Duration(REBASELINE_AFTER)) {
    start_rebaseline(project_id, conn, now);
    return true;
  }
  return false;
}

std::optional<long long> days_remaining(const std::string& project_id, Connection& conn,
                                        const common::Clock& clock) {
  if (_bypass_on()) return std::nullopt;
  ensure_table(conn, clock);
  auto row = conn.query_one(
      "SELECT baseline_started, baseline_ended, last_recomputed FROM cohort_baseline WHERE project_id = ?",
      {project_id});
  if (!row || !(*row)[1].is_null()) return std::nullopt;
  const auto remaining = window_length((*row)[2]) - (clock.now() - parse_stamp((*row)[0].as_text()));
  if (remaining <= Duration::zero())
    return 0;
  // Rounds down: 6 days 23 hours gives 6, and 12 hours gives 0 although is_in_baseline_window is
  // still true then.
  return std::max<long long>(0, std::chrono::floor<std::chrono::days>(remaining).count());
}

void compute_and_close_baseline(const std::string& project_id, Connection& conn, const common::Clock& clock) {
  ensure_table(conn, clock);
  auto row = conn.query_one("SELECT baseline_started, baseline_ended FROM cohort_baseline WHERE project_id = ?",
                            {project_id});
  // A second close changes nothing, which preserves the first averages and the time the 90 days
  // count from.
  if (!row || !(*row)[1].is_null()) return;
  const common::UtcTime now = clock.now();
  const common::UtcTime started = parse_stamp((*row)[0].as_text());
  const auto sessions = core::storage::timeline_cohort_sessions(conn, project_id, common::sqlite_utc(started),
                                                                    common::sqlite_utc(now));
  // Stored as they are when the window holds no sessions, so a close always leaves two averages.
  double avg_turns = 1.0;
  double avg_output = 200.0;
  if (!sessions.empty()) {
    std::int64_t turns = 0;
    double weighted = 0.0;
    for (const auto& s : sessions) {
      turns += s.turns;
      // Weighted by turns: sessions of 2 turns at 100 tokens and 6 turns at 300 give 2000 / 8 =
      // 250, where a plain mean would give 200. Their average turns are 8 / 2 = 4.
      weighted += s.avg_output.value_or(0.0) * static_cast<double>(s.turns);
    }
    avg_turns = static_cast<double>(turns) / static_cast<double>(sessions.size());
    // The lower bound of 1 prevents a division by zero when the sessions hold no turns.
    avg_output = weighted / static_cast<double>(std::max<std::int64_t>(1, turns));
  }
  const std::string at = stamp(now);
  // One statement sets the end and the averages together, so no reader finds a closed row still
  // waiting for its averages.
  conn.execute(
      "UPDATE cohort_baseline SET baseline_ended = ?, baseline_avg_turns = ?, baseline_avg_output_tokens = ?,"
      " active_started = ?, last_recomputed = ?, accounting_version = ? WHERE project_id = ?",
      {at, common::py_round(avg_turns, 4), common::py_round(avg_output, 4), at, at, ACCOUNTING_VERSION,
       project_id});
  conn.commit();
}

std::optional<std::pair<double, double>> get_baseline_stats(const std::string& project_id, Connection& conn,
                                                            const common::Clock& clock) {
  ensure_table(conn, clock);
  auto row = conn.query_one(
      "SELECT baseline_avg_turns, baseline_avg_output_tokens FROM cohort_baseline"
      " WHERE project_id = ? AND baseline_ended IS NOT NULL",
      {project_id});
  if (!row || (*row)[0].is_null()) return std::nullopt;
  return std::make_pair((*row)[0].as_double(), (*row)[1].is_null() ? 0.0 : (*row)[1].as_double());
}

}  // namespace engine::baseline
