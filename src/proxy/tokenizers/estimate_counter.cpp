/*
 * Measures text in code points, for the running sum or a one-off estimate.
 */
#include "proxy/tokenizers/estimate_counter.hpp"

#include "proxy/tokenizers/bpe.hpp"

namespace proxy::tokenizers {

void EstimateCounter::add(std::string_view text) {
  // Pieces must break between whole characters: a two-byte one cut across two calls adds 2, not 1.
  chars_ += static_cast<std::int64_t>(code_point_count(text));
}

std::int64_t EstimateCounter::count(std::string_view text) const {
  return estimate_tokens_from_chars(static_cast<std::int64_t>(code_point_count(text)));
}

}  // namespace proxy::tokenizers
