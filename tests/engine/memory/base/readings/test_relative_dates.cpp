// Relative dates: both edge-case lists and the reference table as one table
// run in process, through engine-probe and through the independent oracle
// (tests/tools/relative_dates_oracle.py), then 100,000 random cases that
// must give exactly the oracle's dates and error kinds.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace rd = engine::memory::readings;

// Error answers hold the kind alone, so comparisons don't depend on message wording.
const Json VALUE_ERROR{{"error", "ValueError"}};
const Json RANGE_ERROR{{"error", "DateRangeError"}};

Json window(const std::string& start, const std::string& end) { return Json::array({start, end}); }
// A single day is written as a window whose two ends, both inclusive, are the same date.
Json day(const std::string& d) { return window(d, d); }

// One call: "interval" (resolve_interval) or "write" (resolve_write_anchor).
struct DateCase {
  std::string fn;
  std::string span;
  // The date the phrase is relative to; nullopt is sent as JSON null and differs from an empty
  // string, though both resolve to null.
  std::optional<std::string> reference;
  Json expected;  // dates, null, or {"error": kind}
};

// The two functions name their arguments differently. The same JSON object is fed to the probe and
// to the oracle, so a renamed key has to change in both.
Json call_json(const DateCase& c) {
  if (c.fn == "interval")
    return Json{{"fn", "resolve_interval"}, {"query", c.span}, {"now_str", c.reference ? Json(*c.reference) : Json()}};
  return Json{{"fn", "resolve_write_anchor"}, {"date_span", c.span},
              {"session_anchor", c.reference ? Json(*c.reference) : Json()}};
}

// In-process, answered in the probe's shape.
Json run_here(const DateCase& c) {
  // Only the two expected kinds become answers. Any other exception escapes and fails the test
  // instead of passing as a mismatch in data.
  try {
    if (c.fn == "interval") {
      const auto iv = rd::resolve_interval(c.span, c.reference);
      return iv ? window(rd::iso_date(iv->first), rd::iso_date(iv->second)) : Json();
    }
    const auto d = rd::resolve_write_anchor(c.span, c.reference);
    return d ? Json(*d) : Json();
  } catch (const engine::ValueError&) {
    return VALUE_ERROR;
  } catch (const rd::DateRangeError&) {
    return RANGE_ERROR;
  }
}

// An answer as the case compares it: the error kind alone.
Json comparable(const Json& answer) {
  // Drops whatever else an error answer carries beside its kind, so it can equal VALUE_ERROR or
  // RANGE_ERROR.
  if (answer.is_object() && answer.contains("error")) return Json{{"error", answer["error"]}};
  return answer;
}

// The oracle's answers, its error kinds named as the engine's.
std::vector<Json> run_oracle(const std::vector<Json>& calls) {
  // All calls go to one oracle process as one JSON object per line, which keeps the large random
  // batch from starting a process per case.
  std::string input;
  for (const auto& c : calls) input += common::dumps(c) + "\n";
  const auto run = testsupport::run_program(testsupport::source_dir() / "tests" / "tools" / "relative_dates_oracle.py",
                                            {}, {}, input);
  if (run.status != 0) throw std::runtime_error("oracle failed: " + run.err);
  std::vector<Json> out;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    Json answer = common::parse_json(line);
    // An error kind other than "value" or "range" is kept as received, so it shows up as a
    // mismatch and isn't mistaken for a known kind.
    if (answer.contains("error"))
      out.push_back(answer["error"] == "value" ? VALUE_ERROR : answer["error"] == "range" ? RANGE_ERROR : answer);
    else
      out.push_back(answer["result"]);
  }
  // Callers pair answers with calls by index, so a missing or extra line would shift the later
  // comparisons.
  if (out.size() != calls.size()) throw std::runtime_error("oracle answered " + std::to_string(out.size()) + " lines");
  return out;
}

