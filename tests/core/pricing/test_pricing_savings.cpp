/*
 * Checks the arithmetic that turns token counts and Rates into dollars saved. The first tests
 * settle which price applies at a given prompt size, since a step can replace the base price. The
 * later ones price whole savings and require that a saving is never negative or NaN in the cases
 * shown.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/pricing/savings.hpp"

namespace pricing = core::pricing;
using pricing::Rates;

namespace {
// Base input 3.0, output 15.0, cache read 0.3, one step from 200,000 at 6.0.
const Rates kTiered{3.0, 15.0, std::nullopt, 0.3, {{200000, 6.0, std::nullopt}}};
// The same base prices without steps, so the token count cannot change the rate.
const Rates kFlat{3.0, 15.0, std::nullopt, 0.3, {}};
}  // namespace

// A step applies from its minimum on, inclusive: 200,000 tokens cost 6.0 and 199,999 still cost
// 3.0.
TEST(PricingSavings, InputRateSteps) {
  EXPECT_EQ(pricing::input_rate_for_tokens(200000, kTiered), 6.0);
  EXPECT_EQ(pricing::input_rate_for_tokens(199999, kTiered), 3.0);
  EXPECT_EQ(pricing::input_rate_for_tokens(10'000'000, kFlat), 3.0);
  // Equal minimums: the later step wins.
  Rates twice{3.0, 15.0, std::nullopt, std::nullopt, {{100, 4.0, std::nullopt}, {100, 5.0, std::nullopt}}};
  EXPECT_EQ(pricing::input_rate_for_tokens(100, twice), 5.0);
}

// A step without a cache price leaves the base one in force. With neither present the answer is
// nullopt, which differs from a price of zero.
TEST(PricingSavings, CacheReadRateSteps) {
  Rates with_cache{3.0, 15.0, std::nullopt, 0.3, {{200000, 6.0, 0.6}}};
  EXPECT_EQ(pricing::cache_read_rate_for_tokens(250000, kTiered), 0.3);  // step without cache price
  EXPECT_EQ(pricing::cache_read_rate_for_tokens(199999, with_cache), 0.3);
  EXPECT_EQ(pricing::cache_read_rate_for_tokens(200000, with_cache), 0.6);
  Rates none{3.0, 15.0, std::nullopt, std::nullopt, {{10, 6.0, std::nullopt}}};
  EXPECT_EQ(pricing::cache_read_rate_for_tokens(50, none), std::nullopt);
  Rates step_only{3.0, 15.0, std::nullopt, std::nullopt, {{10, 6.0, 0.9}}};
  EXPECT_EQ(pricing::cache_read_rate_for_tokens(5, step_only), std::nullopt);
  EXPECT_EQ(pricing::cache_read_rate_for_tokens(10, step_only), 0.9);
}

TEST(PricingSavings, Figures) {
  // Expected figures worked by hand, in USD (rates are per million tokens).
  struct Case {
    const char* name;
    double got;
    double expected;
  } cases[] = {
      // 250,000 x 6.00 = 1.50 against 20,000 x 3.00 = 0.06.
      {"input, each side at its own step", pricing::compute_input_savings_usd(250000, 20000, kTiered), 1.44},
      {"input, equal", pricing::compute_input_savings_usd(5000, 5000, kTiered), 0.0},
      {"input, baseline below actual", pricing::compute_input_savings_usd(4000, 5000, kTiered), 0.0},
      // 10,000 x (3.00 - 0.30).
      {"cache, 10k tokens", pricing::compute_cache_savings_usd(10000, kFlat), 0.027},
      {"cache, zero tokens", pricing::compute_cache_savings_usd(0, kFlat), 0.0},
      {"cache, no cache price", pricing::compute_cache_savings_usd(10000, Rates{3.0, 15.0, {}, {}, {}}), 0.0},
      {"cache, cache price above input", pricing::compute_cache_savings_usd(10000, Rates{3.0, 15.0, {}, 4.0, {}}),
       0.0},
      // 300 x 15.00.
      {"output, 300 saved", pricing::compute_output_savings_usd(800, 500, kFlat), 0.0045},
      {"output, none saved", pricing::compute_output_savings_usd(800, 800, kFlat), 0.0},
      {"output, more used", pricing::compute_output_savings_usd(800, 900, kFlat), 0.0},
  };
  // Products such as 300 x 15 / 1,000,000 are not exact in binary, so equality would be too
  // strict.
  for (const auto& c : cases) EXPECT_NEAR(c.got, c.expected, 1e-12) << c.name;
}

// A NaN price makes the difference NaN, and a plain "less than zero" test is false for NaN and
// would let it through.
TEST(PricingSavings, NotANumberDifferenceIsNoSaving) {
  Rates nan_price{std::nan(""), 15.0, std::nullopt, 0.3, {}};
  EXPECT_EQ(pricing::compute_input_savings_usd(10, 5, nan_price), 0.0);
  EXPECT_EQ(pricing::compute_cache_savings_usd(10, nan_price), 0.0);
}
