// Reading prices and token counts out of JSON the way the price sources
// write them: numbers, or decimal text that holds one.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace core::pricing {

/// A real from a JSON number, or from text that float() would read.
/// Booleans, null, objects, arrays and other text give nullopt. NaN and
/// infinities may come back; callers range-check.
std::optional<double> number_from_json(const nlohmann::json& value);

/// A whole number from a JSON integer, a JSON real (cut toward zero) or text
/// that int() would read. Fractional or exponent text, booleans and
/// everything else give nullopt.
std::optional<long long> integer_from_json(const nlohmann::json& value);

}  // namespace core::pricing