// Builds the table shared by the in-process test and the probe and oracle test. A row's expected
// value is a window for "interval" and a single date for "write", with null where the phrase or
// the reference can't be resolved and an error object where the resolver throws.
std::vector<DateCase> edge_cases() {
  // Being a Wednesday matters for the weekday and week rows: "last Wednesday" goes back a full
  // week to 15 May, and "this week" runs from Monday 20 May to the reference itself.
  const std::string r = "2024-05-22";  // a Wednesday
  // An "ago" window is centred on the counted day, with a margin set by the unit: 1 day for days,
  // 3 for weeks, 15 for months, 182 for years. "two weeks ago" goes back 14 days to 8 May, giving
  // 5 to 11 May. "3 months ago" is 3 x 30.44 = 91.32, cut to 91 days, so 21 February and 6
  // February to 7 March. "last 3 weeks" has no margin: it runs from 21 days back, 1 May, up to the
  // reference.
  std::vector<DateCase> cases = {
      // Windows.
      {"interval", "5 days ago", r, window("2024-05-16", "2024-05-18")},
      {"interval", "3 days ago", r, window("2024-05-18", "2024-05-20")},
      {"interval", "0 days ago", r, window("2024-05-21", "2024-05-23")},
      {"interval", "two weeks ago", r, window("2024-05-05", "2024-05-11")},
      {"interval", "3 months ago", r, window("2024-02-06", "2024-03-07")},
      {"interval", "1 year ago", r, window("2022-11-22", "2023-11-21")},
      {"interval", "a week ago", r, window("2024-05-12", "2024-05-18")},
      {"interval", "a week ago last April", r, window("2024-05-12", "2024-05-18")},
      {"interval", "a twenty weeks ago", r, nullptr},
      {"interval", "a few weeks ago", r, nullptr},
      {"interval", "a couple of weeks ago", r, nullptr},
      {"interval", "1.5 weeks ago", r, window("2024-05-09", "2024-05-15")},
      {"interval", "last 3 weeks", r, window("2024-05-01", "2024-05-22")},
      {"interval", "past couple of months", r, window("2024-03-23", "2024-05-22")},
      {"interval", "last few days", r, window("2024-05-19", "2024-05-22")},
      {"interval", "last 1 week", r, nullptr},
      {"interval", "last 0 days", r, day("2024-05-22")},
      {"interval", "this week", r, window("2024-05-20", "2024-05-22")},
      {"interval", "last week", r, window("2024-05-13", "2024-05-19")},
      {"interval", "past week", r, window("2024-05-13", "2024-05-19")},
      {"interval", "this month", r, window("2024-05-01", "2024-05-22")},
      {"interval", "last month", r, window("2024-04-01", "2024-04-30")},
      {"interval", "last month", "2024-01-15", window("2023-12-01", "2023-12-31")},
      {"interval", "this year", r, window("2024-01-01", "2024-05-22")},
      {"interval", "last year", r, window("2023-01-01", "2023-12-31")},
      {"interval", "last April", r, window("2024-04-01", "2024-04-30")},
      {"interval", "last May", r, window("2023-05-01", "2023-05-31")},
      {"interval", "last June", r, window("2023-06-01", "2023-06-30")},
      {"interval", "this May", r, window("2024-05-01", "2024-05-22")},
      {"interval", "this June", r, window("2024-06-01", "2024-06-30")},
      {"interval", "April", r, window("2024-04-01", "2024-04-30")},
      {"interval", "May", r, window("2024-05-01", "2024-05-31")},
      {"interval", "June", r, window("2023-06-01", "2023-06-30")},
      {"interval", "May 3", r, nullptr},
      {"interval", "what may I do", r, window("2024-05-01", "2024-05-31")},
      {"interval", "yesterday", r, day("2024-05-21")},
      {"interval", "last Tuesday", r, day("2024-05-21")},
      {"interval", "last Wednesday", r, day("2024-05-15")},
      {"interval", "last Thursday", r, day("2024-05-16")},
      {"interval", "today", r, nullptr},
      {"interval", "tomorrow", r, nullptr},
      {"interval", "yesterday", "2024/05/22 (Wed) 10:00", day("2024-05-21")},
      {"interval", "yesterday", "2024-05-22T10:00:00", day("2024-05-21")},
      {"interval", "yesterday", "2024-05", day("2024-04-30")},
      {"interval", "yesterday", "May 22, 2024", nullptr},
      {"interval", "yesterday", "", nullptr},
      {"interval", "yesterday", std::nullopt, nullptr},
      {"interval", "yesterday", "2024-02-30", VALUE_ERROR},
      {"interval", "yesterday", "2024-05-00", VALUE_ERROR},
      // Write dates.
      {"write", "2024-03-05", r, "2024-03-05"},
      {"write", "on 2024-03-05 at noon", r, "2024-03-05"},
      {"write", "2024-02-30", r, nullptr},
      {"write", "2024-05-03T10:00", r, nullptr},
      {"write", "2024/05/03", r, nullptr},
      {"write", "3/5/24", r, "2024-03-05"},
      {"write", "3/5/99", r, "1999-03-05"},
      {"write", "3/5/00", r, "2000-03-05"},
      {"write", "3/5/124", r, "0124-03-05"},
      {"write", "13/5/2024", r, nullptr},
      {"write", "March 5th", r, "2024-03-05"},
      {"write", "March 5, 2020", r, "2020-03-05"},
      {"write", "May 30", r, "2024-05-30"},
      {"write", "June 1", r, "2023-06-01"},
      {"write", "February 30", r, nullptr},
      // A day of the month before its month, a month/day without a year
      // (the year that puts it nearest on or before the session), a month
      // with its year.
      {"write", "the 5th of March", r, "2024-03-05"},
      {"write", "On the 18th of March", "2024-03-25", "2024-03-18"},
      {"write", "18 March", "2024-03-25", "2024-03-18"},
      {"write", "18th March 2023", r, "2023-03-18"},
      {"write", "the 30th of June", r, "2023-06-30"},
      {"write", "the 31st of April", r, nullptr},
      {"write", "3/5", "2024-03-10", "2024-03-05"},
      {"write", "3/25", "2024-03-10", "2023-03-25"},
      {"write", "3/10", "2024-03-10", "2024-03-10"},
      {"write", "2/29", "2025-03-01", "2024-02-29"},
      {"write", "13/5", r, nullptr},
      {"write", "2024/3/5", r, nullptr},
      {"write", "May 2023", r, "2023-05-01"},
      {"interval", "February 2024", r, window("2024-02-01", "2024-02-29")},
      {"interval", "gas in february 2024?", r, window("2024-02-01", "2024-02-29")},
      {"interval", "May 2023", r, window("2023-05-01", "2023-05-31")},
      {"interval", "May 0000", r, nullptr},
      {"write", "yesterday", r, "2024-05-21"},
      {"write", "tomorrow", r, "2024-05-23"},
      {"write", "this morning", r, "2024-05-22"},
      {"write", "tonight", r, "2024-05-22"},
      {"write", "tomorrow or today", r, "2024-05-23"},
      {"write", "last Friday", r, "2024-05-17"},
      {"write", "last Wednesday", r, "2024-05-15"},
      {"write", "3 days ago", r, "2024-05-19"},
      {"write", "two weeks ago", r, "2024-05-08"},
      {"write", "a week ago", r, "2024-05-15"},
      {"write", "last week", r, "2024-05-13"},
      {"write", "this month", r, "2024-05-01"},
      {"write", "last month", r, "2024-04-01"},
      {"write", "last year", r, "2023-01-01"},
      {"write", "June", r, "2023-06-01"},
      {"write", "this June", r, "2024-06-01"},
      {"write", "next week", r, nullptr},
      {"write", "soon", r, nullptr},
      {"write", "   ", r, nullptr},
      {"write", "yesterday", "", nullptr},
      {"write", "yesterday", "May 22, 2024", nullptr},
      {"write", "2024-03-05", std::nullopt, nullptr},
      // Impossible references and dates out of range.
      {"interval", "yesterday", "2024-13-01", VALUE_ERROR},
      {"write", "yesterday", "2024-13-01", VALUE_ERROR},
      {"write", "yesterday", "2023-02-30", VALUE_ERROR},
      {"interval", "yesterday", "0001-01-01", RANGE_ERROR},
      {"write", "yesterday", "0001-01-01", RANGE_ERROR},
      {"interval", "a million years ago", r, RANGE_ERROR},
      {"write", "a million years ago", r, RANGE_ERROR},
      {"write", "tomorrow", "9999-12-31", RANGE_ERROR},
      {"interval", "tomorrow", "9999-12-31", nullptr},
      // Long counts, long white space and text around the phrase.
      {"interval", "zero one two three four five six seven eight days ago", r, window("2024-04-15", "2024-04-17")},
      {"write", "zero one two three four five six seven eight days ago", r, "2024-04-16"},
      {"interval", "it was a          hundred and\n\n  twenty-one   days\t\tago, last week", r,
       window("2024-01-21", "2024-01-23")},
      {"interval", "may      3 or june", r, window("2023-06-01", "2023-06-30")},
      {"write", "ago ago 2 days ago", r, "2024-05-20"},
      {"interval", std::string(10000, ' '), r, nullptr},
      {"write", std::string(10000, ' '), r, nullptr},
  };
  // The reference table: write date | window for each reference and span.
  struct Row {
    // One reference and span serve both functions, so a row shows where they differ: "today" has a
    // write date but no window.
    std::string reference, span;
    Json write, window;
  };
  // These rows sit on month, year and leap-day borders. "a month ago" from 31 March goes back 30
  // days to 1 March, not to a day in February. "1 year ago" from 1 March 2024 goes back 365 days
  // across 29 February and lands on 2 March 2023. Time zone offsets don't move the date:
  // 2024-03-01T00:30 at +09:00 still counts as 1 March. A bare "February 29" resolves from January
  // 2025 to 2024, but from March 2026 it gives null, as neither 2026 nor 2025 has that day.
  for (const auto& row : std::vector<Row>{
           {"2024-03-31", "last month", "2024-02-01", window("2024-02-01", "2024-02-29")},
           {"2024-03-31", "a month ago", "2024-03-01", window("2024-02-15", "2024-03-16")},
           {"2024-03-31", "last 2 months", "2024-01-31", window("2024-01-31", "2024-03-31")},
           {"2024-01-31", "February", "2023-02-01", window("2023-02-01", "2023-02-28")},
           {"2024-01-31", "last December", "2023-12-01", window("2023-12-01", "2023-12-31")},
           {"2024-03-01", "yesterday", "2024-02-29", day("2024-02-29")},
           {"2024-03-01", "1 year ago", "2023-03-02", window("2022-09-01", "2023-08-31")},
           {"2024-03-01", "thirty-one days ago", "2024-01-30", window("2024-01-29", "2024-01-31")},
           {"2024-03-15", "February 29th", "2024-02-29", nullptr},
           {"2025-01-15", "February 29", "2024-02-29", nullptr},
           {"2026-03-01", "February 29", nullptr, nullptr},
           {"2100-03-01", "yesterday", "2100-02-28", day("2100-02-28")},
           {"2000-03-01", "yesterday", "2000-02-29", day("2000-02-29")},
           {"2024-01-01", "last week", "2023-12-25", window("2023-12-25", "2023-12-31")},
           {"2024-01-01", "this week", "2024-01-01", day("2024-01-01")},
           {"2024-01-01", "last Monday", "2023-12-25", day("2023-12-25")},
           {"2023-12-31", "last week", "2023-12-18", window("2023-12-18", "2023-12-24")},
           {"2023-12-31", "this week", "2023-12-25", window("2023-12-25", "2023-12-31")},
           {"2023-12-31", "last Sunday", "2023-12-24", day("2023-12-24")},
           {"2024-03-01T00:30:00+09:00", "yesterday", "2024-02-29", day("2024-02-29")},
           {"2024-02-29T23:30:00-05:00", "today", "2024-02-29", nullptr},
           {"2024-02-29T23:30:00-05:00", "tomorrow", "2024-03-01", nullptr},
           {"2024-06-30T22:00:00-07:00", "last month", "2024-05-01", window("2024-05-01", "2024-05-31")},
           {"2024/05/20 (Mon) 23:50", "last Monday", "2024-05-13", day("2024-05-13")},
           {"2024-05-22", "a dozen weeks ago", "2024-02-28", window("2024-02-25", "2024-03-02")},
           {"2024-05-22", "\u0663 days ago", "2024-05-19", window("2024-05-18", "2024-05-20")},
           {"2024-05-22", "last 1.5 weeks", "2024-05-12", window("2024-05-12", "2024-05-22")},
           {"2024-05-22", "1,000 days ago", nullptr, nullptr},
           {"2024-05-22", "2,5 weeks ago", nullptr, nullptr},
           {"2024-05-22", "3/5/74", "1974-03-05", nullptr},
           {"2024-05-22", "2/29/2023", nullptr, nullptr},
       }) {
    // Each row becomes two cases, so a failing row may be reported once per function.
    cases.push_back({"write", row.span, row.reference, row.write});
    cases.push_back({"interval", row.span, row.reference, row.window});
  }
  return cases;
}

}  // namespace

