/*
 * Carries pause and cancel signals to running jobs, tracks which sweeps run or wait, and turns a
 * database progress row into a snapshot for display. CONTROL_REGISTRY hands out one shared control
 * block per project, so whoever sets a flag and whoever polls it meet on the same object.
 * RUNNING_SWEEPS holds live entries whose lifetime follows a ticket, next to waits that last until
 * resume() is called. build_snapshot reads the row leniently, derives rates, remaining time and
 * fractions from it, and overlays the control block's state. Events, reasons, registry and board
 * are guarded by mutexes and hand out copies or shared pointers, so callers work on the results
 * without holding a lock.
 */
#include "core/ingestion/progress.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "core/ingestion/text.hpp"
#include "core/pricing/embedding_model_status.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace core::ingestion {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Events and control blocks
// ---------------------------------------------------------------------------

void ManualResetEvent::set() {
  {
    // The flag changes under the mutex because a waiter could otherwise test it, miss the change
    // and then sleep through the notification.
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  // Notifying after the lock is released lets woken threads take the mutex at once.
  cv_.notify_all();
}

void ManualResetEvent::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool ManualResetEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

void ManualResetEvent::wait() const {
  std::unique_lock lock(mutex_);
  // The predicate makes this return at once when the flag is already set and ignores spurious
  // wake-ups. Waiting does not reset the flag, so every waiter passes until clear(). The flag is
  // read again after waking, so a set() followed closely by clear() may leave a waiter asleep.
  cv_.wait(lock, [&] { return flag_; });
}

bool ManualResetEvent::wait_for(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(mutex_);
  // The result is the flag's value at the end: false means the time ran out with the flag still
  // unset.
  return cv_.wait_for(lock, timeout, [&] { return flag_; });
}

std::optional<std::string> ControlState::notice() const {
  std::lock_guard lock(reason_mutex_);
  return notice_;
}

void ControlState::set_notice(std::optional<std::string> notice) {
  std::lock_guard lock(reason_mutex_);
  notice_ = std::move(notice);
}

std::optional<std::string> ControlState::soft_pause_reason() const {
  std::lock_guard lock(reason_mutex_);
  return soft_pause_reason_;
}

void ControlState::set_soft_pause_reason(std::optional<std::string> reason) {
  std::lock_guard lock(reason_mutex_);
  soft_pause_reason_ = std::move(reason);
}

void ControlState::resume() {
  // Cancel first: a reader that sees the pause flag clear must not still
  // see a stale cancel.
  cancel_flag.clear();
  pause_flag.clear();
}

// Lookup and insertion share one lock, so two threads asking for a new project at the same time
// receive the same block.
std::shared_ptr<ControlState> ControlRegistry::get_or_create(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(project_id);
  if (it == states_.end()) it = states_.emplace(std::string(project_id), std::make_shared<ControlState>()).first;
  return it->second;
}

std::shared_ptr<ControlState> ControlRegistry::get(std::string_view project_id) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(project_id);
  return it == states_.end() ? nullptr : it->second;
}

// Only the registry's reference goes away. A job that still holds the pointer keeps a valid block,
// but a later get_or_create makes a fresh one, and flags set there no longer reach that job.
void ControlRegistry::drop(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  if (auto it = states_.find(project_id); it != states_.end()) states_.erase(it);
}

ControlRegistry CONTROL_REGISTRY;

SweepBoard RUNNING_SWEEPS;

nlohmann::ordered_json SweepProgress::to_dict(Clock::time_point now) const {
  nlohmann::ordered_json out;
  out["project_id"] = project_id;
  out["project_path"] = project_path;
  out["files_total"] = files_total;
  out["files_processed"] = files_processed;
  out["files_pct"] = detail::safe_pct(static_cast<double>(files_processed), static_cast<double>(files_total));
  out["started_at"] = common::sqlite_utc(std::chrono::time_point_cast<std::chrono::microseconds>(started_at));
  // Clamped because `now` is the caller's and may lie before the start.
  out["elapsed_seconds"] = std::max(0.0, std::chrono::duration<double>(now - started_at).count());
  out["stage"] = stage;
  return out;
}

