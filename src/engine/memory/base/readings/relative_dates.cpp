#include "engine/memory/base/readings/relative_dates.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace engine::memory::readings {

namespace {

namespace chr = std::chrono;
using common::Regex;
using common::RegexMatch;

// The patterns as the dates were first written for: every \s is the
// scripting world's white space (PY_SPACE), which PCRE2's \s is not.
struct Patterns {
  Regex ago, past_n, last_this_month, last_this_unit, month_year, bare_month, yesterday, last_weekday;
  Regex now, iso, us, month_day, mdy, dmy, tomorrow, today;
};

Patterns build_patterns() {
  const Regex::Options ci{.caseless = true};
  const std::string s(common::PY_SPACE);
  const std::string months(_MONTH_ALT);
  // A digit count may carry a fraction; digits right after a digit and "."
  // or "," belong to a larger number («1,000», «2,5») and are no count.
  const std::string count = R"((?<!\d[.,])\d+(?:\.\d+)?|)" + engine::memory::readings::NUMBER_WORD_PATTERN();
  const std::string weekdays = "monday|tuesday|wednesday|thursday|friday|saturday|sunday";
  return Patterns{
      .ago = Regex(R"(\b()" + count + ")" + s + "+(day|week|month|year)s?" + s + R"(+ago\b)", ci),
      .past_n = Regex(R"(\b(?:last|past))" + s + "+(" + count + "|couple of|few)" + s +
                          R"(+(day|week|month|year)s\b)",
                      ci),
      .last_this_month = Regex(R"(\b(last|this))" + s + "+(" + months + R"()\b)", ci),
      .last_this_unit = Regex(R"(\b(last|this|past))" + s + R"(+(week|month|year)\b)", ci),
      // «February 2024»: the month of that year.
      .month_year = Regex(R"(\b()" + months + ")" + s + R"(+(\d{4})\b)", ci),
      .bare_month = Regex(R"(\b()" + months + R"()\b(?!)" + s + R"(+\d))", ci),
      .yesterday = Regex(R"(\byesterday\b)", ci),
      .last_weekday = Regex(R"(\blast)" + s + "+(" + weekdays + R"()\b)", ci),
      .now = Regex(R"((\d{4})[/-](\d{1,2})(?:[/-](\d{1,2}))?)"),
      .iso = Regex(R"(\b(\d{4})-(\d{2})-(\d{2})\b)"),
      .us = Regex(R"(\b(\d{1,2})/(\d{1,2})/(\d{2,4})\b)"),
      // «3/5» without a year; not a piece of «2024/3/5» or «3/5/».
      .month_day = Regex(R"((?<![/\d])\b(\d{1,2})/(\d{1,2})\b(?!/))"),
      .mdy = Regex(R"(\b()" + months + ")" + s + R"(+(\d{1,2})(?:st|nd|rd|th)?(?:,?)" + s + R"(*(\d{4}))?\b)", ci),
      // «the 18th of March», «18 March», «18th March 2023».
      .dmy = Regex(R"(\b(\d{1,2})(?:st|nd|rd|th)?)" + s + "+(?:of" + s + "+)?(" + months + R"()\b(?:,?)" + s +
                       R"(*(\d{4})\b)?)",
                   ci),
      .tomorrow = Regex(R"(\btomorrow\b)", ci),
      .today = Regex(R"(\b(today|this morning|this afternoon|this evening|tonight)\b)", ci),
  };
}

const Patterns& patterns() {
  static const Patterns p = build_patterns();
  return p;
}

// Where a match can start. Every family but «N units ago» begins with one
// of a few words, and no match spans more than ten words of letters (a
// count of at most eight, a unit, "ago"), so in a text of ASCII only each
// pattern is tried anchored at those words, on a window of the text around
// them, instead of at every position: a 10 KB span costs a few searches of
// a few words. A text with any other character is searched as it is.
// The words at which matches begin or end, each a bit of a word's kind.
constexpr std::string_view KEYWORDS[] = {"ago",     "last",     "past",  "this",    "yesterday", "tomorrow",
                                         "today",   "tonight",  "january", "february", "march",   "april",
                                         "may",     "june",     "july",  "august",  "september", "october",
                                         "november", "december"};
constexpr std::uint32_t bit(std::string_view word) {
  for (std::size_t i = 0; i < std::size(KEYWORDS); ++i)
    if (KEYWORDS[i] == word) return 1u << i;
  return 0;
}
constexpr std::uint32_t AGO = bit("ago");
constexpr std::uint32_t LAST = bit("last");
constexpr std::uint32_t LAST_PAST = LAST | bit("past");
constexpr std::uint32_t LAST_THIS = LAST | bit("this");
constexpr std::uint32_t LAST_THIS_PAST = LAST_THIS | bit("past");
constexpr std::uint32_t YESTERDAY = bit("yesterday");
constexpr std::uint32_t TOMORROW = bit("tomorrow");
constexpr std::uint32_t TODAY = bit("today") | bit("this") | bit("tonight");
constexpr std::uint32_t MONTH_WORDS = ((1u << 12) - 1) << 8;
static_assert(MONTH_WORDS == (bit("january") | bit("february") | bit("march") | bit("april") | bit("may") |
                              bit("june") | bit("july") | bit("august") | bit("september") | bit("october") |
                              bit("november") | bit("december")));

// The methods search `text`, the text the finder was built on or the same
// lower-cased (an ASCII text keeps its length and its words).
class Finder {
 public:
  explicit Finder(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii_ = false;
        words_.clear();
        keyed_.clear();
        digit_runs_.clear();
        return;
      }
      if (digit(c)) {
        digit_runs_.push_back(i);
        while (i < text.size() && digit(text[i])) ++i;
        continue;
      }
      if (!letter(c)) {
        ++i;
        continue;
      }
      const std::size_t start = i;
      std::uint64_t packed = 0;
      while (i < text.size() && letter(text[i])) {
        if (i - start < 9) packed = packed << 8 | static_cast<unsigned char>(text[i] | 0x20);  // letters only
        ++i;
      }
      const std::uint32_t k = kind(packed, i - start);
      if (k) keyed_.push_back(words_.size());
      words_.push_back({start, i, k});
    }
  }

  /// The first match of `re`, every match of which begins at a word of the
  /// `starters` kinds.
  std::optional<RegexMatch> at_words(const Regex& re, std::uint32_t starters, std::string_view text) const {
    if (!ascii_) return re.search(text);
    for (const std::size_t i : keyed_) {
      if (!(words_[i].kind & starters)) continue;
      const std::size_t begin = window_begin(words_[i].start);
      const std::size_t end = i + kSpan < words_.size() ? words_[i + kSpan].end + 1 : text.size();
      if (auto m = re.match(text.substr(begin, end - begin), words_[i].start - begin)) return m;
    }
    return std::nullopt;
  }

  /// The first match of `re`, every match of which begins a run of digits
  /// and is at most `longest` characters long (the absolute dates).
  std::optional<RegexMatch> at_digit_runs(const Regex& re, std::size_t longest, std::string_view text) const {
    if (!ascii_) return re.search(text);
    for (const std::size_t i : digit_runs_) {
      const std::size_t begin = window_begin(i);
      const std::size_t end = std::min(text.size(), i + longest + 1);
      if (auto m = re.match(text.substr(begin, end - begin), i - begin)) return m;
    }
    return std::nullopt;
  }

  /// The first match of `re`, every match of which ends with the word "ago"
  /// and holds at most ten words.
  std::optional<RegexMatch> before_ago(const Regex& re, std::string_view text) const {
    if (!ascii_) return re.search(text);
    for (const std::size_t i : keyed_) {
      if (!(words_[i].kind & AGO)) continue;
      const std::size_t from = i >= 10 ? words_[i - 10].end : 0;
      const std::size_t begin = window_begin(from);
      const std::size_t end = std::min(text.size(), words_[i].end + 1);
      if (auto m = re.search(text.substr(begin, end - begin), from - begin)) return m;
    }
    return std::nullopt;
  }

 private:
  struct Word {
    std::size_t start, end;
    std::uint32_t kind;
  };
  // Words a window reaches past its first: more than any match holds, so
  // that what a match looks at after its end (a boundary, «\s+\d») is in it.
  static constexpr std::size_t kSpan = 12;

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  // Room for the look-behinds of the patterns (a boundary, «\d[.,]»).
  static std::size_t window_begin(std::size_t start) { return start >= 3 ? start - 3 : 0; }

  static constexpr std::uint64_t pack(std::string_view word) {
    std::uint64_t packed = 0;
    for (const char c : word) packed = packed << 8 | static_cast<unsigned char>(c);
    return packed;
  }

  // The keyword bit of a lower-cased word packed into an integer (keywords
  // have at most nine letters, the packing keeps the last eight of them and
  // the length tells the rest apart).
  static std::uint32_t kind(std::uint64_t packed, std::size_t length) {
    if (length < 3 || length > 9) return 0;
    static constexpr auto keys = [] {
      std::array<std::pair<std::uint64_t, std::size_t>, std::size(KEYWORDS)> out{};
      for (std::size_t k = 0; k < std::size(KEYWORDS); ++k) out[k] = {pack(KEYWORDS[k]), KEYWORDS[k].size()};
      return out;
    }();
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (keys[k].first == packed && keys[k].second == length) return 1u << k;
    return 0;
  }

  bool ascii_ = true;
  std::vector<Word> words_;
  std::vector<std::size_t> keyed_;       // indices of the words that are keywords
  std::vector<std::size_t> digit_runs_;  // where runs of digits begin
};