TEST(RelativeDates, EdgeCasesInProcess) {
  // The message cuts the span to 40 bytes because two cases are 10,000 spaces long.
  for (const auto& c : edge_cases())
    EXPECT_EQ(run_here(c), c.expected) << c.fn << " '" << c.span.substr(0, 40) << "' at " << c.reference.value_or("(none)");
}

// Checks the same table against two more implementations of the call: a wrong expectation would
// have to agree with the oracle as well to go unnoticed.
TEST(RelativeDates, EdgeCasesThroughTheProbeAndTheOracle) {
  const auto cases = edge_cases();
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(call_json(c));
  const auto probe = testsupport::run_engine_probe(calls);
  const auto oracle = run_oracle(calls);
  // Answers come back in the order of the calls, so the index alone ties a case to its two
  // answers. Only the probe's answer needs comparable(); run_oracle has already reduced its errors
  // to the kind.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].fn + " '" + cases[i].span.substr(0, 40) + "' at " + cases[i].reference.value_or("(none)"));
    EXPECT_EQ(comparable(probe[i]), cases[i].expected) << probe[i];
    EXPECT_EQ(oracle[i], cases[i].expected);
  }
}

TEST(RelativeDates, ReaderSpansAndOverlaps) {
  // Takes the month and day as plain numbers, so the expected dates below read in year, month, day
  // order.
  const auto d = [](int y, unsigned m, unsigned dd) { return rd::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(dd)}; };
  // A reference without a day means the first of its month, and a one-digit month is accepted.
  EXPECT_EQ(rd::_parse_now("2024-5"), d(2024, 5, 1));
  EXPECT_EQ(rd::_parse_now("session 2024/05/20 (Mon) 14:31"), d(2024, 5, 20));
  // The reference is 2024-05-03 in Arabic-Indic digits, which count like ASCII ones.
  EXPECT_EQ(rd::_parse_now("\u0662\u0660\u0662\u0664-\u0660\u0665-\u0660\u0663"), d(2024, 5, 3));
  EXPECT_EQ(rd::_parse_now(std::nullopt), std::nullopt);
  // Year 0 has the shape of a date but isn't one, so it throws, unlike a missing reference, which
  // gives no date.
  EXPECT_THROW(rd::_parse_now("0000-01-01"), engine::ValueError);
  EXPECT_EQ(rd::_month_span(2024, 2), rd::Interval(d(2024, 2, 1), d(2024, 2, 29)));
  // The last month of the supported range: finding its end by stepping to the first day of the
  // next month would need the year 10000.
  EXPECT_EQ(rd::_month_span(9999, 12), rd::Interval(d(9999, 12, 1), d(9999, 12, 31)));
  EXPECT_THROW(rd::_month_span(2024, 13), engine::ValueError);

  // Crosses a month border so that a whole-month session in May meets it on one day only, the
  // 31st.
  const rd::Interval late_may{d(2024, 5, 31), d(2024, 6, 2)};
  // Starts after it ends; sessions at either end of it are still expected not to overlap.
  const rd::Interval inverted{d(2024, 6, 1), d(2024, 5, 22)};
  using Triple = std::array<std::int64_t, 3>;
  struct Case {
    // Year, month and day, where day 0 stands for the whole month: {2024, 5, 0} covers 1 to 31 May
    // and so touches late_may, while {2024, 5, 30} misses it by one day. No session date means no
    // overlap.
    std::optional<Triple> session;
    rd::Interval interval;
    bool overlaps;
  };
  for (const auto& c : std::vector<Case>{
           {Triple{2024, 5, 0}, late_may, true},
           {Triple{2024, 5, 30}, late_may, false},
           {Triple{2024, 6, 2}, late_may, true},
           {std::nullopt, late_may, false},
           {Triple{2024, 5, 0}, inverted, false},
           {Triple{2024, 5, 22}, inverted, false},
           {Triple{2024, 6, 0}, inverted, false},
       }) {
    EXPECT_EQ(rd::session_overlaps(c.session, c.interval), c.overlaps);
  }
  // An impossible date throws instead of counting as no overlap; the next line shows that the
  // month is checked even when the day is 0.
  EXPECT_THROW(rd::session_overlaps(Triple{2024, 4, 31}, late_may), engine::ValueError);
  EXPECT_THROW(rd::session_overlaps(Triple{2024, 13, 0}, late_may), engine::ValueError);

  // Repeats a few calls through the probe to cover its JSON forms: dates as strings, a session
  // date as an array or null.
  const auto results = testsupport::run_engine_probe({
      Json{{"fn", "_parse_now"}, {"now_str", "2024-5"}},
      Json{{"fn", "_month_span"}, {"year", 2023}, {"month", 2}},
      Json{{"fn", "session_overlaps"}, {"session_date", Json::array({2024, 5, 0})}, {"interval", window("2024-05-31", "2024-06-02")}},
      Json{{"fn", "session_overlaps"}, {"session_date", nullptr}, {"interval", window("2024-05-31", "2024-06-02")}},
      Json{{"fn", "_parse_now"}, {"now_str", "2023-02-30"}},
      Json{{"fn", "session_overlaps"}, {"session_date", nullptr}, {"interval", window("2024-5-31", "x")}},
  });
  EXPECT_EQ(results[0], "2024-05-01");
  EXPECT_EQ(results[1], window("2023-02-01", "2023-02-28"));
  EXPECT_EQ(results[2], true);
  EXPECT_EQ(results[3], false);
  EXPECT_EQ(comparable(results[4]), VALUE_ERROR);
  // The interval is validated even though a null session date would give false whatever it held.
  EXPECT_EQ(results[5].value("error", ""), "bad_argument");
}

