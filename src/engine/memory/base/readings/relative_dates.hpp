// Relative time phrases to calendar dates, anchored on a reference date the
// caller passes as text, never on the clock: `resolve_interval` turns the
// first recognised phrase of a text («three weeks ago», «last April», «this
// month», «yesterday») into an inclusive window, and `resolve_write_anchor`
// turns one date span into the single date a writer stores for it.
//
// Pure and deterministic: the tables and patterns are built once, and every
// function may be called from any thread. An unreadable phrase gives no
// date, never a guess. An impossible reference date raises ValueError; a
// date moved outside years 1..9999 raises DateRangeError.
//
// Durations are held in microseconds (rounded half-even) and move a date by
// their whole days only: 3 × 30.44 days moves 91 days.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace engine::memory::readings {

using Date = std::chrono::year_month_day;
/// Both ends inclusive.
using Interval = std::pair<Date, Date>;

/// A date moved outside years 1..9999.
class DateRangeError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

struct NamedNumber {
  std::string_view name;
  int number;
};
/// Lower-case English month names, "january" 1 .. "december" 12.
inline constexpr std::array<NamedNumber, 12> _MONTHS = {{
    {"january", 1}, {"february", 2}, {"march", 3},     {"april", 4},    {"may", 5},       {"june", 6},
    {"july", 7},    {"august", 8},   {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
}};
/// The month names joined by "|" in calendar order, for patterns.
inline constexpr std::string_view _MONTH_ALT =
    "january|february|march|april|may|june|july|august|september|october|november|december";
/// Lower-case weekday names, "monday" 0 .. "sunday" 6.
inline constexpr std::array<NamedNumber, 7> _WEEKDAYS = {{
    {"monday", 0}, {"tuesday", 1}, {"wednesday", 2}, {"thursday", 3}, {"friday", 4}, {"saturday", 5}, {"sunday", 6},
}};

/// The number of a lower-case month or weekday name.
std::optional<int> month_number(std::string_view lower_name);
std::optional<int> weekday_number(std::string_view lower_name);

/// The reference date in a text: the first "YYYY[/-]M[M]([/-]D[D])" anywhere
/// in it (any decimal digits), the day 1 when not written; text around it
/// (a time, a UTC offset, a weekday) is ignored, never converted. nullopt for
/// an absent text or no match; ValueError naming the date when it is not a
/// calendar date (month 13, day 00, 30 February, year 0000).
std::optional<Date> _parse_now(std::optional<std::string_view> now_str);

/// The first and last day of a month (1..12) of a year (1..9999).
Interval _month_span(int year, int month);

/// The window of the first recognised relative phrase of `query`, tried by
/// family in this order: «N units ago» (a window around the point n units
/// back: ± max(1, unit/2) days), «last/past N units» (back to now), «last/
/// this <month>», «last/this/past week|month|year» (weeks start on Monday),
/// a bare month name (not followed by a number), «yesterday», «last
/// <weekday>». The first family that matches decides, even when its count
/// cannot be read (then nullopt). A count is a digit run, possibly with a
/// decimal fraction, or an English number phrase; digits right after a
/// digit and "." or "," are no count. «this <month>» with a later month is
/// that whole month; a month name with a four-digit year («February 2024»)
/// is that month, tried before the bare month. nullopt when the reference has no date or nothing
/// matches. Raises as _parse_now and DateRangeError.
std::optional<Interval> resolve_interval(std::string_view query, std::optional<std::string_view> now_str);

/// A session's date (year, month, day; day 0 = the whole month) overlaps
/// the interval at all. False for nullopt. ValueError for an impossible date.
bool session_overlaps(const std::optional<std::array<std::int64_t, 3>>& session_date, const Interval& interval);

/// The one date (YYYY-MM-DD) a date span denotes, anchored on the session's
/// date (read as _parse_now does). Forms, first match decides: an ISO date,
/// m/d/y (a two-digit year in the century nearest the session's year, the
/// earlier on a tie), m/d without a year (the year that puts it nearest on
/// or before the session), a month name and day («March 18th», with a year
/// or in the most recent such month), a day and month name («the 18th of
/// March», «18 March», the same years), yesterday, tomorrow, today/tonight/
/// this morning..., «last <weekday>», then resolve_interval's families
/// («February 2024» is that month): «N units ago» gives the point n units
/// back, the others their window's first day. An impossible date in the
/// absolute forms gives nullopt. nullopt for a blank span or an anchor
/// without a date; raises as resolve_interval.
std::optional<std::string> resolve_write_anchor(std::optional<std::string_view> date_span,
                                                std::optional<std::string_view> session_anchor);

/// The days (first, last; YYYY-MM-DD) a date span may mean, read as
/// resolve_write_anchor reads it: one day for a day the span names (and for
/// «N days ago»), the whole window for a vague phrase («last week», «earlier
/// this month», «two weeks ago», «March»), which no single day of stands
/// for. nullopt and errors as resolve_write_anchor.
std::optional<std::pair<std::string, std::string>> resolve_write_days(std::optional<std::string_view> date_span,
                                                                      std::optional<std::string_view> session_anchor);

/// YYYY-MM-DD, the year zero-padded to four digits.
std::string iso_date(const Date& date);

}  // namespace engine::memory::readings