// Destroying the ticket is what takes a sweep off the board, so an early return or an exception in
// the sweep cannot leave it listed as running. A ticket without a board does nothing.
SweepBoard::Ticket::~Ticket() {
  if (!board_) return;
  std::lock_guard lock(board_->mutex_);
  board_->sweeps_.erase(id_);
}

void SweepBoard::Ticket::advance() {
  if (!board_) return;
  std::lock_guard lock(board_->mutex_);
  // Looked up with find, since operator[] would create an empty sweep for an id that is gone.
  if (auto it = board_->sweeps_.find(id_); it != board_->sweeps_.end()) ++it->second.files_processed;
}

SweepBoard::Ticket SweepBoard::begin(std::string project_id, std::string project_path, std::int64_t files_total,
                                     std::string stage) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  sweeps_.emplace(id, SweepProgress{std::move(project_id), std::move(project_path), files_total, 0, Clock::now(),
                                    std::move(stage)});
  // The ticket is built directly in the caller's object, so no temporary is destroyed here, which
  // would lock the mutex a second time.
  return Ticket(*this, id);
}

std::vector<SweepProgress> SweepBoard::running() const {
  std::lock_guard lock(mutex_);
  std::vector<SweepProgress> out;
  out.reserve(sweeps_.size());
  for (const auto& [id, sweep] : sweeps_) out.push_back(sweep);
  return out;
}

nlohmann::ordered_json SweepWait::to_dict() const {
  nlohmann::ordered_json out;
  out["project_id"] = project_id;
  out["project_path"] = project_path;
  out["stage"] = stage;
  out["reason"] = reason;
  out["since"] = common::sqlite_utc(std::chrono::time_point_cast<std::chrono::microseconds>(since));
  out["passes"] = passes;
  // The pull hint is made only for waits that name a model; for others both keys are absent, not
  // null.
  if (!model.empty()) {
    out["model"] = model;
    out["hint"] = pricing::ollama_pull_hint(model);
  }
  return out;
}

// Called once per pass that cannot proceed. Three calls with the same reason leave passes at 3 and
// `since` at the first of them; a fourth with another reason starts again at passes 1 with a new
// `since`.
void SweepBoard::wait(const std::string& project_id, const std::string& project_path, const std::string& stage,
                      const std::string& reason, const std::string& model) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto [it, added] = waits_.try_emplace({project_id, stage});
  SweepWait& w = it->second;
  if (added || w.reason != reason) {
    w = SweepWait{project_id, project_path, stage, reason, now, 0};
  }
  // Path and model are refreshed on each pass, even when the reason, and with it the start of the
  // wait, stays.
  w.project_path = project_path;
  w.model = model;
  ++w.passes;
  // These totals are keyed by stage and reason across all projects and are not touched by
  // resume(), so they keep counting after a wait has ended.
  auto& stop = stops_[stage + ":" + reason];
  ++stop.first;
  stop.second = now;
}

// Ends the wait of this project and stage; erasing a key that is not there does nothing, so it may
// be called without a wait before it.
void SweepBoard::resume(const std::string& project_id, const std::string& stage) {
  std::lock_guard lock(mutex_);
  waits_.erase({project_id, stage});
}

std::vector<SweepWait> SweepBoard::waiting() const {
  std::lock_guard lock(mutex_);
  std::vector<SweepWait> out;
  out.reserve(waits_.size());
  for (const auto& [key, w] : waits_) out.push_back(w);
  return out;
}

// "counts", "last_ts" and "total" cover every stop so far, while "waiting" is the number of waits
// open now. Three stops of which two were resumed can therefore show total 3 and waiting 1.
nlohmann::ordered_json SweepBoard::wait_counts() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json counts = nlohmann::ordered_json::object(), last = nlohmann::ordered_json::object();
  std::int64_t total = 0;
  for (const auto& [key, stop] : stops_) {
    counts[key] = stop.first;
    last[key] = common::iso_utc_z(std::chrono::time_point_cast<std::chrono::microseconds>(stop.second));
    total += stop.first;
  }
  nlohmann::ordered_json out;
  out["counts"] = std::move(counts);
  out["last_ts"] = std::move(last);
  out["total"] = total;
  out["waiting"] = static_cast<std::int64_t>(waits_.size());
  return out;
}

