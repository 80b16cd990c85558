// Cycle savings: the record's consistency rule and its dictionary form, and
// the sum over a core database's telemetry rows.
#include <gtest/gtest.h>

#include <chrono>

#include "billing/reconcile.hpp"
#include "common/json_text.hpp"
#include "core/storage/db.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono;
using billing::Cents;
using billing::CycleSavings;
using billing::DateTime;

// Builds a UTC moment from calendar fields by turning the date into whole days and adding the time
// of day. Leaving out the time gives midnight, which the cycle bounds below rely on.
common::UtcTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return common::UtcTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// The shared cycle is May 2026, from midnight UTC on the 1st to midnight UTC on June 1. The query
// tests place their rows in or around it.
const DateTime kStart = DateTime::utc(at(2026, 5, 1));
const DateTime kEnd = DateTime::utc(at(2026, 6, 1));

TEST(CycleSavingsRecord, CentsOrDollarsDecideOnce) {
  struct Case {
    const char* name;
    CycleSavings built;
    double input, cache, output;
    Cents input_cents, cache_cents, output_cents;
    double total_usd;
  };
  // The total comes from the rounded cents, not from the dollars: 1.234 stays as the input saving,
  // becomes 123 cents and totals 1.23. One non-zero cents argument is enough to switch the source,
  // so 250 cache cents discard the 5.0 input dollars and give 0.0, 2.5 and 0.0. With all cents at
  // zero the dollars decide.
  const Case cases[] = {
      {"dollars alone: cents derived, dollars kept", CycleSavings("u", kStart, kEnd, 1.234, 0.0, 0.0), 1.234, 0.0,
       0.0, 123, 0, 0, 1.23},
      {"a half cent rounds up in the cents", CycleSavings("u", kStart, kEnd, 0.125, 0.0, 0.0), 0.125, 0.0, 0.0, 13,
       0, 0, 0.13},
      {"non-zero cents replace every dollar field", CycleSavings("u", kStart, kEnd, 5.0, 0.0, 0.0, 0, 250, 0), 0.0,
       2.5, 0.0, 0, 250, 0, 2.5},
      {"negative cents are authoritative", CycleSavings("u", kStart, kEnd, 0.0, 0.0, 0.0, -100, 0, 0), -1.0, 0.0,
       0.0, -100, 0, 0, -1.0},
      {"all zero", CycleSavings("u", kStart, kEnd, 0.0, 0.0, 0.0), 0.0, 0.0, 0.0, 0, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    // The doubles are compared exactly: dollars passed in must come back unchanged, and dollars
    // made from cents must be the plain quotient, such as 250 giving 2.5.
    EXPECT_EQ(c.built.input_savings_usd, c.input) << c.name;
    EXPECT_EQ(c.built.cache_savings_usd, c.cache) << c.name;
    EXPECT_EQ(c.built.output_savings_usd, c.output) << c.name;
    EXPECT_TRUE(c.built.input_savings_cents == c.input_cents) << c.name;
    EXPECT_TRUE(c.built.cache_savings_cents == c.cache_cents) << c.name;
    EXPECT_TRUE(c.built.output_savings_cents == c.output_cents) << c.name;
    EXPECT_EQ(c.built.total_usd(), c.total_usd) << c.name;
  }
  // The two forms are matched up at construction. A later write to a cents field leaves the
  // dollars as they were, so code that changes one form has to deal with the other itself.
  CycleSavings later("u", kStart, kEnd, 1.0, 0.0, 0.0);
  later.input_savings_cents = 500;  // not propagated to the dollars
  EXPECT_EQ(later.input_savings_usd, 1.0);
  // 1e26 dollars would be 1e28 cents, a 29-digit count. The constructor throws instead of storing
  // a rounded or wrapped number.
  EXPECT_THROW(CycleSavings("u", kStart, kEnd, 1e26, 0.0, 0.0), billing::InvalidOperation);
}

TEST(CycleSavingsRecord, DictionaryRoundsForDisplayTiesToEven) {
  // The time held next to an offset is the local wall time: 09:30 with two hours prints as
  // 09:30+02:00, not as 11:30. Without an offset no suffix is printed, and microseconds appear
  // when they are not zero.
  const DateTime zoned{at(2026, 5, 1, 9, 30, 0) + microseconds(250), hours(2)};
  const DateTime naive{at(2026, 6, 1), std::nullopt};
  // Dollars and cents round differently here. 0.125 is an exact tie, shown as 0.12 (even digit)
  // but counted as 13 cents. 2.675 is held as a double slightly below that value, so it shows as
  // 2.67, while the cents come out as 268. The total follows the cents: 13 + 268 + 38 = 319, so
  // 3.19.
  EXPECT_EQ(common::dumps(CycleSavings("u1", zoned, naive, 0.125, 2.675, 0.375).to_dict()),
            R"({"user_id":"u1","cycle_start":"2026-05-01T09:30:00.000250+02:00","cycle_end":"2026-06-01T00:00:00",)"
            R"("input_savings_usd":0.12,"cache_savings_usd":2.67,"output_savings_usd":0.38,"total_usd":3.19,)"
            R"("input_savings_cents":13,"cache_savings_cents":268,"output_savings_cents":38,"total_cents":319})");
  EXPECT_EQ(CycleSavings("u", kStart, kEnd, 1.234, 0.0, 0.0).to_dict()["input_savings_usd"], 1.23);
  EXPECT_EQ(kStart.isoformat(), "2026-05-01T00:00:00+00:00");
  EXPECT_EQ((DateTime{at(2026, 5, 1), -(hours(5) + minutes(30))}).isoformat(), "2026-05-01T00:00:00-05:30");
}

TEST(SavingsTotal, AddsWholeCents) {
  EXPECT_EQ(billing::savings_total_usd({}), 0.0);
  EXPECT_EQ(billing::savings_total_usd({0.005, 0.005}), 0.02);
  EXPECT_EQ(billing::savings_total_usd({1.10, billing::Amount(), 2.205}), 3.31);
}

// A core database with telemetry rows of a few users.
class CycleSavingsQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to be opened before init_db, which creates the telemetry table that row()
    // inserts into.
    conn.emplace(core::storage::open_core_file(dir.path() / "core.db"));
    core::storage::init_db(*conn);
  }

  // Inserts and commits one telemetry row. The amounts are core::Value so that a test can store
  // NULL, text or a blob in a cost column, and a null user pointer is stored as SQL NULL.
  void row(const char* user, const char* recorded_at, core::Value input, core::Value cache = 0.0,
           core::Value output = 0.0, const char* basis = "input_measured") {
    conn->execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, user_turn_id, project_id, user_id,"
        " saved_input_cost_usd, saved_cache_cost_usd, saved_output_cost_usd, measurement_basis, recorded_at)"
        " VALUES ('s', 1, 't', 'p', ?, ?, ?, ?, ?, ?)",
        {user == nullptr ? core::Value() : core::Value(user), input, cache, output, basis, recorded_at});
    conn->commit();
  }

  CycleSavings sum(const char* user = "u1", DateTime start = kStart, DateTime end = kEnd) {
    return billing::compute_cycle_savings(user, start, end, *conn);
  }

  testsupport::TempDir dir;
  // Declared after dir, so it is destroyed first: the connection closes before the directory
  // holding its file goes away.
  std::optional<core::Connection> conn;
};

