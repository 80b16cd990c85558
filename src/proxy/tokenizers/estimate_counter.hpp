// The character-estimate counter: one token per 3.5 characters (code points).
#pragma once

#include <cstdint>
#include <string_view>

#include "proxy/tokenizers/token_counter.hpp"

namespace proxy::tokenizers {

/// Keeps only a character count; the division is applied to the sum when
/// total() is read, so how a text is split into pieces never changes it.
class EstimateCounter final : public TokenCounter {
 public:
  static constexpr bool kEstimated = true;

  void add(std::string_view text) override;
  std::int64_t total() const override { return estimate_tokens_from_chars(chars_); }
  void reset() override { chars_ = 0; }
  bool estimated() const override { return kEstimated; }

  /// The estimate for `text` alone; the running total is neither read nor
  /// changed.
  std::int64_t count(std::string_view text) const;

 private:
  std::int64_t chars_ = 0;
};

}  // namespace proxy::tokenizers
