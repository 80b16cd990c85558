/*
 * Prices token counts at tiered per-million rates and returns the differences in dollars. The rate
 * functions walk the tiers to find one price for the whole count, and the savings functions
 * multiply it out and subtract. The walk needs tiers sorted by ascending minimum.
 */
#include "core/pricing/savings.hpp"

#include <algorithm>
#include <cmath>

namespace core::pricing {
namespace {

// max(0.0, x) with a NaN difference counted as no saving.
double non_negative(double x) { return (std::isnan(x) || x < 0.0) ? 0.0 : x; }

double cost(long long tokens, double price_per_m) {
  return static_cast<double>(tokens) * price_per_m / 1'000'000.0;
}

}  // namespace

double input_rate_for_tokens(long long tokens, const Rates& rates) {
  double price = rates.input_per_m;
  for (const auto& tier : rates.input_tiers) {
    // Stopping here relies on that order. With a base price of 3.0 and a tier of 6.0 from 200000,
    // a prompt of 250000 tokens is charged 6.0 throughout, not just above the limit.
    if (tier.min_prompt_tokens > tokens) break;
    price = tier.input_per_m;
  }
  return price;
}

std::optional<double> cache_read_rate_for_tokens(long long tokens, const Rates& rates) {
  std::optional<double> price = rates.cache_read_per_m;
  for (const auto& tier : rates.input_tiers) {
    if (tier.min_prompt_tokens > tokens) break;
    // A tier without a cache price leaves the earlier one in force.
    if (tier.cache_read_per_m) price = tier.cache_read_per_m;
  }
  return price;
}

double compute_input_savings_usd(long long baseline_tokens, long long actual_tokens, const Rates& rates) {
  if (baseline_tokens <= actual_tokens) return 0.0;
  const double baseline_cost = cost(baseline_tokens, input_rate_for_tokens(baseline_tokens, rates));
  const double actual_cost = cost(actual_tokens, input_rate_for_tokens(actual_tokens, rates));
  // Can be negative before the clamp when a higher tier is cheaper.
  return non_negative(baseline_cost - actual_cost);
}

double compute_cache_savings_usd(long long cached_tokens, const Rates& rates) {
  const auto cache_price = cache_read_rate_for_tokens(cached_tokens, rates);
  if (!cache_price) return 0.0;
  const double standard = cost(cached_tokens, input_rate_for_tokens(cached_tokens, rates));
  const double cached = cost(cached_tokens, *cache_price);
  return non_negative(standard - cached);
}

double compute_output_savings_usd(long long baseline_output_tokens, long long actual_output_tokens,
                                  const Rates& rates) {
  const long long saved = std::max(0LL, baseline_output_tokens - actual_output_tokens);
  return cost(saved, rates.output_per_m);
}

}  // namespace core::pricing
