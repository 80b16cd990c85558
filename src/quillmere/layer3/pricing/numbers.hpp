// Reading prices and token counts out of JSON the way the price sources
// write them: numbers, or decimal text that holds one.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::layer3::pricing {

/// A real from a JSON number, or from text holding a decimal number (sign,
/// fraction, exponent, blanks around it). Booleans, null, objects, arrays and
/// other text give nullopt. NaN and infinities may come back; callers range-
/// check.
std::optional<double> number_from_json(const nlohmann::json& value);

/// A whole number from a JSON integer, a JSON real (cut toward zero) or text
/// holding a whole decimal number (sign, blanks around it). Fractional or
/// exponent text, booleans and everything else give nullopt.
std::optional<long long> integer_from_json(const nlohmann::json& value);

/// Text form of the same rules.
std::optional<double> parse_decimal(std::string_view text);
std::optional<long long> parse_whole(std::string_view text);

/// round(value, digits) to the nearest, ties to even, judged on the exact
/// binary value (the formatter of the C library rounds that way).
double round_to_digits(double value, int digits);

}  // namespace quillmere::layer3::pricing
