// What one model call did not have to spend, in US dollars, from its token
// counts and its model's Rates. Pure functions: no clock, no I/O, no state;
// results are not rounded (the caller rounds for storage) and are never below
// zero when the prices are not negative.
#pragma once

#include <optional>

#include "core/pricing/lookup.hpp"

namespace core::pricing {

/// Input price for a prompt of `tokens`: the base price, replaced by each
/// step whose minimum is <= `tokens` (steps are ascending; the later of two
/// equal minimums wins).
double input_rate_for_tokens(long long tokens, const Rates& rates);

/// Cache-read price for a prompt of `tokens`: the base cache-read price,
/// replaced by every applying step that has one; nullopt when neither has.
std::optional<double> cache_read_rate_for_tokens(long long tokens, const Rates& rates);

/// Baseline prompt minus actual prompt, each side priced at its own step.
double compute_input_savings_usd(long long baseline_tokens, long long actual_tokens, const Rates& rates);

/// Cached tokens at the input price minus the same tokens at the cache-read
/// price (steps chosen by the cached count alone); 0 without a cache price.
double compute_cache_savings_usd(long long cached_tokens, const Rates& rates);

/// Output tokens below the baseline, at the output price.
double compute_output_savings_usd(long long baseline_output_tokens, long long actual_output_tokens,
                                  const Rates& rates);

}  // namespace core::pricing
