// Time as records, hashes and the database hold it: UTC, microsecond
// resolution, ISO-8601 text with "Z" or "+00:00", SQLite's "YYYY-MM-DD
// HH:MM:SS"; and a clock that tests can replace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {

/// A point in UTC with microsecond resolution (what stored times carry).
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

/// Source of the current time. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

/// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  UtcTime now() const override;
};

/// A clock for tests: returns the time it was set to until moved.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime at) : at_(at.time_since_epoch().count()) {}
  UtcTime now() const override { return UtcTime(std::chrono::microseconds(at_.load())); }
  void set(UtcTime at) { at_.store(at.time_since_epoch().count()); }
  void advance(std::chrono::microseconds by) { at_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> at_;
};

/// The process-wide system clock (never null; lives for the whole program).
const Clock& system_clock();

/// How many fraction digits an ISO text carries.
enum class TimeSpec {
  Auto,          ///< six digits when the microseconds are not zero, else none
  Seconds,       ///< none
  Milliseconds,  ///< three (truncated)
  Microseconds,  ///< six
};

/// "2024-05-01T12:00:00Z" / "2024-05-01T12:00:00.250000Z" (default Auto).
std::string iso_utc_z(UtcTime t, TimeSpec spec = TimeSpec::Auto);
/// "2024-05-01T12:00:00+00:00" / "...12:00:00.250000+00:00" (isoformat of an
/// aware UTC time).
std::string iso_utc_offset(UtcTime t, TimeSpec spec = TimeSpec::Auto);
/// "2024-05-01T12:00:00" without any zone (isoformat of a naive UTC time).
std::string iso_naive(UtcTime t, TimeSpec spec = TimeSpec::Auto);
/// SQLite's CURRENT_TIMESTAMP form: "2024-05-01 12:00:00" (fraction dropped).
std::string sqlite_utc(UtcTime t);
/// strftime-style "%Y-%m-%d" of the UTC date.
std::string utc_date(UtcTime t);

/// Reads an ISO-8601 date or date-time and converts it to UTC. Accepted:
/// "YYYY-MM-DD", then optionally "T" or " " and "HH", "HH:MM", "HH:MM:SS",
/// with an optional fraction of 1 to 9 digits after "." or "," (cut to
/// microseconds), then an optional zone "Z"/"z", "+HH", "+HH:MM", "+HHMM",
/// "+HH:MM:SS". A text without a zone is taken as UTC when `naive_is_utc`
/// (the stored forms are UTC), otherwise nullopt. nullopt for any other text
/// or an impossible date/time.
std::optional<UtcTime> parse_iso8601(std::string_view text, bool naive_is_utc = true);

/// Reads a date or date-time in the forms Python 3.11's datetime.fromisoformat
/// reads, and converts it to UTC (a text without a zone is UTC). Stricter than
/// `parse_iso8601`:
///   * date: "YYYY-MM-DD", "YYYYMMDD", or an ISO week date "YYYY-Www",
///     "YYYY-Www-D", "YYYYWww", "YYYYWwwD" (day 1 = Monday, week 53 only in
///     years that have one); alone, or followed by
///   * any one character (usually "T") and a time: "HH", "HH:MM",
///     "HH:MM:SS", "HHMM", "HHMMSS", seconds optionally with "." or "," and
///     at least one digit (digits past the sixth are cut, not rounded);
///   * then optionally "Z" (upper case only) or an offset "+HH", "+HH:MM",
///     "+HHMM", "+HH:MM:SS", "+HHMMSS" (fraction allowed after its seconds),
///     strictly within a day.
/// Refused beyond what that reader refuses: fractions of hours or minutes
/// (it would read "10:00.5" as half a second), offset minutes or seconds
/// above 59, and any text whose instant, once in UTC, leaves the years
/// 1 to 9999. nullopt for every refused text; when `out_of_range` is given
/// it is set to whether the refusal was only that last one (the text reads,
/// but its instant in UTC lies outside those years).
std::optional<UtcTime> parse_iso8601_strict(std::string_view text, bool* out_of_range = nullptr);

/// The date forms of `parse_iso8601_strict` alone (Python 3.11's
/// date.fromisoformat): midnight UTC of that day, or nullopt.
std::optional<UtcTime> parse_iso_date_strict(std::string_view text);

/// Days since 1970-01-01 of the proleptic Gregorian date year-month-day;
/// nullopt when no such date exists (month 13, February 30, year 0 or past
/// 32767).
std::optional<std::int64_t> civil_day_number(std::int64_t year, std::int64_t month, std::int64_t day);

/// Seconds since the epoch as a double (time.time()).
double to_unix_seconds(UtcTime t);
UtcTime from_unix_seconds(double seconds);

}  // namespace common