// ---------------------------------------------------------------------------
// Snapshot
// ---------------------------------------------------------------------------

nlohmann::ordered_json ProgressSnapshot::to_dict() const {
  // An empty optional becomes an explicit null, so each key is present in the output whatever the
  // snapshot holds.
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["project_id"] = project_id;
  out["project_path"] = project_path;
  out["phase"] = phase;
  out["files_total"] = files_total;
  out["files_processed"] = files_processed;
  out["entities_total"] = entities_total;
  out["entities_embedded"] = entities_embedded;
  out["last_processed_file"] = opt(last_processed_file);
  out["started_at"] = started_at;
  out["completed_at"] = opt(completed_at);
  out["error"] = opt(error);
  out["files_pct"] = files_pct;
  out["entities_pct"] = entities_pct;
  out["elapsed_seconds"] = elapsed_seconds;
  out["eta_seconds"] = opt(eta_seconds);
  out["rate_files_per_second"] = opt(rate_files_per_second);
  out["rate_entities_per_second"] = opt(rate_entities_per_second);
  out["is_paused"] = is_paused;
  out["is_cancelling"] = is_cancelling;
  out["soft_pause_reason"] = opt(soft_pause_reason);
  out["notice"] = opt(notice);
  return out;
}

namespace {

bool is_falsy(const json& v) { return !common::is_set(v); }

// A missing key, or a row that is not an object, reads as null. The result refers either to the
// static null or into `row`, so it must not outlive `row`.
const json& field(const json& row, const char* key) {
  static const json null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// The value's text, the way str() writes it.
std::string as_text(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: return common::float_repr(v.get<double>());
    case json::value_t::null: return "None";
    default: return common::dumps(v);
  }
}

std::string text_or_empty(const json& v) { return is_falsy(v) ? std::string() : as_text(v); }

// Unlike text_or_empty, only null counts as absent here: an empty string stays a present, empty
// value.
std::optional<std::string> optional_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  return as_text(v);
}

// int(): integers as they are, reals truncated, decimal text as int() reads
// it; anything else fails.
std::int64_t to_int(const json& v, const char* key) {
  if (is_falsy(v)) return 0;
  auto fail = [&]() -> std::int64_t {
    throw std::invalid_argument(std::string("invalid integer value for ") + key + ": " + as_text(v));
  };
  switch (v.type()) {
    // Relies on the is_falsy test above having dealt with false, which leaves true.
    case json::value_t::boolean: return 1;
    case json::value_t::number_integer: return v.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Values above INT64_MAX would turn negative in the cast, so they fail instead.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail();
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      // The bound lies a little below 2^63 (about 9.223e18), so the cast below is defined for each
      // value that gets past it; NaN and infinity are refused first. 2.9 becomes 2 and -2.9
      // becomes -2.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fail();
      return static_cast<std::int64_t>(d);
    }
    case json::value_t::string: {
      auto parsed = common::parse_int(v.get_ref<const std::string&>());
      return parsed ? *parsed : fail();
    }
    default: return fail();
  }
}


bool digit(char c) { return c >= '0' && c <= '9'; }

// One numeric directive of strptime: the alternatives it accepts, longest
// first, as (length, value) pairs for the text at `pos`.
enum class Field { year, month, day, hour, minute, second };