namespace {

// Random references and spans from every family.
class CaseGenerator {
 public:
  // mt19937 yields the same sequence for a seed everywhere, but the standard leaves the
  // distributions' algorithm open, so the cases can differ between standard libraries.
  explicit CaseGenerator(std::uint32_t seed) : rng_(seed) {}

  // Writes one date in one of six layouts the reference parser has to cope with, including a date
  // without a day and one with text in front.
  std::string reference() {
    const int y = static_cast<int>(range(1900, 2100));
    const int m = static_cast<int>(range(1, 12));
    // The upper limit is 29 for February and 31 for the other months, so 29 February in a common
    // year or 31 April can come up and exercise the ValueError path.
    const int d = static_cast<int>(range(1, 28 + (m == 2 ? 1 : 3)));  // a few impossible days
    char buf[96];
    switch (pick(6)) {
      case 0: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d); break;
      // The weekday is "Mon" whatever the date, so an answer that relied on it would be wrong for
      // most dates.
      case 1: std::snprintf(buf, sizeof buf, "%04d/%02d/%02d (%s) %02d:%02d", y, m, d, "Mon", pick(24), pick(60)); break;
      // The + flag with width 3 prints the offset with its sign and two digits, such as +09 or
      // -05; the cast is needed because range() returns 64 bits and %d takes an int.
      case 2: std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:00%+03d:00", y, m, d, pick(24), pick(60), static_cast<int>(range(-12, 14))); break;
      case 3: std::snprintf(buf, sizeof buf, "%04d-%d", y, m); break;
      case 4: std::snprintf(buf, sizeof buf, "session of %04d/%d/%d", y, m, d); break;
      default: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d 09:15:00", y, m, d); break;
    }
    return buf;
  }