TEST_F(CycleSavingsQuery, NoRowsGiveZero) {
  const CycleSavings s = sum();
  EXPECT_TRUE(s.total_cents() == 0);
  EXPECT_EQ(s.total_usd(), 0.0);
  EXPECT_EQ(s, CycleSavings("u1", kStart, kEnd, 0.0, 0.0, 0.0));
}

TEST_F(CycleSavingsQuery, EachRowRoundsToCentsBeforeTheSum) {
  // Three rows of 0.004 round to 0 cents apiece and stay 0; three of 0.005 round to 1 cent apiece
  // and make 3. Summing first would give 0.012 and 0.015, hence 1 and 2 cents.
  for (int i = 0; i < 3; ++i) row("u1", "2026-05-10 10:00:00", 0.004, 0.005, 0.0);
  const CycleSavings s = sum();
  EXPECT_TRUE(s.input_savings_cents == 0);
  EXPECT_TRUE(s.cache_savings_cents == 3);
  EXPECT_EQ(s.cache_savings_usd, 0.03);
}

TEST_F(CycleSavingsQuery, OnlyMeasuredRowsOfTheUserInsideTheBoundsCount) {
  row("u1", "2026-05-10 10:00:00", 1.0, 0.0, 0.0, "input_measured");
  row("u1", "2026-05-10 10:00:00", 0.0, 2.0, 0.0, "cache_measured");
  row("u1", "2026-05-10 10:00:00", 0.0, 0.0, 4.0, "output_cohort_measured");
  // The two reset bases carry large amounts for the right user and time, so the basis alone must
  // keep them out.
  row("u1", "2026-05-10 10:00:00", 50.0, 50.0, 50.0, "legacy_unverifiable_reset");
  row("u1", "2026-05-10 10:00:00", 50.0, 0.0, 0.0, "duplicate_counterfactual_reset");
  row("u2", "2026-05-10 10:00:00", 8.0);
  row(nullptr, "2026-05-10 10:00:00", 16.0);
  row("u1", "2026-05-01 00:00:00", 0.10);  // same second as the start: in
  row("u1", "2026-06-01 00:00:00", 0.20);  // same second as the end: in
  row("u1", "2026-04-30 23:59:59", 32.0);  // before the start
  row("u1", "2026-06-01 00:00:01", 64.0);  // after the end
  const CycleSavings s = sum();
  // 1.00 + 0.10 + 0.20 from the measured row and the two boundary rows. The excluded amounts (8,
  // 16, 32, 50, 64) are big enough that counting one by mistake changes this sum.
  EXPECT_TRUE(s.input_savings_cents == 130);
  EXPECT_TRUE(s.cache_savings_cents == 200);
  EXPECT_TRUE(s.output_savings_cents == 400);
  EXPECT_EQ(s.total_usd(), 7.3);
  EXPECT_EQ(s.user_id, "u1");
  EXPECT_EQ(s.cycle_start, kStart);
}