// Returns no pair when the field cannot start at `pos`. For a month at "12" it gives (2, 12) and
// then (1, 1), so match_fields can fall back to the shorter reading if the separator does not
// follow the longer one.
std::vector<std::pair<std::size_t, int>> alternatives(Field f, std::string_view s, std::size_t pos) {
  std::vector<std::pair<std::size_t, int>> out;
  // Reading past the end gives '\0', which fits none of the tests, so short text needs no length
  // checks.
  auto at = [&](std::size_t i) -> char { return pos + i < s.size() ? s[pos + i] : '\0'; };
  char a = at(0), b = at(1);
  auto two = [&] { return (a - '0') * 10 + (b - '0'); };
  switch (f) {
    case Field::year:
      if (digit(a) && digit(b) && digit(at(2)) && digit(at(3)))
        out.emplace_back(4, two() * 100 + (at(2) - '0') * 10 + (at(3) - '0'));
      break;
    case Field::month:  // 1[0-2] | 0[1-9] | [1-9]
      if ((a == '1' && b >= '0' && b <= '2') || (a == '0' && b >= '1' && b <= '9')) out.emplace_back(2, two());
      if (a >= '1' && a <= '9') out.emplace_back(1, a - '0');
      break;
    case Field::day:  // 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9]
      if ((a == '3' && (b == '0' || b == '1')) || ((a == '1' || a == '2') && digit(b)) ||
          (a == '0' && b >= '1' && b <= '9'))
        out.emplace_back(2, two());
      if (a >= '1' && a <= '9') out.emplace_back(1, a - '0');
      // The blank counts towards the length: " 5" gives (2, 5).
      if (a == ' ' && b >= '1' && b <= '9') out.emplace_back(2, b - '0');
      break;
    case Field::hour:  // 2[0-3] | [0-1]\d | \d
      if ((a == '2' && b >= '0' && b <= '3') || ((a == '0' || a == '1') && digit(b))) out.emplace_back(2, two());
      if (digit(a)) out.emplace_back(1, a - '0');
      break;
    case Field::minute:  // [0-5]\d | \d
      if (a >= '0' && a <= '5' && digit(b)) out.emplace_back(2, two());
      if (digit(a)) out.emplace_back(1, a - '0');
      break;
    case Field::second:  // 6[0-1] | [0-5]\d | \d
      // 60 and 61 match here, but valid_calendar_time later refuses seconds above 59.
      if ((a == '6' && (b == '0' || b == '1')) || (a >= '0' && a <= '5' && digit(b))) out.emplace_back(2, two());
      if (digit(a)) out.emplace_back(1, a - '0');
      break;
  }
  return out;
}

// Matches the whole of `s` against Y-m-d<sep>H:M:S, where <sep> is one or
// more blanks (`t_separator` false) or a "T" in either case, as strptime
// does for "%Y-%m-%d %H:%M:%S" and "%Y-%m-%dT%H:%M:%S".
bool match_fields(std::string_view s, std::size_t pos, std::size_t index, bool t_separator, int* values) {
  static constexpr Field order[] = {Field::year, Field::month, Field::day, Field::hour, Field::minute, Field::second};
  if (index == 6) return pos == s.size();
  for (auto [len, value] : alternatives(order[index], s, pos)) {
    std::size_t next = pos + len;
    values[index] = value;
    if (index == 5) {
      // Seconds must end the text, so a fraction or a zone suffix makes the whole timestamp fail.
      if (next == s.size()) return true;
      continue;
    }
    if (index == 2) {
      if (t_separator) {
        if (next < s.size() && (s[next] == 'T' || s[next] == 't') &&
            match_fields(s, next + 1, index + 1, t_separator, values))
          return true;
        continue;
      }
      // \s+ is greedy, but backtracking cannot help: digits follow.
      std::size_t after = next;
      while (after < s.size()) {
        std::size_t len = 0;
        if (!common::is_space_cp(common::decode_at(s, after, len))) break;
        after += len;
      }
      // At least one blank is required between day and hour.
      if (after > next && match_fields(s, after, index + 1, t_separator, values)) return true;
      continue;
    }
    char sep = index < 2 ? '-' : ':';
    if (next < s.size() && s[next] == sep && match_fields(s, next + 1, index + 1, t_separator, values)) return true;
  }
  return false;
}

bool valid_calendar_time(const int* v) {
  static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = v[0], month = v[1], day = v[2];
  // The month is checked before it serves as an index into days_in_month.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  // 2024 and 2000 are leap years, 1900 is not. The lower bounds of the time fields need no test,
  // as they are built from digits alone.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int limit = days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= limit && v[3] <= 23 && v[4] <= 59 && v[5] <= 59;
}

}  // namespace