  // Picks one of 13 phrase families, sometimes puts text around the phrase, then varies its case.
  // Many results are invalid on purpose, since both sides must also agree on null and on errors.
  std::string span() {
    std::string s;
    switch (pick(13)) {
      case 0: s = count() + " " + unit(true) + " ago"; break;
      // One time in four the unit is forced to the singular, so ungrammatical spans such as "last
      // 3 week" turn up more often.
      case 1: s = oneof({"last ", "past "}) + oneof({count(), "couple of", "few"}) + " " + unit(pick(4) != 0); break;
      case 2: s = oneof({"last ", "this "}) + month(); break;
      case 3: s = oneof({"last ", "this ", "past "}) + oneof({"week", "month", "year"}); break;
      // The day goes up to 31 for any month, so dates like "february 30" occur, some with a year
      // after a comma and some without one.
      case 4: s = month() + (pick(2) ? " " + std::to_string(range(1, 31)) + oneof({"", "st", "th", ", 2019", " 1987"}) : ""); break;
      case 5: s = oneof({"yesterday", "today", "tomorrow", "tonight", "this morning", "this evening"}); break;
      case 6: s = "last " + oneof({"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}); break;
      // Month and day each reach one step past both limits, 0 to 13 and 0 to 32, to hit the border
      // of what is a date.
      case 7: s = std::to_string(range(1900, 2100)) + "-" + two(range(0, 13)) + "-" + two(range(0, 32)); break;
      // The year has two, three or four digits, because each length is read differently: "99"
      // becomes 1999, while "124" stays the year 124.
      case 8: s = std::to_string(range(0, 13)) + "/" + std::to_string(range(0, 32)) + "/" +
                  oneof({two(range(0, 99)), std::to_string(range(100, 999)), std::to_string(range(1900, 2100))});
        break;
      case 9: s = oneof({"1,000 days ago", "2,5 weeks ago", "1.5 weeks ago", "0.25 years ago", "last 1.5 weeks"}); break;
      case 10: s = digits(std::to_string(range(0, 60))) + " " + unit(true) + " ago"; break;
      case 11: s = oneof({"what may I do", "next week", "soon", "the 5th of March", "May 2023", "in 3 days",
                                   "the 18th of march", "18 March 2019", "3/5", "12/31", "2/29", "February 2024"}); break;
      // Joins two full spans, so the resolvers must agree on which phrase wins. The recursion ends
      // in practice because only one pick in 13 comes here, and each such pick adds just two more
      // spans.
      default: s = span() + oneof({" and ", ", or ", " — "}) + span(); break;
    }
    if (pick(3) == 0) s = oneof({"we met ", "On ", "about ", "  "}) + s + oneof({".", " at noon", "", "\n"});
    return cased(s);
  }

 private:
  // n must be at least 1: n - 1 is unsigned and would wrap to the largest value for 0.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  // Both limits are included, unlike pick(), which stops at n - 1.
  std::int64_t range(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_); }
  // Returns a copy because the list's strings live only until the end of the calling expression.
  // The options are all built before one is chosen, so random draws inside the list are spent even
  // for those not taken.
  std::string oneof(std::initializer_list<std::string> options) { return *(options.begin() + pick(static_cast<std::uint32_t>(options.size()))); }
  static std::string two(std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

  // Yields whole numbers, number words, decimals or digits of another script. "a twenty" is
  // included because an article before a plain number makes the count unreadable.
  std::string count() {
    switch (pick(4)) {
      case 0: return std::to_string(range(0, 400));
      case 1: return oneof({"a", "an", "one", "two", "three", "a dozen", "twenty-one", "thirty one", "a hundred and five", "a twenty", "twelve", "ninety"});
      case 2: return std::to_string(range(0, 9)) + "." + std::to_string(range(0, 99));
      default: return digits(std::to_string(range(0, 99)));
    }
  }
  // With plural_maybe the "s" is added half the time, regardless of the count, so "1 days" and "5
  // day" both occur.
  std::string unit(bool plural_maybe) {
    return oneof({"day", "week", "month", "year"}) + (plural_maybe && pick(2) ? "s" : "");
  }
  std::string month() {
    return oneof({"january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november", "december"});
  }
  // ASCII digits, or the same in Arabic-Indic or full-width digits.
  std::string digits(const std::string& ascii) {
    const int script = static_cast<int>(pick(3));
    if (script == 0) return ascii;
    std::string out;
    for (char c : ascii) {
      // Works only for the characters 0 to 9: '7' becomes U+0667 or U+FF17 by its distance from
      // '0'.
      const char32_t cp = (script == 1 ? 0x0660 : 0xFF10) + static_cast<char32_t>(c - '0');
      common::append_utf8(out, cp);
    }
    return out;
  }
  // Returns the text unchanged, in upper case or with a capital first letter, a third of the time
  // each.
  std::string cased(std::string s) {
    switch (pick(3)) {
      case 0: return s;
      case 1:
        // Shifts only the bytes a to z, so the multi-byte dash and non-ASCII digits from span()
        // stay valid UTF-8.
        for (auto& c : s)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return s;
      default:
        // The empty check must come before s[0]; a span that starts with spaces or a digit is left
        // as it is.
        if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 32);
        return s;
    }
  }

  std::mt19937 rng_;
};

}  // namespace