double unit_days(std::string_view lower_unit) {
  return *engine::memory::readings::days_per_duration_unit(lower_unit);
}

std::int64_t year_of(const Date& d) { return static_cast<int>(d.year()); }
std::int64_t month_of(const Date& d) { return static_cast<unsigned>(d.month()); }

// Monday 0 .. Sunday 6.
std::int64_t weekday_of(const Date& d) { return chr::weekday(chr::sys_days(d)).iso_encoding() - 1; }

std::optional<Date> calendar_date(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const Date date{chr::year(static_cast<int>(y)), chr::month(static_cast<unsigned>(m)),
                  chr::day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  return date;
}

// A date whose year was computed from the reference (month and day valid by
// construction): a year outside 1..9999 is out of range.
Date computed(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (y < 1 || y > 9999) throw DateRangeError(fmt::format("year {} is out of range", y));
  return *calendar_date(y, m, d);
}

Date moved(const Date& date, std::int64_t days) {
  const Date out{chr::sys_days(date) + chr::days(days)};
  if (!out.ok() || static_cast<int>(out.year()) < 1 || static_cast<int>(out.year()) > 9999)
    throw DateRangeError("date value out of range");
  return out;
}

// The whole days of a duration of `x` >= 0 days held in microseconds
// (rounded half-even): the fraction left over does not move a date.
std::int64_t whole_days(double x) {
  if (!(x < 1e9)) throw DateRangeError(fmt::format("duration of {} days is out of range", x));
  const double ip = std::floor(x);
  auto days = static_cast<std::int64_t>(ip);
  if (std::nearbyint((x - ip) * 86400e6) >= 86400e6) ++days;
  return days;
}

Date back(const Date& d, double x) { return moved(d, -whole_days(x)); }
Date ahead(const Date& d, double x) { return moved(d, whole_days(x)); }

Interval month_span_of(std::int64_t year, std::int64_t month) {
  const Date start = computed(year, month, 1);
  if (month == 12) return {start, computed(year, 12, 31)};
  return {start, moved(computed(year, month + 1, 1), -1)};
}

std::int64_t int_group(const RegexMatch& m, std::size_t group) {
  // Only digit runs reach here: the value of any decimal digits.
  return *common::parse_int(m.str(group));
}

// A count of the ago and last-N families: "a"/"an", digits with an optional
// fraction, or an English number phrase; nullopt when it cannot be read.
std::optional<double> count_of(std::string_view lower) {
  if (lower == "a" || lower == "an") return 1.0;
  // Number phrases are letters, blanks and hyphens, which never read as a
  // number here; a digit run beyond 64 bits still reads as its double.
  if (auto v = common::parse_float(lower)) return v;
  return engine::memory::readings::parse_number_words(lower);
}

// The most recent such weekday strictly before now (1 to 7 days back).
// nullopt for a name that matched only by case folding («ſunday»).
std::optional<Date> last_weekday(const Date& now, std::string_view name) {
  const auto target = weekday_number(common::lower(name));
  if (!target) return std::nullopt;
  const std::int64_t delta = common::floor_mod(weekday_of(now) - *target, 7);
  return moved(now, -(delta == 0 ? 7 : delta));
}

enum class Family { none, ago, other };

struct Reading {
  Family family = Family::none;
  std::optional<Interval> interval;
  std::optional<Date> centre;  // the point n units back (ago family)
  bool day_unit = false;       // the ago family counted days
};

Reading read(std::string_view query, std::optional<std::string_view> now_str, const Finder* words_of_query = nullptr) {
  const auto now = _parse_now(now_str);
  if (!now) return {};
  const std::string q = common::lower(query);
  const std::optional<Finder> own = words_of_query ? std::nullopt : std::optional<Finder>(Finder(q));
  const Finder& find = words_of_query ? *words_of_query : *own;
  const Patterns& p = patterns();
  const std::int64_t year = year_of(*now);
  const std::int64_t month = month_of(*now);

  if (const auto m = find.before_ago(p.ago, q)) {
    const auto n = count_of(m->str(1));
    if (!n) return {Family::ago, {}, {}};
    const double u = unit_days(m->str(2));
    const Date centre = back(*now, *n * u);
    const double pad = std::max(1.0, u / 2);
    return {Family::ago, Interval{back(centre, pad), ahead(centre, pad)}, centre, m->str(2) == "day"};
  }
  if (const auto m = find.at_words(p.past_n, LAST_PAST, q)) {
    const std::string_view w = m->str(1);
    const auto n = w == "couple of" ? std::optional<double>(2.0) : w == "few" ? std::optional<double>(3.0) : count_of(w);
    if (!n) return {Family::other, {}, {}};
    return {Family::other, Interval{back(*now, *n * unit_days(m->str(2))), *now}, {}};
  }
  if (const auto m = find.at_words(p.last_this_month, LAST_THIS, q)) {
    const auto mon = month_number(m->str(2));
    if (!mon) return {Family::other, {}, {}};
    if (m->str(1) == "last") return {Family::other, month_span_of(*mon >= month ? year - 1 : year, *mon), {}};
    // «this June» said in May is all of June, not a window ending before it starts.
    auto span = month_span_of(year, *mon);
    if (*mon <= month) span.second = std::min(*now, span.second);
    return {Family::other, span, {}};
  }
  if (const auto m = find.at_words(p.last_this_unit, LAST_THIS_PAST, q)) {
    const bool current = m->str(1) == "this";
    const std::string_view unit = m->str(2);
    if (unit == "week") {
      const Date week_start = moved(*now, -weekday_of(*now));
      if (current) return {Family::other, Interval{week_start, *now}, {}};
      return {Family::other, Interval{moved(week_start, -7), moved(week_start, -1)}, {}};
    }
    if (unit == "month") {
      if (current) return {Family::other, Interval{computed(year, month, 1), *now}, {}};
      return {Family::other, month == 1 ? month_span_of(year - 1, 12) : month_span_of(year, month - 1), {}};
    }
    if (current) return {Family::other, Interval{computed(year, 1, 1), *now}, {}};
    return {Family::other, Interval{computed(year - 1, 1, 1), computed(year - 1, 12, 31)}, {}};
  }
  if (const auto m = find.at_words(p.month_year, MONTH_WORDS, q)) {
    const auto mon = month_number(m->str(1));
    const std::int64_t written = int_group(*m, 2);
    if (!mon || written < 1) return {Family::other, {}, {}};
    return {Family::other, month_span_of(written, *mon), {}};
  }
  if (const auto m = find.at_words(p.bare_month, MONTH_WORDS, q)) {
    const auto mon = month_number(m->str(1));
    if (!mon) return {Family::other, {}, {}};
    return {Family::other, month_span_of(*mon <= month ? year : year - 1, *mon), {}};
  }
  if (find.at_words(p.yesterday, YESTERDAY, q)) {
    const Date d = moved(*now, -1);
    return {Family::other, Interval{d, d}, {}};
  }
  if (const auto m = find.at_words(p.last_weekday, LAST, q)) {
    const auto d = last_weekday(*now, m->str(1));
    if (!d) return {Family::other, {}, {}};
    return {Family::other, Interval{*d, *d}, {}};
  }
  return {};
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The year of a two-digit year: the century that puts it nearest the
// reference year, the earlier on a tie («74» in 2024 is 1974, not 2074).
std::int64_t year_near(std::int64_t yy, std::int64_t reference) {
  std::optional<std::int64_t> best;
  for (std::int64_t century = reference / 100 - 1; century <= reference / 100 + 1; ++century) {
    const std::int64_t y = century * 100 + yy;
    if (y < 1 || y > 9999) continue;
    if (!best || std::llabs(y - reference) < std::llabs(*best - reference)) best = y;
  }
  return *best;
}

}  // namespace

std::optional<int> month_number(std::string_view lower_name) {
  for (const auto& [name, number] : _MONTHS)
    if (name == lower_name) return number;
  return std::nullopt;
}

std::optional<int> weekday_number(std::string_view lower_name) {
  for (const auto& [name, number] : _WEEKDAYS)
    if (name == lower_name) return number;
  return std::nullopt;
}

std::optional<Date> _parse_now(std::optional<std::string_view> now_str) {
  const auto m = patterns().now.search(now_str.value_or(""));
  if (!m) return std::nullopt;
  const auto date = calendar_date(int_group(*m, 1), int_group(*m, 2), m->has(3) ? int_group(*m, 3) : 1);
  if (!date) throw ValueError("reference date " + common::py_repr(m->str()) + " is not a calendar date");
  return date;
}

Interval _month_span(int year, int month) {
  if (year < 1 || year > 9999 || month < 1 || month > 12)
    throw ValueError(fmt::format("no month {} of year {}", month, year));
  return month_span_of(year, month);
}

std::optional<Interval> resolve_interval(std::string_view query, std::optional<std::string_view> now_str) {
  return read(query, now_str).interval;
}

bool session_overlaps(const std::optional<std::array<std::int64_t, 3>>& session_date, const Interval& interval) {
  if (!session_date) return false;
  const auto [y, mo, d] = *session_date;
  Interval span;
  if (d != 0) {
    const auto date = calendar_date(y, mo, d);
    if (!date) throw ValueError(fmt::format("no date {}-{}-{}", y, mo, d));
    span = {*date, *date};
  } else {
    if (y < 1 || y > 9999 || mo < 1 || mo > 12) throw ValueError(fmt::format("no month {}-{}", y, mo));
    span = month_span_of(y, mo);
  }
  return span.first <= interval.second && span.second >= interval.first;
}

namespace {

// The yearless month and day nearest on or before `now` (a 29 February
// goes back to the last leap year).
std::optional<Date> nearest_before(const Date& now, std::int64_t month, std::int64_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::int64_t year = year_of(now);
  if (std::pair(month, day) > std::pair(month_of(now), static_cast<std::int64_t>(static_cast<unsigned>(now.day()))))
    --year;
  for (int tries = 0; tries < 8 && year >= 1; ++tries, --year)
    if (const auto d = calendar_date(year, month, day)) return d;
  return std::nullopt;
}

// What a date span names: the point a single date stands for and the days
// it may be (one day, or the stretch a vague phrase means).
struct Anchor {
  Date point;
  Interval days;
};

std::optional<Anchor> exact(const std::optional<Date>& d) {
  if (!d) return std::nullopt;
  return Anchor{*d, {*d, *d}};
}

std::optional<Anchor> write_anchor(std::optional<std::string_view> date_span,
                                   std::optional<std::string_view> session_anchor) {
  if (!date_span) return std::nullopt;
  const std::string_view s = common::strip(*date_span);
  if (s.empty()) return std::nullopt;
  const auto now = _parse_now(session_anchor);
  if (!now) return std::nullopt;
  const Patterns& p = patterns();
  const Finder find(s);
  const auto named_year = [&](const RegexMatch& m, int mon, std::size_t year_group) {
    return m.has(year_group) ? int_group(m, year_group) : mon <= month_of(*now) ? year_of(*now) : year_of(*now) - 1;
  };

  // "YYYY-MM-DD" and "M/D/YYYY" are at most ten characters.
  if (const auto m = find.at_digit_runs(p.iso, 10, s))
    return exact(calendar_date(int_group(*m, 1), int_group(*m, 2), int_group(*m, 3)));
  if (const auto m = find.at_digit_runs(p.us, 10, s)) {
    const std::int64_t written = int_group(*m, 3);
    const std::int64_t year = code_points(m->str(3)) == 2 ? year_near(written, year_of(*now)) : written;
    return exact(calendar_date(year, int_group(*m, 1), int_group(*m, 2)));
  }
  if (const auto m = find.at_digit_runs(p.month_day, 5, s))
    return exact(nearest_before(*now, int_group(*m, 1), int_group(*m, 2)));
  if (const auto m = find.at_words(p.mdy, MONTH_WORDS, s)) {
    const auto mon = month_number(common::lower(m->str(1)));
    if (!mon) return std::nullopt;
    return exact(calendar_date(named_year(*m, *mon, 3), *mon, int_group(*m, 2)));
  }
  // «the 18th of March»: a day, a suffix, "of" and a month hold at most 30 characters.
  if (const auto m = find.at_digit_runs(p.dmy, 30, s)) {
    const auto mon = month_number(common::lower(m->str(2)));
    if (!mon) return std::nullopt;
    return exact(calendar_date(named_year(*m, *mon, 3), *mon, int_group(*m, 1)));
  }
  if (find.at_words(p.yesterday, YESTERDAY, s)) return exact(moved(*now, -1));
  if (find.at_words(p.tomorrow, TOMORROW, s)) return exact(moved(*now, 1));
  if (find.at_words(p.today, TODAY, s)) return exact(*now);
  if (const auto m = find.at_words(p.last_weekday, LAST, s)) return exact(last_weekday(*now, m->str(1)));
  const Reading r = read(s, session_anchor, &find);
  if (!r.interval) return std::nullopt;
  if (r.family != Family::ago) return Anchor{r.interval->first, *r.interval};
  // «3 days ago» is the day three days back; «two weeks ago» is only
  // somewhere around the point two weeks back, its whole window.
  return Anchor{*r.centre, r.day_unit ? Interval{*r.centre, *r.centre} : *r.interval};
}

}  // namespace

std::optional<std::string> resolve_write_anchor(std::optional<std::string_view> date_span,
                                                std::optional<std::string_view> session_anchor) {
  const auto a = write_anchor(date_span, session_anchor);
  if (!a) return std::nullopt;
  return iso_date(a->point);
}

std::optional<std::pair<std::string, std::string>> resolve_write_days(std::optional<std::string_view> date_span,
                                                                      std::optional<std::string_view> session_anchor) {
  const auto a = write_anchor(date_span, session_anchor);
  if (!a) return std::nullopt;
  return std::pair{iso_date(a->days.first), iso_date(a->days.second)};
}

std::string iso_date(const Date& date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace engine::memory::readings