namespace detail {

std::optional<Clock::time_point> parse_db_timestamp(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  // The two separators exclude each other, so at most one attempt can match; `v` starts afresh for
  // each.
  for (bool t_separator : {false, true}) {
    int v[6] = {};
    if (!match_fields(*value, 0, 0, t_separator, v) || !valid_calendar_time(v)) continue;
    // valid_calendar_time has checked the date, so it has a day number.
    std::int64_t days = *common::civil_day_number(v[0], v[1], v[2]);
    // No zone offset is applied. 01:02:03 adds 3600 + 120 + 3 = 3723 seconds to the day's start.
    std::int64_t seconds = days * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
  }
  return std::nullopt;
}

// Gives a fraction from 0 to 1, not a percentage: 3 of 4 is 0.75, 5 of 4 is capped at 1, and a
// total of zero or less gives 0.
double safe_pct(double num, double denom) {
  if (denom <= 0) return 0.0;
  return std::max(0.0, std::min(1.0, num / denom));
}

}  // namespace detail

ProgressSnapshot build_snapshot(const json& row, std::optional<Clock::time_point> now,
                                const std::shared_ptr<ControlState>& control) {
  const Clock::time_point at = now.value_or(Clock::now());
  const json& started_value = field(row, "started_at");
  auto started = detail::parse_db_timestamp(text_or_empty(started_value));
  double elapsed = 0.0;
  if (started) elapsed = std::chrono::duration<double>(at - *started).count();
  // A start time in the future would give a negative duration and is shown as 0. An unreadable one
  // leaves 0 as well, and with it no rates and no remaining time.
  elapsed = std::max(elapsed, 0.0);

  ProgressSnapshot s;
  // to_int throws std::invalid_argument for a count it cannot read, so one bad counter fails the
  // whole snapshot, whereas a bad start time does not.
  s.files_total = to_int(field(row, "files_total"), "files_total");
  s.files_processed = to_int(field(row, "files_processed"), "files_processed");
  s.entities_total = to_int(field(row, "entities_total"), "entities_total");
  s.entities_embedded = to_int(field(row, "entities_embedded"), "entities_embedded");

  // In the first half second the divisor is so small that the rates would be wild; they stay
  // unset, which also suppresses the estimate below.
  if (elapsed > 0.5) {
    s.rate_files_per_second = static_cast<double>(s.files_processed) / elapsed;
    s.rate_entities_per_second = static_cast<double>(s.entities_embedded) / elapsed;
  }

  s.project_id = text_or_empty(field(row, "project_id"));
  s.project_path = text_or_empty(field(row, "project_path"));
  s.phase = text_or_empty(field(row, "phase"));
  s.started_at = text_or_empty(started_value);
  s.last_processed_file = optional_text(field(row, "last_processed_file"));
  s.completed_at = optional_text(field(row, "completed_at"));
  s.error = optional_text(field(row, "error"));

  if (s.phase == "parse" || s.phase == "embed") {
    std::optional<double> eta;
    auto consider = [&](const std::optional<double>& rate, std::int64_t total, std::int64_t done) {
      // A rate of zero would divide by zero, and a finished or unknown total has nothing left to
      // estimate.
      if (!rate || *rate == 0.0 || total <= done) return;
      double candidate = static_cast<double>(total - done) / *rate;
      // The slower of the two decides. After 100 s, 50 of 200 files (0.5 per second) leave 300 s
      // and 400 of 1000 entities (4 per second) leave 150 s, so the estimate is 300 s.
      eta = eta ? std::max(*eta, candidate) : candidate;
    };
    consider(s.rate_files_per_second, s.files_total, s.files_processed);
    consider(s.rate_entities_per_second, s.entities_total, s.entities_embedded);
    s.eta_seconds = eta;
  }

  // Without a control block these fields keep their defaults. Each is read under its own lock, so
  // the four may reflect slightly different moments.
  if (control) {
    s.is_paused = control->pause_flag.is_set();
    s.is_cancelling = control->cancel_flag.is_set();
    s.soft_pause_reason = control->soft_pause_reason();
    s.notice = control->notice();
  }
  // A stored phase of "paused" wins over a clear flag, so the pause shows even when no control
  // block exists.
  if (s.phase == "paused") s.is_paused = true;

  s.files_pct = detail::safe_pct(static_cast<double>(s.files_processed), static_cast<double>(s.files_total));
  s.entities_pct = detail::safe_pct(static_cast<double>(s.entities_embedded), static_cast<double>(s.entities_total));
  s.elapsed_seconds = elapsed;
  return s;
}

}  // namespace core::ingestion
