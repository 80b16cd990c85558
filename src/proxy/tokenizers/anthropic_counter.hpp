// The counter of the Anthropic Messages road: the proxy has no Anthropic
// tokenizer, so it estimates one token per 3.5 characters (code points).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "proxy/tokenizers/token_counter.hpp"

namespace proxy::tokenizers {

class AnthropicCounter final : public TokenCounter {
 public:
  static constexpr bool kEstimated = true;

  void add(std::string_view text) override;
  std::int64_t total() const override { return estimate_tokens_from_chars(chars_); }
  void reset() override { chars_ = 0; }
  bool estimated() const override { return kEstimated; }

 private:
  std::int64_t chars_ = 0;
};

/// A new AnthropicCounter.
std::unique_ptr<AnthropicCounter> make_anthropic_counter();

}  // namespace proxy::tokenizers