TEST_F(CycleSavingsQuery, BoundsAreMomentsInUtc) {
  row("u1", "2026-05-01 10:00:00", 1.0);
  row("u1", "2026-05-01 12:00:00", 2.0);
  // 12:00 at +02:00 is 10:00 UTC; a naive bound is UTC already.
  const DateTime zoned_start{at(2026, 5, 1, 12), hours(2)};
  const DateTime naive_end{at(2026, 5, 1, 11), std::nullopt};
  // The window is 10:00 to 11:00 UTC, so it holds the first row alone. Comparing wall times
  // instead would start at 12:00 and miss it.
  EXPECT_TRUE(sum("u1", zoned_start, naive_end).input_savings_cents == 100);
  const DateTime west_end{at(2026, 5, 1, 7), -hours(5)};  // 12:00 UTC
  EXPECT_TRUE(sum("u1", zoned_start, west_end).input_savings_cents == 300);
  EXPECT_EQ(sum("u1", zoned_start, west_end).cycle_end, west_end);  // kept as passed
  EXPECT_TRUE(sum("u1", kEnd, kStart).total_cents() == 0);          // start after end
}

TEST_F(CycleSavingsQuery, OddStoredValuesNeverFail) {
  row("u1", "2026-05-10 10:00:00", core::Value(), 1.0);  // NULL counts 0
  row("u1", "2026-05-10 10:00:00", "2.505", "abc");           // numeric text, then text
  row("u1", "2026-05-10 10:00:00", -0.5);                     // negative lowers the sum
  row("u1", "2026-05-10 10:00:00", 3);                        // integer
  row("u1", "2026-05-10 10:00:00", core::Blob{"7"});     // a blob is no number
  const CycleSavings s = sum();
  // The input cents are 0 for NULL, 251 for the text 2.505, -50, 300 and 0 for the blob, together
  // 501. The cache cents are 100 from the first row, with "abc" adding 0.
  EXPECT_TRUE(s.input_savings_cents == 501) << billing::cents_text(s.input_savings_cents);
  EXPECT_TRUE(s.cache_savings_cents == 100);
}

TEST_F(CycleSavingsQuery, DatabaseErrorsReachTheCaller) {
  // A missing table must surface as an error; a sum of zero would look like a customer who saved
  // nothing.
  conn->execute("DROP TABLE telemetry_session_timeline");
  EXPECT_THROW(sum(), core::OperationalError);
}

}  // namespace
