/*
 * Converts between microsecond UTC time points and text, in both directions. The writers share one
 * helper that splits an instant into calendar day and time of day. Reading has two separate paths:
 * a lenient one that walks a cursor along the text, and a strict one that first decides where the
 * date ends and then hands the pieces to a date reader and a clock reader. Both paths build the
 * local instant first and subtract the zone offset last. Apart from one const clock object,
 * nothing here keeps state between calls.
 */
#include "common/timefmt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace common {

using namespace std::chrono;

// The system clock may tick finer than a microsecond; that narrowing is not implicit, so the cast
// cuts the excess.
UtcTime SystemClock::now() const { return time_point_cast<microseconds>(system_clock::now()); }

const Clock& system_clock() {
  // Built on the first call, even if several threads arrive together, so callers need not care
  // about static initialisation order.
  static const SystemClock clock;
  return clock;
}

namespace {

struct Parts {
  year_month_day ymd;
  hh_mm_ss<microseconds> hms{microseconds(0)};
};

Parts split(UtcTime t) {
  // floor, not a truncating cast, keeps the time of day non-negative before 1970: one microsecond
  // before the epoch becomes 1969-12-31 23:59:59.999999, not a negative time on 1970-01-01.
  const auto day = floor<days>(t);
  return {year_month_day(day), hh_mm_ss<microseconds>(t - day)};
}

std::string format(UtcTime t, char sep, TimeSpec spec, std::string_view zone) {
  const Parts p = split(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(p.ymd.year()),
                        static_cast<unsigned>(p.ymd.month()), static_cast<unsigned>(p.ymd.day()), sep,
                        static_cast<int>(p.hms.hours().count()),
                        static_cast<int>(p.hms.minutes().count()),
                        static_cast<int>(p.hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const auto micros = p.hms.subseconds().count();
  if (spec == TimeSpec::Microseconds || (spec == TimeSpec::Auto && micros != 0)) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  } else if (spec == TimeSpec::Milliseconds) {
    // Integer division cuts instead of rounding: 250999 microseconds print as ".250", so the text
    // never lies after the instant.
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(micros / 1000));
    out += buf;
  }
  out += zone;
  return out;
}

// A tiny cursor over the text for the parser.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  // The NUL returned at the end equals none of the characters the parser asks for, so callers can
  // compare without testing done() first.
  char peek() const { return done() ? '\0' : s[i]; }
  // All or nothing: on failure neither the position nor `out` changes.
  bool digits(int count, int& out) {
    if (i + static_cast<std::size_t>(count) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < count; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(count);
    out = v;
    return true;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

}  // namespace

std::string iso_utc_z(UtcTime t, TimeSpec spec) { return format(t, 'T', spec, "Z"); }
std::string iso_utc_offset(UtcTime t, TimeSpec spec) { return format(t, 'T', spec, "+00:00"); }
std::string iso_naive(UtcTime t, TimeSpec spec) { return format(t, 'T', spec, ""); }
std::string sqlite_utc(UtcTime t) { return format(t, ' ', TimeSpec::Seconds, ""); }

std::string utc_date(UtcTime t) {
  const Parts p = split(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(p.ymd.year()),
                static_cast<unsigned>(p.ymd.month()), static_cast<unsigned>(p.ymd.day()));
  return buf;
}

std::optional<UtcTime> parse_iso8601(std::string_view text, bool naive_is_utc) {
  Cursor c{text};
  int y, mo, d;
  if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, mo) || !c.eat('-') || !c.digits(2, d)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  int h = 0, mi = 0, sec = 0;
  microseconds frac(0);
  bool has_time = false;
  // A zone is looked for only after a time, so "2024-05-01Z" leaves the "Z" unread and is refused
  // by the final done() check.
  if (c.peek() == 'T' || c.peek() == 't' || c.peek() == ' ') {
    ++c.i;
    has_time = true;
    if (!c.digits(2, h)) return std::nullopt;
    if (c.eat(':')) {
      if (!c.digits(2, mi)) return std::nullopt;
      if (c.eat(':')) {
        if (!c.digits(2, sec)) return std::nullopt;
        if (c.peek() == '.' || c.peek() == ',') {
          ++c.i;
          int ndig = 0;
          std::int64_t us = 0;
          while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
            // Digits past the sixth are counted for the length check below but not added:
            // ".1234567" gives 123456.
            if (ndig < 6) us = us * 10 + (c.peek() - '0');
            ++ndig;
            ++c.i;
          }
          if (ndig == 0 || ndig > 9) return std::nullopt;
          // Scales a short fraction up to microseconds: ".5" reads as 5 and is multiplied five
          // times to 500000.
          for (int k = ndig; k < 6; ++k) us *= 10;
          frac = microseconds(us);
        }
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  }
  seconds offset(0);
  bool has_zone = false;
  if (has_time && (c.peek() == 'Z' || c.peek() == 'z')) {
    ++c.i;
    has_zone = true;
  } else if (has_time && (c.peek() == '+' || c.peek() == '-')) {
    const int sign = c.peek() == '-' ? -1 : 1;
    ++c.i;
    int oh = 0, om = 0, os = 0;
    if (!c.digits(2, oh)) return std::nullopt;
    // The first separator fixes the form: after "+05:" minutes must follow and seconds may, while
    // "+0530" takes two more digits and nothing else.
    if (c.eat(':')) {
      if (!c.digits(2, om)) return std::nullopt;
      if (c.eat(':') && !c.digits(2, os)) return std::nullopt;
    } else if (!c.done()) {
      if (!c.digits(2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59 || os > 59) return std::nullopt;
    // The sign covers the whole sum, so "-05:30" is minus 330 minutes, not minus five hours plus
    // thirty minutes.
    offset = sign * (hours(oh) + minutes(om) + seconds(os));
    has_zone = true;
  }
  if (!c.done()) return std::nullopt;
  if (!has_zone && !naive_is_utc) return std::nullopt;
  const UtcTime local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac;
  // Local time runs ahead of UTC by the offset, hence the subtraction: 12:00 at "+02:00" is 10:00
  // UTC.
  return local - offset;
}

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` ASCII digits of `s` from `pos`.
bool fixed_digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!ascii_digit(s[pos + k])) return false;
    v = v * 10 + (s[pos + k] - '0');
  }
  out = v;
  return true;
}

// Day `day_of_week` (1 = Monday) of ISO week `week` of ISO year `iso_year`.
std::optional<sys_days> iso_week_day(int iso_year, int week, int day_of_week) {
  // Week 53 passes here for any year; whether this year has one is settled below.
  if (day_of_week < 1 || day_of_week > 7 || week < 1 || week > 53) return std::nullopt;
  const sys_days jan1{year(iso_year) / January / 1};
  const unsigned first = weekday(jan1).iso_encoding();
  if (week == 53) {
    // Years that start on a Thursday, and leap years that start on a
    // Wednesday, have 53 ISO weeks.
    if (!(first == 4 || (first == 3 && year(iso_year).is_leap()))) return std::nullopt;
  }
  const sys_days jan4{year(iso_year) / January / 4};
  // January 4 always lies in ISO week 1, so stepping back to its Monday finds the start of the ISO
  // year, which may fall in the previous December. For 2020 that is 2019-12-30, and "2020-W53-5"
  // lands 368 days later, on 2021-01-01.
  const sys_days week1_monday = jan4 - days(weekday(jan4).iso_encoding() - 1);
  return week1_monday + days((week - 1) * 7 + day_of_week - 1);
}

// One of the six date forms, exactly filling `s`.
std::optional<sys_days> strict_date(std::string_view s) {
  int y = 0;
  if (!fixed_digits(s, 0, 4, y) || y < 1) return std::nullopt;
  const bool dashed = s.size() > 4 && s[4] == '-';
  std::size_t pos = dashed ? 5 : 4;
  if (pos < s.size() && s[pos] == 'W') {
    // Without a day digit the week stands for its Monday.
    int week = 0, day_of_week = 1;
    if (!fixed_digits(s, pos + 1, 2, week)) return std::nullopt;
    pos += 3;
    if (pos < s.size()) {
      // The increment steps over the hyphen as it is checked; a date that began with hyphens must
      // keep them throughout, so "2024-W011" is refused.
      if (dashed && s[pos++] != '-') return std::nullopt;
      if (!fixed_digits(s, pos, 1, day_of_week)) return std::nullopt;
      ++pos;
    }
    if (pos != s.size()) return std::nullopt;
    return iso_week_day(y, week, day_of_week);
  }
  int mo = 0, d = 0;
  if (!fixed_digits(s, pos, 2, mo)) return std::nullopt;
  pos += 2;
  if (dashed && (pos >= s.size() || s[pos++] != '-')) return std::nullopt;
  if (!fixed_digits(s, pos, 2, d) || pos + 2 != s.size()) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// Where the date part of a date-time ends, decided the way Python 3.11 does
// it (the date forms have different lengths, so the separator may sit at
// position 7, 8 or 10). Text shorter than 7 bytes has no date.
std::size_t date_part_end(std::string_view s) {
  // Needs at least 7 bytes, which the caller checks; s[4] and s[5] are read without a test of
  // their own.
  const std::size_t n = s.size();
  if (n == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    // A hyphen at position 8 may introduce the weekday or be the separator itself. Two digits
    // after it mean a time: "2024-W01-10:00" splits into "2024-W01" and "10:00", whereas
    // "2024-W01-1T10" has its date end at 10.
    if (n > 8 && s[8] == '-') return (n > 10 && ascii_digit(s[10])) ? 8 : 10;
    return 8;
  }
  if (s[4] == 'W') {
    // In the compact week form the weekday digit can run into what follows, so the length of the
    // digit run decides. "2024W01T10" stops at 7 and "2024W011T10" at 8, each being the end of the
    // date.
    std::size_t idx = 7;
    while (idx < n && ascii_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    // With a digit as separator, parity tells the forms apart: "2024W01312" stops at 10, so the
    // date is "2024W01", "3" separates and "12" is the hour.
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

// "HH", "HH:MM", "HH:MM:SS", "HHMM", "HHMMSS", a fraction only after the
// seconds. Fills the parts; false for anything else.
bool strict_clock(std::string_view s, int& h, int& mi, int& sec, std::int64_t& micros) {
  h = mi = sec = 0;
  micros = 0;
  std::size_t pos = 0;
  if (!fixed_digits(s, 0, 2, h)) return false;
  pos = 2;
  // The character after the hour fixes the style for the rest, so mixed forms such as "10:0000"
  // and "1000:00" fail.
  const bool colons = pos < s.size() && s[pos] == ':';
  int* fields[2] = {&mi, &sec};
  // Counts the fields read, hour included; 3 means seconds are present, which the fraction below
  // requires.
  int read = 1;
  for (int* field : fields) {
    if (pos >= s.size()) break;
    if (colons) {
      if (s[pos] != ':') break;
      ++pos;
    }
    if (!fixed_digits(s, pos, 2, *field)) return false;
    pos += 2;
    ++read;
  }
  if (pos < s.size() && read == 3 && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    std::size_t ndig = 0;
    while (pos < s.size() && ascii_digit(s[pos])) {
      if (ndig < 6) micros = micros * 10 + (s[pos] - '0');
      ++ndig;
      ++pos;
    }
    if (ndig == 0) return false;
    for (std::size_t k = ndig; k < 6; ++k) micros *= 10;
  }
  // Leftover text fails here, including the ".5" of "10:00.5". Ranges are not checked: "99:99"
  // passes, and callers apply their own limits.
  return pos == s.size();
}

// Length a UTF-8 lead byte announces, so that a multi-byte separator is skipped as one character.
// A byte that cannot lead counts as 1.
std::size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool in_year_range(UtcTime t) {
  const year_month_day ymd{floor<days>(t)};
  return ymd.year() >= year(1) && ymd.year() <= year(9999);
}

}  // namespace

std::optional<UtcTime> parse_iso_date_strict(std::string_view text) {
  if (text.size() != 7 && text.size() != 8 && text.size() != 10) return std::nullopt;
  const auto date = strict_date(text);
  if (!date) return std::nullopt;
  const UtcTime t = *date;
  // A week date can spill into the next calendar year: "9999-W52-6" is January 1 of year 10000 and
  // is refused here.
  if (!in_year_range(t)) return std::nullopt;
  return t;
}

std::optional<UtcTime> parse_iso8601_strict(std::string_view text, bool* out_of_range) {
  if (out_of_range) *out_of_range = false;
  if (text.size() < 7) return std::nullopt;
  const std::size_t end = std::min(date_part_end(text), text.size());
  const auto date = strict_date(text.substr(0, end));
  if (!date) return std::nullopt;
  UtcTime local = *date;
  seconds offset(0);
  microseconds offset_micros(0);
  if (end < text.size()) {
    const std::string_view time = text.substr(end + utf8_char_len(static_cast<unsigned char>(text[end])));
    if (time.empty()) return std::nullopt;
    // No clock form contains these characters, so the first one found ends the time and starts the
    // zone.
    const std::size_t zone = time.find_first_of("Z+-");
    int h, mi, sec;
    std::int64_t micros;
    if (!strict_clock(time.substr(0, zone), h, mi, sec, micros)) return std::nullopt;
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    local += hours(h) + minutes(mi) + seconds(sec) + microseconds(micros);
    if (zone != std::string_view::npos) {
      const std::string_view tz = time.substr(zone + 1);
      if (time[zone] == 'Z') {
        if (!tz.empty()) return std::nullopt;
      } else {
        int oh, om, os;
        std::int64_t ous;
        if (!strict_clock(tz, oh, om, os, ous)) return std::nullopt;
        if (om > 59 || os > 59) return std::nullopt;
        const int sign = time[zone] == '-' ? -1 : 1;
        offset = sign * (hours(oh) + minutes(om) + seconds(os));
        offset_micros = sign * microseconds(ous);
        // Offset hours have no check of their own; this bound catches them, refusing "+24:00" and
        // accepting "+23:59:59.999999".
        if (abs(offset + offset_micros) >= hours(24)) return std::nullopt;
      }
    }
  }
  const UtcTime utc = local - offset - offset_micros;
  // Tested after the offset is applied, because the shift can cross the limit:
  // "0001-01-01T00:00+01:00" falls in year 0. This is the one refusal that sets the flag.
  if (!in_year_range(utc)) {
    if (out_of_range) *out_of_range = true;
    return std::nullopt;
  }
  return utc;
}

double to_unix_seconds(UtcTime t) {
  return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

UtcTime from_unix_seconds(double s) {
  // Rounds because doubles near 1.7e9 lie about 0.24 microseconds apart: the product can fall just
  // below the intended count, and truncating would lose a microsecond.
  return UtcTime(microseconds(static_cast<std::int64_t>(std::llround(s * 1e6))));
}

std::optional<std::int64_t> civil_day_number(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The bounds come before the narrowing casts, which could otherwise turn year 4294967297 into
  // year 1. Dates like February 30 pass here and are caught by ok() below.
  if (year < 1 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace common
