// The strict ISO-8601 reader. Expected instants were read with Python 3.11's
// datetime.fromisoformat (naive taken as UTC, then converted to UTC); the
// refusals are texts that reader refuses, plus the few it misreads.
#include <gtest/gtest.h>

#include "common/timefmt.hpp"

namespace {

// One input text and the instant it must give. The instant is compared as text with microsecond
// precision, so a row spells out all six fraction digits even when they are zero.
struct StrictCase {
  const char* text;
  const char* utc;  // empty: refused
};

// Rows for the arithmetic: 10:15:00.5 at +05:30:15.25 is 04:44:45.25 in UTC, so offsets may carry
// seconds and fractions. Fraction digits past the sixth are cut, not rounded: .1234569 gives
// .123456. A week without a day means its Monday, so 2024-W09 is 26 February, and 2020-W53-5 falls
// in the next calendar year.
const StrictCase kStrictCases[] = {
    {"2024-03-01", "2024-03-01T00:00:00.000000Z"},
    {"20240301", "2024-03-01T00:00:00.000000Z"},
    {"2024-03-01T10:15", "2024-03-01T10:15:00.000000Z"},
    {"2024-03-01T10", "2024-03-01T10:00:00.000000Z"},
    {"2024-03-01T10:15:00+02:00", "2024-03-01T08:15:00.000000Z"},
    {"2024-03-01T10:15:00-05:00", "2024-03-01T15:15:00.000000Z"},
    {"2024-03-01T10:15:00+00:00", "2024-03-01T10:15:00.000000Z"},
    {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000Z"},
    {"20240301T101500", "2024-03-01T10:15:00.000000Z"},
    {"20240301T1015+0530", "2024-03-01T04:45:00.000000Z"},
    {"2024-W09-5", "2024-03-01T00:00:00.000000Z"},
    {"2024W095", "2024-03-01T00:00:00.000000Z"},
    {"2024W09", "2024-02-26T00:00:00.000000Z"},
    {"2024-W09", "2024-02-26T00:00:00.000000Z"},
    {"2020-W53-5", "2021-01-01T00:00:00.000000Z"},
    {"2024-W09-5T10:00:00", "2024-03-01T10:00:00.000000Z"},
    {"2024-03-01 10:15:00", "2024-03-01T10:15:00.000000Z"},
    {"2024-03-01x10:15:00", "2024-03-01T10:15:00.000000Z"},
    {"2024-03-01T10:15:00.1234567", "2024-03-01T10:15:00.123456Z"},
    {"2024-03-01T10:15:00.1234569", "2024-03-01T10:15:00.123456Z"},
    {"2024-03-01T10:15:00,5", "2024-03-01T10:15:00.500000Z"},
    {"2024-03-01T10:15:00+05:30:15", "2024-03-01T04:44:45.000000Z"},
    {"2024-03-01T10:15:00.5+05:30:15.25", "2024-03-01T04:44:45.250000Z"},
    {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00.000000Z"},
    {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999Z"},
    // Refused by Python too.
    {"2024-03-01T10:15:00z", ""},
    {"2024-05", ""},
    {"2024-03-01T", ""},
    {"2024-02-30", ""},
    {"2021-W53", ""},
    {"2024-W00-1", ""},
    {"2024-W01-8", ""},
    {"2024-03-01T24:00", ""},
    {"2024-03-01T10:15:00+24:00", ""},
    {"2024-0301", ""},
    {"202403-01", ""},
    {"2024-03-01T10:1500", ""},
    {"2024-03-01T10:15:00.", ""},
    {"2024-03-01T10:15:00ZZ", ""},
    {"0000-01-01", ""},
    {" 2024-03-01", ""},
    // Leaves the years 1 to 9999 once in UTC (Python: OverflowError).
    {"0001-01-01T00:00:00+01:00", ""},
    {"9999-12-31T23:00:00-01:00", ""},
    // Python reads these, but not as the instant they name.
    {"2024-03-01T10:00.5", ""},
    {"2024-03-01T10:15:00+00:99", ""},
};

TEST(StrictIsoReader, ReadsWhatPythonReadsAsTheSameInstant) {
  for (const auto& c : kStrictCases) {
    const auto got = common::parse_iso8601_strict(c.text);
    // The first character picks the branch, so a refused row needs an empty string here and not a
    // null pointer.
    if (*c.utc == '\0') {
      // The message reads *got only when the expectation fails, which is exactly when there is a
      // value to read.
      EXPECT_FALSE(got.has_value()) << c.text << " -> " << common::iso_utc_z(*got, common::TimeSpec::Microseconds);
    } else {
      // ASSERT leaves the test at once, which keeps the next line from reading an empty optional;
      // the rows after it are then not run.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(common::iso_utc_z(*got, common::TimeSpec::Microseconds), c.utc) << c.text;
    }
  }
}

// Dates come back as midnight UTC. Anything after the date is refused, even the start of a time as
// in "T1", and so is a day with one digit.
TEST(StrictIsoReader, DateReaderTakesDatesOnly) {
  const StrictCase cases[] = {
      {"2024-03-01", "2024-03-01T00:00:00.000000Z"},
      {"2024-W09-5", "2024-03-01T00:00:00.000000Z"},
      {"20240301", "2024-03-01T00:00:00.000000Z"},
      {"2024W09", "2024-02-26T00:00:00.000000Z"},
      {"2024-03-01T1", ""},
      {"2024-03-1", ""},
      {"2024-13-01", ""},
  };
  for (const auto& c : cases) {
    const auto got = common::parse_iso_date_strict(c.text);
    if (*c.utc == '\0') {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      // Stops here on a refusal, because the comparison below needs a value.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(common::iso_utc_z(*got, common::TimeSpec::Microseconds), c.utc) << c.text;
    }
  }
}

}  // namespace
