// Money in whole cents and the credit rule. Expected cents were taken from
// Python's decimal module (amount x 100 quantized with ROUND_HALF_UP).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "billing/credit.hpp"

namespace {

using billing::Amount;
using billing::Cents;

struct CentsCase {
  const char* name;
  Amount amount;
  Cents cents;
};

TEST(UsdToCents, ReadsExactDecimalsAndRoundsHalvesAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Cents big = static_cast<Cents>(1'000'000'000'000'000'000LL) * 1'000'000'000;  // 1e27
  const CentsCase cases[] = {
      {"absent", Amount(), 0},
      {"binary 0.125", 0.125, 13},
      {"binary 1.005 (shortest text, not the binary expansion)", 1.005, 101},
      {"binary 0.1 + 0.2", 0.1 + 0.2, 30},
      {"binary 2.675", 2.675, 268},
      {"binary -0.005", -0.005, -1},
      {"binary 1e16 (exponent form text)", 1e16, static_cast<Cents>(1'000'000'000'000'000'000LL)},
      {"binary 1e-05", 1e-05, 0},
      {"integer", 19, 1900},
      {"negative integer", -3, -300},
      {"text with blanks", " 12.345 ", 1235},
      {"text with Unicode blanks", "\u20031.5\u2003", 150},
      {"text exponent", "1e2", 10000},
      {"text exponent with fraction", "12.3e-1", 123},
      {"text underscores", "1_000", 100000},
      {"text leading point", ".5", 50},
      {"text trailing point", "5.", 500},
      {"text signed half cent", "+.005", 1},
      {"text -0", "-0", 0},
      {"text abc", "abc", 0},
      {"text empty", "", 0},
      {"text point alone", ".", 0},
      {"text double underscore", "1__0", 0},
      {"text leading underscore", "_1", 0},
      {"text trailing underscore", "1_", 0},
      {"text two points", "1.2.3", 0},
      {"text exponent without digits", "1e", 0},
      {"text NaN", "NaN", 0},
      {"text sNaN with payload", "sNaN12", 0},
      {"text Infinity", "Infinity", 0},
      {"text -inf", "-inf", 0},
      {"text iNF", "iNF", 0},
      {"binary NaN", nan, 0},
      {"binary infinity", inf, 0},
      {"binary -infinity", -inf, 0},
      {"truth value", true, 0},
      {"decimal digits", Amount::decimal("0.125"), 13},
      {"decimal exponent", Amount::decimal("-1E+2"), -10000},
      {"28 digits of cents", "9999999999999999999999999.99", big - 1},
      {"product rounded to 28 digits first", "99999999999999999999999999.994", big * 10 - 1},
      {"product rounded to 28 digits, then to a whole number", "0.00499999999999999999999999999", 0},
      {"tiny exponent", "1e-999999", 0},
      {"exponent of 1e25", "1E+25", big},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(billing::usd_to_cents(c.amount) == c.cents)
        << c.name << ": got " << billing::cents_text(billing::usd_to_cents(c.amount)) << ", want "
        << billing::cents_text(c.cents);
  }
}

TEST(UsdToCents, FailsPastTwentyEightDigits) {
  for (Amount a : {Amount("1e26"), Amount("-1e26"), Amount(1e30), Amount("99999999999999999999999999.995"),
                   Amount("1e1000000")}) {
    EXPECT_THROW(billing::usd_to_cents(a), billing::InvalidOperation) << *a.text();
  }
}

TEST(CentsToUsd, GivesTheNearestFloat) {
  EXPECT_EQ(billing::cents_to_usd(0), 0.0);
  EXPECT_EQ(billing::cents_to_usd(-5), -0.05);
  EXPECT_EQ(billing::cents_to_usd(1999), 19.99);
  EXPECT_EQ(billing::cents_to_usd(1234), 12.34);
  EXPECT_EQ(billing::cents_to_usd(static_cast<Cents>(1) << 100), std::ldexp(1.0, 100) / 100);
}

TEST(SumUsdAsCents, RoundsEachAmountBeforeAdding) {
  EXPECT_TRUE(billing::sum_usd_as_cents({}) == 0);
  EXPECT_TRUE(billing::sum_usd_as_cents({0.005, 0.005}) == 2);
  EXPECT_TRUE(billing::sum_usd_as_cents({Amount(), "abc", 1.10}) == 110);
  EXPECT_TRUE(billing::sum_usd_as_cents({0.004, 0.004, 0.004}) == 0);
}

struct CreditCase {
  const char* name;
  billing::Number savings;
  billing::Number subscription;
  double credit;
  double shortfall;
  const char* rationale;
};

TEST(ComputeCredit, CreditsTheShortfallCappedAtThePrice) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const CreditCase cases[] = {
      {"savings above the price", 25.0, 19.0, 0.0, 0.0, "Savings $25.00 ≥ subscription $19.00; no credit due."},
      {"savings below the price", 7.5, 19.0, 11.5, 11.5,
       "Savings $7.50 < subscription $19.00; crediting $11.50 (shortfall capped at subscription ceiling $19.00)."},
      {"both zero", 0, 0, 0.0, 0.0, "Savings $0.00 ≥ subscription $0.00; no credit due."},
      {"savings that round up to the price", 18.995, 19.0, 0.0, 0.0,
       "Savings $19.00 ≥ subscription $19.00; no credit due."},
      {"no savings: the whole price", 0.0, 19.0, 19.0, 19.0,
       "Savings $0.00 < subscription $19.00; crediting $19.00 (shortfall capped at subscription ceiling $19.00)."},
      {"NaN savings count as 0", nan, 19.0, 19.0, 19.0,
       "Savings $0.00 < subscription $19.00; crediting $19.00 (shortfall capped at subscription ceiling $19.00)."},
      {"infinite savings count as 0", inf, 19.0, 19.0, 19.0,
       "Savings $0.00 < subscription $19.00; crediting $19.00 (shortfall capped at subscription ceiling $19.00)."},
      {"infinite price counts as 0", 5.0, inf, 0.0, 0.0, "Savings $5.00 ≥ subscription $0.00; no credit due."},
      {"integer arguments", 12, 19, 7.0, 7.0,
       "Savings $12.00 < subscription $19.00; crediting $7.00 (shortfall capped at subscription ceiling $19.00)."},
  };
  for (const auto& c : cases) {
    const billing::Credit credit = billing::compute_credit(c.savings, c.subscription);
    EXPECT_EQ(credit.credit_usd, c.credit) << c.name;
    EXPECT_EQ(credit.shortfall_usd, c.shortfall) << c.name;
    EXPECT_EQ(credit.is_due(), c.credit > 0) << c.name;
    EXPECT_EQ(credit.rationale, c.rationale) << c.name;
  }
  const auto rounded = billing::compute_credit(1.005, 19.004);
  EXPECT_EQ(rounded.savings_usd, 1.01);
  EXPECT_EQ(rounded.subscription_usd, 19.0);
  EXPECT_EQ(rounded, billing::compute_credit(1.01, 19.0));
}

TEST(ComputeCredit, RefusesNegativeArgumentsNamingThemAsPythonWrites) {
  struct Case {
    billing::Number savings;
    billing::Number subscription;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {-0.01, 19.0, "savings_usd must be ≥ 0, got -0.01"},
      {-2.0, 19.0, "savings_usd must be ≥ 0, got -2.0"},
      {-1e-05, 19.0, "savings_usd must be ≥ 0, got -1e-05"},
      {-0.001, 19.0, "savings_usd must be ≥ 0, got -0.001"},
      {-inf, 19.0, "savings_usd must be ≥ 0, got -inf"},
      {-3, 19.0, "savings_usd must be ≥ 0, got -3"},
      {-1.0, -5.0, "savings_usd must be ≥ 0, got -1.0"},
      {1.0, -1e16, "subscription_usd must be ≥ 0, got -1e+16"},
  };
  for (const auto& c : cases) {
    try {
      billing::compute_credit(c.savings, c.subscription);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Credit, IsDueAboveZeroOnly) {
  EXPECT_FALSE(billing::Credit{.credit_usd = 0.0}.is_due());
  EXPECT_TRUE(billing::Credit{.credit_usd = 0.01}.is_due());
}

}  // namespace