// Compares 50,000 reference and span pairs, each through both functions, with the oracle, so no
// expected values are written by hand.
TEST(RelativeDates, RandomCasesMatchTheOracle) {
  CaseGenerator gen(5222024);
  std::vector<DateCase> cases;
  std::vector<Json> calls;
  for (int i = 0; i < 50000; ++i) {
    // Separate statements fix the order in which the reference and the span draw from the
    // generator; swapping them would change the cases for the same seed.
    const std::string reference = gen.reference();
    const std::string span = gen.span();
    for (const char* fn : {"interval", "write"}) {
      // The null is a placeholder: the oracle's answer takes the role of the expected value in
      // this test.
      cases.push_back({fn, span, reference, nullptr});
      calls.push_back(call_json(cases.back()));
    }
  }
  const auto oracle = run_oracle(calls);
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json here = run_here(cases[i]);
    // The increment runs only for a real difference, so the count covers them all while just the
    // first 20 are printed.
    if (here != oracle[i] && ++mismatches <= 20)
      ADD_FAILURE() << cases[i].fn << " '" << cases[i].span << "' at " << *cases[i].reference << ": " << here
                    << " but the oracle gives " << oracle[i];
  }
  EXPECT_EQ(mismatches, 0);
}

namespace {

// resolve_write_days keeps the whole stretch a phrase covers, where resolve_write_anchor gives one
// date. "3 days ago" is a single day here, without the one-day margin that resolve_interval adds,
// while "two weeks ago" keeps its margin: 14 days back is 6 March, so 3 to 9 March.
TEST(RelativeDates, WriteDaysAreOneDayOrTheStretchAVaguePhraseMeans) {
  // 2024-03-20 is a Wednesday.
  const std::string r = "2024-03-20";
  using Days = std::optional<std::pair<std::string, std::string>>;
  const auto days = [](const char* a, const char* b) { return Days(std::pair<std::string, std::string>(a, b)); };
  const std::vector<std::pair<std::string, Days>> cases = {
      {"the 18th of March", days("2024-03-18", "2024-03-18")},
      {"3/5", days("2024-03-05", "2024-03-05")},
      {"yesterday", days("2024-03-19", "2024-03-19")},
      {"last Friday", days("2024-03-15", "2024-03-15")},
      {"3 days ago", days("2024-03-17", "2024-03-17")},
      {"Last week", days("2024-03-11", "2024-03-17")},
      {"Earlier this month", days("2024-03-01", "2024-03-20")},
      {"last month", days("2024-02-01", "2024-02-29")},
      {"in February 2024", days("2024-02-01", "2024-02-29")},
      {"two weeks ago", days("2024-03-03", "2024-03-09")},
      {"last 3 days", days("2024-03-17", "2024-03-20")},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [span, want] : cases) {
    // The order of the checks lets a row without a date stop here, since the anchor check below
    // reads want and needs it to be set.
    EXPECT_EQ(rd::resolve_write_days(span, r), want) << span;
    // The single date is the stretch's first day, or the day itself.
    if (want && span != "two weeks ago") {
      EXPECT_EQ(rd::resolve_write_anchor(span, r), want->first) << span;
    }
  }
  // Kept out of the loop because the anchor is the middle of the stretch here, not its first day,
  // 3 March.
  EXPECT_EQ(rd::resolve_write_anchor("two weeks ago", r), "2024-03-06");  // the point two weeks back
}

}  // namespace
