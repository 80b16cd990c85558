// The token-counter interface shared by the exact and the estimating
// counters. A counter belongs to one request or one stream and is used by one
// task at a time; counters take no locks.
#pragma once

#include <cstdint>
#include <string_view>

namespace proxy::tokenizers {

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  /// Counts one more piece of text into the running total; an empty text adds
  /// nothing. Text is UTF-8 (invalid bytes read as U+FFFD).
  virtual void add(std::string_view text) = 0;
  /// The running total in tokens: 0 or more, never decreasing between resets.
  virtual std::int64_t total() const = 0;
  /// Sets the running total back to zero.
  virtual void reset() = 0;
  /// False for the exact counter, true for the estimating ones; fixed per class.
  virtual bool estimated() const = 0;
};

/// The estimate for a number of characters: one token per 3.5 characters,
/// truncated (floor(2 * chars / 7)).
constexpr std::int64_t estimate_tokens_from_chars(std::int64_t chars) { return chars * 2 / 7; }

}  // namespace proxy::tokenizers
