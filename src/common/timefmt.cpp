#include "common/timefmt.hpp"

#include <cmath>
#include <cstdio>

namespace common {

using namespace std::chrono;

UtcTime SystemClock::now() const { return time_point_cast<microseconds>(system_clock::now()); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

namespace {

struct Parts {
  year_month_day ymd;
  hh_mm_ss<microseconds> hms{microseconds(0)};
};

Parts split(UtcTime t) {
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
  char peek() const { return done() ? '\0' : s[i]; }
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
            if (ndig < 6) us = us * 10 + (c.peek() - '0');
            ++ndig;
            ++c.i;
          }
          if (ndig == 0 || ndig > 9) return std::nullopt;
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
    if (c.eat(':')) {
      if (!c.digits(2, om)) return std::nullopt;
      if (c.eat(':') && !c.digits(2, os)) return std::nullopt;
    } else if (!c.done()) {
      if (!c.digits(2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59 || os > 59) return std::nullopt;
    offset = sign * (hours(oh) + minutes(om) + seconds(os));
    has_zone = true;
  }
  if (!c.done()) return std::nullopt;
  if (!has_zone && !naive_is_utc) return std::nullopt;
  const UtcTime local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac;
  return local - offset;
}

double to_unix_seconds(UtcTime t) {
  return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

UtcTime from_unix_seconds(double s) {
  return UtcTime(microseconds(static_cast<std::int64_t>(std::llround(s * 1e6))));
}

std::optional<std::int64_t> civil_day_number(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (year < 1 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace common
