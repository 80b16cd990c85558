// The small value rules every bridge applies to its features: bounds taken
// in a fixed order (at most first, then at least, so that NaN comes out as
// the upper bound), token cost from a character count, and the conversions
// of loosely typed values (numbers, booleans, texts) to integers, floats and
// text as the decision inputs need them.
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace engine::memory::bridges {

/// `value` limited to at most `upper`, then to at least `lower`. NaN gives
/// `upper`.
double at_most_then_at_least(double value, double upper, double lower);
std::int64_t at_most_then_at_least(std::int64_t value, std::int64_t upper, std::int64_t lower);

/// Code points of `text` divided by 4, rounded down, kept within 1..65536.
std::int64_t token_cost(std::string_view text);

/// An integer from a loosely typed value: an integer as it is, a boolean as
/// 1 or 0, a finite number truncated toward zero, a text holding a whole
/// decimal number (sign and surrounding white space allowed) parsed.
/// Magnitudes beyond 64 bits saturate (every caller bounds the result to a
/// small range afterwards). Throws ValueError for any other text and for
/// NaN, OverflowError for an infinite number, TypeError for null, arrays and
/// objects.
std::int64_t integer_of(const nlohmann::ordered_json& value);

/// A float from a loosely typed value: numbers directly, booleans as 1.0 or
/// 0.0, a text parsed as a number ("nan" and "inf" included). Throws
/// ValueError for any other text, TypeError for null, arrays and objects.
double float_of(const nlohmann::ordered_json& value);

/// The text form of a value: a text unchanged; None, True, False, numbers
/// and containers as the scripting world prints them.
std::string text_of(const nlohmann::ordered_json& value);

}  // namespace engine::memory::bridges
